// The OPC UA client against a real node-opcua server (tools/plc-sim.js) on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "opcua/client.h"
#include "tests/integration/plc_sim.h"

namespace opcua {
namespace {

using namespace std::chrono_literals;

const std::string kRequestStatus = R"(ns=3;s="LogPumpingData"."requestStatus")";
const std::string kPumpstation = R"(ns=3;s="LogPumpingData"."pumpstation")";
const std::string kSource = R"(ns=3;s="LogPumpingData"."source")";
const std::string kDestination = R"(ns=3;s="LogPumpingData"."destination")";
const std::string kAmount = R"(ns=3;s="LogPumpingData"."amount")";
const std::string kUnknown = R"(ns=3;s="LogPumpingData"."nothing")";

// Values seen by a monitor handler, in order.
class Seen {
 public:
  void Add(const DataChangeMessage& m) {
    std::lock_guard l(m_);
    values_.push_back(m.value.value ? ToString(*m.value.value) : "<nil>");
    cv_.notify_all();
  }
  // Waits until `want` is a suffix-free prefix match of what was seen, or 30 s pass.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock l(m_);
    cv_.wait_for(l, 30s, [&] { return values_.size() >= n; });
    return values_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
};

// One server for the suite (it takes seconds to start); tests that stop it start it again.
class OpcuaClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim = new testing_peer::PlcSim(); }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  void SetUp() override {
    if (!sim_.running()) {
      ASSERT_TRUE(sim_.Start(sim_.port())) << "plc-sim did not start";
    }
  }

  OpcuaClient Connect() {
    OpcuaOptions o;
    o.keep_alive_period = 1h;  // the keep-alive has a test of its own
    o.fatal = [this](const std::string& text) {
      std::lock_guard l(m_);
      fatal_ = text;
    };
    return NewOpcuaClient(sim_.endpoint(), o);
  }

  // Runs MonitorNode on a thread of its own, as the service's publisher does.
  std::jthread Monitor(const OpcuaClient& c, const std::string& node, Seen& seen) {
    return std::jthread([c, node, &seen] {
      c.MonitorNode(node, [&seen](Subscription&, const DataChangeMessage& m) { seen.Add(m); });
    });
  }

  static testing_peer::PlcSim* sim;
  testing_peer::PlcSim& sim_ = *sim;
  std::mutex m_;
  std::string fatal_;
};

testing_peer::PlcSim* OpcuaClientTest::sim = nullptr;

TEST_F(OpcuaClientTest, ReadsFourNodesInOneRequest) {
  OpcuaClient c = Connect();
  base::Result<std::vector<DataValue>> v = c.ReadValues({kPumpstation, kSource, kDestination, kAmount});
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_EQ(v->size(), 4u);
  EXPECT_EQ(ToString(*(*v)[0].value), "Pumpstation 1");
  EXPECT_EQ(ToString(*(*v)[1].value), "Tank A");
  EXPECT_EQ(ToString(*(*v)[2].value), "Tank B");
  ASSERT_NE((*v)[3].value->Get<BuiltinType::kInt32>(), nullptr);
  EXPECT_EQ(*(*v)[3].value->Get<BuiltinType::kInt32>(), 1234);

  // Only the first status decides; a later Bad value comes back for the caller to check.
  v = c.ReadValues({kPumpstation, kSource, kDestination, kUnknown});
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ((*v)[3].StatusOrGood(), 0x80340000u);

  v = c.ReadValues({kUnknown, kSource});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text,
            "The node id refers to a node that does not exist in the server address space. "
            "StatusBadNodeIDUnknown (0x80340000)");

  v = c.ReadValues({kPumpstation, "ns=3;x=oops", kAmount});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().opcua_status, 0u);  // a parse error: nothing was sent
  c.Close();
}

TEST_F(OpcuaClientTest, WritesUInt16AndReturnsARefusalAsItsStatus) {
  OpcuaClient c = Connect();
  base::Result<StatusCode> s = c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(20));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*s, kGood);
  base::Result<std::vector<DataValue>> v = c.ReadValues({kRequestStatus});
  ASSERT_TRUE(v);
  ASSERT_NE((*v)[0].value->Get<BuiltinType::kUInt16>(), nullptr);
  EXPECT_EQ(*(*v)[0].value->Get<BuiltinType::kUInt16>(), 20);

  s = c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kInt32>(30));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*s, 0x80740000u);  // BadTypeMismatch
  c.Close();
}

TEST_F(OpcuaClientTest, MonitorDeliversInitialValueThenChangesInOrder) {
  OpcuaClient c = Connect();
  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(0)));
  Seen seen;
  std::jthread monitor = Monitor(c, kRequestStatus, seen);
  ASSERT_EQ(seen.WaitFor(1), std::vector<std::string>{"0"});
  for (uint16_t v : {10, 20, 30}) {
    // Paced like the handshake: the server samples the node, so changes closer than that may merge.
    ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(v)));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(seen.WaitFor(4), (std::vector<std::string>{"0", "10", "20", "30"}));
  c.Context.request_stop();
  monitor.join();
  c.Close();
  std::lock_guard l(m_);
  EXPECT_EQ(fatal_, "");
}

TEST_F(OpcuaClientTest, ReconnectsAfterServerRestartAndKeepsTheHandler) {
  OpcuaClient c = Connect();
  Seen seen;
  std::jthread monitor = Monitor(c, kRequestStatus, seen);
  ASSERT_EQ(seen.WaitFor(1).size(), 1u);
  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(10)));
  ASSERT_EQ(seen.WaitFor(2).size(), 2u);

  int port = sim_.port();
  sim_.Stop();
  // While the channel is down, requests fail at once rather than waiting for a time-out.
  std::this_thread::sleep_for(500ms);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.ReadValues({kRequestStatus}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

  ASSERT_TRUE(sim_.Start(port));
  // The new server starts from 0: the re-created subscription reports it, then the later change.
  std::vector<std::string> got = seen.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "0");
  base::Result<StatusCode> s;
  for (int i = 0; i < 40; ++i) {  // the write works once the session is back
    s = c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(40));
    if (s) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(seen.WaitFor(4).back(), "40");
  c.Context.request_stop();
  monitor.join();
  c.Close();
}

TEST_F(OpcuaClientTest, KeepAliveEndsTheProcessWhenTheServerIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        OpcuaClient c = NewOpcuaClient(sim_.endpoint());  // the service's own fatal: exit status 1
        ::kill(sim_.pid(), SIGKILL);  // the parent reaps it and starts another for later tests
        std::this_thread::sleep_for(120s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  sim_.Stop();
}

}  // namespace
}  // namespace opcua
