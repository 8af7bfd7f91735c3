#include "frame/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/clock_check.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/temp_dir.h"

namespace frame {
namespace {

using namespace std::chrono_literals;
using opcua::BuiltinType;
using opcua::DataValue;
using opcua::Variant;

// What the fakes saw, in order, from every thread.
class Journal {
 public:
  void Note(std::string what) {
    std::lock_guard l(m_);
    lines_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Waits (generously) until a line that starts with `what` has been noted.
  bool Await(const std::string& what) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 30s, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(what); });
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Whether another opener can take the buffer directory, i.e. the service's store is closed.
bool storeClosed(const std::string& dir) {
  logging::Logger log;
  return buffer::Store::Open(dir, log).has_value();
}

// A PLC whose request status goes to 10 once, when it is monitored. Like the real client, Close waits for
// a handler under way.
class FakePlc final : public PlcLink {
 public:
  FakePlc(Journal& journal, plc::HandshakeNodes ids, std::string store_dir)
      : journal_(journal), ids_(std::move(ids)), store_dir_(std::move(store_dir)) {}

  base::Result<std::vector<DataValue>> ReadValues(const std::vector<opcua::NodeId>& nodes) override {
    if (nodes == std::vector<opcua::NodeId>{ids_.RequestStatus}) {
      return std::vector<DataValue>{DataValue{Variant::Scalar<BuiltinType::kUInt16>(0)}};
    }
    if (nodes != std::vector<opcua::NodeId>{ids_.PumpstationName, ids_.SourceName, ids_.DestinationName, ids_.Amount}) {
      return base::Fail("unexpected node ids");
    }
    auto text = [](const char* s) { return DataValue{Variant::Scalar<BuiltinType::kString>(std::string(s))}; };
    return std::vector<DataValue>{text("P1"), text("R1"), text("R2"),
                                  DataValue{Variant::Scalar<BuiltinType::kInt32>(1500)}};
  }
  void WriteUInt16(const opcua::NodeId& node, uint16_t value) override {
    journal_.Note((node == ids_.RequestStatus ? "write " : "write elsewhere ") + std::to_string(value));
  }
  void MonitorNode(const opcua::NodeId& node, ChangeHandler handler, std::stop_token stop) override {
    if (node != ids_.RequestStatus) return;
    {
      std::lock_guard handling(handling_);
      handler(DataValue{Variant::Scalar<BuiltinType::kUInt16>(10)});
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, stop, [] { return false; });
  }
  void Close(std::optional<std::chrono::milliseconds> bound) override {
    std::lock_guard handling(handling_);
    std::string line = storeClosed(store_dir_) ? "close session after the store" : "close session";
    if (bound) line += " within " + std::to_string(bound->count()) + " ms";
    journal_.Note(line);
  }

 private:
  Journal& journal_;
  plc::HandshakeNodes ids_;
  std::string store_dir_;
  std::mutex handling_;
};

// The cloud API: accepts every post but those of the pumping station `refused`, or with `hold` keeps each
// one until it is cancelled.
class FakeApi final : public cloud::PointPoster {
 public:
  FakeApi(Journal& journal, bool hold) : journal_(journal), hold_(hold) {}
  base::Status postPoints(std::span<const buffer::IPoint> points) override {
    journal_.Note("post " + points.front().Tags->at("pumpstation"));
    if (points.front().Tags->at("pumpstation") == refused) return base::Fail("korvi api returned status 503");
    if (!hold_) return {};
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return cancelled_; });
    return base::Fail("cancelled");
  }
  std::string refused;
  void Cancel() override {
    journal_.Note("cancel api");
    std::lock_guard l(m_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  Journal& journal_;
  bool hold_;
  std::mutex m_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    setup_.environment.storage_path = root_ + "/storage/bufferdb";
    setup_.environment.pki_path = root_ + "/pki";
    setup_.environment.proxies.https = "http://proxy.test:3128";
    setup_.status_file = root_ + "/status.json";
    setup_.config.KorviApiConnectionString = "https://api.test/v1";
    setup_.config.OpcuaIpAddress = "10.0.0.5";
    setup_.nodes = {opcua::NodeId(3, "rs"), opcua::NodeId(3, "station"), opcua::NodeId(3, "source"),
                    opcua::NodeId(3, "destination"), opcua::NodeId(3, "amount")};
  }

  // The parts with fakes: the API holds its posts when `hold_api`, and refuses those of `refused_station_`.
  ServiceParts Fakes(bool hold_api = false) {
    ServiceParts parts;
    parts.connect = [this](const std::string& endpoint, const opcua::OpcuaOptions& options) {
      journal_.Note("connect " + endpoint + " trusting " + options.pki_path);
      return std::make_unique<FakePlc>(journal_, setup_.nodes, setup_.environment.storage_path);
    };
    parts.api = [this, hold_api](const cloud::ApiSettings& settings) {
      journal_.Note("api " + settings.connection_string + " via " + settings.proxies.https);
      auto api = std::make_unique<FakeApi>(journal_, hold_api);
      api->refused = refused_station_;
      return api;
    };
    parts.clock = &clock_;
    return parts;
  }

  fakes::TempDir tmp_{"service-test"};
  std::string root_ = tmp_.path();
  ServiceSetup setup_;
  Journal journal_;
  fakes::FakeClock clock_;
  logging::Logger log_;  // standard error, as the service's log before it is set up
  std::string refused_station_;
};

TEST_F(ServiceTest, RunsTheHandshakeAndShutsDownSessionThenStoreThenPublisher) {
  {
    Service service(setup_, log_, Fakes());
    ASSERT_TRUE(journal_.Await("write 0"));
    EXPECT_FALSE(storeClosed(setup_.environment.storage_path));
  }
  EXPECT_TRUE(storeClosed(setup_.environment.storage_path));
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{
                                  "connect opc.tcp://10.0.0.5:4840 trusting " + root_ + "/pki",
                                  "api https://api.test/v1 via http://proxy.test:3128",
                                  "write 20",
                                  "post P1",
                                  "write 30",
                                  "write 0",
                                  "cancel api",
                                  "close session",
                              }));
}

// An exit on purpose (a settings change, a client that cannot go on) waits for the PLC's answer to the
// session's close only up to the bound that the frame sets.
TEST_F(ServiceTest, AnExitOnPurposeBoundsTheWaitForTheSessionsClose) {
  {
    Service service(setup_, log_, Fakes());
    ASSERT_TRUE(journal_.Await("write 0"));
    service.BoundTheShutdown(std::chrono::milliseconds(2000));
  }
  EXPECT_EQ(journal_.Lines().back(), "close session within 2000 ms");
}

// What an earlier run buffered is sent before the first event is taken, and a failure to send it does not
// keep the events back.
TEST_F(ServiceTest, ResendsTheBufferBeforeTakingEventsEvenWhenThatFails) {
  {
    base::Result<std::unique_ptr<buffer::Store>> earlier = buffer::Store::Open(setup_.environment.storage_path, log_);
    ASSERT_TRUE(earlier.has_value()) << earlier.error().text;
    buffer::IPoint point{"logPumping", "2025-06-30T08:15:00Z", 7, "", "",
                         std::map<std::string, std::string>{{"pumpstation", "P0"}}};
    ASSERT_TRUE((*earlier)->SavePoints({&point, 1}));
  }
  refused_station_ = "P0";
  {
    Service service(setup_, log_, Fakes());
    ASSERT_TRUE(journal_.Await("write 0"));
  }
  std::vector<std::string> lines = journal_.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 5),
            (std::vector<std::string>{"post P0", "write 20", "post P1"}));
}

// Events still go out while the clock is certainly wrong: stopping the line would be worse.
TEST_F(ServiceTest, AClockBeforeTheBuildTimeStopsNoEvent) {
  ASSERT_FALSE(base::ClockPlausible(clock_.NowUtc(), base::BuildTime()));
  Service service(setup_, log_, Fakes());
  EXPECT_TRUE(journal_.Await("write 30"));
}

// The shutdown during a delivery: the post is cancelled and its event kept in the buffer; the handshake,
// stopped before the session closes, answers the PLC nothing more (it keeps its 20).
TEST_F(ServiceTest, APostUnderWayAtShutdownIsCancelledItsEventBufferedAndNothingMoreWritten) {
  {
    Service service(setup_, log_, Fakes(/*hold_api=*/true));
    ASSERT_TRUE(journal_.Await("post P1"));
  }
  std::vector<std::string> lines = journal_.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"post P1", "cancel api", "close session"}));  // nothing written after
  base::Result<std::unique_ptr<buffer::Store>> store = buffer::Store::Open(setup_.environment.storage_path, log_);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  EXPECT_EQ((*store)->Count().value_or(0), 1u);
}

TEST_F(ServiceTest, TestModeMakesNoSessionAndDeliversGeneratedEvents) {
  setup_.config.TestMode = true;
  ServiceParts parts = Fakes();
  parts.clock = nullptr;  // the test source paces itself by the real clock: one event, then 5 s
  {
    Service service(setup_, log_, parts);
    ASSERT_TRUE(journal_.Await("post P"));
  }
  std::vector<std::string> lines = journal_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "api https://api.test/v1 via http://proxy.test:3128");
  EXPECT_TRUE(lines[1].starts_with("post P")) << lines[1];
  EXPECT_EQ(lines.back(), "cancel api");
  EXPECT_TRUE(storeClosed(setup_.environment.storage_path));
}

// A shutdown while the PLC cannot yet be reached ends the connect attempts; nothing else is made or started.
TEST_F(ServiceTest, AShutdownDuringTheConnectAttemptsEndsThemAndStartsNothing) {
  ServiceParts parts = Fakes();
  parts.connect = [this](const std::string&, const opcua::OpcuaOptions& options) -> std::unique_ptr<PlcLink> {
    journal_.Note("connecting");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, options.stop_connecting, [] { return false; });  // the PLC never answers
    journal_.Note("connect attempts ended");
    return nullptr;
  };
  bool started = false;
  setup_.on_started = [&started] { started = true; };
  {
    Service service(setup_, log_, parts);
    ASSERT_TRUE(journal_.Await("connecting"));
  }
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"connecting", "connect attempts ended"}));
  EXPECT_FALSE(started);
  EXPECT_TRUE(storeClosed(setup_.environment.storage_path));
}

// A client that cannot go on (here its TLS set-up failed) is told to the caller, which ends the service;
// the start-up makes nothing more and closes what it has.
TEST_F(ServiceTest, AClientThatCannotGoOnIsToldToTheCallerAndTheStartUpMakesNothingMore) {
  setup_.on_fatal = [this](const std::string& reason) { journal_.Note("fatal " + reason); };
  bool started = false;
  setup_.on_started = [&started] { started = true; };
  ServiceParts parts = Fakes();
  parts.connect = [this](const std::string&, const opcua::OpcuaOptions& options) -> std::unique_ptr<PlcLink> {
    options.fatal("Failed to find suitable endpoint");
    return std::make_unique<FakePlc>(journal_, setup_.nodes, setup_.environment.storage_path);
  };
  {
    Service service(setup_, log_, parts);
    ASSERT_TRUE(journal_.Await("close session"));
  }
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"fatal Failed to find suitable endpoint", "close session"}));
  EXPECT_FALSE(started);
}

TEST_F(ServiceTest, AStoreThatCannotBeOpenedIsFatalWithItsErrorText) {
  base::Result<std::unique_ptr<buffer::Store>> holder = buffer::Store::Open(setup_.environment.storage_path, log_);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EXIT(Service(setup_, log_, Fakes()), testing::ExitedWithCode(1),
              "cannot lock buffer directory .*: another process is using it");
}

}  // namespace
}  // namespace frame
