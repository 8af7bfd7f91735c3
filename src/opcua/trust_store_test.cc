/*
 * Runs TrustStore::Check on real certificates that are generated and signed with OpenSSL during
 * the test. The fixture gives each test its own temporary root with a trusted folder, which
 * trustDer and trustPem fill, and removes it afterwards. The tests then look at the status, the
 * error text and the files left in the rejected folder. One test passes FakeFiles to the store so
 * that chosen file operations fail.
 */
#include "opcua/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "opcua/basic256sha256.h"
#include "tests/fakes/fake_files.h"

namespace opcua {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::HasSubstr;

// A certificate for `cn` issued by `issuer` (self-signed when null), valid from `days_from` to `days_to`
// around now, with its key.
struct Made {
  // Both pointers carry the matching OpenSSL free function as deleter, set in makeCert, so copies
  // of Made share the objects and the last copy frees them.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::vector<uint8_t> der() const {
    unsigned char* buf = nullptr;
    int n = i2d_X509(cert.get(), &buf);
    std::vector<uint8_t> out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
  }
};

Made makeCert(const char* cn, const Made* issuer, int days_from = -1, int days_to = 365) {
  Made m;
  m.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  m.cert.reset(X509_new(), X509_free);
  X509* x = m.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand());
  // Offsets are in seconds from now: the default of -1 day gives -86400, so the certificate is
  // already valid when the test uses it.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(days_from) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(days_to) * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The subject must be set before this line, because a self-signed certificate copies it as its
  // issuer. For an issued one, OpenSSL matches this name to the issuer's subject when it builds
  // the path.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : X509_get_subject_name(x));
  X509_set_pubkey(x, m.key.get());
  if (issuer == nullptr) {  // a CA of its own
    // CA:TRUE lets OpenSSL accept this certificate as the issuer of others. X509_add_ext stores a
    // copy, so the extension is freed here.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(x, issuer ? issuer->key.get() : m.key.get(), EVP_sha256());
  return m;
}

class TrustStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, since mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/trust-store-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "trusted");
  }
  void TearDown() override { fs::remove_all(root_); }

  void trustDer(const Made& m, const std::string& name) {
    std::vector<uint8_t> der = m.der();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when the function returns.
    std::ofstream(root_ / "trusted" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  void trustPem(const Made& m, const std::string& name) {
    FILE* f = std::fopen((root_ / "trusted" / name).c_str(), "w");
    PEM_write_X509(f, m.cert.get());
    std::fclose(f);
  }

  fs::path root_;
};

TEST_F(TrustStoreTest, UntrustedCertificateIsRejectedWithACopyToMoveIntoTrusted) {
  fs::remove_all(root_ / "trusted");  // a new store: the check makes both folders
  TrustStore store(root_.string());
  Made server = makeCert("plc", nullptr);
  base::Status s = store.Check(server.der(), system_clock::now());
  ASSERT_FALSE(s);
  std::vector<fs::path> rejected;
  for (const auto& e : fs::directory_iterator(root_ / "rejected")) rejected.push_back(e.path());
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_THAT(s.error().text,
              HasSubstr("is not trusted; move " + rejected[0].string() + " into " + (root_ / "trusted").string()));
  EXPECT_THAT(s.error().text, HasSubstr(rejected[0].stem().string()));  // the thumbprint
  // A SHA-1 digest has 20 bytes, written as 40 hex digits; stem() has removed the .der ending.
  EXPECT_EQ(rejected[0].stem().string().size(), 40u);

  // The integrator moves it (`mv rejected/<file> trusted/`): the next check passes.
  ASSERT_TRUE(fs::is_directory(root_ / "trusted"));
  // The file name plays no part in the match: the leaf is now found by its bytes.
  fs::rename(rejected[0], root_ / "trusted" / rejected[0].filename());
  EXPECT_TRUE(store.Check(server.der(), system_clock::now()));
}

TEST_F(TrustStoreTest, TrustedByItsIssuerWhileValid) {
  Made ca = makeCert("plant CA", nullptr);
  Made server = makeCert("plc", &ca);
  // Valid from 400 to 30 days ago and signed by the trusted CA, so the dates are the only reason
  // for refusal.
  Made expired = makeCert("old plc", &ca, -400, -30);
  Made other_ca = makeCert("other CA", nullptr);
  // Within its dates, but its issuer is not in the trusted folder.
  Made stranger = makeCert("other", &other_ca);
  trustPem(ca, "plant-ca.pem");
  TrustStore store(root_.string());
  EXPECT_TRUE(store.Check(server.der(), system_clock::now()));
  EXPECT_FALSE(store.Check(expired.der(), system_clock::now()));
  EXPECT_FALSE(store.Check(stranger.der(), system_clock::now()));
  // A self-signed certificate trusted as such is taken byte for byte.
  Made self = makeCert("self", nullptr);
  trustDer(self, "self.der");
  EXPECT_TRUE(store.Check(self.der(), system_clock::now()));
}

// The check still refuses the certificate when no copy can be kept, and says why.
TEST_F(TrustStoreTest, RejectedCopyThatCannotBeWrittenIsNamedInTheError) {
  Made server = makeCert("plc", nullptr);
  // Computed up front because the failing path and the expected text both contain it.
  const std::string thumbprint = Sha1ThumbprintHex(server.der());
  const std::string rejected_dir = (root_ / "rejected").string();
  const std::string copy = rejected_dir + "/" + thumbprint + ".der";
  struct Case {
    fakes::FakeFiles::Op op;
    std::string path;
    base::ErrorKind kind;
    base::FileStep step;
    std::string reason;
  };
  // In the first case the write itself fails. In the second, creating the folder fails; Check
  // ignores that result, and the error appears when the write cannot open its temporary file
  // there.
  const Case kCases[] = {
      {fakes::FakeFiles::Op::kWriteDurably, copy, base::ErrorKind::kNoSpace, base::FileStep::kWrite,
       "write " + copy + ": No space left on device"},
      {fakes::FakeFiles::Op::kMakeDirectories, rejected_dir, base::ErrorKind::kPermissionDenied, base::FileStep::kNone,
       "open " + copy + ".tmp: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    // The second case needs the folder to be absent: one left over from the first could let its
    // write succeed.
    fs::remove_all(rejected_dir);
    fakes::FakeFiles files;
    files.Fail(c.op, c.path, c.kind, c.step);
    TrustStore store(root_.string(), files);
    base::Status s = store.Check(server.der(), system_clock::now());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "opcua: the server certificate " + thumbprint + " is not trusted (no copy kept: " +
                                  c.reason + "); put it into " + (root_ / "trusted").string());
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST_F(TrustStoreTest, GarbageIsAnErrorAndNothingIsWritten) {
  TrustStore store(root_.string());
  std::vector<uint8_t> garbage{0x30, 0x82, 0x01};
  base::Status s = store.Check(garbage, system_clock::now());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, HasSubstr("does not parse"));
  // The parse failure returns before Check creates either folder.
  EXPECT_FALSE(fs::exists(root_ / "rejected"));
}

}  // namespace
}  // namespace opcua
