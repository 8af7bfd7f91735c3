// The RSA security policies: Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss. All three
// sign and encrypt OpenSecureChannel with the RSA keys of the certificates, derive the message keys with
// P_SHA256 from the two nonces, and secure messages with HMAC-SHA256 and AES-CBC; they differ in the RSA
// paddings, the AES key length and what they are named. One policy class does all three from a
// description (RsaPolicy); the crypto helpers here also serve the session (its client signature, the
// password secret), which follows the same descriptions.
//
// All functions are safe to call from any thread; a policy object is not (see SecurityPolicy).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "opcua/security_policy.h"

namespace opcua {

inline constexpr std::string_view kSecurityPolicyBasic256Sha256Uri =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view kSecurityPolicyAes128Sha256RsaOaepUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view kSecurityPolicyAes256Sha256RsaPssUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
inline constexpr std::string_view kSecurityPolicyBasic256Uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";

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

// What sets one RSA security policy apart. The rest is common to the three: 32-byte nonces, HMAC-SHA256
// with a 32-byte derived signing key, AES-CBC with a 16-byte derived IV.
struct RsaPolicy {
  std::string_view name;  // as settings and status lines name it: "Basic256Sha256"
  std::string_view uri;
  RsaSignature signature;    // OpenSecureChannel chunks and the session signatures
  RsaEncryption encryption;  // OpenSecureChannel chunks and the password secret
  std::size_t encrypting_key_size;  // AES key: 32 (AES-256-CBC) or 16 (AES-128-CBC)
  int min_key_bits;  // of both certificates' RSA keys
  int max_key_bits;
};

extern const RsaPolicy kBasic256Sha256;
extern const RsaPolicy kAes128Sha256RsaOaep;
extern const RsaPolicy kAes256Sha256RsaPss;

// The three, strongest first.
std::span<const RsaPolicy* const> RsaPolicies();
// The policy with this URI, or with this name; null when it is none of the three.
const RsaPolicy* FindRsaPolicy(std::string_view uri_or_name);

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

// Error (BadSecurityChecksFailed) when `key` is outside the policy's key lengths, naming `whose` key
// ("client", "server"), its length and the policy's limits.
base::Status CheckKeyLength(const RsaPolicy& policy, EVP_PKEY* key, std::string_view whose);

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

// The policy `policy` of one client secure channel. `mode` is kSign or kSignAndEncrypt. `client_key` and
// `client_certificate` (DER) are ours; `server_certificate` is the server's DER from the chosen endpoint
// (a chain is allowed: the leaf is used). The OpenSecureChannel chunks are signed and encrypted in both
// modes; messages are signed in both and encrypted only in kSignAndEncrypt.
// Symmetric hooks fail until DeriveKeys succeeded. A renewal's DeriveKeys keeps the server's keys of the
// earlier tokens: SelectReceiveKeys(token) checks the chunks the server still sends under one of them.
// Error: `mode` is not Sign or SignAndEncrypt; the server certificate does not parse or holds no RSA key;
// the client key is not an RSA key; a key is outside the policy's key lengths (CheckKeyLength).
base::Result<std::unique_ptr<SecurityPolicy>> NewRsaSecurityPolicy(const RsaPolicy& policy, SecurityMode mode,
                                                                   std::shared_ptr<EVP_PKEY> client_key,
                                                                   Bytes client_certificate, Bytes server_certificate);

}  // namespace opcua
