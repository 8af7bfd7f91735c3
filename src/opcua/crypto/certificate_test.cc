#include "opcua/crypto/certificate.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "opcua/crypto/openssl_owned.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

namespace opcua {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using fakes::CapturedLog;

using X509Ptr = Owned<X509, X509_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Owned<BIO, BIO_free>;

constexpr const char kUri[] = "urn:ualink:client";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

X509Ptr ParseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::vector<uint8_t> Der(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The key as PKCS #8 ("PRIVATE KEY") or in its traditional form ("RSA/EC PRIVATE KEY").
std::string KeyPem(EVP_PKEY* key, bool pkcs8) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (pkcs8) {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate of `key` valid from `days_before` days ago to `days_after` days from now,
// whose subject alternative name is `san` (OpenSSL config syntax, e.g. "URI:urn:x").
X509Ptr MakeCert(EVP_PKEY* key, long days_before, long days_after, const std::string& san) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Other"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), static_cast<int>(-days_before), 0, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days_after), 0, &now);
  X509_set_pubkey(cert.get(), key);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

// "DNS:x", "IP:1.2.3.4", "URI:x" for each subject alternative name, in order.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* value = name->d.ia5;  // every arm of the union is an ASN1_STRING here
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    if (name->type == GEN_DNS) out.push_back("DNS:" + bytes);
    if (name->type == GEN_URI) out.push_back("URI:" + bytes);
    if (name->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// One PEM block of `type`, base64 in lines of 64 characters, no headers, nothing around it.
void ExpectPemLayout(const std::string& text, const std::string& type) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("-----BEGIN " + type + "-----", lines.front());
  EXPECT_EQ("-----END " + type + "-----", lines.back());
  EXPECT_EQ('\n', text.back());
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string::npos,
              lines[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    if (i + 2 < lines.size())
      EXPECT_EQ(64u, lines[i].size());
    else
      EXPECT_LE(lines[i].size(), 64u);
  }
}

class CertificateTest : public testing::Test {
 protected:
  void SetUp() override {
    cert_ = Path("cert.pem");
    key_ = Path("key.pem");
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  fakes::TempDir tmp_{"cert_test"};
  std::string dir_ = tmp_.path(), cert_, key_;
  logging::Logger log_;
};

TEST_F(CertificateTest, GeneratesSelfSignedCertificateWithExactlyTheClientFields) {
  std::time_t before = std::time(nullptr);
  generate_cert(kUri, 0, cert_, key_, log_);
  std::time_t after = std::time(nullptr);

  std::string cert_text = ReadText(cert_), key_text = ReadText(key_);
  ExpectPemLayout(cert_text, "CERTIFICATE");
  ExpectPemLayout(key_text, "RSA PRIVATE KEY");
  X509Ptr cert = ParseCert(cert_text);
  PkeyPtr key = ParseKey(key_text);
  ASSERT_TRUE(cert && key);

  EXPECT_EQ(X509_VERSION_3, X509_get_version(cert.get()));
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Subject and issuer: the organization only.
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(1, X509_NAME_entry_count(subject));
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(NID_organizationName, OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
  const ASN1_STRING* org = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ("Ualink Test Client",
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(org)), ASN1_STRING_length(org)));
  EXPECT_EQ(0, X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())));

  // Valid from one day before the moment of generation (for a PLC whose clock is a little behind) until 365
  // days after it.
  int days = 0, secs = 0;
  ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
  EXPECT_EQ(366, days);
  EXPECT_EQ(0, secs);
  constexpr std::time_t kDay = 86400;
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), before - kDay), 0);
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), after - kDay), 0);

  // Extensions: these four, in this order, and nothing else.
  std::vector<int> extensions;
  for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
    extensions.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), i))));
  }
  EXPECT_THAT(extensions, ElementsAre(NID_key_usage, NID_ext_key_usage, NID_basic_constraints, NID_subject_alt_name));
  auto critical = [&](int i) { return X509_EXTENSION_get_critical(X509_get_ext(cert.get(), i)); };
  EXPECT_EQ(1, critical(0));
  EXPECT_EQ(0, critical(1));
  EXPECT_EQ(1, critical(2));
  EXPECT_EQ(0, critical(3));
  EXPECT_EQ(static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                  KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN),
            X509_get_key_usage(cert.get()));
  auto* ext_usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_EQ(2, sk_ASN1_OBJECT_num(ext_usage));
  EXPECT_EQ(NID_server_auth, OBJ_obj2nid(sk_ASN1_OBJECT_value(ext_usage, 0)));
  EXPECT_EQ(NID_client_auth, OBJ_obj2nid(sk_ASN1_OBJECT_value(ext_usage, 1)));
  EXTENDED_KEY_USAGE_free(ext_usage);
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(nullptr, constraints);
  EXPECT_FALSE(constraints->ca);
  EXPECT_EQ(nullptr, constraints->pathlen);
  BASIC_CONSTRAINTS_free(constraints);
  EXPECT_THAT(AltNames(cert.get()), ElementsAre("DNS:urn:ualink:client", "URI:urn:ualink:client"));

  // Signed by its own key with SHA-256 and RSA; a 2048-bit RSA key with exponent 65537.
  EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert.get()));
  EXPECT_EQ(1, X509_verify(cert.get(), X509_get0_pubkey(cert.get())));
  EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()));
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
  EXPECT_EQ(2048, EVP_PKEY_get_bits(key.get()));
  BIGNUM* e = nullptr;
  ASSERT_EQ(1, EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e));
  EXPECT_EQ(65537u, BN_get_word(e));
  BN_free(e);

  // The key block is PKCS #1: after the version INTEGER 0 comes the modulus INTEGER, not an algorithm
  // identifier SEQUENCE as in PKCS #8.
  BioPtr bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  ASSERT_EQ(1, PEM_read_bio(bio.get(), &name, &header, &der, &len));
  EXPECT_STREQ("", header);
  ASSERT_GT(len, 8);
  EXPECT_EQ(std::vector<uint8_t>({0x30, 0x82}), std::vector<uint8_t>(der, der + 2));
  EXPECT_EQ(std::vector<uint8_t>({0x02, 0x01, 0x00, 0x02}), std::vector<uint8_t>(der + 4, der + 8));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  EXPECT_EQ(key_text, pemBlockForKey(key.get()));

  // The session loads what was written.
  base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert_, key_);
  ASSERT_TRUE(pair) << pair.error().text;
  EXPECT_TRUE(IsRsaKey(*pair));
  EXPECT_EQ(kUri, pair->application_uri);
  EXPECT_EQ(Der(cert.get()), pair->certificate);
}

TEST_F(CertificateTest, EachRunWritesNewKeyAndSerialToDefaultFiles) {
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  generate_cert(kUri, 0, "", "", log_);
  std::string cert1 = ReadText(cert_), key1 = ReadText(key_);
  generate_cert(kUri, 0, "", "", log_);
  std::string cert2 = ReadText(cert_), key2 = ReadText(key_);
  std::filesystem::current_path(old_cwd);

  X509Ptr a = ParseCert(cert1), b = ParseCert(cert2);
  ASSERT_TRUE(a && b);
  EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())));
  PkeyPtr ka = ParseKey(key1), kb = ParseKey(key2);
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(1, EVP_PKEY_eq(ka.get(), kb.get()));
  EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(b.get()), kb.get()));
}

TEST_F(CertificateTest, HostListGivesDnsNamesThenIpAddressesThenUris) {
  struct Case {
    const char* hosts;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"10.0.0.5,gateway-a", {"DNS:gateway-a", "IP:10.0.0.5", "URI:10.0.0.5", "URI:gateway-a"}},
      // Parts are not trimmed; an empty part is a DNS name and a (relative) URI; a colon in the first
      // segment must end a valid scheme; brackets only in an authority; "%" only as an escape.
      {"::1,::ffff:10.1.2.3,a b,,urn:x:y,1x:y,100%,a%20b,http://[::1]:4840/p,x[1], h",
       {"DNS:a b", "DNS:", "DNS:urn:x:y", "DNS:1x:y", "DNS:100%", "DNS:a%20b", "DNS:http://[::1]:4840/p", "DNS:x[1]",
        "DNS: h", "IP:::1", "IP:10.1.2.3", "URI:", "URI:urn:x:y", "URI:a%20b", "URI:http://[::1]:4840/p"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hosts);
    generate_cert(c.hosts, 0, cert_, key_, log_);
    X509Ptr cert = ParseCert(ReadText(cert_));
    ASSERT_TRUE(cert);
    EXPECT_EQ(c.want, AltNames(cert.get()));
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(CertificateTest, KeyIsOwnerOnlyEvenOverALooserFileAndTheCertificateKeepsItsMode) {
  mode_t old_mask = ::umask(022);
  generate_cert(kUri, 0, cert_, key_, log_);
  EXPECT_EQ(0644u, ModeOf(cert_));
  EXPECT_EQ(0600u, ModeOf(key_));

  // A key written into an existing 0644 file would be readable by every user of the gateway.
  ASSERT_EQ(0, ::chmod(key_.c_str(), 0644));
  ASSERT_EQ(0, ::chmod(cert_.c_str(), 0600));
  generate_cert(kUri, 0, cert_, key_, log_);
  ::umask(old_mask);
  EXPECT_EQ(0600u, ModeOf(cert_));
  EXPECT_EQ(0600u, ModeOf(key_));
  base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert_, key_);
  EXPECT_TRUE(pair) << pair.error().text;
  EXPECT_FALSE(std::filesystem::exists(key_ + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(cert_ + ".tmp"));
}

// Whoever can plant a link beside the files must not get the key written into a file of their choice,
// nor have a file that cert.pem or key.pem link to overwritten.
TEST_F(CertificateTest, NeverWritesThroughALink) {
  const std::string planted = Path("planted"), linked = Path("linked");
  WriteText(planted, "planted\n");
  WriteText(linked, "linked\n");
  ASSERT_EQ(0, ::chmod(planted.c_str(), 0644));
  ASSERT_EQ(0, ::symlink(planted.c_str(), (key_ + ".tmp").c_str()));
  ASSERT_EQ(0, ::symlink(planted.c_str(), (cert_ + ".tmp").c_str()));
  ASSERT_EQ(0, ::symlink(linked.c_str(), key_.c_str()));

  generate_cert(kUri, 0, cert_, key_, log_);

  EXPECT_EQ("planted\n", ReadText(planted));
  EXPECT_EQ(0644u, ModeOf(planted));
  EXPECT_EQ("linked\n", ReadText(linked));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(key_.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link at key.pem is replaced by the new key";
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_TRUE(std::filesystem::is_symlink(key_ + ".tmp")) << "not the writer's: left as it is";
  EXPECT_TRUE(std::filesystem::is_symlink(cert_ + ".tmp"));
  base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert_, key_);
  EXPECT_TRUE(pair) << pair.error().text;
}

TEST_F(CertificateTest, WarnsWhenAReusedKeyCanBeReadByOthers) {
  generate_cert(kUri, 0, cert_, key_, log_);
  auto capture = std::make_shared<CapturedLog>();
  log_.SetOutputs({capture});
  for (mode_t mode : {0644, 0640, 0600, 0400}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, ::chmod(key_.c_str(), mode));
    std::size_t before = capture->text().size();
    WarnIfKeyReadable(key_, log_);
    std::string logged = capture->text().substr(before);
    if ((mode & 044) == 0) {
      EXPECT_EQ("", logged);
    } else {
      EXPECT_THAT(logged, HasSubstr(base::Sprintf("level=warning msg=\"%s can be read by other users (mode %04o): it "
                                                  "holds the client's private key; chmod 600 %s\"\n",
                                                  key_.c_str(), mode, key_.c_str())));
    }
    EXPECT_EQ(mode, ModeOf(key_)) << "the operator is told; the mode is left as it is";
  }
}

TEST_F(CertificateTest, KeyFileThatCannotBeOpenedKeepsTheOldKeyAndIsOnlyLogged) {
  // The key lives in a directory the writer may not write to, the certificate in one it may; as root
  // the writer runs as nobody.
  const std::string keys = Path("keys");
  ASSERT_EQ(0, ::mkdir(keys.c_str(), 0755));
  key_ = keys + "/key.pem";
  generate_cert(kUri, 0, cert_, key_, log_);
  std::string old_cert = ReadText(cert_), old_key = ReadText(key_);
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(keys.c_str(), 0555));
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        generate_cert(kUri, 0, cert_, key_, log_);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      // The message's own line feed shows escaped in the log line.
      "msg=\"wrote .*/cert.pem\\\\n\"\n.*msg=\"failed to open .*/keys/key.pem for writing: "
      "open .*/keys/key.pem.tmp-[0-9a-f]+: Permission denied\"");
  ASSERT_EQ(0, ::chmod(keys.c_str(), 0755));

  EXPECT_EQ(old_key, ReadText(key_));
  EXPECT_NE(old_cert, ReadText(cert_));
  base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert_, key_);
  ASSERT_FALSE(pair);
  EXPECT_EQ("private key does not match public key", pair.error().text);
}

TEST_F(CertificateTest, FailuresAreErrorsWithTheTextTheServiceEndsWith) {
  struct Case {
    const char* hosts;
    int key_size;
    std::string cert_file;
    const char* message;
  };
  const Case kCases[] = {
      {"", 2048, cert_, "Missing required host parameter"},
      {kUri, 100, cert_, "failed to generate private key: .+"},
      {"h\xc3\xa9", 0, cert_, "Failed to create certificate: .*cannot be encoded as an IA5String"},
      {kUri, 0, Path("missing/cert.pem"),
       "failed to open .*/missing/cert.pem for writing: open .*/missing/cert.pem.tmp-[0-9a-f]+: No such file or "
       "directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    base::Status made = generate_cert(c.hosts, c.key_size, c.cert_file, key_, log_);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().text, testing::ContainsRegex(c.message));
    EXPECT_FALSE(std::filesystem::exists(key_));
  }
}

// Disk full or a failing sync: the step that failed names the message, and the old files stay whole.
TEST_F(CertificateTest, WriteFailuresAreErrorsAndLeaveTheOldFiles) {
  generate_cert(kUri, 0, cert_, key_, log_);
  const std::string old_cert = ReadText(cert_), old_key = ReadText(key_);
  struct Case {
    std::string file;
    base::FileStep step;
    base::ErrorKind kind;
    std::string message;
  };
  const Case kCases[] = {
      {cert_, base::FileStep::kWrite, base::ErrorKind::kNoSpace,
       "failed to write data to " + cert_ + ": write " + cert_ + ": No space left on device"},
      {cert_, base::FileStep::kClose, base::ErrorKind::kOther,
       "error closing " + cert_ + ": close " + cert_ + ": Input/output error"},
      {key_, base::FileStep::kWrite, base::ErrorKind::kNoSpace,
       "failed to write data to " + key_ + ": write " + key_ + ": No space left on device"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    fakes::FakeFiles files;
    files.Fail(fakes::FakeFiles::Op::kWriteDurably, c.file, c.kind, c.step);
    base::Status made = generate_cert(kUri, 0, cert_, key_, log_, files);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, c.message);
    EXPECT_EQ(old_key, ReadText(key_));
  }
}

TEST_F(CertificateTest, LoadsLeafOfChainWithKeyInAnyOfThreeForms) {
  generate_cert(kUri, 0, cert_, key_, log_);
  X509Ptr leaf = ParseCert(ReadText(cert_));
  PkeyPtr rsa = ParseKey(ReadText(key_));
  PkeyPtr ec(EVP_EC_gen("P-256"));
  X509Ptr ec_cert = MakeCert(ec.get(), 1, 100, "URI:urn:ec,URI:urn:second");
  ASSERT_TRUE(leaf && rsa && ec && ec_cert);

  struct Case {
    std::string name, cert_text, key_text;
    std::vector<uint8_t> want_certificate;
    const char* want_uri;
    bool want_rsa;
  };
  const Case kCases[] = {
      {"chain, PKCS #8 RSA key", "text before\n" + CertPem(leaf.get()) + CertPem(ec_cert.get()),
       KeyPem(rsa.get(), true), Der(leaf.get()), kUri, true},
      {"PKCS #1 RSA key", CertPem(leaf.get()), KeyPem(rsa.get(), false), Der(leaf.get()), kUri, true},
      {"EC key", CertPem(ec_cert.get()), KeyPem(ec.get(), false), Der(ec_cert.get()), "urn:ec", false},
      {"PKCS #8 EC key", CertPem(ec_cert.get()), KeyPem(ec.get(), true), Der(ec_cert.get()), "urn:ec", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(cert_, c.cert_text);
    WriteText(key_, c.key_text);
    base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert_, key_);
    ASSERT_TRUE(pair) << pair.error().text;
    EXPECT_EQ(c.want_certificate, pair->certificate);
    EXPECT_EQ(c.want_uri, pair->application_uri);
    EXPECT_EQ(c.want_rsa, IsRsaKey(*pair));
  }
}

TEST_F(CertificateTest, LoadReportsWhatIsWrongWithoutKeyMaterial) {
  generate_cert(kUri, 0, cert_, key_, log_);
  std::string cert_text = ReadText(cert_), key_text = ReadText(key_);
  PkeyPtr other(EVP_RSA_gen(2048));
  std::string other_key = KeyPem(other.get(), false);
  std::string junk_key = "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgcICQ==\n-----END PRIVATE KEY-----\n";

  struct Case {
    std::string name, cert_file, key_file, cert_text, key_text, want;
  };
  const Case kCases[] = {
      {"missing cert", Path("none.pem"), key_, "", "", "open " + Path("none.pem") + ": No such file or directory"},
      {"missing key", cert_, Path("none.pem"), cert_text, "",
       "open " + Path("none.pem") + ": No such file or directory"},
      {"cert file holds a key", cert_, key_, key_text, key_text, "no CERTIFICATE block found in " + cert_},
      {"key file holds a cert", cert_, key_, cert_text, cert_text, "no private key block found in " + key_},
      {"key does not parse", cert_, key_, cert_text, junk_key, "cannot parse the private key in " + key_},
      {"other key", cert_, key_, cert_text, other_key, "private key does not match public key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(cert_, c.cert_text);
    WriteText(key_, c.key_text);
    base::Result<ClientKeyPair> pair = LoadClientKeyPair(c.cert_file, c.key_file);
    ASSERT_FALSE(pair);
    EXPECT_THAT(pair.error().text, HasSubstr(c.want));
    EXPECT_THAT(pair.error().text, Not(HasSubstr(key_text.substr(32, 40))));
  }
}

TEST_F(CertificateTest, ReusesOnlyAMatchingRsaPairWithTheUriWhileItIsValid) {
  generate_cert(kUri, 0, cert_, key_, log_);
  std::string fresh_cert = ReadText(cert_), fresh_key = ReadText(key_);
  PkeyPtr key = ParseKey(fresh_key);
  PkeyPtr other(EVP_RSA_gen(2048));
  PkeyPtr ec(EVP_EC_gen("P-256"));
  std::string uri_san = std::string("URI:") + kUri;
  auto cert = [&](EVP_PKEY* k, long days_before, long days_after, const std::string& san) {
    return CertPem(MakeCert(k, days_before, days_after, san).get());
  };

  struct Case {
    std::string name, cert_text, key_text;
    bool want;
  };
  const Case kCases[] = {
      {"fresh pair", fresh_cert, fresh_key, true},
      {"31 days left", cert(key.get(), 334, 31, uri_san), fresh_key, true},
      {"1 day left: the renewal keeps it until its end", cert(key.get(), 364, 1, uri_san), fresh_key, true},
      {"expired", cert(key.get(), 400, -1, uri_san), fresh_key, false},
      {"not yet valid: a clock behind its start is no fault of the pair", cert(key.get(), -1, 365, uri_san), fresh_key,
       true},
      {"other URI", cert(key.get(), 1, 365, "URI:urn:other"), fresh_key, false},
      {"URI only second", cert(key.get(), 1, 365, "URI:urn:other," + uri_san), fresh_key, false},
      {"no URI", cert(key.get(), 1, 365, std::string("DNS:") + kUri), fresh_key, false},
      {"mismatched pair", fresh_cert, KeyPem(other.get(), false), false},
      {"EC pair", cert(ec.get(), 1, 365, uri_san), KeyPem(ec.get(), false), false},
      {"empty files", "", "", false},
  };
  auto now = std::chrono::system_clock::now();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(cert_, c.cert_text);
    WriteText(key_, c.key_text);
    EXPECT_EQ(c.want, ClientCertificateReusable(cert_, key_, kUri, now));
  }
  WriteText(cert_, fresh_cert);
  WriteText(key_, fresh_key);
  EXPECT_FALSE(ClientCertificateReusable(cert_, key_, "", now));
  EXPECT_TRUE(ClientCertificateReusable(cert_, key_, kUri, now + std::chrono::days(364)));
  EXPECT_FALSE(ClientCertificateReusable(cert_, key_, kUri, now + std::chrono::days(366)));
  EXPECT_FALSE(ClientCertificateReusable(cert_, Path("missing.pem"), kUri, now));
  EXPECT_FALSE(ClientCertificateReusable(Path("missing.pem"), key_, kUri, now));
}

// What the operator's tool shows of a certificate file, whatever lies at its path.
TEST_F(CertificateTest, DescribesACertificateFileWithoutEverWaitingOnIt) {
  generate_cert(kUri, 0, cert_, key_, log_);
  CertificateFacts facts = *ReadCertificateFacts(LoadClientKeyPair(cert_, key_)->certificate);
  WriteText(Path("garbage.pem"), "not a certificate");
  ASSERT_EQ(0, ::mkfifo(Path("fifo.pem").c_str(), 0600));
  struct Case {
    std::string file, want;
  };
  const Case kCases[] = {
      {cert_, cert_ + ": SHA-1 " + facts.thumbprint + ", valid until " + UtcText(facts.not_after)},
      {Path("missing.pem"), Path("missing.pem") + ": none"},
      {Path("garbage.pem"), "no CERTIFICATE block found in " + Path("garbage.pem")},
      {Path("fifo.pem"), Path("fifo.pem") + ": not a regular file"},
  };
  for (const Case& c : kCases) EXPECT_EQ(DescribeCertificateFile(c.file), c.want);
}

}  // namespace
}  // namespace opcua
