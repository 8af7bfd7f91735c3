// Fuzz target: response decoding (and what the client decodes inside a response) and the transport
// framing must reject any input without crashing, reading out of bounds or allocating without bound.
// A decoded response must also survive being encoded and decoded again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "opcua/codec/message.h"
#include "opcua/core/transport.h"

namespace {

using namespace opcua;

constexpr DecodeLimits kLimits{4u << 20, 32};

void fuzzResponse(std::span<const uint8_t> data) {
  base::Result<Response> r = DecodeResponse(data, kLimits);
  if (!r) return;
  std::vector<uint8_t> again = std::visit([](const auto& m) { return EncodeMessage(m); }, *r);
  if (!DecodeResponse(again, kLimits)) std::abort();
  if (const auto* publish = std::get_if<PublishResponse>(&*r)) {
    for (const ExtensionObject& eo : publish->notification_message.notification_data) {
      (void)DecodeNotification(eo, kLimits);
    }
  }
  if (const auto* read = std::get_if<ReadResponse>(&*r)) {
    for (const DataValue& dv : read->results) {
      if (dv.value) (void)ToString(*dv.value);
    }
  }
}

void fuzzFraming(std::span<const uint8_t> data) {
  ChunkReader reader(8192);
  MessageAssembler::Limits limits;
  limits.max_message_size = 1u << 16;
  limits.max_chunk_count = 16;
  MessageAssembler assembler(limits);
  // Feed in two pieces to exercise partial headers.
  size_t half = data.size() / 2;
  for (std::span<const uint8_t> piece : {data.first(half), data.subspan(half)}) {
    reader.Append(piece);
    for (;;) {
      auto chunk = reader.Next();
      if (!chunk || !*chunk) break;
      const std::vector<uint8_t>& bytes = **chunk;
      (void)DecodeAcknowledge(bytes);
      (void)DecodeError(bytes);
      base::Result<SecureChunk> sc = ParseSecureChunk(bytes);
      if (!sc) continue;
      Decoder d(sc->payload);
      SequenceHeader seq;
      Decode(d, seq);
      if (!d.ok()) continue;
      auto msg = assembler.Add(sc->header.chunk_type, seq.request_id, sc->payload.subspan(d.position()));
      if (msg && *msg) fuzzResponse((*msg)->body);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  fuzzResponse(input);
  fuzzFraming(input);
  (void)ParseNodeId(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
