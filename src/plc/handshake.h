// The live pumping-log handshake on the PLC's request-status variable.
//
// The PLC raises 10 when it has logged an event; the handler answers 20, reads the event's four values,
// hands a valid event to the callback and answers 30 and then 0 when the callback accepted it, or 40 when
// the values could not be read, were invalid or the callback refused the event. All state lives in the
// PLC variable; the handler keeps none between notifications.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/health_reports.h"
#include "log/logger.h"
#include "opcua/codec/types.h"
#include "plc/log_pumping.h"

namespace plc {

// Pauses of the handshake.
inline constexpr std::chrono::milliseconds kAckDelay{500};       // 10 seen -> 20 written
inline constexpr std::chrono::milliseconds kCallbackDelay{500};  // valid event -> callback
inline constexpr std::chrono::milliseconds kIdleDelay{100};      // 30 written -> 0 written
inline constexpr std::chrono::milliseconds kErrorPause{1000};    // after 40

// The node ids of the five handshake variables, parsed once at start-up from the node map.
struct HandshakeNodes {
  opcua::NodeId RequestStatus;
  opcua::NodeId PumpstationName;
  opcua::NodeId SourceName;
  opcua::NodeId DestinationName;
  opcua::NodeId Amount;
};

// What the handshake needs of the OPC UA client. Implementations must allow calls from several threads.
class NodeAccess {
 public:
  // Takes the node's new value.
  using ChangeHandler = std::function<void(const opcua::DataValue&)>;

  virtual ~NodeAccess() = default;
  // One read of the nodes' values, in order. Error: the read failed, or the first value's status is bad.
  virtual base::Result<std::vector<opcua::DataValue>> ReadValues(const std::vector<opcua::NodeId>& nodes) = 0;
  // Writes `value` as an OPC UA UInt16. Failures are the implementation's to log; the handshake goes on.
  virtual void WriteUInt16(const opcua::NodeId& node, uint16_t value) = 0;
  // Calls `handler` for every data change of the node (its current value first), one at a time on one
  // thread. Blocks until `stop` is requested.
  virtual void MonitorNode(const opcua::NodeId& node, ChangeHandler handler, std::stop_token stop) = 0;
};

// The request-status writes of the handshake, which end with the service's shutdown: none starts once
// `stop` is requested, and requesting the stop waits until a write under way has its answer. After the
// stop request returns, the session can be closed without a write of ours failing on it or coming after it.
// A request in flight stays on the PLC as it is; a pending 10 is processed at the next start.
class StatusWriter {
 public:
  // `nodes` must outlive the writer.
  StatusWriter(NodeAccess& nodes, opcua::NodeId node, std::stop_token stop);

  // Writes `value` to the node; false, and nothing written, once the stop was requested.
  bool Write(uint16_t value);

 private:
  NodeAccess& nodes_;
  opcua::NodeId node_;
  std::stop_token stop_;
  std::mutex writing_;  // held for the time of a write
  std::stop_callback<std::function<void()>> wait_for_write_;  // runs in request_stop: takes writing_
};

// The request-status handler. Handle runs one notification to its end (pauses included) on the
// caller's thread; the subscription calls it one notification at a time. Once `stop` is requested it
// writes nothing more (see StatusWriter): a pause ends at once and the request ends where it is.
class RequestStatusHandler {
 public:
  // All references must outlive the handler. Each request is watched as work on `health`, which hears of
  // the events whose values are refused.
  RequestStatusHandler(NodeAccess& nodes, HandshakeNodes ids, LogPumpingCallback callback, base::Clock& clock,
                       base::HealthReports& health, logging::Logger& log, std::stop_token stop = {});

  // One notification of the request-status node, with its new value:
  //  - a value that is missing or not a scalar UInt16: warning "Unexpected type for request status:<type>";
  //  - any UInt16: debug "OPC UA: Request status changed too: <value>"; only 10 goes on:
  //  - pause 500 ms, write 20, read the four values in one read;
  //  - read failed: the error text at info; a missing or wrongly typed value: a warning naming the node
  //    and the type found; invalid values (an empty name, amount <= 0): warning "Invalid log pumping: <event>";
  //    each of these writes 40 and pauses 1 s;
  //  - else pause 500 ms and call the callback; accepted: write 30, pause 100 ms, write 0; refused:
  //    write 40, pause 1 s (the callback logs its own error).
  void Handle(const opcua::DataValue& change);

 private:
  void answerError();

  NodeAccess& nodes_;
  HandshakeNodes ids_;
  LogPumpingCallback callback_;
  base::Clock& clock_;
  base::HealthReports& health_;
  logging::Logger& log_;
  std::stop_token stop_;
  StatusWriter status_;
};

// The live watcher. Resets the request status to 0 unless a request (UInt16 10) is already pending,
// so that a request raised while the service was down is processed by the subscription's first
// notification instead of being lost, or it is idle (UInt16 0) already, so that no 0 of ours can land on
// a request the PLC raises in between. Then monitors the request status with a RequestStatusHandler.
// Returns only when `stop` is requested. `end_writes`, the start of the service's shutdown (before the
// session closes and before `stop`), ends the handshake's pauses and writes: nothing is written from its
// request on; `stop` does that when it is empty.
void WatchLive(NodeAccess& nodes, const HandshakeNodes& ids, base::Clock& clock, base::HealthReports& health,
               logging::Logger& log, const LogPumpingCallback& callback, std::stop_token stop,
               std::stop_token end_writes = {});

// The name of a value's OPC UA data type as log messages show it: "UInt16", "Int32", "String";
// arrays as "UInt16[]"; a missing or null value as "<nil>".
std::string ValueTypeName(const std::optional<opcua::Variant>& value);

}  // namespace plc
