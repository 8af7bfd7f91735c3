// The service's OPC UA client of the PLC's server: connect with retries, the keep-alive read, and the
// three node operations (ReadValues, WriteValue, MonitorNode) with the service's logging.
//
// An OpcuaClient owns its session and the threads that serve it (the session's I/O thread, with TLS the
// certificate watch); it is not copied, and its one owner ends it by destroying it. The service makes one
// at start-up and uses it at once from the publisher thread (which also runs the subscription's
// deliveries), the session's I/O thread and, at shutdown, the main thread: all its operations are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "opcua/client_options.h"
#include "opcua/codec/types.h"
#include "opcua/subscription.h"

namespace opcua {

// Called with the subscription and one data-change message, on the thread that runs MonitorNode.
using MonitorHandler = std::function<void(Subscription&, const DataChangeMessage&)>;

class OpcuaClient {
 public:
  // A client moved from may only be destroyed or assigned to.
  OpcuaClient(OpcuaClient&&) noexcept;
  OpcuaClient& operator=(OpcuaClient&&) noexcept;
  OpcuaClient(const OpcuaClient&) = delete;
  OpcuaClient& operator=(const OpcuaClient&) = delete;
  // Close, then the session and its threads end. No MonitorNode call may still run.
  ~OpcuaClient();

  // True when the client has no session: its TLS set-up failed and the fatal action returned.
  bool empty() const;

  // One Read of the Value of every node, in order. Error: the request failed, or the first value's status
  // is not Good (its status error; later statuses are the caller's to check).
  base::Result<std::vector<DataValue>> ReadValues(const std::vector<NodeId>& nodes) const;

  // Writes `value` to the node's Value. The server's status for the node, or an error when the write
  // could not be made (the status is then plain Bad). A refused write is logged at warning level and
  // returned as its status, without error.
  base::Result<StatusCode> WriteValue(const NodeId& node, const Variant& value) const;

  // The address space, for tools that look for nodes (the service never browses): Session::Browse and
  // Session::BrowseNext on the client's session. Error as theirs.
  base::Result<std::vector<BrowseResult>> Browse(const std::vector<BrowseDescription>& nodes,
                                                 uint32_t max_references_per_node) const;
  base::Result<std::vector<BrowseResult>> BrowseNext(const std::vector<ByteString>& continuation_points, bool release,
                                                     uint32_t max_references_per_node) const;

  // Subscribes to data changes of the node (a subscription of its own, client handles 101 and up across
  // the client's monitors) and calls `handler` for each (the initial value first), one at a time on the
  // calling thread. Blocks until `stop` is requested, then deletes the subscription on the server if the
  // server still lists it; a session closed before that ends the deliveries only. A subscription that
  // cannot be made goes to options.fatal and returns, unless Close came first (it returns then
  // without).
  void MonitorNode(const NodeId& node, MonitorHandler handler, std::stop_token stop) const;

  // The same with node ids in text form, for tools and tests. A text that does not parse is an error with
  // nothing sent (ReadValues, WriteValue) or fatal (MonitorNode).
  base::Result<std::vector<DataValue>> ReadValues(const std::vector<std::string>& node_ids) const;
  base::Result<StatusCode> WriteValue(const std::string& node_id, const Variant& value) const;
  void MonitorNode(const std::string& node_id, MonitorHandler handler, std::stop_token stop) const;

  // Shutdown: stops the keep-alive first, then closes the session (deleting its subscriptions), the
  // channel and the connection. With `bound` (an exit on purpose) the server's answers are waited for that
  // long at most. Safe to call twice.
  void Close(std::optional<std::chrono::milliseconds> bound = std::nullopt) const;

 private:
  struct State;
  explicit OpcuaClient(std::unique_ptr<State> state);
  friend OpcuaClient NewOpcuaClient(const std::string& endpoint, OpcuaOptions options);

  std::unique_ptr<State> state_;
};

// Connects to `endpoint` ("opc.tcp://host:port"), retrying every 5 s for as long as it takes (or until
// options.stop_connecting), and starts the keep-alive (a read of the server's current
// time every 25 s; a failed read goes to options.fatal).
// With TLS it first asks the server for its endpoints (options.fatal, and a client without session, when
// that fails, when none offers the chosen security policy with SignAndEncrypt, after a warning naming what
// the server offers, or when the client certificate cannot be written), keeps or makes the
// client certificate and key in the working directory and loads them; every connect attempt then checks
// the server certificate against the trust store (an untrusted one fails the attempt, which is retried). A
// thread of the client renews the client certificate when its end nears (reconnecting with the new one at
// the expiry) and warns of expiries, on `options.clock`, until Close. A TLS set-up that fails
// with a fatal action that returns (tests) gives a client without a session: its requests fail with
// BadServerNotConnected and its monitors return at once.
OpcuaClient NewOpcuaClient(const std::string& endpoint, OpcuaOptions options = {});

}  // namespace opcua
