// The real service outside test mode, in a sandbox, against plc-sim and a local API on 127.0.0.1: one
// pumping event raised by the PLC side goes end to end to the API, and the PLC hears 30 and then 0.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "opcua/client.h"
#include "process_harness.h"
#include "tests/integration/plc_sim.h"

namespace {

using namespace std::chrono_literals;
using opcua::BuiltinType;
using opcua::Variant;

const std::string kRequestStatus = R"(ns=3;s="LogPumpingData"."requestStatus")";

// The cloud API: records the bodies of POSTs and accepts them.
class LocalApi {
 public:
  LocalApi() {
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      bodies_.push_back(req.path + " " + req.body);
      res.set_content(R"([{"success":true}])", "application/json");
      cv_.notify_all();
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~LocalApi() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<std::string> WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return bodies_.size() >= n; });
    return bodies_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
};

// Request-status values the PLC side sees, in order.
class Seen {
 public:
  void Add(const opcua::DataChangeMessage& m) {
    std::lock_guard l(m_);
    values_.push_back(m.value.value ? opcua::ToString(*m.value.value) : "<nil>");
    cv_.notify_all();
  }
  std::vector<std::string> WaitForTail(const std::vector<std::string>& tail) {
    std::unique_lock l(m_);
    cv_.wait_for(l, 30s, [&] {
      return values_.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), values_.rbegin());
    });
    return values_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
};

TEST(HandshakeProcess, LiveEventIsDeliveredAndAnsweredThirtyThenZero) {
  if (!harness::Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  harness::Sandbox box;
  ASSERT_TRUE(box.ok()) << box.error();
  std::string wd = box.MakeWorkDir();

  // The PLC side: the event's values, and a watch on the request status.
  opcua::OpcuaClient plc = opcua::NewOpcuaClient(sim.endpoint());
  auto write = [&](const std::string& leaf, const Variant& v) {
    ASSERT_TRUE(plc.WriteValue(R"(ns=3;s="LogPumpingData".")" + leaf + "\"", v));
  };
  write("pumpstation", Variant::Scalar<BuiltinType::kString>(std::string("Station P")));
  write("source", Variant::Scalar<BuiltinType::kString>(std::string("Tank S")));
  write("destination", Variant::Scalar<BuiltinType::kString>(std::string("Tank D")));
  write("amount", Variant::Scalar<BuiltinType::kInt32>(1500));
  write("requestStatus", Variant::Scalar<BuiltinType::kUInt16>(0));
  Seen seen;
  std::jthread observer([&] {
    plc.MonitorNode(kRequestStatus, [&](opcua::Subscription&, const opcua::DataChangeMessage& m) { seen.Add(m); });
  });

  auto p = box.Start({.working_dir = wd,
                      .env = {{"OPCUA_IP_ADDRESS", "127.0.0.1"},
                              {"OPCUA_PORT", std::to_string(sim.port())},
                              {"KORVI_API_CONNECTION_STRING", api.base()},
                              {"KORVI_CLIENT_ID", "gw-9"},
                              {"KORVI_API_TOKEN", "tok-9"},
                              {"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd + "/storage"}}});
  ASSERT_TRUE(p);
  // The watcher has reset the status (or left a pending request) before it starts monitoring.
  ASSERT_TRUE(p->WaitForStderr("[MONITOR-START]", 30s)) << p->Stderr();
  write("requestStatus", Variant::Scalar<BuiltinType::kUInt16>(10));

  std::vector<std::string> bodies = api.WaitFor(1, 30s);
  ASSERT_EQ(bodies.size(), 1u) << p->Stderr();
  EXPECT_EQ(bodies[0].rfind("/v1/livedata/gw-9/values [{\"measurement\":\"logPumping\",", 0), 0u) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("value":1500,"tagkey":"","tagvalue":"",)"
                           R"("tags":{"destination":"Tank D","pumpstation":"Station P","source":"Tank S"}}])"),
            std::string::npos)
      << bodies[0];
  std::vector<std::string> values = seen.WaitForTail({"10", "20", "30", "0"});
  ASSERT_GE(values.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(values.end() - 4, values.end()), (std::vector<std::string>{"10", "20", "30", "0"}))
      << p->Stderr();

  ASSERT_TRUE(p->WaitUntilCatching(SIGINT, 30s));
  ASSERT_TRUE(p->Signal(SIGINT));
  auto exit = p->Wait(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << p->Stderr();

  plc.Context.request_stop();
  observer.join();
  plc.Close();
}

}  // namespace
