// UA TCP framing, without sockets and without security: Hello/Acknowledge/Error messages, the 8-byte
// message header, cutting a received byte stream into chunks, the headers of OPN/MSG/CLO chunks, and
// reassembly of multi-chunk messages.
//
// The secure channel sits on top: it parses a chunk's headers here, removes security (decryption,
// signature, padding) with its policy, reads the sequence header here and hands the body to the
// MessageAssembler. Any error from this layer means the connection is closed: the stream can no longer
// be trusted.
//
// Not thread-safe: each object belongs to one connection's I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "opcua/codec/binary.h"

namespace opcua {

inline constexpr size_t kMessageHeaderSize = 8;
inline constexpr size_t kMaxEndpointUrlLength = 4095;  // bytes; a Hello's URL is under 4096
inline constexpr size_t kSequenceHeaderSize = 8;

enum class MessageType : uint8_t { kHello, kAcknowledge, kError, kReverseHello, kOpen, kMessage, kClose };
enum class ChunkType : char { kFinal = 'F', kIntermediate = 'C', kAbort = 'A' };

// "HEL", "ACK", "ERR", "RHE", "OPN", "MSG", "CLO".
const char* MessageTypeName(MessageType t);

struct MessageHeader {
  MessageType type = MessageType::kMessage;
  ChunkType chunk_type = ChunkType::kFinal;
  uint32_t message_size = 0;  // the whole chunk, header included
  bool operator==(const MessageHeader&) const = default;
};

void Encode(Encoder& e, const MessageHeader& h);
// Error (BadTcpMessageTypeInvalid): fewer than 8 bytes, an unknown type, a chunk type other than F/C/A,
// a chunk type other than F on HEL/ACK/ERR/RHE, OPN or CLO, or a size below the header's own.
base::Result<MessageHeader> DecodeMessageHeader(std::span<const uint8_t> bytes);

// Sets the MessageSize field of a chunk built in `chunk` (header first) to chunk.size().
void PatchMessageSize(std::vector<uint8_t>& chunk);

// Hello: what the client sends first. Defaults are the values the service sends.
struct HelloMessage {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer_size = 65535;
  uint32_t send_buffer_size = 65535;
  uint32_t max_message_size = 0;  // 0: no limit
  uint32_t max_chunk_count = 0;   // 0: no limit
  std::string endpoint_url;
  bool operator==(const HelloMessage&) const = default;
};

// The server's answer to Hello: its buffer sizes (its receive size is the largest chunk we may send,
// its send size the largest it will send us) and its limits for our messages (0: no limit).
struct AcknowledgeMessage {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer_size = 0;
  uint32_t send_buffer_size = 0;
  uint32_t max_message_size = 0;
  uint32_t max_chunk_count = 0;
  bool operator==(const AcknowledgeMessage&) const = default;
};

// Sent by the server before it closes the connection.
struct ErrorMessage {
  StatusCode error = 0;
  String reason;
  bool operator==(const ErrorMessage&) const = default;
};

// Whole messages, header included. Error: an endpoint URL of 4096 bytes or more.
base::Result<std::vector<uint8_t>> EncodeHello(const HelloMessage& m);
std::vector<uint8_t> EncodeAcknowledge(const AcknowledgeMessage& m);
std::vector<uint8_t> EncodeError(const ErrorMessage& m);

// Decode whole messages (header included, as ChunkReader returns them). Error: another message type,
// a size field that disagrees with the bytes, a malformed body. Acknowledge is also refused when a
// buffer size is below 8192 bytes (too small for any chunk we exchange).
base::Result<HelloMessage> DecodeHello(std::span<const uint8_t> message);
base::Result<AcknowledgeMessage> DecodeAcknowledge(std::span<const uint8_t> message);
base::Result<ErrorMessage> DecodeError(std::span<const uint8_t> message);

// The error to report for an ERR message: "server sent error: <status text>: <reason>", carrying the
// status code.
base::Error ErrorMessageToError(const ErrorMessage& m);

// Cuts a byte stream, received in any pieces, into whole chunks.
class ChunkReader {
 public:
  // Chunks larger than `max_chunk_size` bytes are refused; before Acknowledge this is our own receive
  // buffer size, afterwards the server's send buffer size (if smaller).
  explicit ChunkReader(uint32_t max_chunk_size = 65535) : max_chunk_size_(max_chunk_size) {}

  void set_max_chunk_size(uint32_t n) { max_chunk_size_ = n; }
  uint32_t max_chunk_size() const { return max_chunk_size_; }

  // Keeps `bytes` until they make up chunks.
  void Append(std::span<const uint8_t> bytes);

  // The next whole chunk (header included), or nullopt until more bytes arrive. Error
  // (BadTcpMessageTypeInvalid / BadTcpMessageTooLarge): a malformed header or a chunk over the limit;
  // the reader stays failed.
  base::Result<std::optional<std::vector<uint8_t>>> Next();

  // Bytes received but not yet returned.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  uint32_t max_chunk_size_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  std::optional<base::Error> failed_;
};

// Security header of OPN chunks. Under policy None the URI is the None policy's and both ByteStrings
// are null.
struct AsymmetricSecurityHeader {
  String security_policy_uri;
  ByteString sender_certificate;
  ByteString receiver_certificate_thumbprint;
  bool operator==(const AsymmetricSecurityHeader&) const = default;
};

// Security header of MSG and CLO chunks.
struct SymmetricSecurityHeader {
  uint32_t token_id = 0;
  bool operator==(const SymmetricSecurityHeader&) const = default;
};

struct SequenceHeader {
  uint32_t sequence_number = 0;
  uint32_t request_id = 0;
  bool operator==(const SequenceHeader&) const = default;
};

void Encode(Encoder& e, const AsymmetricSecurityHeader& h);
void Decode(Decoder& d, AsymmetricSecurityHeader& h);
void Encode(Encoder& e, const SymmetricSecurityHeader& h);
void Decode(Decoder& d, SymmetricSecurityHeader& h);
void Encode(Encoder& e, const SequenceHeader& h);
void Decode(Decoder& d, SequenceHeader& h);

// A received OPN, MSG or CLO chunk split at its headers. `payload` is everything after the security
// header (sequence header, body, padding, signature), still secured: the policy decrypts it.
struct SecureChunk {
  MessageHeader header;
  uint32_t secure_channel_id = 0;
  std::variant<AsymmetricSecurityHeader, SymmetricSecurityHeader> security;
  size_t security_header_end = 0;  // offset of `payload` in the chunk
  std::span<const uint8_t> payload;
};

// Error: not an OPN/MSG/CLO chunk, a size field that disagrees with the bytes, a truncated header.
// `chunk` must outlive the result (payload points into it).
base::Result<SecureChunk> ParseSecureChunk(std::span<const uint8_t> chunk);

// The start of an outgoing OPN/MSG/CLO chunk: message header (size 0, set it with PatchMessageSize
// once the chunk is complete), secure channel id and security header.
std::vector<uint8_t> BeginSecureChunk(MessageType type, ChunkType chunk_type, uint32_t secure_channel_id,
                                      const std::variant<AsymmetricSecurityHeader, SymmetricSecurityHeader>& security);

// The most body bytes one chunk of `chunk_size` bytes can carry, after the `header_size` bytes of
// message and security headers, when the rest (sequence header, body, padding byte(s), signature) is
// encrypted in blocks of `plain_block` that become `cipher_block` bytes. Use 1/1 without encryption.
// 0 when the chunk is too small.
size_t MaxBodySize(size_t chunk_size, size_t header_size, size_t plain_block, size_t cipher_block,
                   size_t signature_size, bool extra_padding_byte = false);

// Joins the bodies of multi-chunk messages by request id.
class MessageAssembler {
 public:
  struct Limits {
    uint32_t max_message_size = 16u << 20;  // body bytes of one message; 0: no limit
    uint32_t max_chunk_count = 4096;        // chunks of one message; 0: no limit
    uint32_t max_pending_messages = 64;     // messages being assembled at once
    uint32_t max_pending_bytes = 16u << 20;  // body bytes of all messages being assembled, together
  };
  struct Message {
    uint32_t request_id = 0;
    std::vector<uint8_t> body;  // starts with the type's NodeId
  };

  MessageAssembler() : MessageAssembler(Limits{}) {}
  explicit MessageAssembler(Limits limits) : limits_(limits) {}

  // Adds the body of one chunk (after the sequence header, with security removed).
  // Final chunk: the complete message. Intermediate chunk: nullopt. Abort chunk: an error carrying the
  // abort's status and reason; the partial message is dropped. Error (BadResponseTooLarge /
  // BadEncodingLimitsExceeded): the message exceeds the limits, or all partial messages together would
  // hold more than max_pending_bytes; its partial body is dropped too.
  base::Result<std::optional<Message>> Add(ChunkType chunk_type, uint32_t request_id, std::span<const uint8_t> body);

  // Drops every partial message (e.g. when the channel is reopened).
  void Clear() {
    partial_.clear();
    pending_bytes_ = 0;
  }
  size_t pending() const { return partial_.size(); }

 private:
  struct Partial {
    std::vector<uint8_t> body;
    uint32_t chunks = 0;
  };
  void erase(std::map<uint32_t, Partial>::iterator it) {
    pending_bytes_ -= it->second.body.size();
    partial_.erase(it);
  }

  Limits limits_;
  std::map<uint32_t, Partial> partial_;
  size_t pending_bytes_ = 0;
};

}  // namespace opcua
