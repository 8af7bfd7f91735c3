// RSA key pairs with self-signed certificates for the tests of the RSA policies and their primitives,
// made once per test process from the fixed keys of test_keys.h, and a client policy between two of them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>

#include "opcua/crypto/rsa_policies.h"
#include "tests/fakes/test_keys.h"

namespace opcua::rsa_parties {

using Key = std::shared_ptr<EVP_PKEY>;

inline Key KeyFromPem(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

// A self-signed certificate (DER) for `key`.
inline Bytes SelfSigned(EVP_PKEY* key, const char* common_name) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key, EVP_sha256());
  int n = i2d_X509(x.get(), nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

// A key pair with its certificate, made once per test process from a fixed key.
struct Party {
  Key key;
  Bytes cert;
  size_t key_bytes() const { return static_cast<size_t>(EVP_PKEY_get_size(key.get())); }
};

inline Party NewParty(const char* pem, const char* name) {
  Party p{KeyFromPem(pem), {}};
  EXPECT_NE(p.key, nullptr);
  p.cert = SelfSigned(p.key.get(), name);
  return p;
}
inline const Party& Client2048() {
  static const Party p = NewParty(test_keys::kClient2048, "client");
  return p;
}
inline const Party& Server2048() {
  static const Party p = NewParty(test_keys::kServer2048, "server");
  return p;
}
inline const Party& Client4096() {
  static const Party p = NewParty(test_keys::kClient4096, "client");
  return p;
}
inline const Party& Server4096() {
  static const Party p = NewParty(test_keys::kServer4096, "server");
  return p;
}

inline std::unique_ptr<SecurityPolicy> ClientPolicy(SecurityMode mode, const Party& client, const Party& server,
                                             const RsaPolicy& policy = kBasic256Sha256) {
  auto p = NewRsaSecurityPolicy(policy, mode, client.key, client.cert, server.cert);
  EXPECT_TRUE(p) << p.error().text;
  return p ? std::move(*p) : nullptr;
}

}  // namespace opcua::rsa_parties
