#include "opcua/crypto/certificate_rollover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <algorithm>
#include <iterator>

#include "base/strings.h"
#include "opcua/crypto/crypto_primitives.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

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

constexpr const char kUri[] = "urn:ualink:client";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A gateway's working directory with a current pair made at the fake clock's time; it expires at expiry_.
class RolloverTest : public testing::Test {
 protected:
  void SetUp() override {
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
    Logged();
  }

  static CertificateFacts facts(const std::string& cert, const std::string& key) {
    base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert, key);
    EXPECT_TRUE(pair) << pair.error().text;
    if (!pair) return {};
    return *ReadCertificateFacts(pair->certificate);
  }
  // What was logged since the last look.
  std::string Logged() {
    std::string all = log_->text();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  std::string DailyWarning(const CertificateFacts& next) {
    return base::Sprintf(
        "The OPC UA client certificate %s (SHA-1 %s) expires on %s; the PLC must trust the next one, %s (SHA-1 %s), "
        "before then\n",
        cert_.c_str(), current_.thumbprint.c_str(), UtcText(expiry_).c_str(), next_cert_.c_str(),
        next.thumbprint.c_str());
  }
  std::unique_ptr<CertificateRollover> Rollover() {
    return std::make_unique<CertificateRollover>(cert_, key_, kUri, logger_);
  }
  // One that takes a clock before `built` for wrong.
  std::unique_ptr<CertificateRollover> Rollover(TimePoint built) {
    return std::make_unique<CertificateRollover>(cert_, key_, kUri, logger_, true, base::RealFiles(), built);
  }
  // The names in the directory, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fakes::FakeClock clock_;
  fakes::TempDir tmp_{"rollover"};
  std::string dir_ = tmp_.path(), cert_, key_, next_cert_, next_key_;
  CertificateFacts current_;
  TimePoint expiry_;
  std::shared_ptr<fakes::CapturedLog> log_;
  logging::Logger logger_;  // writes to log_
  std::size_t seen_ = 0;
};

// A pair that must be made at start and cannot be written is the start's error, for the caller to end on.
TEST_F(RolloverTest, AStartThatCannotWriteTheNewPairReturnsTheError) {
  fakes::FakeFiles files;
  files.Fail(fakes::FakeFiles::Op::kWriteDurably, cert_, base::ErrorKind::kNoSpace, base::FileStep::kWrite);
  CertificateRollover r(cert_, key_, kUri, logger_, true, files);
  base::Status started = r.Start(expiry_ + days(1));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text, HasSubstr("failed to write data to " + cert_));
  EXPECT_THAT(Logged(), Not(HasSubstr("Loading cert/key")));
  EXPECT_FALSE(r.Current());
}

TEST_F(RolloverTest, NextPairIsMadeOnceAtTheThirtyDayMarkAndWarnedAboutOnceADay) {
  std::unique_ptr<CertificateRollover> r = Rollover();
  r->Start(clock_.NowUtc());
  EXPECT_EQ(r->NextTick(clock_.NowUtc()), expiry_ - days(30));
  const TimePoint mark = expiry_ - days(30);
  EXPECT_FALSE(r->Tick(mark - seconds(1)));
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));

  EXPECT_FALSE(r->Tick(mark));
  ASSERT_TRUE(fs::exists(next_cert_));
  EXPECT_EQ(modeOf(next_key_), 0600u);
  const std::string next_pem = readText(next_cert_);
  CertificateFacts next = facts(next_cert_, next_key_);
  EXPECT_EQ(next.not_before, mark - days(1));  // back-dated, for a PLC whose clock is a little behind
  EXPECT_EQ(next.not_after, mark + days(365));
  EXPECT_THAT(Logged(), HasSubstr(DailyWarning(next)));
  EXPECT_EQ(r->NextTick(mark), mark + hours(24));

  // Within the day: the same next pair, no second warning; the current pair stays in use.
  for (TimePoint t : {mark + hours(1), mark + hours(23) + minutes(59)}) EXPECT_FALSE(r->Tick(t));
  EXPECT_EQ(readText(next_cert_), next_pem);
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));
  EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), current_.thumbprint);

  EXPECT_FALSE(r->Tick(mark + hours(24)));
  EXPECT_EQ(readText(next_cert_), next_pem);
  EXPECT_THAT(Logged(), HasSubstr(DailyWarning(next)));
}

TEST_F(RolloverTest, SwitchesToTheNextPairAtTheExpiryOnly) {
  std::unique_ptr<CertificateRollover> r = Rollover();
  r->Start(expiry_ - days(30));
  const std::string next_cert_pem = readText(next_cert_), next_key_pem = readText(next_key_);
  const CertificateFacts next = facts(next_cert_, next_key_);
  EXPECT_FALSE(r->Tick(expiry_ - hours(1)));  // the day's warning
  EXPECT_EQ(r->NextTick(expiry_ - hours(1)), expiry_ + seconds(1));

  EXPECT_FALSE(r->Tick(expiry_));  // still valid in its last second
  EXPECT_TRUE(r->Tick(expiry_ + seconds(1)));
  EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), next.thumbprint);
  EXPECT_EQ(readText(cert_), next_cert_pem);
  EXPECT_EQ(readText(key_), next_key_pem);
  EXPECT_EQ(modeOf(key_), 0600u);
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_FALSE(fs::exists(next_key_));
  std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr("The OPC UA client certificate " + cert_ + " (SHA-1 " + current_.thumbprint +
                                ", valid until " + UtcText(expiry_) + ") is replaced by the next one from " +
                                next_cert_ + "\n"));
  // The expired pair is moved aside, not destroyed, and the line naming the new pair says where.
  const std::string aside = "." + std::string("replaced-") + UtcText(expiry_ + seconds(1));
  EXPECT_EQ(current_.thumbprint, facts(cert_ + aside, key_ + aside).thumbprint);
  EXPECT_THAT(logged, HasSubstr("The OPC UA client certificate " + cert_ + " is now SHA-1 " + next.thumbprint +
                                ", valid from " + UtcText(next.not_before) + " until " + UtcText(next.not_after) +
                                "; the previous pair is kept as " + cert_ + aside + " and " + key_ + aside + "\n"));

  // The new pair has a year ahead of it: nothing more to do or say.
  EXPECT_FALSE(r->Tick(expiry_ + hours(25)));
  EXPECT_EQ(r->NextTick(expiry_ + hours(25)), next.not_after - days(30));
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));
}

TEST_F(RolloverTest, AStartInsideTheWindowKeepsThePairAndAStartAfterTheExpirySwitchesBeforeConnecting) {
  const std::string cert_pem = readText(cert_);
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
    const std::string spoiled = readText(next_cert_);
    Logged();
    EXPECT_FALSE(r->Tick(mark + hours(1)));
    EXPECT_NE(readText(next_cert_), spoiled);
    EXPECT_TRUE(LoadServiceKeyPair(next_cert_, next_key_, kUri)) << c.name;
    std::string logged = Logged();
    EXPECT_THAT(logged, HasSubstr("The next OPC UA client certificate is made again: "));
    EXPECT_THAT(logged, HasSubstr(c.why));
  }
}

TEST_F(RolloverTest, ANextPairThatCannotBeWrittenIsWarnedAboutAndTheCurrentOneStays) {
  fakes::FakeFiles files;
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
  EXPECT_THAT(Logged(), HasSubstr(") expired on " + UtcText(expiry_) + "; the next one could not be made"));
  EXPECT_EQ(Sha1ThumbprintHex(r.Current()->certificate), current_.thumbprint);
}

TEST_F(RolloverTest, ThePlcCertificatesExpiryIsWarnedAboutOnceADayFromThirtyDaysBefore) {
  // A server certificate that expires 40 days from now.
  ASSERT_TRUE(WriteNewClientKeyPair("urn:plc", dir_ + "/plc.pem", dir_ + "/plc-key.pem",
                                    clock_.NowUtc() - days(325), logger_));
  std::vector<uint8_t> der = LoadClientKeyPair(dir_ + "/plc.pem", dir_ + "/plc-key.pem")->certificate;
  CertificateFacts plc = *ReadCertificateFacts(der);
  std::unique_ptr<CertificateRollover> r = Rollover();
  r->WatchServerCertificate(der);
  r->Start(clock_.NowUtc());
  const std::string warning = base::Sprintf(
      "The PLC's OPC UA server certificate (SHA-1 %s) expires on %s; the PLC needs a new one before then, and this "
      "gateway must trust it (or the CA that issues it)\n",
      plc.thumbprint.c_str(), UtcText(plc.not_after).c_str());
  EXPECT_EQ(r->NextTick(clock_.NowUtc()), plc.not_after - days(30));
  r->Tick(plc.not_after - days(30) - seconds(1));
  EXPECT_THAT(Logged(), Not(HasSubstr("server certificate")));
  r->Tick(plc.not_after - days(30));
  EXPECT_THAT(Logged(), HasSubstr(warning));
  r->Tick(plc.not_after - days(29) - seconds(1));
  EXPECT_THAT(Logged(), Not(HasSubstr("server certificate")));
  r->Tick(plc.not_after - days(29));
  EXPECT_THAT(Logged(), HasSubstr(warning));
}

// The control tool's one-off session neither makes nor takes a next pair, and says nothing of expiries.
TEST_F(RolloverTest, APairThatIsNotRenewedLeavesTheNextFilesAlone) {
  CertificateRollover r(cert_, key_, kUri, logger_, /*renews=*/false);
  r.Start(expiry_ - days(1));
  EXPECT_FALSE(r.Tick(expiry_ + days(1)));
  EXPECT_FALSE(fs::exists(next_cert_));
  EXPECT_THAT(Logged(), Not(HasSubstr("The OPC UA client certificate")));
  EXPECT_EQ(Sha1ThumbprintHex(r.Current()->certificate), current_.thumbprint);
}

// The clock alone never costs the pair the PLC trusts: kept while it matches and has not expired, whatever the
// clock says; replaced (moved aside) only when it expired by a plausible clock.
TEST_F(RolloverTest, APairIsKeptWhateverTheClockSaysUntilItExpiresByAPlausibleClock) {
  const TimePoint built = clock_.NowUtc() - days(30);
  const TimePoint epoch_1970 = TimePoint() + hours(1);
  const std::string cert_pem = readText(cert_), key_pem = readText(key_);
  ::chmod(key_.c_str(), 0400);
  struct Case {
    const char* name;
    TimePoint now;
    bool replaced;
  };
  const Case kCases[] = {
      {"two days behind its start", current_.not_before - days(2), false},
      {"at 1970, before the build time", epoch_1970, false},
      {"two years ahead: expired", clock_.NowUtc() + days(730), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CertificateRollover> r = Rollover(built);
    r->Start(c.now);
    std::string logged = Logged();
    const std::string behind = "the system clock " + UtcText(c.now) + " is before the start of the client certificate " +
                               cert_ + " (" + UtcText(current_.not_before) + "): is the clock set?\n";
    if (!c.replaced) {
      EXPECT_EQ(readText(cert_), cert_pem);
      EXPECT_EQ(readText(key_), key_pem);
      EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), current_.thumbprint);
      EXPECT_EQ(Names(), (std::vector<std::string>{"cert.pem", "key.pem"}));  // nothing made, nothing moved
      if (c.now < current_.not_before) {
        EXPECT_THAT(logged, HasSubstr(behind));
      } else {
        EXPECT_THAT(logged, Not(HasSubstr("is the clock set?")));
      }
      EXPECT_THAT(logged, Not(HasSubstr("wrote ")));
      continue;
    }
    const std::string aside = ".replaced-" + UtcText(c.now);
    EXPECT_EQ(Names(), (std::vector<std::string>{"cert.pem", "cert.pem" + aside, "key.pem", "key.pem" + aside}));
    EXPECT_EQ(readText(cert_ + aside), cert_pem);
    EXPECT_EQ(readText(key_ + aside), key_pem);
    EXPECT_EQ(modeOf(key_ + aside), 0400u);
    CertificateFacts made = facts(cert_, key_);
    EXPECT_EQ(made.not_before, std::chrono::floor<seconds>(c.now) - days(1));
    EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), made.thumbprint);
    EXPECT_THAT(logged, HasSubstr("The OPC UA client certificate " + cert_ + " cannot be used (it expired on " +
                                  UtcText(expiry_) + "): a new pair is made\n"));
    EXPECT_THAT(logged, HasSubstr("The OPC UA client certificate " + cert_ + " is now SHA-1 " + made.thumbprint +
                                  ", valid from " + UtcText(made.not_before) + " until " + UtcText(made.not_after) +
                                  "; the previous pair is kept as " + cert_ + aside + " and " + key_ + aside +
                                  "; the PLC must trust it\n"));
  }
}

// A pair that is missing or does not match is made only by a plausible clock: at 1970 nothing is made,
// moved or replaced, the connect attempts go without a pair, and the pair is made once the clock is set.
TEST_F(RolloverTest, NoPairIsMadeOrReplacedBeforeTheBuildTime) {
  const TimePoint built = clock_.NowUtc() - days(30);
  const TimePoint epoch_1970 = TimePoint() + hours(1);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string why;
  };
  const Case kCases[] = {
      {"missing", [&] {
         fs::remove(cert_);
         fs::remove(key_);
       }, "open " + cert_ + ": No such file or directory"},
      {"its key belongs to another certificate",
       [&] { ASSERT_TRUE(WriteNewClientKeyPair(kUri, dir_ + "/other.pem", key_, clock_.NowUtc(), logger_)); },
       "private key does not match public key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    fs::remove(dir_ + "/other.pem");
    const std::vector<std::string> before = Names();
    std::unique_ptr<CertificateRollover> r = Rollover(built);
    r->Start(epoch_1970);
    EXPECT_EQ(Names(), before);
    EXPECT_FALSE(r->Current().has_value());
    EXPECT_THAT(Logged(), HasSubstr("The system clock " + UtcText(epoch_1970) + " is before this service's build time " +
                                    UtcText(built) + ": the OPC UA client certificate " + cert_ +
                                    " is neither made nor replaced until the clock is set (" + c.why + ")\n"));
    EXPECT_EQ(r->NextTick(epoch_1970), epoch_1970 + seconds(10));
    EXPECT_FALSE(r->Tick(epoch_1970 + seconds(10)));  // still wrong

    // NTP sets the clock: the next look makes the pair, and the session opens its channel with it.
    const TimePoint set = clock_.NowUtc() + hours(1);
    EXPECT_TRUE(r->Tick(set));
    ASSERT_TRUE(r->Current().has_value());
    EXPECT_TRUE(LoadServiceKeyPair(cert_, key_, kUri));
    EXPECT_THAT(Logged(), HasSubstr(" is now SHA-1 " + Sha1ThumbprintHex(r->Current()->certificate)));
    EXPECT_EQ(r->NextTick(set), facts(cert_, key_).not_after - days(30));
  }
}

// The pair made once the clock is set comes from the watch thread: one that cannot be written is a warning
// and another try 10 minutes later, never the end of the process.
TEST_F(RolloverTest, APairThatCannotBeMadeOnceTheClockIsSetIsTriedAgainLater) {
  fs::remove(cert_);
  fs::remove(key_);
  fakes::FakeFiles files;
  files.Fail(fakes::FakeFiles::Op::kWriteDurably, key_, base::ErrorKind::kNoSpace, base::FileStep::kWrite);
  CertificateRollover r(cert_, key_, kUri, logger_, true, files, clock_.NowUtc() - days(30));
  r.Start(TimePoint() + hours(1));
  const TimePoint set = clock_.NowUtc();
  EXPECT_FALSE(r.Tick(set));
  const std::string warning = "The OPC UA client certificate " + cert_ + " cannot be made: write " + key_ +
                              ": No space left on device; another try in 10 minutes\n";
  EXPECT_THAT(Logged(), HasSubstr(warning));
  EXPECT_EQ(r.NextTick(set), set + minutes(10));
  EXPECT_FALSE(r.Tick(set + minutes(9)));
  EXPECT_THAT(Logged(), Not(HasSubstr("cannot be made")));
  EXPECT_FALSE(r.Tick(set + minutes(10)));
  EXPECT_THAT(Logged(), HasSubstr(warning));
  EXPECT_FALSE(r.Current().has_value());
}

// A clock corrected backwards a little after the next pair was made: the pair already named to the operator
// stays, and is taken at the expiry.
TEST_F(RolloverTest, ANextPairOneMinuteBeforeItsStartIsKept) {
  const TimePoint made_at = expiry_ - days(20);
  ASSERT_TRUE(WriteNewClientKeyPair(kUri, next_cert_, next_key_, made_at, logger_));
  const CertificateFacts next = facts(next_cert_, next_key_);
  const std::string next_pem = readText(next_cert_);
  Logged();
  std::unique_ptr<CertificateRollover> r = Rollover(clock_.NowUtc());
  r->Start(next.not_before - minutes(1));
  EXPECT_EQ(readText(next_cert_), next_pem);
  std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr(DailyWarning(next)));
  EXPECT_THAT(logged, Not(HasSubstr("made again")));
  EXPECT_TRUE(r->Tick(expiry_ + seconds(1)));
  EXPECT_EQ(Sha1ThumbprintHex(r->Current()->certificate), next.thumbprint);
}

// Files that cannot be moved aside are not written over: nothing is made, and the start goes on with what
// is there.
TEST_F(RolloverTest, APairThatCannotBeMovedAsideIsLeftAsItIs) {
  fakes::FakeFiles files;
  const TimePoint now = expiry_ + days(1);
  files.Fail(fakes::FakeFiles::Op::kRename, cert_, base::ErrorKind::kPermissionDenied, base::FileStep::kWrite);
  const std::string cert_pem = readText(cert_);
  CertificateRollover r(cert_, key_, kUri, logger_, /*renews=*/false, files);
  r.Start(now);
  EXPECT_EQ(readText(cert_), cert_pem);
  EXPECT_EQ(Names(), (std::vector<std::string>{"cert.pem", "key.pem"}));
  EXPECT_THAT(Logged(), HasSubstr("The OPC UA client certificate " + cert_ +
                                  " is left as it is and no new pair is made: rename " + cert_));
}

TEST(NextPairFile, PutsNextBeforeTheFileName) {
  EXPECT_EQ(NextPairFile("cert.pem"), "next-cert.pem");
  EXPECT_EQ(NextPairFile("/var/lib/x/key.pem"), "/var/lib/x/next-key.pem");
}

}  // namespace
}  // namespace opcua
