#include "opcua/client.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_clock.h"

namespace opcua {
namespace {

TEST(NewOpcuaClient, TestModeGivesAnEmptyHandleWithoutConnecting) {
  fakes::FakeClock clock;
  OpcuaOptions o;
  o.test_mode = true;
  o.clock = &clock;
  o.fatal = [](const std::string& text) { ADD_FAILURE() << "fatal: " << text; };
  // Nothing listens there; test mode must not even try.
  OpcuaClient c = NewOpcuaClient("opc.tcp://127.0.0.1:1", o);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.Monitor, nullptr);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_FALSE(c.ReadValues({"i=2258"}));
  EXPECT_FALSE(c.WriteValue("i=2258", Variant::Scalar<BuiltinType::kUInt16>(1)));
  c.Close();
}

}  // namespace
}  // namespace opcua
