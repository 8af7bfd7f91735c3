#include "plc/handshake.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "log/logger.h"

namespace plc {
namespace {

using opcua::BuiltinType;

constexpr std::array<const char*, 26> kTypeNames{
    "Null",          "Boolean",       "SByte",      "Byte",     "Int16",         "UInt16",     "Int32",
    "UInt32",        "Int64",         "UInt64",     "Float",    "Double",        "String",     "DateTime",
    "Guid",          "ByteString",    "XmlElement", "NodeId",   "ExpandedNodeId", "StatusCode", "QualifiedName",
    "LocalizedText", "ExtensionObject", "DataValue", "Variant", "DiagnosticInfo"};

// The event's values in read order, checked for presence and type. Error: the warning to log.
base::Result<LogPumping> decodeEvent(const HandshakeNodes& ids, const std::vector<opcua::DataValue>& values) {
  const opcua::NodeId* names[] = {&ids.PumpstationName, &ids.SourceName, &ids.DestinationName, &ids.Amount};
  if (values.size() != 4) {
    return std::unexpected(base::Error{base::Sprintf("Unexpected number of log pumping values: %u (want 4)",
                                                     static_cast<unsigned>(values.size()))});
  }
  auto wrongType = [&](size_t i, const char* want) {
    return std::unexpected(base::Error{base::Sprintf("Unexpected type for log pumping value %s: %s (want %s)",
                                                     opcua::ToString(*names[i]).c_str(),
                                                     ValueTypeName(values[i].value).c_str(),
                                                     want)});
  };
  LogPumping event;
  std::string* texts[] = {&event.PumpstationName, &event.SourceName, &event.DestinationName};
  for (size_t i = 0; i < 3; ++i) {
    const opcua::String* s = values[i].value ? values[i].value->Get<BuiltinType::kString>() : nullptr;
    if (s == nullptr) return wrongType(i, "String");
    *texts[i] = s->value_or("");  // a null String reads as the empty text
  }
  const int32_t* amount = values[3].value ? values[3].value->Get<BuiltinType::kInt32>() : nullptr;
  if (amount == nullptr) return wrongType(3, "Int32");
  event.Amount = *amount;
  return event;
}

bool isValid(const LogPumping& e) {
  return !e.PumpstationName.empty() && !e.SourceName.empty() && !e.DestinationName.empty() && e.Amount > 0;
}

}  // namespace

std::string ValueTypeName(const std::optional<opcua::Variant>& value) {
  if (!value || value->IsNull()) return "<nil>";
  size_t index = static_cast<size_t>(value->type());
  std::string name = index < kTypeNames.size() ? kTypeNames[index] : base::Sprintf("Type%u", unsigned(index));
  return value->IsArray() ? name + "[]" : name;
}

StatusWriter::StatusWriter(NodeAccess& nodes, opcua::NodeId node, std::stop_token stop)
    : nodes_(nodes),
      node_(std::move(node)),
      stop_(std::move(stop)),
      wait_for_write_(stop_, [this] { std::lock_guard wait(writing_); }) {}

bool StatusWriter::Write(uint16_t value) {
  // Checked under the lock that the stop request takes: either the write is answered before the stop
  // request returns, or it never starts.
  std::lock_guard l(writing_);
  if (stop_.stop_requested()) return false;
  nodes_.WriteUInt16(node_, value);
  return true;
}

RequestStatusHandler::RequestStatusHandler(NodeAccess& nodes, HandshakeNodes ids, LogPumpingCallback callback,
                                           base::Clock& clock, base::HealthReports& health, logging::Logger& log,
                                           std::stop_token stop)
    : nodes_(nodes),
      ids_(std::move(ids)),
      callback_(std::move(callback)),
      clock_(clock),
      health_(health),
      log_(log),
      stop_(stop),
      status_(nodes, ids_.RequestStatus, std::move(stop)) {}

void RequestStatusHandler::answerError() {
  if (status_.Write(RequestStatusError)) clock_.SleepFor(kErrorPause, stop_);
}

void RequestStatusHandler::Handle(const opcua::DataValue& change) {
  const std::optional<opcua::Variant>& value = change.value;
  const uint16_t* status = value ? value->Get<BuiltinType::kUInt16>() : nullptr;
  if (status == nullptr) {
    log_.Warning("Unexpected type for request status:" + ValueTypeName(value));
    return;
  }
  log_.Debug(base::Sprintf("OPC UA: Request status changed too: %u", unsigned{*status}));
  if (*status != RequestStatusRequested) return;
  base::HealthReports::Busy busy(health_, "pumping-log handshake", std::chrono::minutes(5));  // watchdog

  if (!clock_.SleepFor(kAckDelay, stop_)) return;
  if (!status_.Write(RequestStatusProcessing)) return;

  base::Result<std::vector<opcua::DataValue>> values =
      nodes_.ReadValues({ids_.PumpstationName, ids_.SourceName, ids_.DestinationName, ids_.Amount});
  if (!values) {
    log_.Info(values.error().text);
    answerError();
    return;
  }
  // Values missing or of another type than the PLC's variables have: the event cannot be taken.
  base::Result<LogPumping> event = decodeEvent(ids_, *values);
  if (!event || !isValid(*event)) {
    log_.Warning(event ? "Invalid log pumping: " + FormatLogPumping(*event) : event.error().text);
    health_.Event(base::HealthReports::Outcome::kInvalid, clock_.NowUtc());
    answerError();
    return;
  }

  if (!clock_.SleepFor(kCallbackDelay, stop_)) return;
  base::Status accepted = callback_(*event);
  if (!accepted) {
    answerError();  // the publisher has logged why
    return;
  }
  // Accepted during the shutdown (a cancelled post leaves the event buffered): the PLC keeps its 20.
  if (!status_.Write(RequestStatusDone)) return;
  if (!clock_.SleepFor(kIdleDelay, stop_)) return;
  status_.Write(RequestStatusIdle);
}

void WatchLive(NodeAccess& nodes, const HandshakeNodes& ids, base::Clock& clock, base::HealthReports& health,
               logging::Logger& log, const LogPumpingCallback& callback, std::stop_token stop,
               std::stop_token end_writes) {
  if (!end_writes.stop_possible()) end_writes = stop;
  // A request raised while the service was away stays pending: the subscription's first notification
  // carries it and it is processed. A status already idle is left alone: a 0 written over it could land
  // just after the PLC raised a new request and wipe it out. Anything else (or an unreadable status) is
  // reset to idle.
  if (stop.stop_requested() || end_writes.stop_requested()) return;
  base::Result<std::vector<opcua::DataValue>> current = nodes.ReadValues({ids.RequestStatus});
  const uint16_t* status = nullptr;
  if (current && !current->empty() && (*current)[0].value) status = (*current)[0].value->Get<BuiltinType::kUInt16>();
  if (status != nullptr && *status == RequestStatusRequested) {
    log.Info("OPC UA: A pumping log request is pending at start-up; it is processed");
  } else if (status == nullptr || *status != RequestStatusIdle) {
    StatusWriter(nodes, ids.RequestStatus, end_writes).Write(RequestStatusIdle);
  }

  RequestStatusHandler handler(nodes, ids, callback, clock, health, log, end_writes);
  nodes.MonitorNode(ids.RequestStatus, [&handler](const opcua::DataValue& v) { handler.Handle(v); }, stop);
}

}  // namespace plc
