/*
 * Runs TrustStore::Check against certificates and revocation lists that OpenSSL generates on the
 * fly, inside a temporary folder. A test makes its certificates, writes the ones to be trusted
 * into trusted/ and any revocation lists into crl/, calls Check with the URI and host it expects,
 * and compares the outcome with exact wording and status codes. An accepted certificate yields a
 * list of warnings, a refused one an error, and an unknown one is also copied into rejected/.
 * Validity is set relative to the real clock, so expected dates are read back from the
 * certificates. FakeFiles stands in where the order or failure of file operations matters.
 */
#include "opcua/crypto/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "opcua/crypto/certificate.h"
#include "opcua/crypto/crypto_primitives.h"
#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

namespace opcua {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::HasSubstr;

// A certificate with its key: a CA of its own when `issuer` is null, else a server certificate it issued.
struct Made {
  // Both pointers carry OpenSSL's own free functions as deleters, given in makeCert, so copies of
  // a Made share one certificate and one key.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::vector<uint8_t> der() const {
    unsigned char* buf = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and leaves `buf` at its start, so
    // the bytes are copied out and the buffer goes back through OPENSSL_free.
    int n = i2d_X509(cert.get(), &buf);
    std::vector<uint8_t> out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
  }
  // Read back from the certificate, because makeCert takes its own reading of the clock: a date
  // computed separately in a test could differ by a second from the one in the message.
  std::chrono::system_clock::time_point notAfter() const { return *CertificateTime(X509_get0_notAfter(cert.get())); }
  std::chrono::system_clock::time_point notBefore() const { return *CertificateTime(X509_get0_notBefore(cert.get())); }
};

constexpr const char kServerUri[] = "urn:plant:plc-1";
constexpr const char kHost[] = "10.0.0.5";
// Must name both kServerUri and kHost, or the certificates meant to be good would be refused. Its
// DNS name serves the case that connects by host name.
constexpr const char kGoodSan[] = "URI:urn:plant:plc-1,DNS:plc-1,IP:10.0.0.5";
constexpr const char kGoodUsage[] = "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";

// What a made server certificate carries; null extensions are left out.
struct Fields {
  // Days count from now, so the defaults give a certificate valid since yesterday and for a year.
  // Designated initializers must follow this member order, as in {.san = ..., .days_from = -10,
  // .days_to = -1}.
  const char* san = kGoodSan;
  const char* key_usage = kGoodUsage;
  int days_from = -1;
  int days_to = 365;
};

void addExtension(X509* x, int nid, const char* value) {
  if (value == nullptr) return;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  // X509_add_ext stores a copy, at the end for position -1, so the local extension still has to be
  // freed here.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer, signs with its own key and is marked
// as a CA; `fields` then sets only the validity, as the alternative names and key usage go into
// issued certificates alone.
Made makeCert(const char* cn, const Made* issuer, const Fields& fields = {}) {
  // Static, so that no two certificates of a run share a serial number. A revocation list names
  // certificates by serial, and a repeated one would revoke the wrong certificate.
  static long serial = 1000;
  Made m;
  m.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  m.cert.reset(X509_new(), X509_free);
  X509* x = m.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // The offset is in seconds: -400 days become -34,560,000. The cast makes the multiplication
  // happen in long.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(fields.days_from) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(fields.days_to) * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Comes after the subject is filled in, since a self-signed certificate copies its own subject
  // here and would otherwise get an empty issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : X509_get_subject_name(x));
  X509_set_pubkey(x, m.key.get());
  if (issuer == nullptr) {
    addExtension(x, NID_basic_constraints, "critical,CA:TRUE");
  } else {
    addExtension(x, NID_subject_alt_name, fields.san);
    addExtension(x, NID_key_usage, fields.key_usage);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, issuer ? issuer->key.get() : m.key.get(), EVP_sha256());
  return m;
}

// A revocation list of `ca` naming `revoked`, whose next update is `next_update_days` from now.
std::string makeCrl(const Made& ca, const std::vector<const Made*>& revoked, int next_update_days = 30) {
  X509_CRL* crl = X509_CRL_new();
  // Also counted from zero: 1 means a version 2 list.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert.get()));
  // Two days back, so that a list made with next_update_days = -1 is out of date yet still has its
  // next update after its last one.
  ASN1_TIME* last = X509_gmtime_adj(nullptr, -2 * 86400);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, static_cast<long>(next_update_days) * 86400);
  // The set1 calls copy the times, which is why `last` can serve again as the revocation date and
  // both are freed at the end.
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const Made* m : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    // An entry holds only the serial number; which CA it belongs to follows from the issuer name
    // of the whole list.
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(m->cert.get()));
    X509_REVOKED_set_revocationDate(r, last);
    // add0 hands the entry over to the list, so it must not be freed separately.
    X509_CRL_add0_revoked(crl, r);
  }
  // Sorting reorders the entries by serial number and so has to precede the signature over them.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, ca.key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before BIO_free releases it.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return pem;
}

const ExpectedServer kExpected{kServerUri, kHost};

class TrustStoreTest : public testing::Test {
 protected:
  // Creates trusted/ alone. crl/ is made by the tests that need it, and rejected/ is left to
  // Check, so its absence afterwards proves that no copy was written.
  void SetUp() override {
    fs::create_directories(root_ / "trusted");
  }

  void trustDer(const Made& m, const std::string& name) {
    // The temporary stream below is destroyed at the end of its statement, which flushes and
    // closes the file before a test calls Check.
    std::vector<uint8_t> der = m.der();
    std::ofstream(root_ / "trusted" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  void trustPem(const Made& m, const std::string& name) {
    FILE* f = std::fopen((root_ / "trusted" / name).c_str(), "w");
    PEM_write_X509(f, m.cert.get());
    std::fclose(f);
  }

  // Declared before root_, whose initializer reads its path.
  fakes::TempDir tmp_{"trust-store"};
  fs::path root_ = tmp_.path();
};

TEST_F(TrustStoreTest, UntrustedCertificateIsRejectedWithACopyToMoveIntoTrusted) {
  fs::remove_all(root_ / "trusted");  // a new store: the check makes both folders
  // Records the file operations for the journal and still carries them out, as the copy is found
  // on disk below.
  fakes::FakeFiles files;
  TrustStore store(root_.string(), files);
  Made server = makeCert("plc", nullptr);
  auto s = store.Check(server.der(), kExpected, system_clock::now());
  ASSERT_FALSE(s);
  std::vector<fs::path> rejected;
  for (const auto& e : fs::directory_iterator(root_ / "rejected")) rejected.push_back(e.path());
  ASSERT_EQ(rejected.size(), 1u);
  // Each folder's entry is synced before the copy is written into it, so that the copy the warning names
  // survives a power cut.
  const std::string root = root_.string();
  EXPECT_EQ(files.Journal(), (std::vector<std::string>{"mkdir " + root + "/trusted", "sync " + root,
                                                       "sync " + root + "/trusted", "mkdir " + root + "/rejected",
                                                       "sync " + root, "sync " + root + "/rejected",
                                                       "replace synced " + rejected[0].string()}));
  EXPECT_THAT(s.error().text,
              HasSubstr("is not trusted; move " + rejected[0].string() + " into " + (root_ / "trusted").string()));
  EXPECT_THAT(s.error().text, HasSubstr(rejected[0].stem().string()));  // the thumbprint
  // A SHA-1 thumbprint is 20 bytes, hence 40 hex digits.
  EXPECT_EQ(rejected[0].stem().string().size(), 40u);

  // The integrator moves it (`mv rejected/<file> trusted/`): the next check passes.
  ASSERT_TRUE(fs::is_directory(root_ / "trusted"));
  // The same store object is asked again, so it has to notice a file that arrived after it was
  // constructed.
  fs::rename(rejected[0], root_ / "trusted" / rejected[0].filename());
  EXPECT_TRUE(store.Check(server.der(), kExpected, system_clock::now()));
}

// A CA in trusted/ vouches only for certificates that name this server and may serve a secured channel.
TEST_F(TrustStoreTest, CaIssuedCertificateMustPassEachCheck) {
  Made ca = makeCert("plant CA", nullptr);
  trustPem(ca, "plant-ca.pem");
  // Apart from being on the list it has default fields, so revocation is the one clause expected
  // for it. The certificates below likewise deviate in one respect each, up to the last one.
  Made revoked = makeCert("revoked plc", &ca);
  Made expired = makeCert("old plc", &ca, {.days_from = -400, .days_to = -30});
  Made future = makeCert("early plc", &ca, {.days_from = 2});
  Made wrong_uri = makeCert("other device", &ca, {.san = "URI:urn:plant:hmi-3,DNS:plc-1,IP:10.0.0.5"});
  Made no_uri = makeCert("no uri", &ca, {.san = "DNS:plc-1,IP:10.0.0.5"});
  Made wrong_host = makeCert("other host", &ca, {.san = "URI:urn:plant:plc-1,DNS:hmi-3,IP:10.0.0.9"});
  Made no_usage = makeCert("no usage", &ca, {.key_usage = nullptr});
  Made sign_only = makeCert("sign only", &ca, {.key_usage = "critical,digitalSignature"});
  Made encrypt_only = makeCert("encrypt only", &ca, {.key_usage = "critical,keyEncipherment"});
  // Breaks validity, URI and host together and keeps the good key usage, to show that all the
  // failures are reported and in which order.
  Made two_faults = makeCert("faults", &ca, {.san = "URI:urn:plant:hmi-3,IP:10.0.0.9", .days_from = -10, .days_to = -1});
  fs::create_directories(root_ / "crl");
  std::ofstream(root_ / "crl" / "plant-ca.crl") << makeCrl(ca, {&revoked});

  struct Case {
    const char* name;
    // A reference is enough even for the cases that call makeCert in place: brace initialization
    // of the array extends the life of those temporaries to that of kCases.
    const Made& cert;
    ExpectedServer expected;
    std::vector<std::string> want;  // clauses of the refusal; empty: accepted
    StatusCode status = 0;          // the first clause's
  };
  const std::string issued = " issued by /CN=plant CA is refused: ";
  // The first three are accepted: the plain match, "PLC-1" against DNS:plc-1, which shows that
  // host names compare without regard to case, and an IPv6 address matched against an IP entry.
  const Case kCases[] = {
      {"good", makeCert("plc", &ca), kExpected, {}},
      {"good, endpoint by host name", makeCert("plc", &ca), {kServerUri, "PLC-1"}, {}},
      {"good, IPv6 endpoint", makeCert("plc", &ca, {.san = "URI:urn:plant:plc-1,IP:fd00::5"}), {kServerUri, "fd00::5"},
       {}},
      {"expired", expired, kExpected, {"it expired on " + UtcText(expired.notAfter())}, kBadCertificateTimeInvalid},
      {"not yet valid", future, kExpected, {"it is not valid before " + UtcText(future.notBefore())},
       kBadCertificateTimeInvalid},
      {"revoked", revoked, kExpected, {"it is revoked (a revocation list in " + (root_ / "crl").string() + " lists it)"},
       kBadCertificateRevoked},
      {"another device's URI", wrong_uri, kExpected,
       {"it names the application URI \"urn:plant:hmi-3\", not the server's \"urn:plant:plc-1\""},
       kBadCertificateUriInvalid},
      {"no URI", no_uri, kExpected, {"it names no application URI; the server's is \"urn:plant:plc-1\""},
       kBadCertificateUriInvalid},
      {"another host", wrong_host, kExpected,
       {"it does not name the endpoint's host 10.0.0.5 (its names: DNS:hmi-3, IP:10.0.0.9)"},
       kBadCertificateHostNameInvalid},
      {"no key usage", no_usage, kExpected,
       {"it has no key usage (digitalSignature and keyEncipherment or dataEncipherment are needed)"},
       kBadCertificateUseNotAllowed},
      {"signing only", sign_only, kExpected, {"its key usage lacks both keyEncipherment and dataEncipherment"},
       kBadCertificateUseNotAllowed},
      {"encryption only", encrypt_only, kExpected, {"its key usage lacks digitalSignature"},
       kBadCertificateUseNotAllowed},
      {"three faults", two_faults, kExpected,
       {"it expired on " + UtcText(two_faults.notAfter()),
        "it names the application URI \"urn:plant:hmi-3\", not the server's \"urn:plant:plc-1\"",
        "it does not name the endpoint's host 10.0.0.5 (its names: IP:10.0.0.9)"},
       kBadCertificateTimeInvalid},
  };
  TrustStore store(root_.string());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<std::string>> r = store.Check(c.cert.der(), c.expected, system_clock::now());
    // Acceptance through the CA must also be silent: the returned vector holds warnings, and a
    // sound certificate gives none.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_THAT(*r, testing::IsEmpty());
      continue;
    }
    ASSERT_FALSE(r);
    std::string want;
    // Joins the clauses as the message does, with the separator before all but the first: three
    // clauses become "a; b; c".
    for (const std::string& clause : c.want) want += (want.empty() ? "" : "; ") + clause;
    EXPECT_EQ(r.error().text, "opcua: the server certificate " + Sha1ThumbprintHex(c.cert.der()) + issued + want);
    // With several clauses the status follows the first: the case with three faults expects the
    // time status, not the URI or host one.
    EXPECT_EQ(r.error().opcua_status, c.status);
    EXPECT_FALSE(r.error().from_peer);
  }
  // None of them is offered for trusted/: a pin would accept what the checks refuse.
  EXPECT_FALSE(fs::exists(root_ / "rejected"));
}

TEST_F(TrustStoreTest, PinnedCertificateStaysAcceptedWithAWarningNamingWhatFails) {
  // This CA is never put into trusted/, so the certificates it issued can be accepted only through
  // their own files there.
  Made ca = makeCert("plant CA", nullptr);
  Made expired = makeCert("old plc", &ca, {.days_from = -400, .days_to = -30});
  // Two failures in one certificate, host and key usage, to show that they share a single warning.
  Made other_host = makeCert("other host", &ca, {.san = "URI:urn:plant:plc-1,DNS:hmi-3", .key_usage = nullptr});
  Made self = makeCert("self-signed plc", nullptr);  // no subject alternative name, no key usage
  trustDer(expired, "old-plc.der");
  trustPem(other_host, "other.pem");
  trustDer(self, "self.der");
  trustPem(makeCert("good plc", &ca), "good.pem");  // pinned and sound: no warning
  TrustStore store(root_.string());
  struct Case {
    // The certificates are pinned in both encodings, DER and PEM, and the warning has to name the
    // very file that matched.
    const Made& cert;
    std::string file, want;
  };
  const Case kCases[] = {
      {expired, "old-plc.der", "it expired on " + UtcText(expired.notAfter())},
      {other_host, "other.pem",
       "it does not name the endpoint's host 10.0.0.5 (its names: DNS:hmi-3); it has no key usage (digitalSignature "
       "and keyEncipherment or dataEncipherment are needed)"},
      {self, "self.der",
       "it names no application URI; the server's is \"urn:plant:plc-1\"; it does not name the endpoint's host 10.0.0.5 "
       "(it names no host); it has no key usage (digitalSignature and keyEncipherment or dataEncipherment are needed)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    base::Result<std::vector<std::string>> r = store.Check(c.cert.der(), kExpected, system_clock::now());
    ASSERT_TRUE(r) << r.error().text;
    // ElementsAre demands exactly one warning, with its clauses joined by "; ", however many
    // checks fail.
    EXPECT_THAT(*r, testing::ElementsAre("opcua: the server certificate " + Sha1ThumbprintHex(c.cert.der()) +
                                         " is accepted because " + (root_ / "trusted" / c.file).string() +
                                         " pins it, although " + c.want));
  }
}

TEST_F(TrustStoreTest, ChainFaultsAboveTheServerCertificate) {
  Made old_ca = makeCert("old CA", nullptr);
  X509_gmtime_adj(X509_getm_notAfter(old_ca.cert.get()), -86400);  // expired yesterday, signed again
  // The signature covers the expiry date just changed; without signing again the CA would carry a
  // signature that no longer matches.
  X509_sign(old_ca.cert.get(), old_ca.key.get(), EVP_sha256());
  trustPem(old_ca, "old-ca.pem");
  // Valid in itself, so the refusal can come only from the expired CA above it.
  Made under_old = makeCert("plc", &old_ca);
  Made other_ca = makeCert("other CA", nullptr);
  // Its CA is in no folder, so the store has no issuer for it and treats it as unknown, not as
  // refused.
  Made stranger = makeCert("plc", &other_ca);
  TrustStore store(root_.string());

  base::Result<std::vector<std::string>> r = store.Check(under_old.der(), kExpected, system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("is refused: its issuer /CN=old CA expired on " + UtcText(old_ca.notAfter())));
  // A status of its own for the issuer's dates, distinct from the one for an expired server
  // certificate.
  EXPECT_EQ(r.error().opcua_status, kBadCertificateIssuerTimeInvalid);

  // A certificate of a CA nobody trusts is offered for trusted/ as before.
  r = store.Check(stranger.der(), kExpected, system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("is not trusted; move "));
  EXPECT_EQ(r.error().opcua_status, kBadCertificateUntrusted);
}

TEST_F(TrustStoreTest, RevocationListsCountOnlyForTheirOwnCa) {
  Made ca = makeCert("plant CA", nullptr);
  Made other_ca = makeCert("other CA", nullptr);
  trustPem(ca, "plant-ca.pem");
  trustPem(other_ca, "other-ca.pem");
  Made plc = makeCert("plc", &ca);
  // Carries the same subject name as `plc`, so the two differ by issuer, serial number and key
  // rather than by name.
  Made other_plc = makeCert("plc", &other_ca);
  Made revoked_elsewhere = makeCert("revoked", &other_ca);
  fs::create_directories(root_ / "crl");
  // crl/ is still empty here. The lists written below must take effect on later calls of Check on
  // this same store.
  TrustStore store(root_.string());

  // The other CA's list does not name the plant's certificate, and the plant CA has no list at all.
  std::ofstream(root_ / "crl" / "other.pem") << makeCrl(other_ca, {&revoked_elsewhere});
  auto r = store.Check(plc.der(), kExpected, system_clock::now());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(*r, testing::IsEmpty());
  EXPECT_TRUE(store.Check(other_plc.der(), kExpected, system_clock::now()));

  // A list past its next update still revokes what it names, and warns for what it does not.
  std::ofstream(root_ / "crl" / "other.pem") << makeCrl(other_ca, {&revoked_elsewhere}, -1);
  EXPECT_FALSE(store.Check(revoked_elsewhere.der(), kExpected, system_clock::now()));
  r = store.Check(other_plc.der(), kExpected, system_clock::now());
  ASSERT_TRUE(r) << r.error().text;
  // An outdated list does not block the connection; its age shows up as the single warning.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_THAT(r->front(), HasSubstr("the revocation list of /CN=other CA in " + (root_ / "crl").string() +
                                    " is out of date"));
}

// A PLC whose certificate stays untrusted is checked every 5 s: its copy is written once, not every time.
TEST_F(TrustStoreTest, RejectedCopyIsWrittenOnlyWhenItIsNotThereAlready) {
  Made server = makeCert("plc", nullptr);
  TrustStore store(root_.string());
  // The copy is named after the thumbprint, so a certificate maps to the same file on every check.
  const fs::path copy = root_ / "rejected" / (Sha1ThumbprintHex(server.der()) + ".der");
  ASSERT_FALSE(store.Check(server.der(), kExpected, system_clock::now()));
  struct stat first {};
  ASSERT_EQ(0, ::stat(copy.c_str(), &first));
  ASSERT_FALSE(store.Check(server.der(), kExpected, system_clock::now()));
  struct stat second {};
  ASSERT_EQ(0, ::stat(copy.c_str(), &second));
  // An unchanged inode therefore means that the second check left the file alone.
  EXPECT_EQ(first.st_ino, second.st_ino);  // every write goes through a new file renamed over the old

  // The name still fits but the contents do not, so a test for mere existence would not be enough
  // to detect it.
  std::ofstream(copy, std::ios::trunc) << "cut short";  // a damaged copy is replaced
  ASSERT_FALSE(store.Check(server.der(), kExpected, system_clock::now()));
  std::vector<uint8_t> der = server.der();
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(der.begin(), der.end()));
}

// The check still refuses the certificate when no copy can be kept, and says why.
TEST_F(TrustStoreTest, RejectedCopyThatCannotBeWrittenIsNamedInTheError) {
  Made server = makeCert("plc", nullptr);
  const std::string thumbprint = Sha1ThumbprintHex(server.der());
  const std::string rejected_dir = (root_ / "rejected").string();
  const std::string copy = rejected_dir + "/" + thumbprint + ".der";
  struct Case {
    // `op` and `path` select the call that fails, `kind` and `step` say how, and `reason` is the
    // text expected inside the parentheses of the error.
    fakes::FakeFiles::Op op;
    std::string path;
    base::ErrorKind kind;
    base::FileStep step;
    std::string reason;
  };
  const Case kCases[] = {
      {fakes::FakeFiles::Op::kWriteDurably, copy, base::ErrorKind::kNoSpace, base::FileStep::kWrite,
       "write " + copy + ": No space left on device"},
      {fakes::FakeFiles::Op::kMakeDirectories, rejected_dir, base::ErrorKind::kPermissionDenied, base::FileStep::kNone,
       "mkdir " + rejected_dir + ": Permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    // Clears what the preceding case left behind, so that a folder or copy already there cannot
    // hide the failure being injected.
    fs::remove_all(rejected_dir);
    fakes::FakeFiles files;
    // Set before Check runs, since the fake has to know the failure when the call arrives.
    files.Fail(c.op, c.path, c.kind, c.step);
    TrustStore store(root_.string(), files);
    auto s = store.Check(server.der(), kExpected, system_clock::now());
    ASSERT_FALSE(s);
    // With no file to move, the advice changes from "move ... into" to "put it into", followed by
    // the trusted folder.
    EXPECT_EQ(s.error().text, "opcua: the server certificate " + thumbprint + " is not trusted (no copy kept: " +
                                  c.reason + "); put it into " + (root_ / "trusted").string());
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST_F(TrustStoreTest, GarbageIsAnErrorAndNothingIsWritten) {
  TrustStore store(root_.string());
  // Three bytes cannot hold a certificate. Parsing has to fail before any copy is made, or
  // unusable files would collect in rejected/.
  std::vector<uint8_t> garbage{0x30, 0x82, 0x01};
  auto s = store.Check(garbage, kExpected, system_clock::now());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, HasSubstr("does not parse"));
  EXPECT_FALSE(fs::exists(root_ / "rejected"));
}

}  // namespace
}  // namespace opcua
