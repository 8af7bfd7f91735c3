// The OPC UA client against a real node-opcua server (tools/plc-sim.js) on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/logger.h"
#include "opcua/client.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/seen_values.h"
#include "tests/integration/plc_sim.h"
#include "tests/integration/tcp_proxy.h"

namespace opcua {
namespace {

using namespace std::chrono_literals;

using testing_peer::kRequestStatus;
using testing_peer::kPumpstation;
using testing_peer::kSource;
using testing_peer::kDestination;
using testing_peer::kAmount;
const std::string kUnknown = R"(ns=3;s="LogPumpingData"."nothing")";


// Server lifetime of a channel token: short, so every test also runs across channel renewals.
constexpr int kTokenLifetimeMs = 4000;

using fakes::CapturedLog;
using fakes::MessageOnly;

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
      ASSERT_TRUE(sim_.Start(sim_.port(), kTokenLifetimeMs)) << "plc-sim did not start";
    }
  }

  std::string Fatal() {
    std::lock_guard l(m_);
    return fatal_;
  }

  OpcuaClient Connect(std::string endpoint = "", std::chrono::milliseconds keep_alive = 1h) {
    OpcuaOptions o;
    o.log = &log_;
    o.keep_alive_period = keep_alive;
    o.fatal = [this](const std::string& text) {
      std::lock_guard l(m_);
      fatal_ = text;
    };
    return NewOpcuaClient(endpoint.empty() ? sim_.endpoint() : endpoint, o);
  }

  // Runs MonitorNode on a thread of its own, as the service's publisher does.
  // The thread's stop ends it.
  std::jthread Monitor(const OpcuaClient& c, const std::string& node, fakes::SeenValues& seen) {
    return std::jthread([&c, node, &seen](std::stop_token stop) {
      c.MonitorNode(node, [&seen](Subscription&, const DataChangeMessage& m) { seen.Add(m); }, stop);
    });
  }

  static testing_peer::PlcSim* sim;
  testing_peer::PlcSim& sim_ = *sim;
  std::mutex m_;
  std::string fatal_;
  logging::Logger log_;  // the clients' logger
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
  auto capture = std::make_shared<CapturedLog>();
  log_.SetOutputs({capture});
  log_.SetFormatter(std::make_shared<MessageOnly>());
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
  EXPECT_NE(capture->text().find("Write OPCUA Value failed with status: The value supplied for the attribute is not "
                                 "of the same type as the attribute's value. StatusBadTypeMismatch (0x80740000)\n"),
            std::string::npos)
      << capture->text();
}

TEST_F(OpcuaClientTest, MonitorDeliversInitialValueThenChangesInOrder) {
  OpcuaClient c = Connect();
  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(0)));
  fakes::SeenValues seen;
  std::jthread monitor = Monitor(c, kRequestStatus, seen);
  ASSERT_EQ(seen.WaitFor(1), std::vector<std::string>{"0"});
  for (uint16_t v : {10, 20, 30}) {
    // Paced like the handshake: the server samples the node, so changes closer than that may merge.
    ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(v)));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(seen.WaitFor(4), (std::vector<std::string>{"0", "10", "20", "30"}));
  monitor.request_stop();
  monitor.join();
  c.Close();
  std::lock_guard l(m_);
  EXPECT_EQ(fatal_, "");
}

TEST_F(OpcuaClientTest, ReconnectsAfterServerRestartAndKeepsTheHandler) {
  OpcuaClient c = Connect();
  fakes::SeenValues seen;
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

  ASSERT_TRUE(sim_.Start(port, kTokenLifetimeMs));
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
  monitor.request_stop();
  monitor.join();
  c.Close();
}

TEST_F(OpcuaClientTest, KeepsWorkingAcrossChannelRenewals) {
  OpcuaClient c = Connect("", 1s);
  // The server gives 4 s tokens: this spans several renewals, with the keep-alive reading each second.
  for (int i = 0; i < 20; ++i) {
    base::Result<std::vector<DataValue>> v = c.ReadValues({kAmount});
    ASSERT_TRUE(v) << "read " << i << ": " << v.error().text;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(Fatal(), "");
  c.Close();
}

TEST_F(OpcuaClientTest, ReactivatesTheSessionAfterANetworkBreak) {
  testing_peer::TcpProxy proxy(sim_.port());
  OpcuaClient c = Connect(proxy.endpoint());
  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(0)));
  fakes::SeenValues seen;
  std::atomic<uint32_t> sub_id{0};
  std::jthread monitor([&](std::stop_token stop) {
    c.MonitorNode(
        kRequestStatus,
        [&](Subscription& sub, const DataChangeMessage& m) {
          sub_id = sub.SubscriptionID();
          seen.Add(m);
        },
        stop);
  });
  ASSERT_EQ(seen.WaitFor(1).size(), 1u);
  uint32_t before = sub_id;

  proxy.Break();
  base::Result<StatusCode> s;
  for (int i = 0; i < 60; ++i) {  // the first reconnect attempt comes at once
    std::this_thread::sleep_for(250ms);
    s = c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(10));
    if (s) break;
  }
  ASSERT_TRUE(s) << s.error().text;
  // The same session goes on: the same subscription reports the change. (The server may report the
  // current value once more when the session moves to the new channel.)
  std::vector<std::string> got = seen.WaitForValue("10");
  EXPECT_EQ(got.back(), "10");
  EXPECT_EQ(sub_id.load(), before);
  monitor.request_stop();
  monitor.join();
  c.Close();
}

TEST_F(OpcuaClientTest, NumbersMonitorsAndHandsOutClientHandlesFrom101) {
  auto capture = std::make_shared<CapturedLog>();
  log_.SetOutputs({capture});
  log_.SetFormatter(std::make_shared<MessageOnly>());
  OpcuaClient c = Connect();
  std::vector<uint32_t> handles(2, 0);
  fakes::SeenValues seen;
  std::vector<std::jthread> monitors;
  for (int i = 0; i < 2; ++i) {
    monitors.emplace_back([&, i](std::stop_token stop) {
      c.MonitorNode(
          i == 0 ? kRequestStatus : kAmount,
          [&, i](Subscription& sub, const DataChangeMessage& m) {
            handles[static_cast<size_t>(i)] = sub.items().front().client_handle;
            seen.Add(m);
          },
          stop);
    });
    ASSERT_EQ(seen.WaitFor(static_cast<size_t>(i) + 1).size(), static_cast<size_t>(i) + 1);
  }
  EXPECT_EQ(handles, (std::vector<uint32_t>{101, 102}));
  monitors.clear();
  c.Close();

  std::string log = capture->text();
  size_t first = log.find("[MONITOR-START] #");
  ASSERT_NE(first, std::string::npos) << log;
  long n = std::stol(log.substr(first + 17));
  EXPECT_NE(log.find("[MONITOR-START] #" + std::to_string(n) + " node=" + kRequestStatus), std::string::npos) << log;
  EXPECT_NE(log.find("[MONITOR-START] #" + std::to_string(n + 1) + " node=" + kAmount), std::string::npos) << log;
  EXPECT_NE(log.find("[MONITOR-STACK] #" + std::to_string(n)), std::string::npos);
  EXPECT_NE(log.find("stats: sub="), std::string::npos);
}

// Each monitor ends by its own stop: the others of the client go on delivering.
TEST_F(OpcuaClientTest, StoppingOneMonitorLeavesTheOthersDelivering) {
  OpcuaClient c = Connect();
  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(0)));
  fakes::SeenValues stopped, going_on;
  std::jthread first = Monitor(c, kRequestStatus, stopped);
  std::jthread second = Monitor(c, kRequestStatus, going_on);
  ASSERT_EQ(stopped.WaitFor(1).size(), 1u);
  ASSERT_EQ(going_on.WaitFor(1).size(), 1u);
  first.request_stop();
  first.join();

  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(10)));
  EXPECT_EQ(going_on.WaitFor(2), (std::vector<std::string>{"0", "10"}));
  EXPECT_EQ(stopped.WaitFor(1), std::vector<std::string>{"0"});
  second.request_stop();
  second.join();
  c.Close();
  EXPECT_EQ(Fatal(), "");
}

TEST_F(OpcuaClientTest, CloseStopsTheKeepAliveBeforeTheSession) {
  OpcuaClient c = Connect("", 1s);
  std::this_thread::sleep_for(2500ms);  // two keep-alive reads, both fine
  EXPECT_EQ(Fatal(), "");
  c.Close();
  std::this_thread::sleep_for(2500ms);  // no read on the closed session ends the process
  EXPECT_EQ(Fatal(), "");
  EXPECT_FALSE(c.ReadValues({kAmount}));
}

// A monitor whose subscription fails because the session was closed for the exit (a settings change or an
// interrupt right after start) returns: a fatal there would end a deliberate exit with status 1.
TEST_F(OpcuaClientTest, AMonitorStartedAfterTheSessionClosedReturnsWithoutFatal) {
  for (bool for_exit : {true, false}) {
    SCOPED_TRACE(for_exit ? "Close for the exit" : "Close");
    OpcuaClient c = Connect();
    if (for_exit) {
      c.Close(2s);
    } else {
      c.Close();
    }
    fakes::SeenValues seen;
    Monitor(c, kRequestStatus, seen).join();
    EXPECT_EQ(Fatal(), "");
  }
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
  // 25 s to the failing read, its time-out at most, and the connect before; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  sim_.Stop();
}

}  // namespace
}  // namespace opcua
