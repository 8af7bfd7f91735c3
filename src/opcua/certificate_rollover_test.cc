/*
 * Drives the rollover through simulated time on real key files in a temporary directory. The
 * fixture makes a current pair and derives each moment from its expiry; a test passes those
 * moments to Start and Tick, then compares the files, the pair in use and the log text. No test
 * here waits or moves the clock: time passes through the arguments. Reading the log consumes it,
 * so each look must come right after the calls it judges.
 */
#include "opcua/certificate_rollover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "base/strings.h"
#include "opcua/basic256sha256.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_files.h"

namespace opcua {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using TimePoint = std::chrono::system_clock::time_point;

// The expected text for a pair with another application URI repeats this value literally, so the
// two must change together.
constexpr const char kUri[] = "urn:ualink:client";

// Reads raw bytes, so equal results mean the very same PEM. A file that cannot be opened gives an
// empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t modeOf(const std::string& path) {
  // Zeroed so that a failed stat gives mode 0, which can't pass for the expected 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A gateway's working directory with a current pair made at the fake clock's time; it expires at expiry_.
class RolloverTest : public testing::Test {
 protected:
  // The order matters: the logger gets its output before the key pair is written, and the facts
  // are read back from the files, so expiry_ is what the certificate really says.
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "rollover_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer; the directory's name is
    // known only after the call.
    ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    next_cert_ = dir_ + "/next-cert.pem";
    next_key_ = dir_ + "/next-key.pem";
    log_ = std::make_shared<fakes::CapturedLog>();
    logger_.SetOutputs({log_});
    logger_.SetFormatter(std::make_shared<fakes::MessageOnly>());
    ASSERT_TRUE(WriteNewClientKeyPair(kUri, cert_, key_, clock_.NowUtc(), logger_));
    current_ = facts(cert_, key_);
    expiry_ = current_.not_after;
    // Discards what making the pair logged, so a test's first look starts with its own messages.
    Logged();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns empty facts after a failed load, because dereferencing the missing pair would be
  // undefined. EXPECT is used since ASSERT needs a function that returns void.
  static CertificateFacts facts(const std::string& cert, const std::string& key) {
    base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert, key);
    EXPECT_TRUE(pair) << pair.error().text;
    if (!pair) return {};
    return *ReadCertificateFacts(pair->certificate);
  }
  // What was logged since the last look.
  std::string Logged() {
    // The captured text only grows; seen_ marks how much was already handed out. With 100
    // characters seen and 140 captured, the last 40 are returned and seen_ becomes 140.
    std::string all = log_->text();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  // The next certificate's thumbprint exists only once a test has had that pair made, so it is a
  // parameter; the rest comes from the fixture.
  std::string DailyWarning(const CertificateFacts& next) {
    return base::Sprintf(
        "The OPC UA client certificate %s (SHA-1 %s) expires on %s; the PLC must trust the next one, %s (SHA-1 %s), "
        "before then\n",
        cert_.c_str(), current_.thumbprint.c_str(), UtcText(expiry_).c_str(), next_cert_.c_str(),
        next.thumbprint.c_str());
  }
  // Each call gives an object without memory of earlier warnings, over the same files: a second
  // one acts as a restart of the service.
  std::unique_ptr<CertificateRollover> Rollover() {
    return std::make_unique<CertificateRollover>(cert_, key_, kUri, logger_);
  }

  fakes::FakeClock clock_;
  std::string dir_, cert_, key_, next_cert_, next_key_;
  CertificateFacts current_;
  TimePoint expiry_;
  std::shared_ptr<fakes::CapturedLog> log_;
  logging::Logger logger_;  // writes to log_
  std::size_t seen_ = 0;
};

TEST_F(RolloverTest, NextPairIsMadeOnceAtTheThirtyDayMarkAndWarnedAboutOnceADay) {
  std::unique_ptr<CertificateRollover> r = Rollover();
  r->Start(clock_.NowUtc());
  EXPECT_EQ(r->NextTick(clock_.NowUtc()), expiry_ - days(30));
  const TimePoint mark = expiry_ - days(30);
  // One second short of the window nothing may happen; the Tick at the mark itself then shows that
  // the boundary is inclusive.
  EXPECT_FALSE(r->Tick(mark - seconds(1)));
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));

  EXPECT_FALSE(r->Tick(mark));
  ASSERT_TRUE(fs::exists(next_cert_));
  EXPECT_EQ(modeOf(next_key_), 0600u);
  const std::string next_pem = readText(next_cert_);
  CertificateFacts next = facts(next_cert_, next_key_);
  // The pair is dated by the time given to Tick, not by the machine's clock.
  EXPECT_EQ(next.not_before, mark);
  EXPECT_THAT(Logged(), HasSubstr(DailyWarning(next)));
  EXPECT_EQ(r->NextTick(mark), mark + hours(24));

  // Within the day: the same next pair, no second warning; the current pair stays in use.
  for (TimePoint t : {mark + hours(1), mark + hours(23) + minutes(59)}) EXPECT_FALSE(r->Tick(t));
  EXPECT_EQ(readText(next_cert_), next_pem);
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));
  EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), current_.thumbprint);

  // Exactly 24 hours after the first warning the next one is due, while the next pair must still
  // be the same file.
  EXPECT_FALSE(r->Tick(mark + hours(24)));
  EXPECT_EQ(readText(next_cert_), next_pem);
  EXPECT_THAT(Logged(), HasSubstr(DailyWarning(next)));
}

TEST_F(RolloverTest, SwitchesToTheNextPairAtTheExpiryOnly) {
  std::unique_ptr<CertificateRollover> r = Rollover();
  // Start does Tick's work too, so the next pair already exists when its files are read below.
  r->Start(expiry_ - days(30));
  const std::string next_cert_pem = readText(next_cert_), next_key_pem = readText(next_key_);
  const CertificateFacts next = facts(next_cert_, next_key_);
  EXPECT_FALSE(r->Tick(expiry_ - hours(1)));  // the day's warning
  // The next daily warning would fall at expiry + 23 h; the switch at expiry + 1 s comes sooner
  // and wins.
  EXPECT_EQ(r->NextTick(expiry_ - hours(1)), expiry_ + seconds(1));

  EXPECT_FALSE(r->Tick(expiry_));  // still valid in its last second
  EXPECT_TRUE(r->Tick(expiry_ + seconds(1)));
  EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), next.thumbprint);
  // The files must hold the next pair's exact bytes: a newly generated pair would be one the PLC
  // was never warned about.
  EXPECT_EQ(readText(cert_), next_cert_pem);
  EXPECT_EQ(readText(key_), next_key_pem);
  EXPECT_EQ(modeOf(key_), 0600u);
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_FALSE(fs::exists(next_key_));
  EXPECT_THAT(Logged(), HasSubstr("The OPC UA client certificate " + cert_ + " (SHA-1 " + current_.thumbprint +
                                  ", valid until " + UtcText(expiry_) + ") is replaced by the next one from " +
                                  next_cert_ + "\n"));

  // The new pair has a year ahead of it: nothing more to do or say.
  EXPECT_FALSE(r->Tick(expiry_ + hours(25)));
  // The new pair was made 30 days before the old expiry and lasts 365 days, so its own window
  // opens about 305 days after that expiry.
  EXPECT_EQ(r->NextTick(expiry_ + hours(25)), next.not_after - days(30));
  // The last daily warning was 26 hours earlier, so the once-a-day limit can't explain this
  // silence.
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));
}

TEST_F(RolloverTest, AStartInsideTheWindowKeepsThePairAndAStartAfterTheExpirySwitchesBeforeConnecting) {
  const std::string cert_pem = readText(cert_);
  // The temporary object ends with this statement, leaving only the files for the later start to
  // work from.
  Rollover()->Start(expiry_ - days(10));
  EXPECT_EQ(readText(cert_), cert_pem);  // a PLC that trusts it one by one still does
  CertificateFacts next = facts(next_cert_, next_key_);
  std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr(DailyWarning(next)));
  EXPECT_THAT(logged, HasSubstr("Loading cert/key from " + cert_ + "/" + key_ + "\n"));

  // The service was stopped over the expiry: the next start takes the next pair before it connects.
  std::unique_ptr<CertificateRollover> r = Rollover();
  r->Start(expiry_ + days(3));
  EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), next.thumbprint);
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_THAT(Logged(), HasSubstr("is replaced by the next one from " + next_cert_));
}

// A next pair that could not take over is made again at the next look, and said why.
TEST_F(RolloverTest, NextPairThatCannotServeIsMadeAgain) {
  const TimePoint mark = expiry_ - days(30);
  struct Case {
    const char* name;
    // Runs after Start has made a good next pair, and damages it in one way.
    std::function<void()> spoil;
    std::string why;
  };
  const Case kCases[] = {
      {"its key belongs to another certificate",
       [&] { ASSERT_TRUE(WriteNewClientKeyPair(kUri, dir_ + "/other.pem", next_key_, mark, logger_)); },
       "private key does not match public key"},
      {"another application URI",
       [&] { ASSERT_TRUE(WriteNewClientKeyPair("urn:other", next_cert_, next_key_, mark, logger_)); },
       "names the application URI \"urn:other\", not \"urn:ualink:client\""},
      {"the current pair copied", [&] {
         // The next files already exist, and copy_file would fail on them without the overwrite
         // option. A copy has the same expiry as the current pair.
         fs::copy_file(cert_, next_cert_, fs::copy_options::overwrite_existing);
         fs::copy_file(key_, next_key_, fs::copy_options::overwrite_existing);
       },
       "does not outlast the current one"},
      {"its key is missing", [&] { fs::remove(next_key_); }, "open " + next_key_ + ": No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CertificateRollover> r = Rollover();
    r->Start(mark);
    ASSERT_TRUE(fs::exists(next_cert_));
    c.spoil();
    // Taken after the damage, so the comparison below proves a new certificate even where the
    // damage replaced the file.
    const std::string spoiled = readText(next_cert_);
    Logged();
    // One hour after Start, so the repair can't depend on a daily warning being due.
    EXPECT_FALSE(r->Tick(mark + hours(1)));
    EXPECT_NE(readText(next_cert_), spoiled);
    // Different bytes alone would not do: the new pair must also load for this application URI.
    EXPECT_TRUE(LoadServiceKeyPair(next_cert_, next_key_, kUri)) << c.name;
    std::string logged = Logged();
    EXPECT_THAT(logged, HasSubstr("The next OPC UA client certificate is made again: "));
    EXPECT_THAT(logged, HasSubstr(c.why));
  }
}

TEST_F(RolloverTest, ANextPairThatCannotBeWrittenIsWarnedAboutAndTheCurrentOneStays) {
  fakes::FakeFiles files;
  // Only the key's write fails. The check after Start makes sure that no certificate is left
  // behind without its key.
  files.Fail(fakes::FakeFiles::Op::kWriteDurably, next_key_, base::ErrorKind::kNoSpace, base::FileStep::kWrite);
  CertificateRollover r(cert_, key_, kUri, logger_, true, files);
  r.Start(expiry_ - days(30));
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_THAT(Logged(), HasSubstr("The OPC UA client certificate " + cert_ + " (SHA-1 " + current_.thumbprint +
                                  ") expires on " + UtcText(expiry_) + "; the next one could not be made: write " +
                                  next_key_ + ": No space left on device\n"));
  EXPECT_EQ(Sha1ThumbprintHex(r.Current()->certificate), current_.thumbprint);
  // Past the expiry it goes on with the expired pair rather than none, and keeps saying so once a day.
  EXPECT_FALSE(r.Tick(expiry_ + seconds(1)));
  // More than a day has passed since the warning at Start, so this one is due; its wording changes
  // from "expires" to "expired".
  EXPECT_THAT(Logged(), HasSubstr(") expired on " + UtcText(expiry_) + "; the next one could not be made"));
  EXPECT_EQ(Sha1ThumbprintHex(r.Current()->certificate), current_.thumbprint);
}

TEST_F(RolloverTest, ThePlcCertificatesExpiryIsWarnedAboutOnceADayFromThirtyDaysBefore) {
  // A server certificate that expires 40 days from now.
  ASSERT_TRUE(WriteNewClientKeyPair("urn:plc", dir_ + "/plc.pem", dir_ + "/plc-key.pem",
                                    clock_.NowUtc() - days(325), logger_));
  // The rollover is given only the certificate's DER bytes; the key is needed here just to load
  // the pair.
  std::vector<uint8_t> der = LoadClientKeyPair(dir_ + "/plc.pem", dir_ + "/plc-key.pem")->certificate;
  CertificateFacts plc = *ReadCertificateFacts(der);
  std::unique_ptr<CertificateRollover> r = Rollover();
  r->WatchServerCertificate(der);
  r->Start(clock_.NowUtc());
  const std::string warning = base::Sprintf(
      "The PLC's OPC UA server certificate (SHA-1 %s) expires on %s; the PLC needs a new one before then, and this "
      "gateway must trust it (or the CA that issues it)\n",
      plc.thumbprint.c_str(), UtcText(plc.not_after).c_str());
  // The PLC's window opens 10 days from now and the client's about 335 days from now, so the
  // earlier one decides.
  EXPECT_EQ(r->NextTick(clock_.NowUtc()), plc.not_after - days(30));
  r->Tick(plc.not_after - days(30) - seconds(1));
  EXPECT_THAT(Logged(), Not(HasSubstr("server certificate")));
  r->Tick(plc.not_after - days(30));
  EXPECT_THAT(Logged(), HasSubstr(warning));
  // One second under 24 hours since the first warning: still silent. The Tick a second later warns
  // again.
  r->Tick(plc.not_after - days(29) - seconds(1));
  EXPECT_THAT(Logged(), Not(HasSubstr("server certificate")));
  r->Tick(plc.not_after - days(29));
  EXPECT_THAT(Logged(), HasSubstr(warning));
}

// The control tool's one-off session neither makes nor takes a next pair, and says nothing of expiries.
TEST_F(RolloverTest, APairThatIsNotRenewedLeavesTheNextFilesAlone) {
  CertificateRollover r(cert_, key_, kUri, logger_, /*renews=*/false);
  r.Start(expiry_ - days(1));
  // With renewal off, even a Tick past the expiry asks for no new channel, and the expired pair
  // stays in use.
  EXPECT_FALSE(r.Tick(expiry_ + days(1)));
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));
  EXPECT_EQ(Sha1ThumbprintHex(r.Current()->certificate), current_.thumbprint);
}

TEST(NextPairFile, PutsNextBeforeTheFileName) {
  // A bare name has no directory part, so the prefix goes at the very start.
  EXPECT_EQ(NextPairFile("cert.pem"), "next-cert.pem");
  EXPECT_EQ(NextPairFile("/var/lib/x/key.pem"), "/var/lib/x/next-key.pem");
}

}  // namespace
}  // namespace opcua
