// The Basic256Sha256 security policy (RSA-SHA256 and RSA-OAEP for OpenSecureChannel, HMAC-SHA256 and
// AES-256-CBC for messages) and the crypto helpers it shares with the session (client signature,
// password secret).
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
inline constexpr std::string_view kRsaSha256Uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kRsaOaepUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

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

// RSA PKCS#1 v1.5 signature over the SHA-256 digest of `data`; as many bytes as the key.
// Error: `private_key` is not an RSA private key, or OpenSSL fails.
base::Result<Bytes> RsaSha256Sign(EVP_PKEY* private_key, std::span<const uint8_t> data);

// Checks an RsaSha256Sign signature. Error (BadSecurityChecksFailed): the signature does not match.
base::Status RsaSha256Verify(EVP_PKEY* public_key, std::span<const uint8_t> data, std::span<const uint8_t> signature);

// RSA-OAEP (SHA-1, MGF1 with SHA-1) encryption of `plain` in blocks of (key bytes − 42), each block
// becoming key bytes; the last block may be shorter. Empty `plain` gives empty output.
// Error: `public_key` is not an RSA key, or OpenSSL fails.
base::Result<Bytes> RsaOaepEncrypt(EVP_PKEY* public_key, std::span<const uint8_t> plain);

// Decrypts RsaOaepEncrypt output block by block (key bytes each).
// Error (BadSecurityChecksFailed): the size is not a multiple of the key size, or a block does not decrypt.
base::Result<Bytes> RsaOaepDecrypt(EVP_PKEY* private_key, std::span<const uint8_t> cipher);

// The policy of one client secure channel. `mode` is kSign or kSignAndEncrypt. `client_key` and
// `client_certificate` (DER) are ours; `server_certificate` is the server's DER from the chosen endpoint
// (a chain is allowed: the leaf is used). The OpenSecureChannel chunks are signed and encrypted in both
// modes; messages are signed in both and encrypted only in kSignAndEncrypt.
// Symmetric hooks fail until DeriveKeys succeeded. A renewal's DeriveKeys keeps the server's keys of the
// earlier tokens: SelectReceiveKeys(token) checks the chunks the server still sends under one of them.
// Error: `mode` is not Sign or SignAndEncrypt; the server certificate does not parse or holds no RSA key;
// the client key is not an RSA key; a key is outside 2048..4096 bits.
base::Result<std::unique_ptr<SecurityPolicy>> NewSecurityPolicyBasic256Sha256(SecurityMode mode,
                                                                              std::shared_ptr<EVP_PKEY> client_key,
                                                                              Bytes client_certificate,
                                                                              Bytes server_certificate);

}  // namespace opcua
