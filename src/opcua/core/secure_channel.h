// The secure channel core: turns service messages into secured chunks and received bytes into
// service messages. It does no I/O: the connection feeds it bytes and the current time and sends what
// it returns.
//
// Order of use: Hello() -> Receive() until kAcknowledged -> OpenRequest(Issue) -> Receive() until kOpened
// -> EncodeMessage()/Receive() ... OpenRequest(Renew) when RenewDue() ... CloseRequest().
// Any error from Receive() means the connection must be closed: the byte stream is no longer trusted.
//
// Not thread-safe: owned by one connection's I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "opcua/codec/binary.h"
#include "opcua/core/transport.h"
#include "opcua/crypto/security_policy.h"

namespace opcua {

inline constexpr uint32_t kRequestedChannelLifetimeMs = 3600000;

class SecureChannel {
 public:
  struct Event {
    // kFailed: the server aborted the response to `request_id`; the channel goes on.
    enum class Kind { kAcknowledged, kOpened, kResponse, kFailed };
    Kind kind;
    uint32_t request_id = 0;
    Bytes body;  // kResponse: the message body, starting with the type's NodeId
    std::optional<base::Error> error;  // kFailed
  };

  SecureChannel(std::unique_ptr<SecurityPolicy> policy, std::string endpoint_url,
                uint32_t requested_lifetime_ms = kRequestedChannelLifetimeMs);

  // The Hello message with our buffer sizes and the endpoint URL.
  Bytes Hello() const;

  // An OpenSecureChannel request (Issue the first time, Renew afterwards), in one chunk.
  base::Result<Bytes> OpenRequest(uint32_t request_id, DateTime now);

  // A service request (`body` starts with the type's NodeId) as one or more MSG chunks.
  base::Result<std::vector<Bytes>> EncodeMessage(uint32_t request_id, std::span<const uint8_t> body);

  // The CloseSecureChannel request; the server answers by closing the socket.
  base::Result<Bytes> CloseRequest(uint32_t request_id, DateTime now);

  // Feeds received bytes (any split). Returns the events completed by them, in order.
  // Error: ERR from the server, a refused open (ServiceFault), a malformed, oversized or out-of-sequence
  // chunk, a chunk for a request id that no MSG request of ours awaits, an unknown channel or token id, or
  // an aborted message's reason.
  base::Result<std::vector<Event>> Receive(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point now);

  // True once 75 % of the revised lifetime has passed since the token was issued (and no renewal is
  // outstanding).
  bool RenewDue(std::chrono::steady_clock::time_point now) const;
  // When the next renewal falls due; max() before the channel is open.
  std::chrono::steady_clock::time_point RenewAt() const;

  bool open() const { return token_id_ != 0; }
  uint32_t channel_id() const { return channel_id_; }
  uint32_t token_id() const { return token_id_; }
  uint32_t revised_lifetime_ms() const { return revised_lifetime_ms_; }

 private:
  base::Result<std::vector<Bytes>> secureChunks(MessageType type, uint32_t request_id, std::span<const uint8_t> body);
  base::Status handleChunk(std::span<const uint8_t> chunk, std::chrono::steady_clock::time_point now,
                           std::vector<Event>& events);
  base::Status handleOpen(const SecureChunk& c, std::span<const uint8_t> chunk,
                          std::chrono::steady_clock::time_point now, std::vector<Event>& events);
  // Decrypts and checks the payload of `c`; the sequence header and body with padding and signature removed.
  base::Result<Bytes> unsecure(const SecureChunk& c, std::span<const uint8_t> chunk, bool asymmetric);
  base::Status checkSequence(uint32_t seq);

  std::unique_ptr<SecurityPolicy> policy_;
  std::string endpoint_url_;
  uint32_t requested_lifetime_ms_;

  // Limits agreed in Hello/Acknowledge.
  uint32_t send_chunk_size_ = 65535;
  uint32_t receive_chunk_size_ = 65535;
  uint32_t max_message_size_ = 0;
  uint32_t max_chunk_count_ = 0;
  bool acknowledged_ = false;

  uint32_t channel_id_ = 0;
  uint32_t token_id_ = 0;
  std::vector<uint32_t> live_tokens_;  // the tokens the server may still use, oldest first; the last is token_id_
  uint32_t revised_lifetime_ms_ = 0;
  std::chrono::steady_clock::time_point token_issued_{};
  bool renewing_ = false;
  Bytes client_nonce_;

  uint32_t send_sequence_ = 0;
  std::optional<uint32_t> receive_sequence_;

  std::set<uint32_t> outstanding_;  // request ids sent and not yet answered
  ChunkReader reader_;
  MessageAssembler assembler_;
};

}  // namespace opcua
