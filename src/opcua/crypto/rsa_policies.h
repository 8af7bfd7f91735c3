// The RSA security policies: Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss. All three
// sign and encrypt OpenSecureChannel with the RSA keys of the certificates, derive the message keys with
// P_SHA256 from the two nonces, and secure messages with HMAC-SHA256 and AES-CBC; they differ in the RSA
// paddings, the AES key length and what they are named. One policy class does all three from a
// description (RsaPolicy), over the schemes of crypto_primitives.h, which also serve the session (its
// client signature, the password secret) by the same descriptions.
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
#include "opcua/crypto/crypto_primitives.h"
#include "opcua/crypto/security_policy.h"

namespace opcua {

inline constexpr std::string_view kSecurityPolicyBasic256Sha256Uri =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view kSecurityPolicyAes128Sha256RsaOaepUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view kSecurityPolicyAes256Sha256RsaPssUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
inline constexpr std::string_view kSecurityPolicyBasic256Uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";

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

// Error (BadSecurityChecksFailed) when `key` is outside the policy's key lengths, naming `whose` key
// ("client", "server"), its length and the policy's limits.
base::Status CheckKeyLength(const RsaPolicy& policy, EVP_PKEY* key, std::string_view whose);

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
