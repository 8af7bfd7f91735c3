// How a secure channel secures its chunks. The channel calls these hooks; a policy holds the keys.
// None is implemented here; a signing and encrypting policy implements the same hooks with real algorithms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace opcua {

using Bytes = std::vector<uint8_t>;

// Values of MessageSecurityMode on the wire.
enum class SecurityMode : uint32_t { kNone = 1, kSign = 2, kSignAndEncrypt = 3 };

// Not thread-safe: owned by one secure channel, used on its I/O thread.
class SecurityPolicy {
 public:
  virtual ~SecurityPolicy() = default;

  virtual std::string_view Uri() const = 0;
  virtual SecurityMode Mode() const = 0;

  // A fresh client nonce for OpenSecureChannel; empty (null on the wire) when the policy uses none.
  virtual Bytes NewNonce() = 0;

  // ---- Asymmetric hooks (OpenSecureChannel chunks) ----
  // Our certificate (DER) and the SHA-1 thumbprint of the server's; empty for None.
  virtual Bytes SenderCertificate() const = 0;
  virtual Bytes ReceiverThumbprint() const = 0;
  // Plain and cipher block sizes of the receiver's key (1 and 1 when nothing is encrypted) and our
  // signature size (0 when nothing is signed).
  virtual std::size_t AsymPlainBlock() const = 0;
  virtual std::size_t AsymCipherBlock() const = 0;
  virtual std::size_t AsymSignatureSize() const = 0;
  // Signs `data` (appends the signature) / encrypts `data` in place-sized blocks; identity for None.
  virtual base::Status AsymSign(std::span<const uint8_t> data, Bytes& signature) = 0;
  virtual base::Result<Bytes> AsymEncrypt(std::span<const uint8_t> plain) = 0;
  virtual base::Result<Bytes> AsymDecrypt(std::span<const uint8_t> cipher) = 0;
  // Checks the signature at the end of `chunk` (header included); returns its size.
  virtual base::Result<std::size_t> AsymVerify(std::span<const uint8_t> chunk) = 0;

  // ---- Symmetric hooks (MSG and CLO chunks) ----
  // Derives the keys of both sides for the token `token_id` from the two nonces of an (re)opened channel.
  // The server's keys of earlier tokens stay at hand: the server goes on using a token until it has seen
  // one of our messages under a newer one, and answers a held request under the token it came with.
  virtual base::Status DeriveKeys(uint32_t token_id, std::span<const uint8_t> client_nonce,
                                  std::span<const uint8_t> server_nonce) = 0;
  // The server's keys that the next SymDecrypt/SymVerify use: those of `token_id`. Error: no keys for
  // that token. Policies without keys accept any token.
  virtual base::Status SelectReceiveKeys(uint32_t token_id) {
    (void)token_id;
    return {};
  }
  virtual std::size_t SymBlock() const = 0;          // 1 when nothing is encrypted
  virtual std::size_t SymSignatureSize() const = 0;  // 0 when nothing is signed
  virtual base::Status SymSign(std::span<const uint8_t> data, Bytes& signature) = 0;
  virtual base::Result<Bytes> SymEncrypt(std::span<const uint8_t> plain) = 0;
  virtual base::Result<Bytes> SymDecrypt(std::span<const uint8_t> cipher) = 0;
  virtual base::Result<std::size_t> SymVerify(std::span<const uint8_t> chunk) = 0;
};

inline constexpr std::string_view kSecurityPolicyNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

// Policy None, mode None: nothing signed, nothing encrypted, no nonces.
std::unique_ptr<SecurityPolicy> NewSecurityPolicyNone();

// Bytes to pad a chunk with so that `plain_size` (sequence header, body, padding bytes and signature) fills
// whole blocks of `block`: the count of padding bytes written, the PaddingSize byte included; 0 when
// `block` is 1 (nothing encrypted). `extra` adds the ExtraPaddingSize byte for keys above 2048 bits.
std::size_t PaddingFor(std::size_t plain_size, std::size_t signature_size, std::size_t block, bool extra);

}  // namespace opcua
