#include "frame/lifecycle.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(Lifecycle, EndpointFillsOnlyEmptyParts) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  const Case kCases[] = {
      {"", "", "opc.tcp://localhost:4840"},
      {"10.0.0.5", "", "opc.tcp://10.0.0.5:4840"},
      {"", "4841", "opc.tcp://localhost:4841"},
      {" plc ", "not-a-port", "opc.tcp:// plc :not-a-port"},  // passed on unchecked
  };
  for (const Case& c : kCases) EXPECT_EQ(OpcuaEndpoint(c.host, c.port), c.want);
}

TEST(Lifecycle, ShutdownLineHasPrefixDateAndTimeInLocalTime) {
  ::setenv("TZ", "CET-1", 1);  // a fixed offset, no time zone data needed
  ::tzset();
  // 2025-01-02 03:04:05 UTC is 04:04:05 at UTC+1.
  EXPECT_EQ(ShutdownLine("Recieved terminate, graceful shutdown interrupt", 1735787045),
            "pumping-logger2025/01/02 04:04:05 Recieved terminate, graceful shutdown interrupt\n");
}

}  // namespace
}  // namespace frame
