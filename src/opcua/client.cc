#include "opcua/client.h"

#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "log/logger.h"
#include "opcua/basic256sha256.h"
#include "opcua/client_tls.h"
#include "opcua/codec/message.h"
#include "opcua/codec/status.h"
#include "opcua/constants.h"

namespace opcua {
namespace {

constexpr uint32_t kSubscriptionDiagnosticsArray = 2290;
constexpr std::chrono::milliseconds kSubscriptionInterval{1000};

// The calling thread's call stack, one frame per line.
std::string callStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : base::Sprintf("%p", frames[i]);
    if (i + 1 < n) out += '\n';
  }
  std::free(symbols);
  return out;
}

// "[a b c]", as the node list appears in log lines.
std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The error handler of the node monitor.
void logSubscriptionError(logging::Logger& log, uint32_t subscription_id, const base::Error& e) {
  log.Info(base::Sprintf("error: sub=%u err=%s", subscription_id, e.text.c_str()));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<std::string> ParseSecurityPolicySetting(std::string_view value, std::string_view setting_name) {
  for (const RsaPolicy* p : RsaPolicies()) {
    if (equalIgnoringCase(value, p->name)) return std::string(p->name);
  }
  if (equalIgnoringCase(value, kBestSecurityPolicy)) return std::string(kBestSecurityPolicy);
  std::string allowed;
  for (const RsaPolicy* p : RsaPolicies()) allowed += std::string(p->name) + ", ";
  return base::Fail(base::Sprintf("%.*s=\"%.*s\" is not a security policy of this service; allowed: %sbest",
                                  static_cast<int>(setting_name.size()), setting_name.data(),
                                  static_cast<int>(value.size()), value.data(), allowed.c_str()));
}

struct OpcuaClient::Internals {
  // The client's own logger when the options named none; the session shares it, so that it lasts as long as
  // whichever of them goes last.
  std::shared_ptr<logging::Logger> own_log;
  logging::Logger* log = nullptr;  // options.log, or own_log
  std::function<void(const std::string&)> fatal;
  base::HealthReports* health = nullptr;  // from the options
  // With TLS: renews the client certificate and warns of expiries (WatchCertificates); ended before the
  // session closes.
  std::jthread certificate_watch;
  // Set by Close and EndSession: a request that fails from then on fails because of them.
  std::atomic<bool> ending{false};
  std::once_flag closed;
  // Numbers the log lines of each MonitorNode call; the first call is #1.
  std::atomic<int64_t> monitor_number{0};
};

NodeMonitor::NodeMonitor(std::shared_ptr<Session> session, logging::Logger& log)
    : session_(std::move(session)), log_(log) {}

base::Result<std::shared_ptr<Subscription>> NodeMonitor::Subscribe(std::chrono::milliseconds interval,
                                                                    DeliveryFn deliver,
                                                                    const std::vector<NodeId>& nodes) {
  SubscriptionParams params;
  params.publishing_interval_ms = static_cast<double>(interval.count());
  std::vector<MonitoredItem> items;
  for (const NodeId& n : nodes) items.push_back(MonitoredItem{n, handles_.Next()});
  ErrorFn on_error = [&log = log_](uint32_t subscription_id, const base::Error& e) {
    logSubscriptionError(log, subscription_id, e);
  };
  return session_->Subscribe(params, std::move(items), std::move(deliver), std::move(on_error),
                             DeliveryThread::kCaller);
}

base::Result<std::vector<DataValue>> OpcuaClient::ReadValues(const std::vector<std::string>& node_ids) const {
  std::vector<NodeId> nodes;
  for (const std::string& text : node_ids) {
    base::Result<NodeId> id = ParseNodeId(text);
    if (!id) return std::unexpected(id.error());
    nodes.push_back(std::move(*id));
  }
  return ReadValues(nodes);
}

base::Result<StatusCode> OpcuaClient::WriteValue(const std::string& node_id, const Variant& value) const {
  base::Result<NodeId> id = ParseNodeId(node_id);
  if (!id) return std::unexpected(id.error());
  return WriteValue(*id, value);
}

void OpcuaClient::MonitorNode(const std::string& node_id, MonitorHandler handler) const {
  base::Result<NodeId> id = ParseNodeId(node_id);
  if (!id) {
    if (!empty()) internals->fatal(id.error().text);
    return;
  }
  MonitorNode(*id, std::move(handler));
}

base::Result<std::vector<DataValue>> OpcuaClient::ReadValues(const std::vector<NodeId>& nodes) const {
  if (empty()) return std::unexpected(StatusError(kBadServerNotConnected));
  base::Result<std::vector<DataValue>> values = Client->Read(nodes);
  if (!values) return values;
  if (values->empty()) return std::unexpected(base::Error{"opcua: read returned no values"});
  StatusCode first = values->front().StatusOrGood();
  if (first != kGood) return std::unexpected(StatusError(first));
  return values;
}

base::Result<StatusCode> OpcuaClient::WriteValue(const NodeId& node, const Variant& value) const {
  if (empty()) return std::unexpected(StatusError(kBadServerNotConnected));
  logging::Logger& log = *internals->log;
  log.Debug(base::Sprintf("Writing Node: %s, Value: %s", ToString(node).c_str(), ToString(value).c_str()));
  base::Result<StatusCode> status = Client->Write(node, value);
  if (!status) {
    log.Warning(base::Sprintf("Write OPCUA Value failed: %s", status.error().text.c_str()));
    return status;
  }
  if (*status != kGood) {
    log.Warning(base::Sprintf("Write OPCUA Value failed with status: %s", StatusError(*status).text.c_str()));
  }
  return status;
}

base::Result<std::vector<BrowseResult>> OpcuaClient::Browse(const std::vector<BrowseDescription>& nodes,
                                                            uint32_t max_references_per_node) const {
  if (empty()) return std::unexpected(StatusError(kBadServerNotConnected));
  return Client->Browse(nodes, max_references_per_node);
}

base::Result<std::vector<BrowseResult>> OpcuaClient::BrowseNext(const std::vector<ByteString>& continuation_points,
                                                                bool release, uint32_t max_references_per_node) const {
  if (empty()) return std::unexpected(StatusError(kBadServerNotConnected));
  return Client->BrowseNext(continuation_points, release, max_references_per_node);
}

void OpcuaClient::MonitorNode(const NodeId& node, MonitorHandler handler) const {
  if (internals == nullptr) return;  // a handle that NewOpcuaClient did not make
  logging::Logger& log = *internals->log;
  const std::string node_id = ToString(node);
  int64_t n = empty() ? 1 : ++internals->monitor_number;
  log.Info(base::Sprintf("[MONITOR-START] #%lld node=%s", static_cast<long long>(n), node_id.c_str()));
  log.Info(base::Sprintf("[MONITOR-STACK] #%lld\n%s", static_cast<long long>(n), callStack().c_str()));
  if (empty()) return;

  // The subscription: one monitored item, deliveries through the handler.
  log.Debug("Starting callback-based subscription " + bracketed({node_id}));
  std::vector<NodeId> nodes{node};
  DeliveryFn wrapper = [handler, &log](Subscription& sub, const DataChangeMessage& m) {
    if (m.error) {
      log.Warning(base::Sprintf("[callback] sub=%u error=%s", sub.SubscriptionID(), m.error->text.c_str()));
      return;
    }
    std::string value = m.value.value ? ToString(*m.value.value) : "<nil>";
    log.Debug(base::Sprintf("[callback] sub=%u node=%s value=%s", sub.SubscriptionID(), ToString(m.node_id).c_str(),
                            value.c_str()));
    handler(sub, m);
  };
  base::Result<std::shared_ptr<Subscription>> sub = Monitor->Subscribe(kSubscriptionInterval, wrapper, nodes);
  if (!sub) {
    if (internals->ending) {
      // The session was closed under it (a settings change or an interrupt early at start): the process is
      // ending with its own status already, which a fatal here would turn into 1.
      log.Debug("no subscription for " + node_id + " while the session closes: " + sub.error().text);
      return;
    }
    if (std::string hint = RefusalHint(sub.error(), "", {}); !hint.empty()) log.Warning(hint);
    internals->fatal(sub.error().text);
    return;
  }
  // The node is monitored: the service does its job.
  if (internals->health != nullptr) internals->health->Ready();

  // Delivers on this thread until the context ends, at the service's shutdown; a session closed before
  // that ends the deliveries only.
  (*sub)->Deliver(Context.get_token());
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, Context.get_token(), [] { return false; });
  l.unlock();

  // Context ended: the counters are logged, delivery stops, and the subscription is deleted on the server
  // if the server still lists it.
  Subscription& s = **sub;
  log.Info(base::Sprintf("stats: sub=%u delivered=%llu dropped=%llu", s.SubscriptionID(),
                         static_cast<unsigned long long>(s.Delivered()), static_cast<unsigned long long>(s.Dropped())));
  s.Stop();
  base::Result<std::vector<DataValue>> diag = Client->Read({NodeId(0, kSubscriptionDiagnosticsArray)});
  if (!diag || diag->empty() || !diag->front().value) return;
  const auto* records = diag->front().value->Values<BuiltinType::kExtensionObject>();
  if (records == nullptr) return;
  for (const ExtensionObject& r : *records) {
    base::Result<SubscriptionDiagnosticsDataType> record = FromExtensionObject<SubscriptionDiagnosticsDataType>(r);
    if (record && record->subscription_id == s.SubscriptionID()) {
      (void)Client->Unsubscribe(*sub);
      return;
    }
  }
}

void OpcuaClient::EndSession() const {
  if (empty()) return;
  internals->ending = true;
  internals->certificate_watch.request_stop();
  Client->StopKeepAlive();
  Client->EndForExit();
}

void OpcuaClient::Close() const {
  if (empty()) return;
  internals->ending = true;
  std::call_once(internals->closed, [this] {
    // The keep-alive goes first: a tick after the session is closed would end the process.
    Client->StopKeepAlive();
    if (internals->certificate_watch.joinable()) {
      internals->certificate_watch.request_stop();
      internals->certificate_watch.join();
    }
    Client->Close();
  });
}

OpcuaClient NewOpcuaClient(const std::string& endpoint, OpcuaOptions options) {
  OpcuaClient client;
  client.internals = std::make_shared<OpcuaClient::Internals>();
  if (options.log == nullptr) client.internals->own_log = std::make_shared<logging::Logger>();
  logging::Logger& log = options.log != nullptr ? *options.log : *client.internals->own_log;
  client.internals->log = &log;
  if (options.test_mode) return client;
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();

  client.internals->fatal = options.fatal ? options.fatal : [to = &log](const std::string& text) { to->Fatal(text); };
  client.internals->health = options.health;

  SessionOptions session_options;
  session_options.endpoint_url = endpoint;
  session_options.reconnect_interval = options.reconnect_interval;
  std::shared_ptr<CertificateRollover> certificates;
  if (options.tls_enabled) {
    certificates =
        std::make_shared<CertificateRollover>(options.cert_file, options.key_file, std::string(kApplicationUri), log,
                                              /*renews=*/true, base::RealFiles(), options.clock_plausible_from);
    if (base::Status secure = SecureSessionOptions(endpoint, options, clock, log, session_options, certificates);
        !secure) {
      client.internals->fatal(secure.error().text);
      return client;  // without session: the caller's fatal action decides what follows
    }
  }
  // The session keeps the client's own logger for as long as it lasts: its threads log until it is destroyed.
  client.Client = std::shared_ptr<Session>(new Session(std::move(session_options), clock, log, options.health),
                                           [own_log = client.internals->own_log](Session* s) { delete s; });
  client.Monitor = std::make_shared<NodeMonitor>(client.Client, log);

  std::shared_ptr<Session> session = client.Client;
  if (certificates) {
    client.internals->certificate_watch =
        std::jthread(WatchCertificates, certificates, std::weak_ptr<Session>(session), std::ref(clock));
  }
  auto hint_after_failure = [&](const base::Error& e) {
    Bytes certificate;
    if (base::Result<ClientKeyPair> pair = certificates ? certificates->Current() : base::Result<ClientKeyPair>()) {
      certificate = pair->certificate;
    }
    if (std::string hint = RefusalHint(e, options.cert_file, certificate); !hint.empty()) log.Warning(hint);
  };
  const bool connected = ConnectWithRetry(clock, log, options.health, [&] { return session->Connect(); },
                                          options.stop_connecting, hint_after_failure);

  if (connected) session->StartKeepAlive(options.keep_alive_period, client.internals->fatal);
  return client;
}

}  // namespace opcua
