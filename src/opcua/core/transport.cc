/*
 * Encodes and decodes the framing layer on plain byte vectors and spans. On receipt, ChunkReader
 * buffers the stream and uses DecodeMessageHeader to find where each chunk ends. A whole chunk
 * then goes either to a Hello, Acknowledge or Error decoder, or to ParseSecureChunk, and a
 * decrypted body goes on to MessageAssembler. Outgoing messages start with a header of size 0 that
 * PatchMessageSize fills in once the length is known. The two classes keep state between calls:
 * the reader its unread bytes and first failure, the assembler its partial bodies and their byte
 * total.
 */
#include "opcua/core/transport.h"

#include <cstring>

#include "base/strings.h"
#include "opcua/codec/status.h"

namespace opcua {
namespace {

// Indexed by the value of MessageType, and typeFromName casts the index back, so the order must
// match the enum exactly.
constexpr const char* kTypeNames[] = {"HEL", "ACK", "ERR", "RHE", "OPN", "MSG", "CLO"};
// Applied to both sizes of a received Acknowledge; see DecodeAcknowledge.
constexpr uint32_t kMinBufferSize = 8192;

// Reads three bytes unchecked: the caller must have made sure that they exist. DecodeMessageHeader
// does so by first requiring a full header.
std::optional<MessageType> typeFromName(std::span<const uint8_t> b) {
  for (size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (std::memcmp(b.data(), kTypeNames[i], 3) == 0) return static_cast<MessageType>(i);
  }
  return std::nullopt;
}

// The types whose message header is followed by a secure channel id and a security header, which
// is what ParseSecureChunk can split.
bool isSecure(MessageType t) {
  return t == MessageType::kOpen || t == MessageType::kMessage || t == MessageType::kClose;
}

// Smallest valid chunk of each type.
uint32_t minSize(MessageType t) {
  // Counts each string or byte string as its 4-byte length alone, since it may be null or empty. A
  // HEL therefore needs at least 8 + 20 + 4 = 32 bytes and an OPN 8 + 4 + 12 = 24.
  switch (t) {
    case MessageType::kHello:
      return kMessageHeaderSize + 20 + 4;  // five UInt32 and the URL's length
    case MessageType::kAcknowledge:
      return kMessageHeaderSize + 20;
    case MessageType::kError:
      return kMessageHeaderSize + 4 + 4;
    case MessageType::kReverseHello:
      return kMessageHeaderSize + 4 + 4;
    case MessageType::kMessage:
    case MessageType::kClose:
      return kMessageHeaderSize + 4 + 4;  // channel id, token id
    case MessageType::kOpen:
      return kMessageHeaderSize + 4 + 12;  // channel id, three lengths
  }
  return kMessageHeaderSize;
}

base::Error tcpError(std::string text, StatusCode code) { return base::Error{std::move(text), code}; }

// Decodes a whole HEL/ACK/ERR message: header checked against `want` and the byte count.
template <class T, class F>
base::Result<T> decodeWhole(std::span<const uint8_t> message, MessageType want, F&& body) {
  // `body` reads its fields without checking each one; a failure stays in the decoder and comes
  // out at Finish(), so a half-filled `out` is never returned.
  base::Result<MessageHeader> h = DecodeMessageHeader(message);
  if (!h) return std::unexpected(h.error());
  if (h->type != want) {
    return std::unexpected(tcpError(base::Sprintf("expected %s, received %s", MessageTypeName(want),
                                                  MessageTypeName(h->type)),
                                    kBadTcpMessageTypeInvalid));
  }
  // DecodeMessageHeader can't make this comparison, because ChunkReader also calls it while the
  // rest of a chunk is still on its way.
  if (h->message_size != message.size()) {
    return std::unexpected(tcpError(base::Sprintf("%s size field %u disagrees with its %zu bytes",
                                                  MessageTypeName(want), static_cast<unsigned>(h->message_size),
                                                  message.size()),
                                    kBadDecodingError));
  }
  Decoder d(message.subspan(kMessageHeaderSize));
  T out{};
  body(d, out);
  base::Status s = d.Finish();
  if (!s) return std::unexpected(base::Wrap(std::string("malformed ") + MessageTypeName(want), s.error()));
  return out;
}

// Completes a message whose header was encoded with size 0. The encoder's first bytes must be that
// header, as the size is written at offset 4.
std::vector<uint8_t> finish(Encoder& e) {
  std::vector<uint8_t> out = e.Take();
  PatchMessageSize(out);
  return out;
}

}  // namespace

const char* MessageTypeName(MessageType t) { return kTypeNames[static_cast<size_t>(t)]; }

void Encode(Encoder& e, const MessageHeader& h) {
  // The explicit length 3 keeps the string's terminator off the wire: three letters, one chunk
  // type byte and a 4-byte size make up the 8 header bytes.
  e.Raw(std::string_view(MessageTypeName(h.type), 3));
  e.Fixed(static_cast<uint8_t>(h.chunk_type));
  e.Fixed(h.message_size);
}

// Looks at the first 8 bytes only and accepts a longer span. The size field is checked against the
// type's minimum but not against bytes.size(); callers that hold a whole message compare the two
// themselves.
base::Result<MessageHeader> DecodeMessageHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMessageHeaderSize) return std::unexpected(tcpError("message header cut short", kBadDecodingError));
  std::optional<MessageType> type = typeFromName(bytes);
  if (!type) {
    return std::unexpected(tcpError(base::Sprintf("unknown message type 0x%02X%02X%02X", bytes[0], bytes[1], bytes[2]),
                                    kBadTcpMessageTypeInvalid));
  }
  MessageHeader h;
  h.type = *type;
  uint8_t chunk = bytes[3];
  if (chunk != 'F' && chunk != 'C' && chunk != 'A') {
    return std::unexpected(tcpError(base::Sprintf("%s with unknown chunk type 0x%02X", MessageTypeName(h.type), chunk),
                                    kBadTcpMessageTypeInvalid));
  }
  h.chunk_type = static_cast<ChunkType>(chunk);
  // Only MSG may be split into several chunks or aborted.
  if (h.type != MessageType::kMessage && h.chunk_type != ChunkType::kFinal) {
    return std::unexpected(tcpError(base::Sprintf("%s must be a final chunk", MessageTypeName(h.type)),
                                    kBadTcpMessageTypeInvalid));
  }
  // Little-endian. Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or
  // more doesn't shift into the sign bit of an int.
  h.message_size = uint32_t{bytes[4]} | uint32_t{bytes[5]} << 8 | uint32_t{bytes[6]} << 16 | uint32_t{bytes[7]} << 24;
  // Besides rejecting short messages, this keeps ChunkReader moving: a size of 0 would otherwise
  // yield empty chunks without end.
  if (h.message_size < minSize(h.type)) {
    return std::unexpected(tcpError(base::Sprintf("%s of %u bytes is too short", MessageTypeName(h.type),
                                                  static_cast<unsigned>(h.message_size)),
                                    kBadTcpMessageTypeInvalid));
  }
  return h;
}

void PatchMessageSize(std::vector<uint8_t>& chunk) {
  uint32_t n = static_cast<uint32_t>(chunk.size());
  // Writes the low byte first: 300 bytes (0x12C) become 2C 01 00 00. The second bound keeps a
  // vector shorter than a header from being written past its end.
  for (size_t i = 0; i < 4 && 4 + i < chunk.size(); ++i) chunk[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// The fields must be written in the order in which DecodeHello reads them. A URL of 4095 bytes
// still passes, one of 4096 is refused before anything is encoded.
base::Result<std::vector<uint8_t>> EncodeHello(const HelloMessage& m) {
  if (m.endpoint_url.size() > kMaxEndpointUrlLength) {
    return base::Fail(base::Sprintf("endpoint url of %zu bytes is too long (at most %zu)", m.endpoint_url.size(),
                                    kMaxEndpointUrlLength));
  }
  Encoder e;
  Encode(e, MessageHeader{MessageType::kHello, ChunkType::kFinal, 0});
  e.Fixed(m.protocol_version);
  e.Fixed(m.receive_buffer_size);
  e.Fixed(m.send_buffer_size);
  e.Fixed(m.max_message_size);
  e.Fixed(m.max_chunk_count);
  Encode(e, String(m.endpoint_url));
  return finish(e);
}

std::vector<uint8_t> EncodeAcknowledge(const AcknowledgeMessage& m) {
  Encoder e;
  Encode(e, MessageHeader{MessageType::kAcknowledge, ChunkType::kFinal, 0});
  e.Fixed(m.protocol_version);
  e.Fixed(m.receive_buffer_size);
  e.Fixed(m.send_buffer_size);
  e.Fixed(m.max_message_size);
  e.Fixed(m.max_chunk_count);
  return finish(e);
}

std::vector<uint8_t> EncodeError(const ErrorMessage& m) {
  Encoder e;
  Encode(e, MessageHeader{MessageType::kError, ChunkType::kFinal, 0});
  e.Fixed(m.error);
  Encode(e, m.reason);
  return finish(e);
}

base::Result<HelloMessage> DecodeHello(std::span<const uint8_t> message) {
  return decodeWhole<HelloMessage>(message, MessageType::kHello, [](Decoder& d, HelloMessage& m) {
    m.protocol_version = d.Fixed<uint32_t>();
    m.receive_buffer_size = d.Fixed<uint32_t>();
    m.send_buffer_size = d.Fixed<uint32_t>();
    m.max_message_size = d.Fixed<uint32_t>();
    m.max_chunk_count = d.Fixed<uint32_t>();
    String url;
    Decode(d, url);
    // A null URL skips the length check and becomes an empty string below, so the caller can't
    // tell null from empty. A URL that is too long is reported through the decoder, like any
    // malformed field.
    if (url && url->size() > kMaxEndpointUrlLength) d.Fail("endpoint url too long");
    m.endpoint_url = url.value_or("");
  });
}

base::Result<AcknowledgeMessage> DecodeAcknowledge(std::span<const uint8_t> message) {
  base::Result<AcknowledgeMessage> r =
      decodeWhole<AcknowledgeMessage>(message, MessageType::kAcknowledge, [](Decoder& d, AcknowledgeMessage& m) {
        m.protocol_version = d.Fixed<uint32_t>();
        m.receive_buffer_size = d.Fixed<uint32_t>();
        m.send_buffer_size = d.Fixed<uint32_t>();
        m.max_message_size = d.Fixed<uint32_t>();
        m.max_chunk_count = d.Fixed<uint32_t>();
      });
  // Checked only when decoding succeeded; otherwise `r` already holds the error and is returned as
  // it is. One size under 8192 is enough to refuse the message: 65535/4096 fails, 8192/8192
  // passes.
  if (r && (r->receive_buffer_size < kMinBufferSize || r->send_buffer_size < kMinBufferSize)) {
    return std::unexpected(tcpError(base::Sprintf("ACK buffer sizes %u/%u are below %u bytes",
                                                  static_cast<unsigned>(r->receive_buffer_size),
                                                  static_cast<unsigned>(r->send_buffer_size),
                                                  static_cast<unsigned>(kMinBufferSize)),
                                    kBadTcpInternalError));
  }
  return r;
}

base::Result<ErrorMessage> DecodeError(std::span<const uint8_t> message) {
  return decodeWhole<ErrorMessage>(message, MessageType::kError, [](Decoder& d, ErrorMessage& m) {
    m.error = d.Fixed<uint32_t>();
    Decode(d, m.reason);
  });
}

base::Error ErrorMessageToError(const ErrorMessage& m) {
  std::string text = "server sent error: " + StatusText(m.error);
  // A null or empty reason is left out, so the text doesn't end in a bare ": ".
  if (m.reason && !m.reason->empty()) text += ": " + *m.reason;
  return base::Error{std::move(text), m.error, true};
}

// Once Next() has failed, further bytes are dropped, so a broken stream can't grow the buffer.
void ChunkReader::Append(std::span<const uint8_t> bytes) {
  if (failed_) return;
  // Drop what was handed out before growing the buffer.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// One Append() may complete several chunks, so call this until it gives nullopt or an error. The
// first error is stored and returned again by each later call, as the start of the next chunk is
// then unknown.
base::Result<std::optional<std::vector<uint8_t>>> ChunkReader::Next() {
  if (failed_) return std::unexpected(*failed_);
  std::span<const uint8_t> avail = std::span(buffer_).subspan(start_);
  if (avail.size() < kMessageHeaderSize) return std::nullopt;
  base::Result<MessageHeader> h = DecodeMessageHeader(avail);
  if (!h) {
    failed_ = h.error();
    return std::unexpected(*failed_);
  }
  // Tested before waiting for the rest of the chunk, so an oversized one is refused from its 8
  // header bytes instead of being buffered first. The limit is read on each call, so a new one
  // also applies to bytes already buffered.
  if (h->message_size > max_chunk_size_) {
    failed_ = tcpError(base::Sprintf("%s chunk of %u bytes exceeds the limit of %u", MessageTypeName(h->type),
                                     static_cast<unsigned>(h->message_size), static_cast<unsigned>(max_chunk_size_)),
                       kBadTcpMessageTooLarge);
    return std::unexpected(*failed_);
  }
  // Nothing is consumed here; the same header is decoded again on the next call. With 12 bytes of
  // a 20-byte chunk received, the reader waits for the other 8.
  if (avail.size() < h->message_size) return std::nullopt;
  // Copied out, so the result stays valid when a later Append() erases from or reallocates the
  // buffer.
  std::vector<uint8_t> chunk(avail.begin(), avail.begin() + h->message_size);
  // Only the offset moves; the next Append() may reclaim the space.
  start_ += h->message_size;
  return chunk;
}

void Encode(Encoder& e, const AsymmetricSecurityHeader& h) {
  Encode(e, h.security_policy_uri);
  Encode(e, h.sender_certificate);
  Encode(e, h.receiver_certificate_thumbprint);
}

void Decode(Decoder& d, AsymmetricSecurityHeader& h) {
  Decode(d, h.security_policy_uri);
  Decode(d, h.sender_certificate);
  Decode(d, h.receiver_certificate_thumbprint);
}

void Encode(Encoder& e, const SymmetricSecurityHeader& h) { e.Fixed(h.token_id); }
void Decode(Decoder& d, SymmetricSecurityHeader& h) { h.token_id = d.Fixed<uint32_t>(); }

// These two fields fill the kSequenceHeaderSize bytes that MaxBodySize sets aside.
void Encode(Encoder& e, const SequenceHeader& h) {
  e.Fixed(h.sequence_number);
  e.Fixed(h.request_id);
}

void Decode(Decoder& d, SequenceHeader& h) {
  h.sequence_number = d.Fixed<uint32_t>();
  h.request_id = d.Fixed<uint32_t>();
}

// Expects exactly one whole chunk, as Next() returns it. The message type alone decides which
// security header is read: asymmetric for OPN, symmetric for MSG and CLO.
base::Result<SecureChunk> ParseSecureChunk(std::span<const uint8_t> chunk) {
  base::Result<MessageHeader> h = DecodeMessageHeader(chunk);
  if (!h) return std::unexpected(h.error());
  if (!isSecure(h->type)) {
    return std::unexpected(tcpError(base::Sprintf("%s where OPN, MSG or CLO was expected", MessageTypeName(h->type)),
                                    kBadTcpMessageTypeInvalid));
  }
  if (h->message_size != chunk.size()) {
    return std::unexpected(tcpError(base::Sprintf("%s size field %u disagrees with its %zu bytes",
                                                  MessageTypeName(h->type), static_cast<unsigned>(h->message_size),
                                                  chunk.size()),
                                    kBadDecodingError));
  }
  SecureChunk out;
  out.header = *h;
  Decoder d(chunk.subspan(kMessageHeaderSize));
  out.secure_channel_id = d.Fixed<uint32_t>();
  if (h->type == MessageType::kOpen) {
    AsymmetricSecurityHeader a;
    Decode(d, a);
    out.security = std::move(a);
  } else {
    SymmetricSecurityHeader s;
    Decode(d, s);
    out.security = s;
  }
  // Checks just the header fields read so far, as the payload is meant to remain unread.
  base::Status s = d.status();
  if (!s) return std::unexpected(base::Wrap(std::string("malformed ") + MessageTypeName(h->type) + " header", s.error()));
  // The decoder started after the message header, so its position is 8 bytes short of the offset
  // in the chunk. For a MSG it has read 4 + 4 bytes, which puts the payload at offset 16.
  out.security_header_end = kMessageHeaderSize + d.position();
  out.payload = chunk.subspan(out.security_header_end);
  return out;
}

// `type` and the alternative held in `security` must agree, with the asymmetric header for OPN
// only: nothing here checks it, and ParseSecureChunk chooses by type.
std::vector<uint8_t> BeginSecureChunk(MessageType type, ChunkType chunk_type, uint32_t secure_channel_id,
                                      const std::variant<AsymmetricSecurityHeader, SymmetricSecurityHeader>& security) {
  Encoder e;
  Encode(e, MessageHeader{type, chunk_type, 0});
  e.Fixed(secure_channel_id);
  std::visit([&](const auto& h) { Encode(e, h); }, security);
  return e.Take();
}

// Only whole cipher blocks count, hence dividing before multiplying. For a 65535-byte chunk with
// 16 header bytes, 16/16 blocks and a 32-byte signature: 65519 / 16 gives 4094 blocks or 65504
// bytes, less 8 + 32 + 1, leaves 65463. With 1/1 blocks and no signature it is 65519 - 8 = 65511.
size_t MaxBodySize(size_t chunk_size, size_t header_size, size_t plain_block, size_t cipher_block,
                   size_t signature_size, bool extra_padding_byte) {
  if (plain_block == 0 || cipher_block == 0 || chunk_size <= header_size) return 0;
  // The sequence header, the padding bytes and the signature are encrypted with the body.
  size_t plain = (chunk_size - header_size) / cipher_block * plain_block;
  // A plain block of 1 means no padding, so no padding size byte is reserved either.
  size_t overhead = kSequenceHeaderSize + signature_size + (plain_block > 1 ? 1 : 0) + (extra_padding_byte ? 1 : 0);
  if (plain <= overhead) return 0;
  return plain - overhead;
}

// Keeps pending_bytes_ equal to the sum of all bodies in partial_; every path that removes an
// entry must also subtract its bytes. An error drops at most the message it concerns, and the
// other partial messages stay.
base::Result<std::optional<MessageAssembler::Message>> MessageAssembler::Add(ChunkType chunk_type, uint32_t request_id,
                                                                             std::span<const uint8_t> body) {
  if (chunk_type == ChunkType::kAbort) {
    // An abort may come for a request with no earlier chunks; it is still reported as an error.
    if (auto it = partial_.find(request_id); it != partial_.end()) erase(it);
    Decoder d(body);
    StatusCode code = d.Fixed<uint32_t>();
    String reason;
    Decode(d, reason);
    // If the abort body can't be decoded, the status read from it is replaced by a general one.
    if (!d.ok()) code = kBadUnexpectedError;
    std::string text = base::Sprintf("message %u aborted by the server: ", static_cast<unsigned>(request_id)) +
                       StatusText(code);
    if (reason && !reason->empty()) text += ": " + *reason;
    return std::unexpected(base::Error{std::move(text), code});
  }

  auto it = partial_.find(request_id);
  if (it == partial_.end()) {
    // A one-chunk message never enters partial_, so the limits on pending messages and pending
    // bytes don't apply to it.
    if (chunk_type == ChunkType::kFinal) {
      // The common case: a one-chunk message.
      if (limits_.max_message_size != 0 && body.size() > limits_.max_message_size) {
        return std::unexpected(base::Error{base::Sprintf("message of %zu bytes exceeds the limit of %u", body.size(),
                                                         static_cast<unsigned>(limits_.max_message_size)),
                                           kBadResponseTooLarge});
      }
      return Message{request_id, std::vector<uint8_t>(body.begin(), body.end())};
    }
    // Tested only when a new entry is needed: with a limit of 64, a 65th message is refused while
    // chunks for the 64 already begun are still accepted.
    if (limits_.max_pending_messages != 0 && partial_.size() >= limits_.max_pending_messages) {
      return std::unexpected(base::Error{base::Sprintf("more than %u messages in pieces at once",
                                                       static_cast<unsigned>(limits_.max_pending_messages)),
                                         kBadEncodingLimitsExceeded});
    }
    it = partial_.emplace(request_id, Partial{}).first;
  }

  Partial& p = it->second;
  // p.chunks doesn't include this chunk yet, hence the + 1. The final chunk counts too: with a
  // limit of 4096, the 4097th chunk fails whatever its type.
  if (limits_.max_chunk_count != 0 && p.chunks + 1 > limits_.max_chunk_count) {
    erase(it);
    return std::unexpected(base::Error{base::Sprintf("message %u has more than %u chunks", static_cast<unsigned>(request_id),
                                                     static_cast<unsigned>(limits_.max_chunk_count)),
                                       kBadEncodingLimitsExceeded});
  }
  // The subtraction can't wrap, because this same test has kept p.body within the limit. With a
  // limit of 16777216 and 16777000 bytes held, a body of 216 still fits and one of 217 doesn't.
  if (limits_.max_message_size != 0 && body.size() > limits_.max_message_size - p.body.size()) {
    erase(it);
    return std::unexpected(base::Error{base::Sprintf("message %u exceeds the limit of %u bytes",
                                                     static_cast<unsigned>(request_id),
                                                     static_cast<unsigned>(limits_.max_message_size)),
                                       kBadResponseTooLarge});
  }
  // Same form of test over all partial messages together. A final chunk must pass it as well,
  // although its message is about to leave partial_. After erase(it), `p` refers to a destroyed
  // entry and must not be used.
  if (limits_.max_pending_bytes != 0 && body.size() > limits_.max_pending_bytes - pending_bytes_) {
    erase(it);
    return std::unexpected(base::Error{base::Sprintf("messages in pieces would hold more than %u bytes at once",
                                                     static_cast<unsigned>(limits_.max_pending_bytes)),
                                       kBadEncodingLimitsExceeded});
  }
  p.body.insert(p.body.end(), body.begin(), body.end());
  pending_bytes_ += body.size();
  ++p.chunks;
  if (chunk_type == ChunkType::kIntermediate) return std::nullopt;
  // The body is moved out first, so the total is reduced by done.body.size(). The erase() helper
  // would subtract the size of the emptied p.body, and pending_bytes_ would stay too high for
  // good.
  Message done{request_id, std::move(p.body)};
  pending_bytes_ -= done.body.size();
  partial_.erase(it);
  return done;
}

}  // namespace opcua
