/*
 * Implements the policy that leaves chunks unsecured, and the padding arithmetic for block
 * encryption. The encrypt and decrypt hooks return a copy of their input, while block sizes of 1
 * and signature sizes of 0 fit that identity. The policy has no fields, so its hooks share no
 * state and need no call order.
 */
#include "opcua/crypto/security_policy.h"

namespace opcua {
namespace {

class NonePolicy final : public SecurityPolicy {
 public:
  std::string_view Uri() const override { return kSecurityPolicyNoneUri; }
  SecurityMode Mode() const override { return SecurityMode::kNone; }
  Bytes NewNonce() override { return {}; }

  Bytes SenderCertificate() const override { return {}; }
  Bytes ReceiverThumbprint() const override { return {}; }
  std::size_t AsymPlainBlock() const override { return 1; }
  std::size_t AsymCipherBlock() const override { return 1; }
  std::size_t AsymSignatureSize() const override { return 0; }
  // Drops whatever the caller left in `signature`, so its length agrees with AsymSignatureSize().
  base::Status AsymSign(std::span<const uint8_t>, Bytes& signature) override {
    signature.clear();
    return {};
  }
  base::Result<Bytes> AsymEncrypt(std::span<const uint8_t> plain) override { return Bytes(plain.begin(), plain.end()); }
  base::Result<Bytes> AsymDecrypt(std::span<const uint8_t> cipher) override {
    return Bytes(cipher.begin(), cipher.end());
  }
  // Succeeds for any chunk without looking at it; 0 means no trailing bytes belong to a signature.
  base::Result<std::size_t> AsymVerify(std::span<const uint8_t>) override { return std::size_t{0}; }

  base::Status DeriveKeys(uint32_t, std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
  std::size_t SymBlock() const override { return 1; }
  std::size_t SymSignatureSize() const override { return 0; }
  base::Status SymSign(std::span<const uint8_t>, Bytes& signature) override {
    signature.clear();
    return {};
  }
  base::Result<Bytes> SymEncrypt(std::span<const uint8_t> plain) override { return Bytes(plain.begin(), plain.end()); }
  base::Result<Bytes> SymDecrypt(std::span<const uint8_t> cipher) override { return Bytes(cipher.begin(), cipher.end()); }
  base::Result<std::size_t> SymVerify(std::span<const uint8_t>) override { return std::size_t{0}; }
};

}  // namespace

std::unique_ptr<SecurityPolicy> NewSecurityPolicyNone() { return std::make_unique<NonePolicy>(); }

std::size_t PaddingFor(std::size_t plain_size, std::size_t signature_size, std::size_t block, bool extra) {
  // Also keeps a zero `block` away from the modulo below.
  if (block <= 1) return 0;
  std::size_t overhead = 1 + (extra ? 1 : 0);
  std::size_t rem = (plain_size + signature_size + overhead) % block;
  // Example: 13 plain and 32 signature bytes, block 16, no extra: 46 % 16 = 14, pad 2, result 3,
  // total 48.
  std::size_t pad = rem == 0 ? 0 : block - rem;
  return pad + overhead;
}

}  // namespace opcua
