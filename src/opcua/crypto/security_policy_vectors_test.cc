// Byte-level vectors of the three RSA security policies, computed with OpenSSL's command line (never with
// this code): key derivation, HMAC, AES-CBC, a whole MSG chunk with its padding, RSA signatures and RSA-OAEP.
// The randomised schemes (RSA-OAEP, RSA-PSS) are checked both ways: we take what the command line made, and
// the command line, when it is installed, takes what we make.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "opcua/codec/message.h"
#include "opcua/core/secure_channel.h"
#include "opcua/core/session_core.h"
#include "opcua/crypto/rsa_policies.h"
#include "tests/fakes/channel_fixtures.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/test_keys.h"

namespace opcua {
namespace {

namespace fs = std::filesystem;
using Key = std::shared_ptr<EVP_PKEY>;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes Text(std::string_view t) { return Bytes(t.begin(), t.end()); }

Key Client2048() {
  static const Key key = [] {
    BIO* bio = BIO_new_mem_buf(test_keys::kClient2048, -1);
    Key k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    return k;
  }();
  return key;
}

// A self-signed certificate (DER) of the 2048-bit test key: the policies need one for each side.
Bytes Client2048Certificate() {
  static const Bytes der = [] {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), Client2048().get());
    X509_sign(x.get(), Client2048().get(), EVP_sha256());
    Bytes out(static_cast<size_t>(i2d_X509(x.get(), nullptr)));
    unsigned char* p = out.data();
    i2d_X509(x.get(), &p);
    return out;
  }();
  return der;
}

// ---- Symmetric part: derivation, HMAC-SHA256, AES-CBC ----------------------------------------------

// Nonces: client 00 01 .. 1f, server 80 81 .. 9f.
const Bytes kClientNonce = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kServerNonce = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");

// P_SHA256 is OpenSSL's TLS 1.2 PRF with an empty label:
//   openssl kdf -keylen 80 -kdfopt digest:SHA256 -kdfopt hexsecret:<server nonce>
//               -kdfopt hexseed:<client nonce> TLS1-PRF          (one command line)
// gives the client's keys (signing key, encrypting key, IV); secret and seed swapped give the server's.
// Aes128_Sha256_RsaOaep takes the first 64 bytes (32 + 16 + 16), the two others all 80 (32 + 32 + 16).
const Bytes kClientKeys = FromHex(
    "2af527aa718110faf5eb0d676e2a0985495125fd62e6ad63b129793f8f6f4316"
    "1b4b5e8d4e842728e1f9a047e998615c9bd646d620ab90a6cf46eea29d6c9842"
    "c3c4f8750b47e94eac19e52a5439dd1e");
const Bytes kServerKeys = FromHex(
    "a32cfbeae0a5afe142dadbecb94195a2685c99541cf5b71e9efd592a4b3648ff"
    "e7689712d1babf38c6352b86e5c0881a52af7b418d551caa289df8cf84278e70"
    "8081af129e631f1a8c56f073c2d50ce8");

// 48 bytes: three AES blocks.
const Bytes kPlain = Text("secure channel vector: 48 bytes, 3 AES blocks...");

struct SymmetricCase {
  const RsaPolicy* policy;
  // openssl mac -digest SHA256 -macopt hexkey:<signing key> -in plain HMAC, with the client's and the server's key
  const char* client_mac;
  const char* server_mac;
  // openssl enc -aes-{128,256}-cbc -nopad -K <encrypting key> -iv <IV> -in plain, client's and server's keys
  const char* client_cipher;
  const char* server_cipher;
};
constexpr const char* kClientMac = "d2cfd5a28ee5155356f0438780eadc50179f8beb9eebe0a53457c06664ab373b";
constexpr const char* kServerMac = "efd7c51cab9e4569a8b1c9a41a61b80471c4405583c7f74171851d6c77b0cda3";
constexpr const char* kAes128ClientCipher =
    "43f8ecce63cd60d88bdc69045e1dd8e895b2c00bd1fa068d86bc942fcdcf9d37788156de5bba0171771e8e589f0ccb01";
constexpr const char* kAes128ServerCipher =
    "c775ddb42fe6718cafe40370e12ccd3378d66937768d160ea4c093296b63635d21e0d4255375221ff649370c74a66994";
constexpr const char* kAes256ClientCipher =
    "83558508e90cc6411c4b23f30433137c75748f2fcaf0aed000cf8ea43af768b1f3bccbddf8b8ac3bccd0fa5b744f7ce3";
constexpr const char* kAes256ServerCipher =
    "7cc46e700cbe2c0ed12b075a06bf4294e077554a53cd0171ff4bb8466e385687ef1337c799ce72bca5ab63f304b90e77";

const SymmetricCase kSymmetricCases[] = {
    {&kBasic256Sha256, kClientMac, kServerMac, kAes256ClientCipher, kAes256ServerCipher},
    {&kAes128Sha256RsaOaep, kClientMac, kServerMac, kAes128ClientCipher, kAes128ServerCipher},
    {&kAes256Sha256RsaPss, kClientMac, kServerMac, kAes256ClientCipher, kAes256ServerCipher},
};

std::unique_ptr<SecurityPolicy> NewPolicy(const RsaPolicy& policy) {
  auto p = NewRsaSecurityPolicy(policy, SecurityMode::kSignAndEncrypt, Client2048(), Client2048Certificate(),
                                Client2048Certificate());
  EXPECT_TRUE(p) << p.error().text;
  return p ? std::move(*p) : nullptr;
}

TEST(PolicyVectors, PSha256GivesTheKeysOfTheCommandLine) {
  EXPECT_EQ(PSha256(kServerNonce, kClientNonce, 80), kClientKeys);
  EXPECT_EQ(PSha256(kClientNonce, kServerNonce, 80), kServerKeys);
}

TEST(PolicyVectors, DerivedKeysSignAndEncryptAsTheCommandLineDoes) {
  for (const SymmetricCase& c : kSymmetricCases) {
    SCOPED_TRACE(c.policy->name);
    std::unique_ptr<SecurityPolicy> p = NewPolicy(*c.policy);
    ASSERT_TRUE(p->DeriveKeys(1, kClientNonce, kServerNonce));

    // What we send: under the client's keys.
    Bytes mac;
    ASSERT_TRUE(p->SymSign(kPlain, mac));
    EXPECT_EQ(mac, FromHex(c.client_mac));
    base::Result<Bytes> cipher = p->SymEncrypt(kPlain);
    ASSERT_TRUE(cipher) << cipher.error().text;
    EXPECT_EQ(*cipher, FromHex(c.client_cipher));

    // What the server sends: under the server's keys.
    base::Result<Bytes> plain = p->SymDecrypt(FromHex(c.server_cipher));
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(*plain, kPlain);
    Bytes signed_chunk = kPlain;
    Bytes server_mac = FromHex(c.server_mac);
    signed_chunk.insert(signed_chunk.end(), server_mac.begin(), server_mac.end());
    base::Result<std::size_t> checked = p->SymVerify(signed_chunk);
    ASSERT_TRUE(checked) << checked.error().text;
    EXPECT_EQ(*checked, 32u);
    // The client's MAC is not the server's: the two directions have their own keys.
    Bytes client_mac = FromHex(c.client_mac);
    std::copy(client_mac.begin(), client_mac.end(), signed_chunk.end() - 32);
    EXPECT_FALSE(p->SymVerify(signed_chunk));
  }
}

// ---- A whole MSG chunk: layout, padding, MAC and encryption ----------------------------------------

// The MSG chunk that carries request 42 with the body "hello" on channel 5, token 7, sequence number 2:
//   header   4d534746 40000000 05000000 07000000        "MSGF", 64 bytes, channel 5, token 7
//   plain    02000000 2a000000 68656c6c6f 020202        sequence 2, request 42, "hello", 2 padding bytes
//                                                       and PaddingSize, all 02: 8 + 5 + 3 + 32 = 48
//   MAC      openssl mac -digest SHA256 -macopt hexkey:<client signing key> -in <header ‖ plain> HMAC
//   cipher   openssl enc -aes-{128,256}-cbc -nopad -K <client encrypting key> -iv <client IV> -in <plain ‖ MAC>
// The chunk is the header followed by the cipher text.
constexpr const char* kAes128Chunk =
    "4d534746400000000500000007000000e7f014a28fb03941c15a157bf06201e1237c668903e6e746ec9735af98f18168d58a592c24d582"
    "fff77ddcd3c98b1eae";
constexpr const char* kAes256Chunk =
    "4d534746400000000500000007000000b9bfd3d558d7e13fb89cbbe63bcf2d32b3a67d5f1a4dc88df84f1e391eefc9f42663509d822ce0"
    "3cb283e7ba2b6d1715";

TEST(PolicyVectors, AMessageChunkIsLaidOutPaddedSignedAndEncryptedAsTheCommandLineMakesIt) {
  struct Case {
    const RsaPolicy* policy;
    const char* chunk;
  };
  const Case kCases[] = {{&kBasic256Sha256, kAes256Chunk},
                         {&kAes128Sha256RsaOaep, kAes128Chunk},
                         {&kAes256Sha256RsaPss, kAes256Chunk}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.policy->name);
    SecureChannel channel(std::make_unique<fixtures::SymmetricOnly>(NewPolicy(*c.policy), kClientNonce),
                          "opc.tcp://127.0.0.1:4840");
    std::chrono::steady_clock::time_point now{};
    ASSERT_TRUE(channel.Receive(fixtures::Ack(), now));
    base::Result<Bytes> opn = channel.OpenRequest(1, DateTime{});
    ASSERT_TRUE(opn) << opn.error().text;
    Bytes answer = fixtures::OpnResponseUnsecured(c.policy->uri, 7, kServerNonce);
    auto opened = channel.Receive(answer, now);
    ASSERT_TRUE(opened) << opened.error().text;

    base::Result<std::vector<Bytes>> chunks = channel.EncodeMessage(42, Text("hello"));
    ASSERT_TRUE(chunks) << chunks.error().text;
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0], FromHex(c.chunk));
  }
}

// ---- Asymmetric part: signatures and RSA-OAEP ------------------------------------------------------

const Bytes kMessage = Text("password secret: 0123456789abcdef");

// With the 2048-bit client key of tests/fakes/test_keys.h as client2048.pem (its public half as client2048.pub):
//   openssl dgst -sha256 -sign client2048.pem msg
// (RSASSA-PKCS1-v1_5 is deterministic: our signature must be these bytes.)
constexpr const char* kPkcs1Signature =
    "87b406b62a433aec4ef06220c3f38adaa37b30bf29aed70371035c5ff954608a91d6872705929def4ded233de79b033c0f39d2e8b920d280"
    "e38981f0268a08d7d5f9ba7115d7254e9dcfae9cbcddb3cf130f367be5d715ca680807abff7303903f1f543bfee1ad907eafdcf70a805856"
    "f1441e2e12b02ea88088f2c46363a920325db74b9ff96eb0cb03a06acfae210861e741af1f20370ea8b711b4c9bc982cf73fe85b05b1d3af"
    "cba1581f7f4e90a4c9e1fe19b08d17c092c1a162e314bab65613f6844ac2efe88fadbe9a36627e019a8e03b44c07d7462ecc9dcef295b427"
    "23fde9dfd5008c6175e049c48c4d977dd6ad42e75a96344bf6ad97f9dcb53c49";
//   openssl dgst -sha256 -sign client2048.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32
//                -sigopt rsa_mgf1_md:sha256 msg
constexpr const char* kPssSignature =
    "82f52bbfb7240a242281f0a4b5c2db6a2ba1b9f98bdddc59f4d19b59b196e9b2f0dd7667fa01cc12d85ef8cda97d2c35dd89ec9790447734"
    "3f4e60dc858ebbda791d8a6b6319a9fdd65027bf22d9512d45e5b8e37bd951078c581bbce7f777f2c9388d00a5f85ae31e417c4e086af4c5"
    "eaf0bb7a256750155f6e34417f25d164e2841cca476375bbf48d7e0b38cb28e2d4ccd5b5fea51bf57d6c291ee3db3bea05fce6a1bbb97b2c"
    "a87dc6323bf7a638acf408d7a9ab350b19d7590aa83cb0911396aec2d854a039e0c94fd44e88cb37b9be71e31ba7381f966a810c95484085"
    "f26bacd739a724a1269a986a6fd73432d1baf5deb3daf4fa68c89a531a835967";
//   openssl pkeyutl -encrypt -pubin -inkey client2048.pub -pkeyopt rsa_padding_mode:oaep
//                   -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in msg
constexpr const char* kOaepSha1Cipher =
    "9545d6192004b4771ef923505ce0819f925ecb700e63dadb29b22c80287446b73b4602ef44ebafe5e4ede74a53e4f965a521aba55de335f4"
    "6d2ef61aad80c40706fa425fa6f36268117f6e178d1019a399535f2857637723d5501ce62b2e7b5ca4cd8be18ead9573698f4b611679ea04"
    "9370960347c706674c535f21759b46f9c245cb473440c6bc76af25effafc93ceb4fa2a84bc735a2cadfdec536d65d95c72838ae6bf4d47ca"
    "3c2b903f4372855417d24f10fa1f93b9c9f5e2ce085f20186b490648aa67d2d439fad5a04a0fc718a87c085cae1ddb95232b0d86f49432db"
    "1ab4b1ea67097f2c016fa80bc6f2e0891962a19dc9b8165cc461bb828366b02e";
//   the same with rsa_oaep_md:sha256 and rsa_mgf1_md:sha256
constexpr const char* kOaepSha256Cipher =
    "4c803fb2ac1ecaee8a8aaee944dd7f3c4a4b1aeb5c6b9f8e35d3f14d4ec66e529f18d7bf161d37b83f856f2fc0bfa7bf7238f01c24e351a0"
    "a675f7315fcfed23c94d4ca420d07cdcff2cf5cfedcf4bd7ae629132bd28aebdec2a93de79b1a453e4eb941aa409cc38c02794983955de74"
    "8918ed8e6fa801ad71c6b744bf8e8fbb823d19b6c0c62a9c8db61190942e1093eab0b2cfa7bfe474aeec3721a34715793eccb5fb442cc171"
    "9f0c394f63926719de9ead8b05e708fda37c7c90dd5acef158ecbac1df4cad020463cba5039db84294af5a41bb51920653d2e3b22e517ae9"
    "a612393668601aab9e40bf68ba237ccdc798c36e5f5a86d1466d046ee1dd30af";

TEST(PolicyVectors, SignaturesMatchOrVerifyWhatTheCommandLineMade) {
  base::Result<Bytes> pkcs1 = RsaSign(RsaSignature::kPkcs1Sha256, Client2048().get(), kMessage);
  ASSERT_TRUE(pkcs1);
  EXPECT_EQ(*pkcs1, FromHex(kPkcs1Signature));
  EXPECT_TRUE(RsaVerify(RsaSignature::kPkcs1Sha256, Client2048().get(), kMessage, FromHex(kPkcs1Signature)));
  EXPECT_TRUE(RsaVerify(RsaSignature::kPssSha256, Client2048().get(), kMessage, FromHex(kPssSignature)));
  // Each scheme refuses the other's signature.
  EXPECT_FALSE(RsaVerify(RsaSignature::kPssSha256, Client2048().get(), kMessage, FromHex(kPkcs1Signature)));
  EXPECT_FALSE(RsaVerify(RsaSignature::kPkcs1Sha256, Client2048().get(), kMessage, FromHex(kPssSignature)));
}

TEST(PolicyVectors, OaepDecryptsWhatTheCommandLineEncryptedWithItsOwnDigestOnly) {
  base::Result<Bytes> sha1 = RsaDecrypt(RsaEncryption::kOaepSha1, Client2048().get(), FromHex(kOaepSha1Cipher));
  ASSERT_TRUE(sha1) << sha1.error().text;
  EXPECT_EQ(*sha1, kMessage);
  base::Result<Bytes> sha256 = RsaDecrypt(RsaEncryption::kOaepSha256, Client2048().get(), FromHex(kOaepSha256Cipher));
  ASSERT_TRUE(sha256) << sha256.error().text;
  EXPECT_EQ(*sha256, kMessage);
  EXPECT_FALSE(RsaDecrypt(RsaEncryption::kOaepSha256, Client2048().get(), FromHex(kOaepSha1Cipher)));
  EXPECT_FALSE(RsaDecrypt(RsaEncryption::kOaepSha1, Client2048().get(), FromHex(kOaepSha256Cipher)));
}

TEST(PolicyVectors, OaepBlocksAreKeyBytesLessTwoDigestsAndTwo) {
  EXPECT_EQ(RsaPlainBlock(RsaEncryption::kOaepSha1, 256), 214u);
  EXPECT_EQ(RsaPlainBlock(RsaEncryption::kOaepSha256, 256), 190u);
  EXPECT_EQ(RsaPlainBlock(RsaEncryption::kOaepSha256, 512), 446u);
  // A 2048-bit open request of the Aes256 policy: 190 plain bytes a block.
  std::unique_ptr<SecurityPolicy> p = NewPolicy(kAes256Sha256RsaPss);
  EXPECT_EQ(p->AsymPlainBlock(), 190u);
  EXPECT_EQ(NewPolicy(kAes128Sha256RsaOaep)->AsymPlainBlock(), 214u);
  EXPECT_EQ(p->SymBlock(), 16u);
  EXPECT_EQ(p->SymSignatureSize(), 32u);
}

// ---- The command line takes what we make ------------------------------------------------------------

// Runs `openssl <args>` in `dir`; its standard output, or nullopt when it fails.
std::optional<std::string> Openssl(const fs::path& dir, const std::string& args) {
  std::string command = "cd " + dir.string() + " && openssl " + args + " 2>/dev/null";
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (::pclose(f) != 0) return std::nullopt;
  return out;
}

void WriteFile(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command line";
    std::ofstream(dir_ / "client2048.pem") << test_keys::kClient2048;
    WriteFile(dir_ / "msg", kMessage);
    ASSERT_TRUE(Openssl(dir_, "pkey -in client2048.pem -pubout -out client2048.pub"));
  }
  fakes::TempDir tmp_{"policy-vectors"};
  fs::path dir_ = tmp_.path();
};

TEST_F(CommandLineTest, VerifiesOurPssSignatureWithSaltOfTheDigestsLength) {
  base::Result<Bytes> signature = RsaSign(RsaSignature::kPssSha256, Client2048().get(), kMessage);
  ASSERT_TRUE(signature);
  WriteFile(dir_ / "sig", *signature);
  std::optional<std::string> out = Openssl(dir_,
                                           "dgst -sha256 -verify client2048.pub -sigopt rsa_padding_mode:pss "
                                           "-sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256 -signature sig msg");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Verified OK\n");
}

TEST_F(CommandLineTest, DecryptsOurOaepBlocksWithTheDigestOfEachScheme) {
  // Two blocks each: the command line decrypts one block at a time.
  Bytes plain(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
  struct Case {
    RsaEncryption scheme;
    const char* md;
  };
  for (const Case& c : {Case{RsaEncryption::kOaepSha1, "sha1"}, Case{RsaEncryption::kOaepSha256, "sha256"}}) {
    SCOPED_TRACE(c.md);
    base::Result<Bytes> cipher = RsaEncrypt(c.scheme, Client2048().get(), plain);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 512u);
    Bytes back;
    for (size_t block = 0; block < 2; ++block) {
      WriteFile(dir_ / "block", std::span<const uint8_t>(*cipher).subspan(block * 256, 256));
      std::optional<std::string> out =
          Openssl(dir_, std::string("pkeyutl -decrypt -inkey client2048.pem -pkeyopt rsa_padding_mode:oaep ") +
                            "-pkeyopt rsa_oaep_md:" + c.md + " -pkeyopt rsa_mgf1_md:" + c.md + " -in block");
      ASSERT_TRUE(out);
      back.insert(back.end(), out->begin(), out->end());
    }
    EXPECT_EQ(back, plain);
  }
}

// The user-name token follows the token policy's security policy, which may differ from the channel's.
TEST_F(CommandLineTest, TheUserNameSecretIsEncryptedAsTheTokenPolicyAsks) {
  const Bytes nonce(32, 0x5A);
  struct Case {
    const char* name;
    std::string channel;
    std::string token_policy;
    const char* md;  // none: in clear
    std::string_view algorithm;
  };
  const Case kCases[] = {
      {"Aes256 channel, token policy of the channel", std::string(kSecurityPolicyAes256Sha256RsaPssUri), "", "sha256",
       kRsaOaepSha256Uri},
      {"Aes256 channel, Basic256Sha256 token policy", std::string(kSecurityPolicyAes256Sha256RsaPssUri),
       std::string(kSecurityPolicyBasic256Sha256Uri), "sha1", kRsaOaepUri},
      {"Basic256Sha256 channel, Aes256 token policy", std::string(kSecurityPolicyBasic256Sha256Uri),
       std::string(kSecurityPolicyAes256Sha256RsaPssUri), "sha256", kRsaOaepSha256Uri},
      {"Aes128 channel", std::string(kSecurityPolicyAes128Sha256RsaOaepUri), "", "sha1", kRsaOaepUri},
      {"None token policy", std::string(kSecurityPolicyAes256Sha256RsaPssUri), std::string(kSecurityPolicyNoneUri),
       nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UserNameIdentity user{"plcuser", "plcpass", "username_policy", c.token_policy};
    base::Result<UserNameIdentityToken> token = UserNameToken(user, c.channel, Client2048Certificate(), nonce);
    ASSERT_TRUE(token) << token.error().text;
    if (c.md == nullptr) {
      EXPECT_EQ(token->password, Text("plcpass"));
      continue;
    }
    EXPECT_EQ(token->encryption_algorithm, String(std::string(c.algorithm)));
    WriteFile(dir_ / "secret", token->password.value_or(Bytes{}));
    std::optional<std::string> out =
        Openssl(dir_, std::string("pkeyutl -decrypt -inkey client2048.pem -pkeyopt rsa_padding_mode:oaep ") +
                          "-pkeyopt rsa_oaep_md:" + c.md + " -pkeyopt rsa_mgf1_md:" + c.md + " -in secret");
    ASSERT_TRUE(out);
    // Length (little-endian, password and nonce), password, the server's nonce.
    Bytes want = {39, 0, 0, 0};
    Bytes password = Text("plcpass");
    want.insert(want.end(), password.begin(), password.end());
    want.insert(want.end(), nonce.begin(), nonce.end());
    EXPECT_EQ(Bytes(out->begin(), out->end()), want);
  }
}

}  // namespace
}  // namespace opcua
