// The live pumping-log handshake against a real node-opcua server (tools/plc-sim.js) on loopback: the
// test plays the PLC through a client of its own, sets the event's values, raises 10 and watches the
// request status; the service side runs the watcher through the service's PLC link with the real clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/health.h"
#include "frame/plc_link.h"
#include "opcua/client.h"
#include "plc/handshake.h"
#include "tests/fakes/seen_values.h"
#include "tests/integration/plc_sim.h"

namespace plc {
namespace {

using namespace std::chrono_literals;
using opcua::BuiltinType;
using opcua::Variant;

// ns=3;s="LogPumpingData"."<leaf>"
opcua::NodeId plcNode(const std::string& leaf) { return opcua::NodeId(3, "\"LogPumpingData\".\"" + leaf + "\""); }

const HandshakeNodes kIds{plcNode("requestStatus"), plcNode("pumpstation"), plcNode("source"),
                          plcNode("destination"), plcNode("amount")};


// Events handed to the watcher's callback.
class Events {
 public:
  base::Status Take(LogPumping e) {
    std::lock_guard l(m_);
    events_.push_back(std::move(e));
    return {};
  }
  std::vector<LogPumping> Get() {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<LogPumping> events_;
};

class HandshakeIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new testing_peer::PlcSim();
    ASSERT_TRUE(sim->Start()) << "plc-sim did not start";
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    plc_.emplace(opcua::NewOpcuaClient(sim->endpoint()));
    service_.emplace(opcua::NewOpcuaClient(sim->endpoint()));
  }
  void TearDown() override {
    StopWatcher();
    if (observer_.joinable()) {
      observer_.request_stop();
      observer_.join();
    }
    plc_.reset();  // each closes its session
    service_.reset();
  }

  // The PLC's side: the event values, then the request status.
  void SetEvent(const LogPumping& e) {
    ASSERT_TRUE(plc_->WriteValue(kIds.PumpstationName, Variant::Scalar<BuiltinType::kString>(e.PumpstationName)));
    ASSERT_TRUE(plc_->WriteValue(kIds.SourceName, Variant::Scalar<BuiltinType::kString>(e.SourceName)));
    ASSERT_TRUE(plc_->WriteValue(kIds.DestinationName, Variant::Scalar<BuiltinType::kString>(e.DestinationName)));
    ASSERT_TRUE(plc_->WriteValue(kIds.Amount, Variant::Scalar<BuiltinType::kInt32>(e.Amount)));
  }
  void SetStatus(uint16_t v) {
    base::Result<opcua::StatusCode> s = plc_->WriteValue(kIds.RequestStatus, Variant::Scalar<BuiltinType::kUInt16>(v));
    ASSERT_TRUE(s && *s == opcua::kGood);
  }
  void Observe() {
    observer_ = std::jthread([this](std::stop_token stop) {
      plc_->MonitorNode(
          kIds.RequestStatus, [this](opcua::Subscription&, const opcua::DataChangeMessage& m) { seen_.Add(m); }, stop);
    });
  }

  // The service's side: the live watcher on its own thread, as the publisher runs it.
  void StartWatcher() {
    watcher_ = std::jthread([this](std::stop_token stop) {
      WatchLive(*service_, kIds, base::RealClock(), health_, log_, [this](LogPumping e) { return events_.Take(e); },
                stop);
    });
  }
  void StopWatcher() {
    if (!watcher_.joinable()) return;
    watcher_.request_stop();
    watcher_.join();
  }

  static testing_peer::PlcSim* sim;
  base::Health health_;  // outlives the watcher
  logging::Logger log_;   // outlives the watcher
  std::optional<opcua::OpcuaClient> plc_;       // plays the PLC
  std::optional<frame::OpcuaPlcLink> service_;  // the service's link
  fakes::SeenValues seen_;
  Events events_;
  std::jthread observer_;
  std::jthread watcher_;
};

testing_peer::PlcSim* HandshakeIntegrationTest::sim = nullptr;

TEST_F(HandshakeIntegrationTest, AcceptedRequestIsAnsweredTwentyThirtyZero) {
  SetStatus(0);
  SetEvent({"Station A", "Tank 1", "Tank 2", 1500});
  Observe();
  StartWatcher();
  ASSERT_EQ(seen_.WaitForTail({"0"}).back(), "0");

  SetStatus(10);
  std::vector<std::string> seen = seen_.WaitForTail({"10", "20", "30", "0"});
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()), (std::vector<std::string>{"10", "20", "30", "0"}));
  EXPECT_EQ(events_.Get(), (std::vector<LogPumping>{{"Station A", "Tank 1", "Tank 2", 1500}}));
}

// An invalid event is answered 40 and stays so; the next 10 of the PLC is taken again.
TEST_F(HandshakeIntegrationTest, InvalidEventIsAnsweredFortyAndTheNextRequestIsTaken) {
  SetStatus(0);
  SetEvent({"Station A", "Tank 1", "Tank 2", 0});
  Observe();
  StartWatcher();
  seen_.WaitForTail({"0"});

  SetStatus(10);
  std::vector<std::string> seen = seen_.WaitForTail({"10", "20", "40"});
  EXPECT_EQ(seen.back(), "40");
  EXPECT_TRUE(events_.Get().empty());

  SetEvent({"Station B", "Tank 3", "Tank 4", 7});
  SetStatus(10);
  seen = seen_.WaitForTail({"10", "20", "30", "0"});
  EXPECT_EQ(seen.back(), "0");
  EXPECT_EQ(events_.Get(), (std::vector<LogPumping>{{"Station B", "Tank 3", "Tank 4", 7}}));
}

// A request raised while the service was away is processed when the watcher starts, not reset.
TEST_F(HandshakeIntegrationTest, RequestPendingAtStartIsProcessed) {
  SetEvent({"Station C", "Tank 5", "Tank 6", 42});
  SetStatus(10);
  Observe();
  seen_.WaitForTail({"10"});
  StartWatcher();

  std::vector<std::string> seen = seen_.WaitForTail({"20", "30", "0"});
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "20", "30", "0"}));  // never reset to 0 before the 20
  EXPECT_EQ(events_.Get(), (std::vector<LogPumping>{{"Station C", "Tank 5", "Tank 6", 42}}));
}

}  // namespace
}  // namespace plc
