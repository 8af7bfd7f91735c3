/*
 * Secures one client channel, first with RSA and then with keys derived from two nonces.
 * NewRsaSecurityPolicy vets the mode, the client key and the server certificate, then builds the
 * channel object from them. Opening uses our key to sign and decrypt and the server's to encrypt
 * and verify. DeriveKeys then replaces the single sending key set and adds a receiving set for the
 * new token. The receive hooks share one current selection, so a chunk's token has to be selected
 * before the chunk is decrypted and verified.
 */
#include "opcua/crypto/rsa_policies.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "opcua/codec/status.h"
#include "opcua/crypto/openssl_owned.h"

namespace opcua {
namespace {

constexpr StatusCode kBadSecureChannelTokenUnknown = 0x80870000;
// Server keys kept for earlier tokens (as many as the channel keeps tokens).
constexpr std::size_t kMaxTokenKeys = 32;

// NewNonce makes nonces of this length, and DeriveKeys accepts no other from either side.
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kMacSize = HmacSha256::kSize;
constexpr std::size_t kSigningKeySize = 32;
constexpr std::size_t kMaxEncryptingKeySize = 32;  // AES-256
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kAesBlock = 16;

// Empties this thread's OpenSSL error queue: a failed call leaves entries there that a later
// reader of the queue would take for its own failure.
base::Error policyError(std::string text, StatusCode status) {
  ERR_clear_error();
  return base::Error{std::move(text), status};
}

// The hooks' errors reach the connection unwrapped, like the channel's own.
base::Error hookError(std::string text, StatusCode status) { return policyError("opcua: " + std::move(text), status); }

// Fetched once: an implicit fetch per call costs a lookup under a global lock.
const EVP_CIPHER* aesCbc(std::size_t key_size) {
  // Initialized once even with several threads, and kept for the life of the process. A failed
  // fetch stays null, as does the result for a key size other than 16 or 32; aes() turns null into
  // an error.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return key_size == 16 ? aes128 : key_size == 32 ? aes256 : nullptr;
}

// Null counts as not RSA, so a missing client key gets the same error as one of another type.
bool isRsa(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

// For RSA this is the modulus length, 256 bytes for 2048 bits, and so the size of both a cipher
// block and a signature.
std::size_t keyBytes(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

// The two directions of the opening take their sizes from different keys. With a 2048-bit client
// key and a 4096-bit server key, our request has 512-byte cipher blocks and a 256-byte signature,
// while the response has 256-byte cipher blocks and a 512-byte signature.
class RsaChannelPolicy final : public SecurityPolicy {
 public:
  // The sizes are read from the members, as the parameters are already moved from. This relies on
  // the keys being declared before the sizes, since members are initialized in declaration order.
  RsaChannelPolicy(const RsaPolicy& policy, SecurityMode mode, std::shared_ptr<EVP_PKEY> client_key,
                   Bytes client_certificate, std::shared_ptr<EVP_PKEY> server_key, Bytes server_thumbprint)
      : policy_(policy),
        mode_(mode),
        client_key_(std::move(client_key)),
        server_key_(std::move(server_key)),
        client_certificate_(std::move(client_certificate)),
        server_thumbprint_(std::move(server_thumbprint)),
        client_key_bytes_(keyBytes(client_key_.get())),
        server_key_bytes_(keyBytes(server_key_.get())) {}

  // Wipes the encrypting keys and IVs of the sets still held. OPENSSL_cleanse is used because a
  // plain memset before release may be optimized away.
  ~RsaChannelPolicy() override {
    sending_.clear();
    for (auto& [token, keys] : receiving_) keys->clear();
  }

  std::string_view Uri() const override { return policy_.uri; }
  SecurityMode Mode() const override { return mode_; }

  Bytes NewNonce() override {
    Bytes nonce(kNonceSize);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      ERR_clear_error();
      return {};  // the server refuses a missing nonce, and DeriveKeys does too
    }
    return nonce;
  }

  Bytes SenderCertificate() const override { return client_certificate_; }
  Bytes ReceiverThumbprint() const override { return server_thumbprint_; }
  // The request is encrypted for the server, so its key sets the block. A 4096-bit key leaves 512
  // - 42 = 470 plain bytes with OAEP SHA-1 and 512 - 66 = 446 with SHA-256.
  std::size_t AsymPlainBlock() const override { return RsaPlainBlock(policy_.encryption, server_key_bytes_); }
  std::size_t AsymCipherBlock() const override { return server_key_bytes_; }
  std::size_t AsymSignatureSize() const override { return client_key_bytes_; }

  // `signature` is replaced only on success; after an error it still holds what the caller put
  // there.
  base::Status AsymSign(std::span<const uint8_t> data, Bytes& signature) override {
    base::Result<Bytes> s = RsaSign(policy_.signature, client_key_.get(), data);
    if (!s) return std::unexpected(s.error());
    signature = std::move(*s);
    return {};
  }
  base::Result<Bytes> AsymEncrypt(std::span<const uint8_t> plain) override {
    return RsaEncrypt(policy_.encryption, server_key_.get(), plain);
  }
  base::Result<Bytes> AsymDecrypt(std::span<const uint8_t> cipher) override {
    base::Result<Bytes> plain = RsaDecrypt(policy_.encryption, client_key_.get(), cipher);
    if (!plain) return std::unexpected(base::Wrap("opcua: open response", plain.error()));
    return plain;
  }
  // Expects the chunk already decrypted, with the signature as its last bytes, and returns the
  // signature's size. With a 2048-bit server key, a 300-byte chunk splits into 44 signed bytes and
  // 256 of signature.
  base::Result<std::size_t> AsymVerify(std::span<const uint8_t> chunk) override {
    std::size_t size = server_key_bytes_;
    // Must come before the subtraction, which would wrap around for a shorter chunk.
    if (chunk.size() < size) {
      return std::unexpected(hookError("open response shorter than its signature", kBadSecurityChecksFailed));
    }
    std::size_t signed_size = chunk.size() - size;
    if (!RsaVerify(policy_.signature, server_key_.get(), chunk.first(signed_size), chunk.subspan(signed_size))) {
      return std::unexpected(hookError("open response signature is invalid", kBadSecurityChecksFailed));
    }
    return size;
  }

  // On success the new keys serve at once for sending, and the new token is the selected one for
  // receiving.
  base::Status DeriveKeys(uint32_t token_id, std::span<const uint8_t> client_nonce,
                          std::span<const uint8_t> server_nonce) override {
    // Returns before any state changes, so a renewal with a bad nonce leaves the earlier keys in
    // use. The empty nonce of a failed NewNonce ends here too.
    if (client_nonce.size() != kNonceSize || server_nonce.size() != kNonceSize) {
      return std::unexpected(hookError(base::Sprintf("nonces of %zu (client) and %zu (server) bytes, %zu expected",
                                                     client_nonce.size(), server_nonce.size(), kNonceSize),
                                       kBadNonceInvalid));
    }
    // What we send is secured with the client keys, what the server sends with the server keys. The
    // server's keys of earlier tokens stay for the chunks it still secures with them.
    const std::size_t derived_size = kSigningKeySize + policy_.encrypting_key_size + kIvSize;
    // The first argument is the secret, the second the seed: each side's keys take the other
    // side's nonce as secret. Swapping them would give keys the server does not share. The size is
    // 32 + 32 + 16 = 80 bytes with AES-256 and 64 with AES-128.
    Bytes client = PSha256(server_nonce, client_nonce, derived_size);
    Bytes server = PSha256(client_nonce, server_nonce, derived_size);
    // Held on the heap so that selected_ stays valid when the vector grows or shifts its elements.
    auto received = std::make_unique<Keys>();
    bool ok = sending_.Set(client, policy_.encrypting_key_size) && received->Set(server, policy_.encrypting_key_size);
    // Done before the result is looked at, so the derived bytes are wiped on failure as well.
    OPENSSL_cleanse(client.data(), client.size());
    OPENSSL_cleanse(server.data(), server.size());
    if (!ok) {
      // sending_ may already be overwritten, wholly or in part, so falling back to the earlier
      // token is impossible. All keyed work stops until a derivation succeeds.
      keyed_ = false;
      return std::unexpected(OpensslError("opcua: cannot derive the channel keys", kBadSecurityChecksFailed));
    }
    receiving_.emplace_back(token_id, std::move(received));
    // The 33rd set pushes out the oldest. That may be the one selected_ points to, so selected_
    // has to be set again right after.
    if (receiving_.size() > kMaxTokenKeys) receiving_.erase(receiving_.begin());
    selected_ = receiving_.back().second.get();
    keyed_ = true;
    return {};
  }

  base::Status SelectReceiveKeys(uint32_t token_id) override {
    auto it = std::find_if(receiving_.begin(), receiving_.end(), [&](const auto& k) { return k.first == token_id; });
    if (it == receiving_.end()) {
      // Without this, a chunk with an unknown token could still be checked with the keys of the
      // chunk before it. Sending is not affected.
      selected_ = nullptr;
      return std::unexpected(
          hookError(base::Sprintf("no keys of the token %u", token_id), kBadSecureChannelTokenUnknown));
    }
    selected_ = it->second.get();
    return {};
  }

  // A block of 1 means that every length is a whole number of blocks, so no padding is needed when
  // messages are only signed.
  std::size_t SymBlock() const override { return encrypting() ? kAesBlock : 1; }
  std::size_t SymSignatureSize() const override { return kMacSize; }

  // Signs with the newest token's keys, whatever token is selected for receiving.
  base::Status SymSign(std::span<const uint8_t> data, Bytes& signature) override {
    if (!keyed_) return std::unexpected(notKeyed());
    std::array<uint8_t, kMacSize> mac;
    if (!sending_.mac.Compute({data}, mac)) return std::unexpected(OpensslError("opcua: cannot sign the message"));
    signature.assign(mac.begin(), mac.end());
    return {};
  }
  base::Result<Bytes> SymEncrypt(std::span<const uint8_t> plain) override {
    // Tested before keyed_: without encryption no key is used, so the bytes pass through even
    // before DeriveKeys. SymSign still refuses then.
    if (!encrypting()) return Bytes(plain.begin(), plain.end());
    if (!keyed_) return std::unexpected(notKeyed());
    return aes(sending_, plain, true);
  }
  base::Result<Bytes> SymDecrypt(std::span<const uint8_t> cipher) override {
    if (!encrypting()) return Bytes(cipher.begin(), cipher.end());
    base::Result<Keys*> keys = receiveKeys();
    if (!keys) return std::unexpected(keys.error());
    return aes(**keys, cipher, false);
  }
  // Works on the decrypted chunk: the MAC covers all but the last 32 bytes, so a 64-byte chunk has
  // 32 signed bytes. Returns the MAC's size.
  base::Result<std::size_t> SymVerify(std::span<const uint8_t> chunk) override {
    base::Result<Keys*> keys = receiveKeys();
    if (!keys) return std::unexpected(keys.error());
    if (chunk.size() < kMacSize) {
      return std::unexpected(hookError("message shorter than its signature", kBadSecurityChecksFailed));
    }
    std::size_t signed_size = chunk.size() - kMacSize;
    std::array<uint8_t, kMacSize> mac;
    if (!(*keys)->mac.Compute({chunk.first(signed_size)}, mac)) {
      return std::unexpected(OpensslError("opcua: cannot check the message signature"));
    }
    // Takes the same time wherever the first difference lies, so timing does not tell how much of
    // a forged MAC was right.
    if (CRYPTO_memcmp(mac.data(), chunk.data() + signed_size, kMacSize) != 0) {
      return std::unexpected(hookError("message signature is invalid", kBadSecurityChecksFailed));
    }
    return kMacSize;
  }

 private:
  // One side's keys: signing key (as a keyed MAC), encrypting key and IV, in this order in the derived bytes.
  struct Keys {
    HmacSha256 mac;
    std::array<uint8_t, kMaxEncryptingKeySize> encrypting{};
    // Zero until Set; aesCbc has no cipher for 0, so an unset key set cannot encrypt.
    std::size_t encrypting_size = 0;
    std::array<uint8_t, kIvSize> iv{};

    // Splits the derived bytes by position. With a 32-byte key the signing key is at 0 to 31, the
    // encrypting key at 32 to 63 and the IV at 64 to 79; with a 16-byte key the IV starts at 48.
    // The exact size check keeps the copies within both buffers.
    bool Set(std::span<const uint8_t> derived, std::size_t key_size) {
      if (key_size > kMaxEncryptingKeySize || derived.size() != kSigningKeySize + key_size + kIvSize) return false;
      encrypting_size = key_size;
      std::copy_n(derived.begin() + kSigningKeySize, key_size, encrypting.begin());
      std::copy_n(derived.begin() + static_cast<std::ptrdiff_t>(kSigningKeySize + key_size), kIvSize, iv.begin());
      return mac.SetKey(derived.first(kSigningKeySize));
    }
    void clear() {
      OPENSSL_cleanse(encrypting.data(), encrypting.size());
      OPENSSL_cleanse(iv.data(), iv.size());
    }
  };

  bool encrypting() const { return mode_ == SecurityMode::kSignAndEncrypt; }

  // The server's keys for the chunk being received, as SelectReceiveKeys chose.
  base::Result<Keys*> receiveKeys() {
    // Comes first because after a failed derivation selected_ can still point to an earlier
    // token's set, which must not be used then.
    if (!keyed_) return std::unexpected(notKeyed());
    if (selected_ == nullptr) return std::unexpected(hookError("no keys for this token", kBadSecurityChecksFailed));
    return selected_;
  }

  static base::Error notKeyed() {
    return hookError("message before the channel keys were derived", kBadSecurityChecksFailed);
  }

  // AES-CBC (the key's length picks AES-128 or AES-256) from the derived IV (every chunk starts afresh),
  // without OpenSSL's padding: the chunk carries its own.
  static base::Result<Bytes> aes(const Keys& keys, std::span<const uint8_t> in, bool encrypt) {
    // With padding off, CBC takes whole blocks only: 32 bytes pass, 33 do not. The status tells
    // whose mistake it is: an internal error for our own message, a failed security check for a
    // received one.
    if (in.size() % kAesBlock != 0) {
      return std::unexpected(hookError(base::Sprintf("%s of %zu bytes is not a multiple of the %zu-byte cipher block",
                                                     encrypt ? "message" : "encrypted message", in.size(), kAesBlock),
                                       encrypt ? kBadInternalError : kBadSecurityChecksFailed));
    }
    Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    // One block more than the input, the room EVP_CipherUpdate may need in general; the end of the
    // function trims it to what was written.
    Bytes out(in.size() + kAesBlock);
    int n = 0, tail = 0;
    const EVP_CIPHER* cipher = aesCbc(keys.encrypting_size);
    const int direction = encrypt ? 1 : 0;
    // Each step runs only if those before it succeeded, so one error return covers them all.
    // Padding is turned off after the init that sets the cipher.
    bool ok = ctx && cipher != nullptr &&
              EVP_CipherInit_ex2(ctx.get(), cipher, keys.encrypting.data(), keys.iv.data(), direction, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    // Empty input may have a null data pointer, so the update is skipped and the result is empty.
    ok = ok && (in.empty() || EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1);
    ok = ok && EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
    if (!ok) return std::unexpected(OpensslError(encrypt ? "opcua: cannot encrypt" : "opcua: cannot decrypt"));
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
  }

  // A reference, so the description must outlive this object, as the global ones below do.
  const RsaPolicy& policy_;
  SecurityMode mode_;
  std::shared_ptr<EVP_PKEY> client_key_;
  std::shared_ptr<EVP_PKEY> server_key_;
  Bytes client_certificate_;
  Bytes server_thumbprint_;
  std::size_t client_key_bytes_;
  std::size_t server_key_bytes_;
  // Set by each successful DeriveKeys and cleared when setting the keys fails; a refused nonce
  // leaves it as it was.
  bool keyed_ = false;
  Keys sending_;  // client keys of the newest token
  // Server keys by token, oldest first: the newest token's, and those of older tokens the server may
  // still use after a renewal.
  std::vector<std::pair<uint32_t, std::unique_ptr<Keys>>> receiving_;
  Keys* selected_ = nullptr;  // the keys SelectReceiveKeys chose; in receiving_
};

}  // namespace

// Each as the standard's policy tables give it: asymmetric signature and encryption algorithms, the
// symmetric encryption key length, MinAsymmetricKeyLength and MaxAsymmetricKeyLength.
const RsaPolicy kBasic256Sha256{.name = "Basic256Sha256",
                                .uri = kSecurityPolicyBasic256Sha256Uri,
                                .signature = RsaSignature::kPkcs1Sha256,
                                .encryption = RsaEncryption::kOaepSha1,
                                .encrypting_key_size = 32,
                                .min_key_bits = 2048,
                                .max_key_bits = 4096};
// Differs from Basic256Sha256, apart from name and URI, only in the shorter AES key.
const RsaPolicy kAes128Sha256RsaOaep{.name = "Aes128_Sha256_RsaOaep",
                                     .uri = kSecurityPolicyAes128Sha256RsaOaepUri,
                                     .signature = RsaSignature::kPkcs1Sha256,
                                     .encryption = RsaEncryption::kOaepSha1,
                                     .encrypting_key_size = 16,
                                     .min_key_bits = 2048,
                                     .max_key_bits = 4096};
// The only one with PSS signatures and OAEP over SHA-256. Its larger overhead, 2 * 32 + 2 = 66
// bytes, leaves 190 plain bytes a block with a 2048-bit key.
const RsaPolicy kAes256Sha256RsaPss{.name = "Aes256_Sha256_RsaPss",
                                    .uri = kSecurityPolicyAes256Sha256RsaPssUri,
                                    .signature = RsaSignature::kPssSha256,
                                    .encryption = RsaEncryption::kOaepSha256,
                                    .encrypting_key_size = 32,
                                    .min_key_bits = 2048,
                                    .max_key_bits = 4096};

// The array is static, so the returned span stays valid for the rest of the program.
std::span<const RsaPolicy* const> RsaPolicies() {
  static const RsaPolicy* const kAll[] = {&kAes256Sha256RsaPss, &kAes128Sha256RsaOaep, &kBasic256Sha256};
  return kAll;
}

// The match is exact and case-sensitive, on the whole URI or the whole name.
const RsaPolicy* FindRsaPolicy(std::string_view uri_or_name) {
  for (const RsaPolicy* p : RsaPolicies()) {
    if (p->uri == uri_or_name || p->name == uri_or_name) return p;
  }
  return nullptr;
}

// Both limits are inclusive: 2048 and 4096 bits pass, 1024 does not. Only the length is checked,
// so callers establish first that the key is RSA.
base::Status CheckKeyLength(const RsaPolicy& policy, EVP_PKEY* key, std::string_view whose) {
  int bits = EVP_PKEY_get_bits(key);
  if (bits < policy.min_key_bits || bits > policy.max_key_bits) {
    // string_view need not end in a null byte, so each is printed with its explicit length.
    return std::unexpected(policyError(
        base::Sprintf("%.*s RSA key of %d bits, %.*s takes %d to %d", static_cast<int>(whose.size()), whose.data(),
                      bits, static_cast<int>(policy.name.size()), policy.name.data(), policy.min_key_bits,
                      policy.max_key_bits),
        kBadSecurityChecksFailed));
  }
  return {};
}

// Errors from here lack the "opcua: " prefix that the hooks add. The checks run from mode to
// client key to server certificate, and the first failure is the one reported.
base::Result<std::unique_ptr<SecurityPolicy>> NewRsaSecurityPolicy(const RsaPolicy& policy, SecurityMode mode,
                                                                   std::shared_ptr<EVP_PKEY> client_key,
                                                                   Bytes client_certificate, Bytes server_certificate) {
  if (mode != SecurityMode::kSign && mode != SecurityMode::kSignAndEncrypt) {
    return std::unexpected(policyError(std::string(policy.name) + " needs mode Sign or SignAndEncrypt",
                                       kBadSecurityChecksFailed));
  }
  // Also keeps a null key from reaching the length check and the constructor, which both ask for
  // its size.
  if (!isRsa(client_key.get())) {
    return std::unexpected(policyError("client key is not an RSA key", kBadSecurityChecksFailed));
  }
  if (base::Status s = CheckKeyLength(policy, client_key.get(), "client"); !s) return std::unexpected(s.error());
  // The public key and the thumbprint both come from this one leaf. A hash over a whole chain
  // would not match the server's own certificate.
  base::Result<Bytes> leaf = LeafCertificate(server_certificate);
  if (!leaf) return std::unexpected(base::Wrap("server certificate", leaf.error()));
  base::Result<std::shared_ptr<EVP_PKEY>> server_key = CertificatePublicKey(*leaf);
  if (!server_key) return std::unexpected(base::Wrap("server certificate", server_key.error()));
  if (base::Status s = CheckKeyLength(policy, server_key->get(), "server"); !s) return std::unexpected(s.error());
  Bytes thumbprint = Sha1Thumbprint(*leaf);
  // An empty thumbprint is how a failed hash shows itself.
  if (thumbprint.empty()) return std::unexpected(OpensslError("cannot compute the server certificate thumbprint"));
  return std::make_unique<RsaChannelPolicy>(policy, mode, std::move(client_key), std::move(client_certificate),
                                            std::move(*server_key), std::move(thumbprint));
}

}  // namespace opcua
