#include "plc/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/health.h"
#include "log/logger.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/fake_clock.h"

namespace plc {
namespace {

using opcua::BuiltinType;
using opcua::DataValue;
using opcua::Variant;
using std::chrono::milliseconds;

const HandshakeNodes kIds{opcua::NodeId(0, "rs"), opcua::NodeId(0, "station"), opcua::NodeId(0, "source"),
                          opcua::NodeId(0, "destination"), opcua::NodeId(0, "amount")};

// The journal's name of a node: its string identifier.
std::string name(const opcua::NodeId& node) { return std::get<std::string>(node.id); }

DataValue text(const char* s) { return DataValue{Variant::Scalar<BuiltinType::kString>(std::string(s))}; }
DataValue int32(int32_t v) { return DataValue{Variant::Scalar<BuiltinType::kInt32>(v)}; }
DataValue change(std::optional<Variant> v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}
DataValue status(uint16_t v) { return change(Variant::Scalar<BuiltinType::kUInt16>(v)); }

// A logger at debug level whose lines are caught as "level: message".
fakes::CapturingLogger debugLog() {
  return fakes::CapturingLogger(std::make_shared<fakes::LevelAndMessage>(), logging::Level::kDebug);
}

// The PLC's variables as the handshake sees them: every read and write goes into a journal with the
// fake clock's time since the start, in milliseconds ("write 20 @500").
class FakePlc : public NodeAccess {
 public:
  explicit FakePlc(fakes::FakeClock& clock) : clock_(clock), start_(clock.NowSteady()) {}

  base::Result<std::vector<DataValue>> ReadValues(const std::vector<opcua::NodeId>& nodes) override {
    std::string names;
    for (const opcua::NodeId& n : nodes) names += (names.empty() ? "" : ",") + name(n);
    Note("read " + names);
    if (during_read) during_read();
    if (nodes.size() == 1 && nodes[0] == kIds.RequestStatus) return std::vector<DataValue>{status_now};
    if (read_error) return std::unexpected(*read_error);
    return event_values;
  }
  void WriteUInt16(const opcua::NodeId& node, uint16_t value) override {
    Note("write " + std::string(node == kIds.RequestStatus ? "" : name(node) + " ") + std::to_string(value));
    if (during_write) during_write();
  }
  void MonitorNode(const opcua::NodeId& node, ChangeHandler handler, std::stop_token) override {
    Note("monitor " + name(node));
    for (const DataValue& m : notifications) handler(m);
  }

  void Note(const std::string& what) {
    journal.push_back(what + " @" + std::to_string(Elapsed().count()));
  }
  milliseconds Elapsed() { return std::chrono::duration_cast<milliseconds>(clock_.NowSteady() - start_); }

  std::vector<DataValue> event_values{text("P1"), text("R1"), text("R2"), int32(1500)};
  std::optional<base::Error> read_error;
  DataValue status_now = DataValue{Variant::Scalar<BuiltinType::kUInt16>(0)};
  std::vector<DataValue> notifications;
  std::vector<std::string> journal;
  std::function<void()> during_read;   // runs inside every read
  std::function<void()> during_write;  // runs inside every write, after it is noted

 private:
  fakes::FakeClock& clock_;
  std::chrono::steady_clock::time_point start_;
};

class HandshakeTest : public ::testing::Test {
 protected:
  // Handles one notification; the callback takes `callback_time` on the fake clock and answers `answer`.
  void Handle(const DataValue& m, base::Status answer = {}, milliseconds callback_time = {}) {
    RequestStatusHandler handler(
        plc_, kIds,
        [&](LogPumping e) {
          events_.push_back(e);
          plc_.Note("callback " + FormatLogPumping(e));
          clock_.Advance(callback_time);
          return answer;
        },
        clock_, health_, log_.logger());
    handler.Handle(m);
  }

  fakes::FakeClock clock_;
  base::Health health_{clock_};
  FakePlc plc_{clock_};
  std::vector<LogPumping> events_;
  fakes::CapturingLogger log_ = debugLog();
};

const char* const kReadEvent = "read station,source,destination,amount";

TEST_F(HandshakeTest, AcceptedEventIsAnsweredTwentyThirtyZeroWithTheExactPauses) {
  Handle(status(10), {}, milliseconds{250});
  EXPECT_EQ(plc_.journal, (std::vector<std::string>{
                              "write 20 @500",
                              std::string(kReadEvent) + " @500",
                              "callback {P1 R1 R2 1500} @1000",
                              "write 30 @1250",
                              "write 0 @1350",
                          }));
  EXPECT_EQ(plc_.Elapsed(), milliseconds{1350});  // no pause after the last write
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (LogPumping{"P1", "R1", "R2", 1500}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"debug: OPC UA: Request status changed too: 10"});
}

TEST_F(HandshakeTest, NamesAreTakenAsReadAndBlanksOnlyAreValid) {
  plc_.event_values = {text(" "), text("  R 1 "), text("\t"), int32(1)};
  Handle(status(10));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (LogPumping{" ", "  R 1 ", "\t", 1}));
  EXPECT_EQ(plc_.journal.back(), "write 0 @1100");
}

// Every failed request: 20 at 500 ms, then 40, then a 1 s pause; one log line says why.
TEST_F(HandshakeTest, FailedRequestsAreAnsweredFortyAndPauseOneSecond) {
  struct Case {
    const char* name;
    std::vector<DataValue> values;
    std::optional<base::Error> read_error;
    bool callback_refuses;
    std::string want_log;  // empty: nothing beyond the debug line
    bool want_callback;
  };
  DataValue missing;
  DataValue uint32{Variant::Scalar<BuiltinType::kUInt32>(5)};
  DataValue null_string{Variant::Scalar<BuiltinType::kString>(std::nullopt)};
  const Case kCases[] = {
      {"read failed", {}, base::Error{"The node id is unknown. StatusBadNodeIDUnknown (0x80340000)", 0x80340000},
       false, "info: The node id is unknown. StatusBadNodeIDUnknown (0x80340000)", false},
      {"amount zero", {text("P1"), text("R1"), text("R2"), int32(0)}, {}, false,
       "warning: Invalid log pumping: {P1 R1 R2 0}", false},
      {"amount negative", {text("P1"), text("R1"), text("R2"), int32(INT32_MIN)}, {}, false,
       "warning: Invalid log pumping: {P1 R1 R2 -2147483648}", false},
      {"empty station", {text(""), text("R1"), text("R2"), int32(5)}, {}, false,
       "warning: Invalid log pumping: { R1 R2 5}", false},
      {"empty source", {text("P1"), text(""), text("R2"), int32(5)}, {}, false,
       "warning: Invalid log pumping: {P1  R2 5}", false},
      {"null destination", {text("P1"), text("R1"), null_string, int32(5)}, {}, false,
       "warning: Invalid log pumping: {P1 R1  5}", false},
      {"amount missing", {text("P1"), text("R1"), text("R2"), missing}, {}, false,
       "warning: Unexpected type for log pumping value s=amount: <nil> (want Int32)", false},
      {"amount of another integer type", {text("P1"), text("R1"), text("R2"), uint32}, {}, false,
       "warning: Unexpected type for log pumping value s=amount: UInt32 (want Int32)", false},
      {"source is a number", {text("P1"), int32(7), text("R2"), int32(5)}, {}, false,
       "warning: Unexpected type for log pumping value s=source: Int32 (want String)", false},
      {"short read", {text("P1"), text("R1")}, {}, false,
       "warning: Unexpected number of log pumping values: 2 (want 4)", false},
      {"callback refuses", {text("P1"), text("R1"), text("R2"), int32(5)}, {}, true, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::FakeClock clock;
    FakePlc plc(clock);
    plc.event_values = c.values;
    plc.read_error = c.read_error;
    fakes::CapturingLogger log = debugLog();
    base::Health health(clock);
    health.Enable([] {});
    bool called = false;
    RequestStatusHandler handler(
        plc, kIds,
        [&](LogPumping) -> base::Status {
          called = true;
          if (c.callback_refuses) return std::unexpected(base::Error{"refused"});
          return {};
        },
        clock, health, log.logger());
    handler.Handle(status(10));

    EXPECT_EQ(called, c.want_callback);
    // Values that were read and refused make an invalid event; a failed read or a refused callback does not.
    const bool want_invalid = !c.read_error && !c.want_callback;
    EXPECT_EQ(health.Read().events[static_cast<std::size_t>(base::Health::Outcome::kInvalid)], want_invalid ? 1u : 0u);
    // 40 follows the read, or the callback after its 500 ms pause; then 1 s of pause and nothing else.
    std::string at = c.want_callback ? "1000" : "500";
    EXPECT_EQ(plc.journal,
              (std::vector<std::string>{"write 20 @500", std::string(kReadEvent) + " @500", "write 40 @" + at}));
    EXPECT_EQ(plc.Elapsed(), milliseconds{std::stoi(at) + 1000});
    std::vector<std::string> want_log{"debug: OPC UA: Request status changed too: 10"};
    if (!c.want_log.empty()) want_log.push_back(c.want_log);
    EXPECT_EQ(log.lines(), want_log);
  }
}

TEST_F(HandshakeTest, OnlyAUInt16TenIsActedOn) {
  // Any other UInt16: the debug line only, no write, no pause.
  for (uint16_t v : {0, 20, 30, 40, 11, 65535}) {
    Handle(status(v));
  }
  // 10 of another type, an array, a missing value: a warning with the type's name.
  Handle(change(Variant::Scalar<BuiltinType::kInt32>(10)));
  Handle(change(Variant::Array<BuiltinType::kUInt16>({10})));
  Handle(change(Variant::Scalar<BuiltinType::kString>(std::string("10"))));
  Handle(change(std::nullopt));
  Handle(change(Variant{}));

  EXPECT_TRUE(plc_.journal.empty());
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                               "debug: OPC UA: Request status changed too: 0",
                               "debug: OPC UA: Request status changed too: 20",
                               "debug: OPC UA: Request status changed too: 30",
                               "debug: OPC UA: Request status changed too: 40",
                               "debug: OPC UA: Request status changed too: 11",
                               "debug: OPC UA: Request status changed too: 65535",
                               "warning: Unexpected type for request status:Int32",
                               "warning: Unexpected type for request status:UInt16[]",
                               "warning: Unexpected type for request status:String",
                               "warning: Unexpected type for request status:<nil>",
                               "warning: Unexpected type for request status:<nil>",
                           }));
}

// The service's shutdown: once the stop is requested the handshake writes nothing more, wherever the
// request is; the PLC keeps the status it has (a pending 10 is processed at the next start).
TEST_F(HandshakeTest, StopEndsARequestWhereItIsWithoutFurtherWrites) {
  enum class When { kBefore, kInTheRead, kInTheCallback };
  struct Case {
    const char* name;
    When when;
    bool read_fails;
    bool callback_refuses;
    std::vector<std::string> want;
  };
  const std::string read = std::string(kReadEvent) + " @500";
  const Case kCases[] = {
      {"during the pause before 20", When::kBefore, false, false, {}},
      {"during the read", When::kInTheRead, false, false, {"write 20 @500", read}},
      {"during a read that fails", When::kInTheRead, true, false, {"write 20 @500", read}},
      {"during the delivery, accepted", When::kInTheCallback, false, false,
       {"write 20 @500", read, "callback {P1 R1 R2 1500} @1000"}},
      {"during the delivery, refused", When::kInTheCallback, false, true,
       {"write 20 @500", read, "callback {P1 R1 R2 1500} @1000"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::FakeClock clock;
    FakePlc plc(clock);
    std::stop_source stop;
    if (c.when == When::kBefore) stop.request_stop();
    if (c.when == When::kInTheRead) plc.during_read = [&] { stop.request_stop(); };
    if (c.read_fails) plc.read_error = base::Error{"opcua: the session was closed"};
    RequestStatusHandler handler(
        plc, kIds,
        [&](LogPumping e) -> base::Status {
          plc.Note("callback " + FormatLogPumping(e));
          if (c.when == When::kInTheCallback) stop.request_stop();
          if (c.callback_refuses) return base::Fail("cancelled");
          return {};
        },
        clock, health_, log_.logger(), stop.get_token());
    handler.Handle(status(10));
    EXPECT_EQ(plc.journal, c.want);
  }
}

// A write under way when the stop is requested gets its answer before request_stop returns, so the
// session can be closed right after it; no write starts after it.
TEST_F(HandshakeTest, AStopRequestWaitsForAWriteUnderWay) {
  std::stop_source stop;
  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  plc_.during_write = [&] {
    writing.set_value();
    released.wait();
  };
  std::jthread handshake([&] {
    RequestStatusHandler handler(plc_, kIds, [](LogPumping) { return base::Status{}; }, clock_, health_, log_.logger(),
                                 stop.get_token());
    handler.Handle(status(10));
  });
  writing.get_future().wait();  // 20 is being written
  std::future<void> stopped = std::async(std::launch::async, [&] { stop.request_stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  stopped.wait();
  handshake.join();
  EXPECT_EQ(plc_.journal, (std::vector<std::string>{"write 20 @500", std::string(kReadEvent) + " @500"}));
}

// Start-up: the status is reset to 0 before the subscription, unless a request is pending or it is idle
// already (a 0 written over a 0 could wipe out a request raised at that moment); a pending request is
// then processed from the subscription's first notification.
TEST_F(HandshakeTest, WatcherResetsTheStatusUnlessARequestIsPendingOrItIsIdle) {
  struct Case {
    const char* name;
    DataValue status_now;
    std::vector<std::string> want_start;
  };
  const Case kCases[] = {
      {"idle", DataValue{Variant::Scalar<BuiltinType::kUInt16>(0)}, {"read rs @0", "monitor rs @0"}},
      {"left at 20", DataValue{Variant::Scalar<BuiltinType::kUInt16>(20)},
       {"read rs @0", "write 0 @0", "monitor rs @0"}},
      {"pending", DataValue{Variant::Scalar<BuiltinType::kUInt16>(10)}, {"read rs @0", "monitor rs @0"}},
      {"pending as Int32", DataValue{Variant::Scalar<BuiltinType::kInt32>(10)},
       {"read rs @0", "write 0 @0", "monitor rs @0"}},
      {"unreadable", DataValue{}, {"read rs @0", "write 0 @0", "monitor rs @0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::FakeClock clock;
    FakePlc plc(clock);
    plc.status_now = c.status_now;
    WatchLive(plc, kIds, clock, health_, log_.logger(), [](LogPumping) { return base::Status{}; }, {});
    EXPECT_EQ(plc.journal, c.want_start);
  }

  // The pending request is the first notification and runs the whole handshake.
  plc_.status_now = DataValue{Variant::Scalar<BuiltinType::kUInt16>(10)};
  plc_.notifications = {status(10), status(20), status(30), status(0)};
  WatchLive(plc_, kIds, clock_, health_, log_.logger(), [&](LogPumping e) {
    events_.push_back(e);
    return base::Status{};
  }, {});
  EXPECT_EQ(plc_.journal, (std::vector<std::string>{"read rs @0", "monitor rs @0", "write 20 @500",
                                                    std::string(kReadEvent) + " @500", "write 30 @1000",
                                                    "write 0 @1100"}));
  EXPECT_EQ(events_, (std::vector<LogPumping>{{"P1", "R1", "R2", 1500}}));
}

TEST(ValueTypeNameTest, NamesScalarsArraysAndMissingValues) {
  EXPECT_EQ(ValueTypeName(std::nullopt), "<nil>");
  EXPECT_EQ(ValueTypeName(Variant{}), "<nil>");
  EXPECT_EQ(ValueTypeName(Variant::Scalar<BuiltinType::kBoolean>(true)), "Boolean");
  EXPECT_EQ(ValueTypeName(Variant::Scalar<BuiltinType::kDiagnosticInfo>({})), "DiagnosticInfo");
  EXPECT_EQ(ValueTypeName(Variant::Array<BuiltinType::kString>({})), "String[]");
}

// The PLC's strings have no length limit; the warning shows each name up to 4 KiB with a mark.
TEST_F(HandshakeTest, AnInvalidEventWithHugeNamesGivesACappedWarning) {
  const std::string huge(1048576, 'N');
  DataValue name{Variant::Scalar<BuiltinType::kString>(huge)};
  plc_.event_values = {name, name, name, int32(0)};
  Handle(status(10));
  const std::string capped = std::string(4096, 'N') + "\xE2\x80\xA6(truncated, 1048576 bytes)";
  std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "warning: Invalid log pumping: {" + capped + " " + capped + " " + capped + " 0}");
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace plc
