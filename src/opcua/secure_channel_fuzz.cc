// Fuzz harness: any byte stream from the server into an open channel must end in events or an error,
// never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>

#include "opcua/channel_fixtures.h"
#include "opcua/secure_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace opcua;
  std::chrono::steady_clock::time_point now{};
  SecureChannel channel(NewSecurityPolicyNone(), "opc.tcp://127.0.0.1:4840");
  if (!channel.Receive(fixtures::Ack(), now)) return 0;
  if (!channel.OpenRequest(1, DateTime{})) return 0;
  if (!channel.Receive(fixtures::OpnResponse(1, 1, 7, 600000), now)) return 0;
  // Requests awaiting answers: only chunks for these are taken.
  for (uint32_t id = 1; id <= 64; ++id) (void)channel.EncodeMessage(id, Bytes{1});
  if (size == 0) return 0;
  // The first byte picks how the rest is split into reads.
  size_t piece = static_cast<size_t>(data[0]) + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    size_t n = std::min(piece, rest.size());
    if (!channel.Receive(rest.first(n), now)) break;
    rest = rest.subspan(n);
  }
  return 0;
}
