#include "frame/plc_link.h"

#include <utility>

namespace frame {

base::Result<std::vector<opcua::DataValue>> OpcuaPlcLink::ReadValues(const std::vector<opcua::NodeId>& nodes) {
  return client_.ReadValues(nodes);
}

void OpcuaPlcLink::WriteUInt16(const opcua::NodeId& node, uint16_t value) {
  // The client logs a failed or refused write; the handshake goes on either way.
  (void)client_.WriteValue(node, opcua::Variant::Scalar<opcua::BuiltinType::kUInt16>(value));
}

void OpcuaPlcLink::MonitorNode(const opcua::NodeId& node, ChangeHandler handler, std::stop_token stop) {
  client_.MonitorNode(
      node, [handler = std::move(handler)](opcua::Subscription&, const opcua::DataChangeMessage& m) { handler(m.value); },
      std::move(stop));
}

}  // namespace frame
