/*
 * Checks hashing, certificate parsing, RSA signing and RSA encryption through their free
 * functions, with no channel involved. The key derivation and the thumbprint are compared with
 * fixed known outputs, which catches an error that a round trip would hide. Signatures and cipher
 * texts are instead made and consumed here with the fixtures' RSA keys, then damaged in one
 * respect at a time, and each damaged input must yield an error.
 */
#include "opcua/crypto/crypto_primitives.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "opcua/codec/status.h"
#include "tests/fakes/rsa_parties.h"

namespace opcua {
namespace {

using namespace rsa_parties;

// Reads two digits a step, so an odd last digit is dropped: "abc" gives the single byte 0xab.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The spans only view their bytes; temporaries may be passed because they live until the call's
// full expression ends, after the copy.
Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PSha256Test, MatchesThePublishedTlsPrfVector) {
  Bytes secret = FromHex("9b63232436de25e783fae7d5b7c17e88");
  // TLS feeds P_SHA256 the label and the seed joined, so the two together are the seed here.
  Bytes seed =
      Concat({Bytes{'t', 'e', 's', 't', ' ', 'l', 'a', 'b', 'e', 'l'}, FromHex("a0ba9f936cda311827a6f796ffd5198c")});
  Bytes want = FromHex(
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def"
      "17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
  ASSERT_EQ(want.size(), 100u);
  // 100 bytes take four 32-byte HMAC blocks, the last cut to 4 bytes, so both the chaining and the
  // cut are covered.
  EXPECT_EQ(PSha256(secret, seed, 100), want);
  // Shorter outputs are prefixes: the 80 bytes of channel keys, a length inside one HMAC block, none.
  EXPECT_EQ(PSha256(secret, seed, 80), Bytes(want.begin(), want.begin() + 80));
  EXPECT_EQ(PSha256(secret, seed, 7), Bytes(want.begin(), want.begin() + 7));
  EXPECT_TRUE(PSha256(secret, seed, 0).empty());
}

TEST(Sha1ThumbprintTest, IsTheSha1OfTheBytes) {
  Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(Sha1Thumbprint(abc), FromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST(ServerCertificateTest, LeafAndKeyComeFromTheFirstCertificateOfAChain) {
  const Party& leaf = Server2048();
  const Party& issuer = Client2048();
  // A chain is the DER certificates one after another, the leaf first.
  Bytes chain = Concat({leaf.cert, issuer.cert});
  base::Result<Bytes> got = LeafCertificate(chain);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, leaf.cert);
  base::Result<Key> key = CertificatePublicKey(chain);
  ASSERT_TRUE(key) << key.error().text;
  // EVP_PKEY_eq can return negative values as well as 0 for keys that do not match, hence the
  // comparison with 1.
  EXPECT_EQ(EVP_PKEY_eq(key->get(), leaf.key.get()), 1);
}

TEST(ServerCertificateTest, RefusesWhatIsNotAnRsaCertificate) {
  Key ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // A well-formed certificate with the wrong kind of key separates the parsing check from the key
  // check.
  Bytes ec_cert = SelfSigned(ec.get(), "ec");
  Bytes cert = Client2048().cert;
  struct Case {
    const char* name;
    Bytes der;
    bool leaf_ok;  // LeafCertificate accepts it; CertificatePublicKey refuses all of these
  };
  const Case kCases[] = {
      {"empty", {}, false},
      {"not DER", {'h', 'e', 'l', 'l', 'o'}, false},
      {"truncated", Bytes(cert.begin(), cert.end() - 1), false},
      {"EC key", ec_cert, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(LeafCertificate(c.der)), c.leaf_ok);
    EXPECT_FALSE(CertificatePublicKey(c.der));
  }
  // The text proves that the key type was refused, not the parsing.
  EXPECT_EQ(CertificatePublicKey(ec_cert).error().text, "certificate holds no RSA key");
}

TEST(RsaSha256Test, SignaturesVerifyOnlyWithTheKeyAndTheData) {
  const Party& a = Client2048();
  const Party& b = Server2048();
  Bytes data(1000, 0x42);
  base::Result<Bytes> sig = RsaSign(RsaSignature::kPkcs1Sha256, a.key.get(), data);
  ASSERT_TRUE(sig) << sig.error().text;
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(RsaVerify(RsaSignature::kPkcs1Sha256, a.key.get(), data, *sig));

  EXPECT_FALSE(RsaVerify(RsaSignature::kPkcs1Sha256, b.key.get(), data, *sig));
  Bytes other = data;
  other[500] ^= 0x01;
  EXPECT_FALSE(RsaVerify(RsaSignature::kPkcs1Sha256, a.key.get(), other, *sig));
  Bytes bad = *sig;
  // The length stays 256, so this reaches the signature check itself; the wrong lengths follow
  // below.
  bad[0] ^= 0x80;
  base::Status s = RsaVerify(RsaSignature::kPkcs1Sha256, a.key.get(), data, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().opcua_status, kBadSecurityChecksFailed);
  EXPECT_FALSE(RsaVerify(RsaSignature::kPkcs1Sha256, a.key.get(), data, std::span<const uint8_t>(*sig).first(100)));
  EXPECT_FALSE(RsaVerify(RsaSignature::kPkcs1Sha256, a.key.get(), data, {}));
}

// OAEP with SHA-1 costs two 20-byte hashes and 2 bytes a block: 256 - 42 = 214 and 512 - 42 = 470.
// So 1000 bytes fill four blocks (856) and put 144 in a fifth, while empty input makes no block.
TEST(RsaOaepTest, RoundTripsInBlocksOfKeySizeLess42) {
  struct Case {
    const Party* party;
    size_t size;
    size_t blocks;
  };
  // A block of 214 bytes (2048-bit key) fits OAEP with SHA-1 only: with SHA-256 the most is 190.
  const Case kCases[] = {{&Client2048(), 0, 0},   {&Client2048(), 1, 1},    {&Client2048(), 214, 1},
                         {&Client2048(), 215, 2}, {&Client2048(), 1000, 5}, {&Server4096(), 470, 1},
                         {&Server4096(), 471, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.party->key_bytes() << "-byte key, " << c.size << " bytes");
    Bytes plain(c.size);
    // The pattern repeats only after 256 bytes, so swapped 214-byte blocks would show.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    base::Result<Bytes> cipher = RsaEncrypt(RsaEncryption::kOaepSha1, c.party->key.get(), plain);
    ASSERT_TRUE(cipher) << cipher.error().text;
    EXPECT_EQ(cipher->size(), c.blocks * c.party->key_bytes());
    base::Result<Bytes> back = RsaDecrypt(RsaEncryption::kOaepSha1, c.party->key.get(), *cipher);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, plain);
  }
}

TEST(RsaOaepTest, RefusesCipherTextsItCannotDecrypt) {
  Bytes plain(300, 0x11);
  base::Result<Bytes> cipher = RsaEncrypt(RsaEncryption::kOaepSha1, Client2048().key.get(), plain);
  ASSERT_TRUE(cipher);
  Bytes flipped = *cipher;
  // 300 plain bytes make two 256-byte blocks. Byte 300 lies in the second, so the call must fail
  // although the first block decrypts.
  flipped[300] ^= 0x04;
  Bytes ragged(cipher->begin(), cipher->end() - 1);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    Bytes cipher;
  };
  const Case kCases[] = {
      {"other key", Server2048().key.get(), *cipher},
      {"flipped bit", Client2048().key.get(), flipped},
      {"not whole blocks", Client2048().key.get(), ragged},
      {"shorter than a block", Client2048().key.get(), Bytes(10, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Bytes> r = RsaDecrypt(RsaEncryption::kOaepSha1, c.key, c.cipher);
    ASSERT_FALSE(r);
    // The status is the same whichever way the cipher text is bad.
    EXPECT_EQ(r.error().opcua_status, kBadSecurityChecksFailed);
  }
}

}  // namespace
}  // namespace opcua
