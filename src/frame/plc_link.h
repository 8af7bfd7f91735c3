// The service's way to the PLC: the handshake's node access on the OPC UA client, and the session's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "opcua/client.h"
#include "opcua/codec/types.h"
#include "plc/handshake.h"

namespace frame {

// What the service needs of the PLC's OPC UA client. Thread-safe.
class PlcLink : public plc::NodeAccess {
 public:
  // The orderly shutdown: the keep-alive stops, then the session closes; returns once a data-change
  // handler under way has returned. With `bound` (an exit on purpose) the PLC's answers are waited for that
  // long at most. Safe to call twice.
  virtual void Close(std::optional<std::chrono::milliseconds> bound) = 0;
};

// The PlcLink on the service's OPC UA client, which it owns: destroying the link ends the client. A failed
// or refused write is logged by the client; MonitorNode hands the handler each new value and ends at `stop`.
class OpcuaPlcLink final : public PlcLink {
 public:
  explicit OpcuaPlcLink(opcua::OpcuaClient client) : client_(std::move(client)) {}

  base::Result<std::vector<opcua::DataValue>> ReadValues(const std::vector<opcua::NodeId>& nodes) override;
  void WriteUInt16(const opcua::NodeId& node, uint16_t value) override;
  void MonitorNode(const opcua::NodeId& node, ChangeHandler handler, std::stop_token stop) override;
  void Close(std::optional<std::chrono::milliseconds> bound) override { client_.Close(bound); }

 private:
  opcua::OpcuaClient client_;
};

}  // namespace frame
