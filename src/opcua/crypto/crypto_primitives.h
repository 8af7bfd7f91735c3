// The cryptography under the RSA security policies and the session's signatures: the RSA signature and
// encryption schemes over OpenSSL, HMAC-SHA256 and P_SHA256, certificate thumbprints, and the leaf and
// public key of a certificate chain.
//
// All functions are safe to call from any thread; an HmacSha256 object is not.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "opcua/codec/binary.h"
#include "opcua/crypto/openssl_owned.h"
#include "opcua/crypto/security_policy.h"

namespace opcua {

// The RSA signature schemes, each over the SHA-256 digest of the data.
enum class RsaSignature {
  kPkcs1Sha256,  // RSASSA-PKCS1-v1_5
  kPssSha256,    // RSASSA-PSS, MGF1 with SHA-256, salt of 32 bytes (the digest's length)
};
// The RSA encryption schemes.
enum class RsaEncryption {
  kOaepSha1,    // RSAES-OAEP with SHA-1 and MGF1 with SHA-1
  kOaepSha256,  // RSAES-OAEP with SHA-256 and MGF1 with SHA-256
};

// The algorithm URIs that SignatureData and the user-name token carry.
inline constexpr std::string_view kRsaSha256Uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kRsaPssSha256Uri = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
inline constexpr std::string_view kRsaOaepUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
inline constexpr std::string_view kRsaOaepSha256Uri = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
std::string_view AlgorithmUri(RsaSignature scheme);
std::string_view AlgorithmUri(RsaEncryption scheme);

// An error with `text` and the reason of OpenSSL's last error, if any ("<text>: <reason>"); empties
// OpenSSL's error queue (it is per thread and would otherwise show up in an unrelated later error).
base::Error OpensslError(std::string text, StatusCode status = 0);

// A keyed HMAC-SHA256 that computes any number of MACs under its key.
class HmacSha256 {
 public:
  static constexpr std::size_t kSize = 32;

  // False when OpenSSL cannot set the key up (out of memory); Compute then fails too.
  bool SetKey(std::span<const uint8_t> key);
  // The MAC of the concatenation of `parts` into `out`. False when OpenSSL fails or no key is set.
  bool Compute(std::initializer_list<std::span<const uint8_t>> parts, std::array<uint8_t, kSize>& out);

 private:
  Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx_;
};

// The SHA-1 digest (20 bytes) of `der`: the thumbprint that names a certificate on the wire.
// Empty only when OpenSSL cannot compute it (out of memory).
Bytes Sha1Thumbprint(std::span<const uint8_t> der);
// The same in upper-case hex, as operators see it and as the trust store names its files.
std::string Sha1ThumbprintHex(std::span<const uint8_t> der);

// `length` bytes of P_SHA256(secret, seed): HMAC-SHA256(secret, A(i) ‖ seed) for i = 1, 2, ... with
// A(0) = seed and A(i) = HMAC-SHA256(secret, A(i-1)). Empty only when OpenSSL fails (out of memory).
Bytes PSha256(std::span<const uint8_t> secret, std::span<const uint8_t> seed, std::size_t length);

// The first certificate of `der_chain` (one DER certificate or several concatenated, leaf first), as
// its exact bytes. Error: the bytes do not start with a DER certificate.
base::Result<Bytes> LeafCertificate(std::span<const uint8_t> der_chain);

// The public key of the leaf certificate of `der` (a chain is allowed). Error: no certificate parses,
// or its key is not an RSA key.
base::Result<std::shared_ptr<EVP_PKEY>> CertificatePublicKey(std::span<const uint8_t> der);

// A signature over the SHA-256 digest of `data` by `scheme`; as many bytes as the key.
// Error: `private_key` is not an RSA private key, or OpenSSL fails.
base::Result<Bytes> RsaSign(RsaSignature scheme, EVP_PKEY* private_key, std::span<const uint8_t> data);

// Checks an RsaSign signature. Error (BadSecurityChecksFailed): the signature does not match.
base::Status RsaVerify(RsaSignature scheme, EVP_PKEY* public_key, std::span<const uint8_t> data,
                       std::span<const uint8_t> signature);

// The plain bytes one encrypted block of a key of `key_bytes` holds: key bytes − 2 × digest − 2.
std::size_t RsaPlainBlock(RsaEncryption scheme, std::size_t key_bytes);

// Encryption of `plain` in blocks of RsaPlainBlock, each becoming key bytes; the last block may be
// shorter. Empty `plain` gives empty output. Error: `public_key` is not an RSA key, or OpenSSL fails.
base::Result<Bytes> RsaEncrypt(RsaEncryption scheme, EVP_PKEY* public_key, std::span<const uint8_t> plain);

// Decrypts RsaEncrypt output block by block (key bytes each).
// Error (BadSecurityChecksFailed): the size is not a multiple of the key size, or a block does not decrypt.
base::Result<Bytes> RsaDecrypt(RsaEncryption scheme, EVP_PKEY* private_key, std::span<const uint8_t> cipher);

}  // namespace opcua
