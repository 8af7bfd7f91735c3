/*
 * Turns spans of bytes into signatures, ciphertext, MACs and digests through OpenSSL, handing back
 * owned bytes or an error. The RSA operations check the key type first, then get a configured
 * context from signatureContext or oaepContext, then run on it. RSA and certificate failures go
 * through OpensslError, which keeps OpenSSL's reason, or policyError, which drops it; both empty
 * the thread's error queue. HmacSha256 needs SetKey before Compute, and PSha256 drives it in a
 * chain. The certificate functions share parseLeaf, which reads one certificate and ignores what
 * follows.
 */
#include "opcua/crypto/crypto_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "opcua/codec/status.h"

namespace opcua {
namespace {

constexpr StatusCode kBadCertificateInvalid = 0x80120000;
// Serves both as the PSS salt length and as the digest size in the OAEP overhead.
constexpr std::size_t kSha256Size = 32;

// For failures whose text already says enough. The queue is still emptied, since a rejected
// signature or a failed decryption leaves entries behind.
base::Error policyError(std::string text, StatusCode status) {
  ERR_clear_error();
  return base::Error{std::move(text), status};
}

// Algorithms fetched once: an implicit fetch per call costs a lookup under a global lock.
const EVP_MD* sha1() {
  // Initialised once even when threads race here, and never freed. A null from a failed fetch is
  // kept too, so callers test for it.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

const char* digestName(RsaEncryption scheme) { return scheme == RsaEncryption::kOaepSha1 ? "SHA1" : "SHA256"; }

// Looks at the key type only: a public key passes even where a private one is needed, and the
// operation itself then fails.
bool isRsa(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

// For an RSA key this is the modulus length, 256 for a 2048-bit key, which is also the size of a
// signature and of one encrypted block.
std::size_t keyBytes(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

Owned<X509, X509_free> parseLeaf(std::span<const uint8_t> der, std::size_t* length) {
  const unsigned char* p = der.data();
  Owned<X509, X509_free> cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` just past the certificate it read, so the distance is the leaf's encoded
  // size: 900 for a 900-byte leaf followed by a 700-byte issuer. On failure `length` stays
  // untouched.
  if (cert && length != nullptr) *length = static_cast<std::size_t>(p - der.data());
  return cert;
}

}  // namespace

base::Error OpensslError(std::string text, StatusCode status) {
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return base::Error{std::move(text), status};
}

// Starts from a new context each time, so nothing of an earlier key survives. The context is kept
// only if the whole setup succeeds, which lets Compute take a non-null `ctx_` to mean that a key
// is set.
bool HmacSha256::SetKey(std::span<const uint8_t> key) {
  static const uint8_t kNoKey = 0;  // OpenSSL reads a null key as "keep the previous one"
  ctx_.reset(hmac() == nullptr ? nullptr : EVP_MAC_CTX_new(hmac()));
  if (!ctx_) return false;
  char digest[] = "SHA256";
  // A size of 0 makes OpenSSL take the string's own length.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx_.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    ctx_.reset();
    return false;
  }
  return true;
}

bool HmacSha256::Compute(std::initializer_list<std::span<const uint8_t>> parts, std::array<uint8_t, kSize>& out) {
  // A null key restarts the MAC under the key already in the context, so each call is independent
  // of the one before.
  if (!ctx_ || EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) return false;
  for (std::span<const uint8_t> part : parts) {
    // An empty part adds nothing to the MAC, so skipping it leaves the result unchanged and keeps
    // a possibly null pointer away from OpenSSL.
    if (!part.empty() && EVP_MAC_update(ctx_.get(), part.data(), part.size()) != 1) return false;
  }
  std::size_t length = 0;
  return EVP_MAC_final(ctx_.get(), out.data(), &length, out.size()) == 1 && length == kSize;
}

// A two-way choice: an enumerator added to RsaSignature would be treated as PSS here, in
// schemeName and in signatureContext.
std::string_view AlgorithmUri(RsaSignature scheme) {
  return scheme == RsaSignature::kPkcs1Sha256 ? kRsaSha256Uri : kRsaPssSha256Uri;
}

std::string_view AlgorithmUri(RsaEncryption scheme) {
  return scheme == RsaEncryption::kOaepSha1 ? kRsaOaepUri : kRsaOaepSha256Uri;
}

// Hashes exactly the bytes given, so a chain has to be cut with LeafCertificate first or the
// result is not the leaf's thumbprint.
Bytes Sha1Thumbprint(std::span<const uint8_t> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (sha1() == nullptr || EVP_Digest(der.data(), der.size(), digest, &length, sha1(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return Bytes(digest, digest + length);
}

std::string Sha1ThumbprintHex(std::span<const uint8_t> der) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // High nibble first, so 0x3F becomes "3F" and 20 bytes become 40 characters. A failed digest
  // gives an empty string.
  for (uint8_t b : Sha1Thumbprint(der)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Bytes PSha256(std::span<const uint8_t> secret, std::span<const uint8_t> seed, std::size_t length) {
  HmacSha256 mac;
  if (!mac.SetKey(secret)) {
    ERR_clear_error();
    return {};
  }
  Bytes out;
  // The loop overshoots by less than one block, so this capacity is never exceeded and no
  // reallocation leaves a copy of the derived bytes in freed memory.
  out.reserve(length + HmacSha256::kSize);
  std::array<uint8_t, HmacSha256::kSize> a;  // A(i)
  std::array<uint8_t, HmacSha256::kSize> block;
  std::span<const uint8_t> previous = seed;  // A(0)
  while (out.size() < length) {
    // From the second round on, `previous` views `a` itself. That works because Compute has
    // consumed its input before it writes the output.
    if (!mac.Compute({previous}, a) || !mac.Compute({a, seed}, block)) {
      ERR_clear_error();
      return {};
    }
    out.insert(out.end(), block.begin(), block.end());
    previous = a;
  }
  // Whole blocks were appended: for a length of 80, three rounds give 96 bytes and the last 16 are
  // surplus. They are wiped before resize, which would only shorten the vector and leave them in
  // its buffer. A length of 0 skips the loop and returns empty.
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

base::Result<Bytes> LeafCertificate(std::span<const uint8_t> der_chain) {
  std::size_t length = 0;
  if (!parseLeaf(der_chain, &length))
    return std::unexpected(OpensslError("certificate does not parse", kBadCertificateInvalid));
  return Bytes(der_chain.begin(), der_chain.begin() + static_cast<std::ptrdiff_t>(length));
}

base::Result<std::shared_ptr<EVP_PKEY>> CertificatePublicKey(std::span<const uint8_t> der) {
  Owned<X509, X509_free> cert = parseLeaf(der, nullptr);
  if (!cert) return std::unexpected(OpensslError("certificate does not parse", kBadCertificateInvalid));
  // X509_get_pubkey returns a reference of its own, so the key outlives `cert`.
  std::shared_ptr<EVP_PKEY> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  if (!key) return std::unexpected(OpensslError("certificate holds no readable public key", kBadCertificateInvalid));
  if (!isRsa(key.get())) return std::unexpected(policyError("certificate holds no RSA key", kBadCertificateInvalid));
  return key;
}

namespace {

// A digest context set up for `scheme` with `key`, to sign or to verify; its key context belongs to it.
Owned<EVP_MD_CTX, EVP_MD_CTX_free> signatureContext(RsaSignature scheme, EVP_PKEY* key, bool sign) {
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  if (!md ||
      (sign ? EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr)
            : EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr)) != 1) {
    return nullptr;
  }
  // The whole && chain belongs to the PSS branch. Padding is set first because the MGF1 digest and
  // salt length apply to PSS. With a fixed salt length, verification rejects signatures made with
  // another one.
  bool ok = scheme == RsaSignature::kPkcs1Sha256
                ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1
                : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                      EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) == 1 &&
                      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kSha256Size)) == 1;
  if (!ok) return nullptr;
  return md;
}

const char* schemeName(RsaSignature scheme) {
  return scheme == RsaSignature::kPkcs1Sha256 ? "RSA-SHA256" : "RSA-PSS-SHA256";
}

// A context set up for RSA-OAEP by `scheme` (the digest and MGF1's), for encryption or decryption.
Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> oaepContext(RsaEncryption scheme, EVP_PKEY* key, bool encrypt) {
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), digestName(scheme), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), digestName(scheme), nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

base::Result<Bytes> RsaSign(RsaSignature scheme, EVP_PKEY* private_key, std::span<const uint8_t> data) {
  if (!isRsa(private_key)) return std::unexpected(policyError("signing key is not an RSA key", kBadInternalError));
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> md = signatureContext(scheme, private_key, true);
  std::size_t length = 0;
  // With a null output this only reports the size the signature may need; the second call signs
  // and sets the length actually written.
  if (!md || EVP_DigestSign(md.get(), nullptr, &length, data.data(), data.size()) != 1) {
    return std::unexpected(OpensslError(std::string("cannot sign with ") + schemeName(scheme)));
  }
  Bytes signature(length);
  if (EVP_DigestSign(md.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    return std::unexpected(OpensslError(std::string("cannot sign with ") + schemeName(scheme)));
  }
  signature.resize(length);
  return signature;
}

base::Status RsaVerify(RsaSignature scheme, EVP_PKEY* public_key, std::span<const uint8_t> data,
                       std::span<const uint8_t> signature) {
  if (!isRsa(public_key)) return std::unexpected(policyError("verifying key is not an RSA key", kBadInternalError));
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> md = signatureContext(scheme, public_key, false);
  if (!md) return std::unexpected(OpensslError(std::string("cannot verify with ") + schemeName(scheme)));
  // Zero means a mismatch and a negative value another failure; both are reported as an invalid
  // signature, as is one of the wrong length.
  if (EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    return std::unexpected(policyError(std::string(schemeName(scheme)) + " signature is invalid",
                                       kBadSecurityChecksFailed));
  }
  return {};
}

std::size_t RsaPlainBlock(RsaEncryption scheme, std::size_t key_bytes) {
  // With a 256-byte key, SHA-1 leaves 256 - 42 = 214 bytes and SHA-256 leaves 256 - 66 = 190. A
  // key no larger than the overhead gives 0 instead of wrapping around.
  std::size_t overhead = 2 * (scheme == RsaEncryption::kOaepSha1 ? 20 : kSha256Size) + 2;
  return key_bytes > overhead ? key_bytes - overhead : 0;
}

base::Result<Bytes> RsaEncrypt(RsaEncryption scheme, EVP_PKEY* public_key, std::span<const uint8_t> plain) {
  if (!isRsa(public_key)) return std::unexpected(policyError("encrypting key is not an RSA key", kBadInternalError));
  std::size_t cipher_block = keyBytes(public_key);
  std::size_t plain_block = RsaPlainBlock(scheme, cipher_block);
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx = oaepContext(scheme, public_key, true);
  // A zero `plain_block` must stop here: it would divide by zero below and keep the loop from
  // advancing.
  if (!ctx || plain_block == 0) return std::unexpected(OpensslError("cannot set up RSA-OAEP"));
  Bytes out;
  // Rounds up to whole blocks: 500 bytes at 190 per block make 3 blocks, or 768 bytes of output
  // with a 256-byte key.
  out.reserve((plain.size() + plain_block - 1) / plain_block * cipher_block);
  for (std::size_t at = 0; at < plain.size(); at += plain_block) {
    std::span<const uint8_t> block = plain.subspan(at, std::min(plain_block, plain.size() - at));
    std::size_t start = out.size();
    std::size_t length = cipher_block;
    out.resize(start + cipher_block);
    // `length` goes in as the room available and comes back as the bytes written. Each block must
    // fill the key size exactly, because RsaDecrypt finds the boundaries by that size alone.
    if (EVP_PKEY_encrypt(ctx.get(), out.data() + start, &length, block.data(), block.size()) != 1 ||
        length != cipher_block) {
      return std::unexpected(OpensslError("RSA-OAEP encryption failed"));
    }
  }
  return out;
}

base::Result<Bytes> RsaDecrypt(RsaEncryption scheme, EVP_PKEY* private_key, std::span<const uint8_t> cipher) {
  if (!isRsa(private_key)) return std::unexpected(policyError("decrypting key is not an RSA key", kBadInternalError));
  std::size_t cipher_block = keyBytes(private_key);
  if (cipher.size() % cipher_block != 0) {
    return std::unexpected(policyError(
        base::Sprintf("encrypted part of %zu bytes is not a multiple of the %zu-byte key", cipher.size(), cipher_block),
        kBadSecurityChecksFailed));
  }
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx = oaepContext(scheme, private_key, false);
  if (!ctx) return std::unexpected(OpensslError("cannot set up RSA-OAEP"));
  Bytes out;
  // No block yields more than RsaPlainBlock bytes, so the plaintext is not copied around by
  // reallocation.
  out.reserve(cipher.size() / cipher_block * RsaPlainBlock(scheme, cipher_block));
  Bytes block(cipher_block);
  for (std::size_t at = 0; at < cipher.size(); at += cipher_block) {
    // Reset for each block, since the previous call replaced it with that block's plaintext size.
    std::size_t length = block.size();
    if (EVP_PKEY_decrypt(ctx.get(), block.data(), &length, cipher.data() + at, cipher_block) != 1) {
      OPENSSL_cleanse(block.data(), block.size());
      return std::unexpected(policyError("RSA-OAEP decryption failed", kBadSecurityChecksFailed));
    }
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
  }
  // The scratch block still holds decrypted bytes, so it is wiped before its memory is released,
  // as on the failure path above.
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

}  // namespace opcua
