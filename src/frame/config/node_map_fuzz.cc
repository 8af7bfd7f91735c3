// Fuzz target for the node map reader, on the function start-up uses: any bytes either fail to decode
// or decode to node ids whose node map file, as the service writes it, decodes to the same ids.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/config/node_map.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "node_map fuzz: %s:\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool same(const frame::LogPumpingNode& a, const frame::LogPumpingNode& b) {
  return a.RequestStatus == b.RequestStatus && a.PumpstationName == b.PumpstationName &&
         a.SourceName == b.SourceName && a.DestinationName == b.DestinationName && a.Amount == b.Amount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  frame::OpcuaNodes nodes;
  if (!frame::DecodeNodeMap(input, nodes)) return 0;

  std::string written = frame::NodeMapYaml(nodes);
  frame::OpcuaNodes back;
  base::Status reread = frame::DecodeNodeMap(written, back);
  if (!reread) fail("the written node map does not decode", reread.error().text + "\n" + written);
  if (!same(nodes.LogPumpingNode, back.LogPumpingNode)) fail("the written node map decodes differently", written);
  return 0;
}
