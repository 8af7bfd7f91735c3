/*
 * Turns service requests into signed and encrypted chunks and turns the bytes a server sends back
 * into events, keeping the channel's state between calls. Chunks take their sequence numbers from
 * one shared counter as they are built, so they must be sent in the order they were made. Received
 * bytes go through the chunk reader, the header checks, decryption with signature check and the
 * sequence check; service answers then go to the message assembler. An open response installs the
 * token and keys that later requests use, and needs the nonce that was made with the open request.
 */
#include "opcua/core/secure_channel.h"

#include <algorithm>

#include "base/strings.h"
#include "opcua/codec/message.h"
#include "opcua/codec/status.h"
#include "opcua/core/constants.h"
#include "opcua/crypto/crypto_primitives.h"

namespace opcua {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Also caps the sizes taken from the server's Acknowledge, so neither direction goes above it.
constexpr uint32_t kOurBufferSize = 65535;  // announced in Hello, both ways
// Equals 2^32 - 1025. From this number on, checkSequence lets the peer restart at a number below
// 1024.
constexpr uint32_t kLegacySequenceWrap = 4294966271u;
// Earlier tokens accepted: a Publish held for the longest keep-alive (50 min) spans many renewals.
constexpr size_t kMaxLiveTokens = 32;
// Bounds the set of awaited request ids in EncodeMessage.
constexpr size_t kMaxOutstanding = 4096;

// Sends an absent nonce, certificate or thumbprint as a null ByteString, which is encoded
// differently from one of length zero.
ByteString nullIfEmpty(const Bytes& b) { return b.empty() ? ByteString() : ByteString(b); }

base::Error streamError(std::string text, StatusCode status) { return base::Error{"opcua: " + text, status}; }

}  // namespace

// The reader starts with our own buffer size as its limit; the Acknowledge may lower it.
SecureChannel::SecureChannel(std::unique_ptr<SecurityPolicy> policy, std::string endpoint_url,
                             uint32_t requested_lifetime_ms)
    : policy_(std::move(policy)),
      endpoint_url_(std::move(endpoint_url)),
      requested_lifetime_ms_(requested_lifetime_ms),
      reader_(kOurBufferSize) {}

Bytes SecureChannel::Hello() const {
  HelloMessage m;
  m.receive_buffer_size = kOurBufferSize;
  m.send_buffer_size = kOurBufferSize;
  m.endpoint_url = endpoint_url_.substr(0, kMaxEndpointUrlLength);
  return EncodeHello(m).value_or(Bytes{});
}

// Issues the first token or renews the current one, depending on whether a token is held. Each
// call replaces client_nonce_, from which handleOpen derives the keys, so a second call before the
// response arrives would leave the first response with the wrong nonce.
base::Result<Bytes> SecureChannel::OpenRequest(uint32_t request_id, DateTime now) {
  if (!acknowledged_) return std::unexpected(streamError("open before acknowledge", kBadTcpInternalError));
  bool renew = open();
  client_nonce_ = policy_->NewNonce();
  OpenSecureChannelRequest req;
  req.request_header.timestamp = now;
  req.request_header.request_handle = request_id;
  req.request_header.timeout_hint = kTimeoutHintMs;
  req.request_type = renew ? SecurityTokenRequestType::kRenew : SecurityTokenRequestType::kIssue;
  req.security_mode = static_cast<MessageSecurityMode>(policy_->Mode());
  req.client_nonce = nullIfEmpty(client_nonce_);
  req.requested_lifetime = requested_lifetime_ms_;

  AsymmetricSecurityHeader security{String(std::string(policy_->Uri())), nullIfEmpty(policy_->SenderCertificate()),
                                    nullIfEmpty(policy_->ReceiverThumbprint())};
  Bytes chunk = BeginSecureChunk(MessageType::kOpen, ChunkType::kFinal, channel_id_, security);
  size_t prefix = chunk.size();

  // Sequence header, body and padding: signed after the headers, then encrypted with the signature.
  Encoder p;
  Encode(p, SequenceHeader{++send_sequence_, request_id});
  p.Raw(opcua::EncodeMessage(req));
  size_t sig = policy_->AsymSignatureSize();
  size_t ptb = policy_->AsymPlainBlock(), ctb = policy_->AsymCipherBlock();
  // A cipher block over 256 bytes can need more padding than one byte can count, so a second size
  // byte follows the padding.
  bool extra = ctb > 256;
  size_t pad = PaddingFor(p.size(), sig, ptb, extra);
  if (pad > 0) {
    // pad counts the size bytes too, while the value written does not. Without the extra byte, pad
    // 10 gives ten bytes of 9. With it, pad 300 gives the value 298 (0x12A): 299 bytes of 0x2A,
    // then one 0x01.
    size_t value = pad - 1 - (extra ? 1 : 0);
    for (size_t i = 0; i + (extra ? 1 : 0) < pad; ++i) p.Fixed<uint8_t>(static_cast<uint8_t>(value & 0xFF));
    if (extra) p.Fixed<uint8_t>(static_cast<uint8_t>(value >> 8));
  }
  Bytes plain = p.Take();
  // Each plain block grows to a cipher block, so the final size is known before encrypting: with
  // blocks of 214 and 256 bytes, 428 bytes with the signature become 512.
  size_t total = prefix + (plain.size() + sig) / ptb * ctb;
  chunk.insert(chunk.end(), plain.begin(), plain.end());
  chunk.resize(total);  // the signature covers the header with the final size
  PatchMessageSize(chunk);
  // Cut back to headers and plain text, which is what gets signed; the size field keeps the final
  // value.
  chunk.resize(prefix + plain.size());
  Bytes signature;
  if (base::Status s = policy_->AsymSign(chunk, signature); !s) return std::unexpected(s.error());
  plain.insert(plain.end(), signature.begin(), signature.end());
  base::Result<Bytes> cipher = policy_->AsymEncrypt(plain);
  if (!cipher) return std::unexpected(cipher.error());
  chunk.resize(prefix);
  chunk.insert(chunk.end(), cipher->begin(), cipher->end());
  // The signed size field holds the predicted total, so a ciphertext of another length would
  // contradict the header.
  if (chunk.size() != total || total > send_chunk_size_) {
    return std::unexpected(streamError("open request does not fit one chunk", kBadRequestTooLarge));
  }
  // Set only once the chunk exists, so a renewal that failed to build stays due. handleOpen clears
  // it.
  if (renew) renewing_ = true;
  return chunk;
}

// Splits a body into chunks under the current token, for both service requests and the close
// request. The chunks share the request id, and each has its own sequence number, padding and
// signature.
base::Result<std::vector<Bytes>> SecureChannel::secureChunks(MessageType type, uint32_t request_id,
                                                             std::span<const uint8_t> body) {
  if (!open()) return std::unexpected(StatusError(kBadSecureChannelClosed));
  size_t sig = policy_->SymSignatureSize();
  size_t block = policy_->SymBlock();
  size_t max_body = MaxBodySize(send_chunk_size_, 16, block, block, sig);
  if (max_body == 0) return std::unexpected(streamError("chunk size too small", kBadTcpInternalError));
  // Rounds up, and an empty body still makes one chunk. With max_body 100, a body of 250 bytes
  // gives 3 chunks of 100, 100 and 50.
  size_t count = body.empty() ? 1 : (body.size() + max_body - 1) / max_body;
  // A limit of 0 means the server set none. The check comes before the loop, so a request refused
  // here uses up no sequence number.
  if ((max_message_size_ != 0 && body.size() > max_message_size_) ||
      (max_chunk_count_ != 0 && count > max_chunk_count_)) {
    return std::unexpected(
        streamError(base::Sprintf("request of %zu bytes exceeds the server's limits", body.size()), kBadRequestTooLarge));
  }
  std::vector<Bytes> chunks;
  for (size_t i = 0; i < count; ++i) {
    std::span<const uint8_t> piece = body.subspan(i * max_body, std::min(max_body, body.size() - i * max_body));
    Bytes chunk = BeginSecureChunk(type, i + 1 == count ? ChunkType::kFinal : ChunkType::kIntermediate, channel_id_,
                                   SymmetricSecurityHeader{token_id_});
    size_t prefix = chunk.size();
    Encoder p;
    Encode(p, SequenceHeader{++send_sequence_, request_id});
    p.Raw(piece);
    size_t pad = PaddingFor(p.size(), sig, block, false);
    // The first of these bytes is the padding size and the rest are padding, all of the same
    // value: pad 5 gives five bytes of 4. The receiving side can therefore read the size from the
    // last byte.
    for (size_t k = 0; k < pad; ++k) p.Fixed<uint8_t>(static_cast<uint8_t>(pad - 1));
    Bytes plain = p.Take();
    chunk.insert(chunk.end(), plain.begin(), plain.end());
    // Stretched to its final length only while the size is patched in, because the signature
    // covers that field. This relies on symmetric encryption keeping the length.
    chunk.resize(prefix + plain.size() + sig);
    PatchMessageSize(chunk);
    chunk.resize(prefix + plain.size());
    Bytes signature;
    if (base::Status s = policy_->SymSign(chunk, signature); !s) return std::unexpected(s.error());
    plain.insert(plain.end(), signature.begin(), signature.end());
    base::Result<Bytes> cipher = policy_->SymEncrypt(plain);
    if (!cipher) return std::unexpected(cipher.error());
    chunk.resize(prefix);
    chunk.insert(chunk.end(), cipher->begin(), cipher->end());
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Registers the id as awaited once the chunks are built. handleChunk refuses answers to ids that
// are not registered, and open and close requests never are.
base::Result<std::vector<Bytes>> SecureChannel::EncodeMessage(uint32_t request_id, std::span<const uint8_t> body) {
  base::Result<std::vector<Bytes>> chunks = secureChunks(MessageType::kMessage, request_id, body);
  if (chunks) {
    // Awaiting an answer. Requests that are never answered (their callers gave up) would pile up over
    // the years: the oldest are forgotten past a bound far above what is ever outstanding at once.
    outstanding_.insert(request_id);
    // The set is sorted by id, so this drops the lowest, which is the oldest as long as ids are
    // handed out in rising order.
    if (outstanding_.size() > kMaxOutstanding) outstanding_.erase(outstanding_.begin());
  }
  return chunks;
}

base::Result<Bytes> SecureChannel::CloseRequest(uint32_t request_id, DateTime now) {
  CloseSecureChannelRequest req;
  req.request_header.timestamp = now;
  req.request_header.request_handle = request_id;
  base::Result<std::vector<Bytes>> chunks = secureChunks(MessageType::kClose, request_id, opcua::EncodeMessage(req));
  if (!chunks) return std::unexpected(chunks.error());
  // Hands over the first chunk alone, which relies on this short request fitting into one.
  return std::move(chunks->front());
}

bool SecureChannel::RenewDue(steady_clock::time_point now) const { return now >= RenewAt(); }

steady_clock::time_point SecureChannel::RenewAt() const {
  // While a renewal is under way nothing is due, so the caller does not send a second one.
  if (!open() || renewing_) return steady_clock::time_point::max();
  // A lifetime of 3600000 ms makes renewal due after 2700000 ms, or 45 minutes. The 64-bit cast
  // matters for lifetimes above 1431655765 ms, where the product with 3 would overflow 32 bits.
  return token_issued_ + milliseconds(static_cast<int64_t>(revised_lifetime_ms_) * 3 / 4);
}

// One call may complete no chunk or several; the reader keeps the rest for the next call. If a
// chunk fails, the events of the chunks before it in the same call are not returned.
base::Result<std::vector<SecureChannel::Event>> SecureChannel::Receive(std::span<const uint8_t> bytes,
                                                                       steady_clock::time_point now) {
  reader_.Append(bytes);
  std::vector<Event> events;
  for (;;) {
    base::Result<std::optional<Bytes>> chunk = reader_.Next();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    if (base::Status s = handleChunk(**chunk, now, events); !s) return std::unexpected(s.error());
  }
  return events;
}

// Open and message chunks share this one count. The first number received is taken as it is, and
// each later one must follow its predecessor.
base::Status SecureChannel::checkSequence(uint32_t seq) {
  if (receive_sequence_) {
    uint32_t last = *receive_sequence_;
    // After 4294966271 both 4294966272 and, say, 1 are accepted; after 4294966270 a 1 is refused.
    bool wrapped = last >= kLegacySequenceWrap && seq < 1024;
    if (seq != last + 1 && !wrapped) {
      return std::unexpected(
          streamError(base::Sprintf("sequence number %u where %u was expected", seq, last + 1), kBadSequenceNumberInvalid));
    }
  }
  receive_sequence_ = seq;
  return {};
}

// Joins the clear headers with the decrypted payload, because the signature covers both, then
// strips the signature and padding from the end. The padding is read only after the signature has
// been verified.
base::Result<Bytes> SecureChannel::unsecure(const SecureChunk& c, std::span<const uint8_t> chunk, bool asymmetric) {
  base::Result<Bytes> plain = asymmetric ? policy_->AsymDecrypt(c.payload) : policy_->SymDecrypt(c.payload);
  if (!plain) return std::unexpected(plain.error());
  size_t prefix = c.security_header_end;
  Bytes whole(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(prefix));
  whole.insert(whole.end(), plain->begin(), plain->end());
  base::Result<size_t> sig = asymmetric ? policy_->AsymVerify(whole) : policy_->SymVerify(whole);
  if (!sig) return std::unexpected(sig.error());
  size_t end = whole.size() - *sig;
  size_t block = asymmetric ? policy_->AsymPlainBlock() : policy_->SymBlock();
  if (block > 1) {
    // An open response is encrypted for our key, so our key's size says whether ExtraPaddingSize is there.
    bool extra = asymmetric && policy_->AsymSignatureSize() > 256;
    size_t need = extra ? 2 : 1;
    if (end < prefix + need) return std::unexpected(streamError("short chunk", kBadTcpMessageTypeInvalid));
    // With two size bytes, the low one is the last padding byte and the high one comes after it.
    // The endings 0x2A, 0x01 give 298, and 300 bytes are removed with the size bytes.
    size_t pad = whole[end - need];
    if (extra) pad |= static_cast<size_t>(whole[end - 1]) << 8;
    // Keeps the padding from reaching back into the headers, which would make the range returned
    // below invalid.
    if (end < prefix + pad + need) return std::unexpected(streamError("bad padding", kBadTcpMessageTypeInvalid));
    end -= pad + need;
  }
  // The callers decode the sequence header and skip past it without checking the length again.
  if (end < prefix + kSequenceHeaderSize) return std::unexpected(streamError("short chunk", kBadTcpMessageTypeInvalid));
  return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(prefix), whole.begin() + static_cast<std::ptrdiff_t>(end));
}

// Checks the clear headers, then the secured content, and derives the keys before it touches the
// channel id or token. A refused or broken response thus leaves the current token in place.
base::Status SecureChannel::handleOpen(const SecureChunk& c, std::span<const uint8_t> chunk, steady_clock::time_point now,
                                       std::vector<Event>& events) {
  const auto& security = std::get<AsymmetricSecurityHeader>(c.security);
  if (security.security_policy_uri.value_or("") != policy_->Uri()) {
    return std::unexpected(streamError("open response under another security policy", kBadSecurityChecksFailed));
  }
  // Checked only on renewal, since the first response is what assigns the channel id.
  if (open() && c.secure_channel_id != channel_id_) {
    return std::unexpected(streamError("open response for another channel", kBadSecureChannelIdInvalid));
  }
  // Skipped when the policy has no certificate of ours, as there is then no thumbprint to compare.
  if (Bytes ours = policy_->SenderCertificate();
      !ours.empty() && security.receiver_certificate_thumbprint.value_or(Bytes{}) != Sha1Thumbprint(ours)) {
    return std::unexpected(streamError("open response for another certificate", kBadSecurityChecksFailed));
  }
  base::Result<Bytes> plain = unsecure(c, chunk, true);
  if (!plain) return std::unexpected(plain.error());
  Decoder d(*plain);
  SequenceHeader seq;
  Decode(d, seq);
  if (base::Status s = checkSequence(seq.sequence_number); !s) return s;
  base::Result<OpenSecureChannelResponse> r =
      DecodeMessage<OpenSecureChannelResponse>(std::span<const uint8_t>(*plain).subspan(kSequenceHeaderSize));
  if (!r) return std::unexpected(base::Wrap("open secure channel", r.error()));
  if (IsBad(r->response_header.service_result)) {
    base::Error refused = StatusError(r->response_header.service_result);
    // Marks the refusal as the server's own answer, as opposed to an error found on this side.
    refused.from_peer = true;
    return std::unexpected(base::Wrap("open secure channel", refused));
  }
  uint32_t token = r->security_token.token_id;
  if (base::Status s = policy_->DeriveKeys(token, client_nonce_, r->server_nonce.value_or(Bytes{})); !s) return s;
  channel_id_ = r->security_token.channel_id;
  // From here on new requests are secured under this token, and a nonzero value is what makes
  // open() true.
  token_id_ = token;
  // Kept in order of arrival: the front is the one dropped past the bound, and the search for
  // other keys in handleChunk starts at the back.
  live_tokens_.push_back(token);
  if (live_tokens_.size() > kMaxLiveTokens) live_tokens_.erase(live_tokens_.begin());
  revised_lifetime_ms_ = r->security_token.revised_lifetime;
  // The lifetime is counted from the arrival of the response by the local steady clock, so the
  // server's clock plays no part.
  token_issued_ = now;
  renewing_ = false;
  events.push_back(Event{Event::Kind::kOpened, seq.request_id, {}, {}});
  return {};
}

// Handles one complete chunk. Acknowledge and ERR are dealt with in the clear; open and message
// chunks go on to the security checks, and other types are refused.
base::Status SecureChannel::handleChunk(std::span<const uint8_t> chunk, steady_clock::time_point now,
                                        std::vector<Event>& events) {
  base::Result<MessageHeader> header = DecodeMessageHeader(chunk);
  if (!header) return std::unexpected(header.error());
  switch (header->type) {
    case MessageType::kAcknowledge: {
      if (acknowledged_) return std::unexpected(streamError("second acknowledge", kBadTcpMessageTypeInvalid));
      base::Result<AcknowledgeMessage> ack = DecodeAcknowledge(chunk);
      if (!ack) return std::unexpected(ack.error());
      // The directions cross over: what the server can receive limits what we send, and what it
      // sends limits what we read. A server that receives 8192 gets chunks of at most 8192 bytes,
      // and one that offers 100000 still gets at most 65535.
      send_chunk_size_ = std::min(ack->receive_buffer_size, kOurBufferSize);
      reader_.set_max_chunk_size(std::min(ack->send_buffer_size, kOurBufferSize));
      max_message_size_ = ack->max_message_size;
      max_chunk_count_ = ack->max_chunk_count;
      acknowledged_ = true;
      events.push_back(Event{Event::Kind::kAcknowledged, 0, {}, {}});
      return {};
    }
    case MessageType::kError: {
      base::Result<ErrorMessage> err = DecodeError(chunk);
      if (!err) return std::unexpected(err.error());
      // Reported as an error and not as an event, so an ERR ends the connection at whatever stage
      // it comes.
      return std::unexpected(ErrorMessageToError(*err));
    }
    case MessageType::kOpen:
    case MessageType::kMessage:
      break;
    default:
      return std::unexpected(streamError(std::string("unexpected ") + MessageTypeName(header->type) + " message type",
                                         kBadTcpMessageTypeInvalid));
  }
  if (!acknowledged_) return std::unexpected(streamError("chunk before acknowledge", kBadTcpMessageTypeInvalid));
  base::Result<SecureChunk> c = ParseSecureChunk(chunk);
  if (!c) return std::unexpected(c.error());
  if (header->type == MessageType::kOpen) return handleOpen(*c, chunk, now, events);

  uint32_t token = std::get<SymmetricSecurityHeader>(c->security).token_id;
  if (!open() || c->secure_channel_id != channel_id_) {
    return std::unexpected(
        streamError(base::Sprintf("unknown secure channel id %u", c->secure_channel_id), kBadSecureChannelIdInvalid));
  }
  // The server moves to a new token once it has seen us use it, and answers a request (a Publish it held
  // for many minutes) under the token the request came with: earlier tokens stay good.
  if (std::find(live_tokens_.begin(), live_tokens_.end(), token) == live_tokens_.end()) {
    return std::unexpected(streamError(base::Sprintf("unknown token id %u", token), kBadSecureChannelIdInvalid));
  }
  // Must come before unsecure, because the symmetric decrypt and verify calls are not told the
  // token and work with the keys selected here.
  if (base::Status s = policy_->SelectReceiveKeys(token); !s) return std::unexpected(s.error());
  base::Result<Bytes> plain = unsecure(*c, chunk, false);
  // Some servers label the answer to a request made before a renewal with that request's token but
  // secure it with the keys of their current one: the other tokens' keys are tried, newest first.
  for (auto other = live_tokens_.rbegin(); !plain && other != live_tokens_.rend(); ++other) {
    // The labelled token has just failed, so it is not tried twice. A retry may leave other keys
    // selected, which does no harm because each message chunk selects its own first.
    if (*other == token || !policy_->SelectReceiveKeys(*other)) continue;
    if (base::Result<Bytes> retry = unsecure(*c, chunk, false)) plain = std::move(retry);
  }
  if (!plain) return std::unexpected(plain.error());
  Decoder d(*plain);
  SequenceHeader seq;
  Decode(d, seq);
  if (base::Status s = checkSequence(seq.sequence_number); !s) return s;
  // Only answers to our own requests are taken: chunks for any other request id could otherwise hold
  // memory in partial messages that nobody waits for.
  auto waiting = outstanding_.find(seq.request_id);
  if (waiting == outstanding_.end()) {
    return std::unexpected(streamError(base::Sprintf("response to request %u, which is not awaited",
                                                     static_cast<unsigned>(seq.request_id)),
                                       kBadUnknownResponse));
  }
  // Intermediate chunks leave the id registered so that the rest of the answer is still accepted.
  // A final or abort chunk ends the wait, and a further chunk for that id is then refused.
  if (header->chunk_type != ChunkType::kIntermediate) outstanding_.erase(waiting);
  base::Result<std::optional<MessageAssembler::Message>> m =
      assembler_.Add(header->chunk_type, seq.request_id, std::span<const uint8_t>(*plain).subspan(kSequenceHeaderSize));
  if (!m) {
    // An abort fails that request alone; a message over the limits ends the connection.
    if (header->chunk_type == ChunkType::kAbort) {
      events.push_back(Event{Event::Kind::kFailed, seq.request_id, {}, base::Wrap("opcua: response aborted", m.error())});
      return {};
    }
    return std::unexpected(m.error());
  }
  // Empty after an intermediate chunk: the assembler holds the parts and no event is made until
  // the final one.
  if (*m) events.push_back(Event{Event::Kind::kResponse, (*m)->request_id, std::move((*m)->body), {}});
  return {};
}

}  // namespace opcua
