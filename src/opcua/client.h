// The service's handle on the PLC's OPC UA server: connect with retries, the keep-alive read, and the
// three node operations (ReadValues, WriteValue, MonitorNode) with the service's logging.
//
// OpcuaClient is a small copyable handle; every copy shares one session. It is made once at start-up
// and used at once by the publisher thread, the subscription delivery threads, the session's I/O thread and,
// at shutdown, the main thread: all its operations are thread-safe. In test mode it is empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/health_reports.h"
#include "log/logger.h"
#include "opcua/codec/types.h"
#include "opcua/certificate_rollover.h"
#include "opcua/keep_alive.h"
#include "opcua/session.h"
#include "opcua/subscription.h"
#include "opcua/trust_store.h"

namespace opcua {

// Called with the subscription and one data-change message, on the subscription's delivery thread.
using MonitorHandler = std::function<void(Subscription&, const DataChangeMessage&)>;

// Makes subscriptions for MonitorNode, hands out client handles (101 first) and reports subscription
// errors through the error handler ("error: sub=%d err=%s" at info level on `log`, which must outlive its
// subscriptions). Thread-safe.
class NodeMonitor {
 public:
  NodeMonitor(std::shared_ptr<Session> session, logging::Logger& log);

  // CreateSubscription, then CreateMonitoredItems for `nodes`; the deliveries run on the thread that calls
  // the subscription's Deliver.
  base::Result<std::shared_ptr<Subscription>> Subscribe(std::chrono::milliseconds interval, DeliveryFn deliver,
                                                         const std::vector<NodeId>& nodes);
  Session& session() { return *session_; }

 private:
  std::shared_ptr<Session> session_;
  logging::Logger& log_;
  HandleCounter handles_;
};

// The security policy setting's values besides the policies' own names: the strongest one the server offers.
inline constexpr std::string_view kBestSecurityPolicy = "best";
inline constexpr std::string_view kDefaultSecurityPolicy = "Basic256Sha256";

// The security policy setting in its canonical spelling ("Aes256_Sha256_RsaPss", "best"; letter case does
// not matter). Error: any other value, with a text that names `setting_name` and the allowed values.
base::Result<std::string> ParseSecurityPolicySetting(std::string_view value, std::string_view setting_name);

struct OpcuaOptions {
  bool test_mode = false;
  // A secured channel (the policy below with SignAndEncrypt) and the user name, instead of None and anonymous.
  bool tls_enabled = false;
  // With TLS: a policy name (Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss) or "best", as
  // ParseSecurityPolicySetting gives it.
  std::string security_policy = std::string(kDefaultSecurityPolicy);
  // Called with the name of the policy chosen from the server's endpoints, before the first connect attempt.
  std::function<void(const std::string&)> on_security_policy;
  std::string user_name;
  std::string password;  // never logged
  std::string pki_path = kDefaultPkiPath;  // the server trust store
  std::string cert_file = "cert.pem";
  std::string key_file = "key.pem";
  base::Clock* clock = nullptr;  // the real clock when null
  // A clock earlier than this is wrong (the service passes its build time, base::BuildTime()): no client
  // certificate is made or replaced by it (see CertificateRollover). The epoch believes every clock.
  std::chrono::system_clock::time_point clock_plausible_from{};
  // Hears of the connects, the monitoring, the certificates and the work to watch; must outlive the client.
  // Nothing is reported when null.
  base::HealthReports* health = nullptr;
  // Ends the connect attempts: NewOpcuaClient then returns a handle whose session never connected (its
  // Close and EndSession do nothing on the server).
  std::stop_token stop_connecting;
  // Where the client logs; must outlive the client. Null: a logger of the client's own (standard error at
  // info level).
  logging::Logger* log = nullptr;
  // Told, with the error's text, that the client cannot go on: the keep-alive read failed (the session is
  // given up, on the session's I/O thread), a subscription cannot be made, or the TLS set-up failed. The
  // client never ends the process itself: after the call it returns from what it was doing. The service
  // ends the process from its main thread; empty: the Fatal of the client's logger (log, exit status 1),
  // for tools that end in place.
  std::function<void(const std::string&)> fatal;
  std::chrono::milliseconds keep_alive_period = kKeepAlivePeriod;
  std::chrono::milliseconds reconnect_interval = kReconnectInterval;
};

struct OpcuaClient {
  std::shared_ptr<Session> Client;       // absent in test mode
  std::shared_ptr<NodeMonitor> Monitor;  // absent in test mode
  std::stop_source Context;              // the monitors' context; stopped at the service's shutdown

  // True in test mode.
  bool empty() const { return Client == nullptr; }

  // One Read of the Value of every node, in order. Error: the request failed, or the first value's status
  // is not Good (its status error; later statuses are the caller's to check).
  base::Result<std::vector<DataValue>> ReadValues(const std::vector<NodeId>& nodes) const;

  // Writes `value` to the node's Value. The server's status for the node, or an error when the write
  // could not be made (the status is then plain Bad). A refused write is logged at warning level and
  // returned as its status, without error.
  base::Result<StatusCode> WriteValue(const NodeId& node, const Variant& value) const;

  // The address space, for tools that look for nodes (the service never browses): Session::Browse and
  // Session::BrowseNext on the handle's session. Error as theirs; BadServerNotConnected in test mode.
  base::Result<std::vector<BrowseResult>> Browse(const std::vector<BrowseDescription>& nodes,
                                                 uint32_t max_references_per_node) const;
  base::Result<std::vector<BrowseResult>> BrowseNext(const std::vector<ByteString>& continuation_points, bool release,
                                                     uint32_t max_references_per_node) const;

  // Subscribes to data changes of the node and calls `handler` for each (the initial value first),
  // one at a time on the calling thread. Blocks until Context is stopped, then cleans
  // up. A subscription that cannot be made goes to options.fatal and returns, unless Close or EndSession
  // came first (it returns then without).
  void MonitorNode(const NodeId& node, MonitorHandler handler) const;

  // The same with node ids in text form, for tools and tests. A text that does not parse is an error with
  // nothing sent (ReadValues, WriteValue) or fatal (MonitorNode).
  base::Result<std::vector<DataValue>> ReadValues(const std::vector<std::string>& node_ids) const;
  base::Result<StatusCode> WriteValue(const std::string& node_id, const Variant& value) const;
  void MonitorNode(const std::string& node_id, MonitorHandler handler) const;

  // Shutdown: stops the keep-alive first, then closes the session (deleting its subscriptions), the
  // channel and the connection. Safe to call twice; nothing in test mode.
  void Close() const;

  // Exit of the process (settings changed, fatal error): the keep-alive reports nothing more and the
  // session is closed on the server, without waiting for the client's threads. Nothing in test mode.
  void EndSession() const;

  // Internal: the logger, the fatal action and the closing state, shared by every copy.
  struct Internals;
  std::shared_ptr<Internals> internals;
};

// Test mode: an empty handle at once. Otherwise connects to `endpoint` ("opc.tcp://host:port"),
// retrying every 5 s for as long as it takes, and starts the keep-alive (a read of the server's current
// time every 25 s; a failed read goes to options.fatal).
// With TLS it first asks the server for its endpoints (options.fatal, and a handle without session, when
// that fails, when none offers the chosen security policy with SignAndEncrypt, after a warning naming what
// the server offers, or when the client certificate cannot be written), keeps or makes the
// client certificate and key in the working directory and loads them; every connect attempt then checks
// the server certificate against the trust store (an untrusted one fails the attempt, which is retried). A
// thread of the handle renews the client certificate when its end nears (reconnecting with the new one at
// the expiry) and warns of expiries, on `options.clock`, until Close or EndSession.
OpcuaClient NewOpcuaClient(const std::string& endpoint, OpcuaOptions options = {});

}  // namespace opcua
