#include "opcua/client.h"

#include <execinfo.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "log/logger.h"
#include "opcua/client_tls.h"
#include "opcua/codec/message.h"
#include "opcua/codec/status.h"
#include "opcua/core/constants.h"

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

}  // namespace

struct OpcuaClient::State {
  // The client's own logger when the options named none. Declared first: it outlasts the session's threads.
  std::unique_ptr<logging::Logger> own_log;
  logging::Logger* log = nullptr;  // options.log, or own_log
  std::function<void(const std::string&)> fatal;
  base::HealthReports* health = nullptr;  // from the options
  std::unique_ptr<Session> session;       // null only when a TLS set-up failed and the fatal action returned
  // Client handles of the monitored items, across the client's monitors.
  HandleCounter handles;
  // With TLS: renews the client certificate and warns of expiries (WatchCertificates); ended before the
  // session closes, and joined before it is destroyed.
  std::jthread certificate_watch;
  // Set by Close: a request that fails from then on fails because of it.
  std::atomic<bool> ending{false};
  std::once_flag closed;
  // Numbers the log lines of each MonitorNode call; the first call is #1.
  std::atomic<int64_t> monitor_number{0};
};

OpcuaClient::OpcuaClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpcuaClient::OpcuaClient(OpcuaClient&&) noexcept = default;
OpcuaClient& OpcuaClient::operator=(OpcuaClient&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

OpcuaClient::~OpcuaClient() {
  if (state_ != nullptr) Close();
}

bool OpcuaClient::empty() const { return state_->session == nullptr; }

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

void OpcuaClient::MonitorNode(const std::string& node_id, MonitorHandler handler, std::stop_token stop) const {
  base::Result<NodeId> id = ParseNodeId(node_id);
  if (!id) {
    state_->fatal(id.error().text);
    return;
  }
  MonitorNode(*id, std::move(handler), std::move(stop));
}

base::Result<std::vector<DataValue>> OpcuaClient::ReadValues(const std::vector<NodeId>& nodes) const {
  if (empty()) return std::unexpected(StatusError(kBadServerNotConnected));
  base::Result<std::vector<DataValue>> values = state_->session->Read(nodes);
  if (!values) return values;
  if (values->empty()) return std::unexpected(base::Error{"opcua: read returned no values"});
  StatusCode first = values->front().StatusOrGood();
  if (first != kGood) return std::unexpected(StatusError(first));
  return values;
}

base::Result<StatusCode> OpcuaClient::WriteValue(const NodeId& node, const Variant& value) const {
  if (empty()) return std::unexpected(StatusError(kBadServerNotConnected));
  logging::Logger& log = *state_->log;
  log.Debug(base::Sprintf("Writing Node: %s, Value: %s", ToString(node).c_str(), ToString(value).c_str()));
  base::Result<StatusCode> status = state_->session->Write(node, value);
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
  return state_->session->Browse(nodes, max_references_per_node);
}

base::Result<std::vector<BrowseResult>> OpcuaClient::BrowseNext(const std::vector<ByteString>& continuation_points,
                                                                bool release, uint32_t max_references_per_node) const {
  if (empty()) return std::unexpected(StatusError(kBadServerNotConnected));
  return state_->session->BrowseNext(continuation_points, release, max_references_per_node);
}

void OpcuaClient::MonitorNode(const NodeId& node, MonitorHandler handler, std::stop_token stop) const {
  State& st = *state_;
  logging::Logger& log = *st.log;
  const std::string node_id = ToString(node);
  int64_t n = ++st.monitor_number;
  log.Info(base::Sprintf("[MONITOR-START] #%lld node=%s", static_cast<long long>(n), node_id.c_str()));
  log.Info(base::Sprintf("[MONITOR-STACK] #%lld\n%s", static_cast<long long>(n), callStack().c_str()));
  if (st.session == nullptr) return;
  Session& session = *st.session;

  // The subscription: one monitored item, deliveries through the handler on this thread.
  log.Debug("Starting callback-based subscription " + bracketed({node_id}));
  SubscriptionParams params;
  params.publishing_interval_ms = static_cast<double>(kSubscriptionInterval.count());
  DeliveryFn deliver = [handler = std::move(handler), &log](Subscription& sub, const DataChangeMessage& m) {
    if (m.error) {
      log.Warning(base::Sprintf("[callback] sub=%u error=%s", sub.SubscriptionID(), m.error->text.c_str()));
      return;
    }
    std::string value = m.value.value ? ToString(*m.value.value) : "<nil>";
    log.Debug(base::Sprintf("[callback] sub=%u node=%s value=%s", sub.SubscriptionID(), ToString(m.node_id).c_str(),
                            value.c_str()));
    handler(sub, m);
  };
  ErrorFn on_error = [&log](uint32_t subscription_id, const base::Error& e) {
    logSubscriptionError(log, subscription_id, e);
  };
  base::Result<std::shared_ptr<Subscription>> sub =
      session.Subscribe(params, {MonitoredItem{node, st.handles.Next()}}, std::move(deliver), std::move(on_error),
                        DeliveryThread::kCaller);
  if (!sub) {
    if (st.ending) {
      // The session was closed under it (a settings change or an interrupt early at start): the process is
      // ending with its own status already, which a fatal here would turn into 1.
      log.Debug("no subscription for " + node_id + " while the session closes: " + sub.error().text);
      return;
    }
    if (std::string hint = RefusalHint(sub.error(), "", {}); !hint.empty()) log.Warning(hint);
    st.fatal(sub.error().text);
    return;
  }
  // The node is monitored: the service does its job.
  if (st.health != nullptr) st.health->Ready();

  // Delivers on this thread until `stop`; a session closed before that ends the deliveries only.
  (*sub)->Deliver(stop);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, stop, [] { return false; });
  l.unlock();

  // Stopped: the counters are logged, delivery stops, and the subscription is deleted on the server if the
  // server still lists it.
  Subscription& s = **sub;
  log.Info(base::Sprintf("stats: sub=%u delivered=%llu dropped=%llu", s.SubscriptionID(),
                         static_cast<unsigned long long>(s.Delivered()), static_cast<unsigned long long>(s.Dropped())));
  s.Stop();
  base::Result<std::vector<DataValue>> diag = session.Read({NodeId(0, kSubscriptionDiagnosticsArray)});
  if (!diag || diag->empty() || !diag->front().value) return;
  const auto* records = diag->front().value->Values<BuiltinType::kExtensionObject>();
  if (records == nullptr) return;
  for (const ExtensionObject& r : *records) {
    base::Result<SubscriptionDiagnosticsDataType> record = FromExtensionObject<SubscriptionDiagnosticsDataType>(r);
    if (record && record->subscription_id == s.SubscriptionID()) {
      (void)session.Unsubscribe(*sub);
      return;
    }
  }
}

void OpcuaClient::Close(std::optional<std::chrono::milliseconds> bound) const {
  State& st = *state_;
  if (st.session == nullptr) return;
  st.ending = true;
  std::call_once(st.closed, [&st, bound] {
    // The keep-alive goes first: a tick after the session is closed would report the PLC as lost.
    st.session->StopKeepAlive();
    if (st.certificate_watch.joinable()) {
      st.certificate_watch.request_stop();
      st.certificate_watch.join();
    }
    st.session->Close(bound);
  });
}

OpcuaClient NewOpcuaClient(const std::string& endpoint, OpcuaOptions options) {
  auto st = std::make_unique<OpcuaClient::State>();
  if (options.log == nullptr) st->own_log = std::make_unique<logging::Logger>();
  logging::Logger& log = options.log != nullptr ? *options.log : *st->own_log;
  st->log = &log;
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  st->fatal = options.fatal ? options.fatal : [to = &log](const std::string& text) { to->Fatal(text); };
  st->health = options.health;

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
      st->fatal(secure.error().text);
      return OpcuaClient(std::move(st));  // without session: the caller's fatal action decides what follows
    }
  }
  st->session = std::make_unique<Session>(std::move(session_options), clock, log, options.health);
  Session& session = *st->session;
  if (certificates) {
    st->certificate_watch = std::jthread(WatchCertificates, certificates, std::ref(session), std::ref(clock));
  }
  auto hint_after_failure = [&](const base::Error& e) {
    Bytes certificate;
    if (base::Result<ClientKeyPair> pair = certificates ? certificates->Current() : base::Result<ClientKeyPair>()) {
      certificate = pair->certificate;
    }
    if (std::string hint = RefusalHint(e, options.cert_file, certificate); !hint.empty()) log.Warning(hint);
  };
  const bool connected = ConnectWithRetry(clock, log, options.health, [&] { return session.Connect(); },
                                          options.stop_connecting, hint_after_failure);

  if (connected) session.StartKeepAlive(options.keep_alive_period, st->fatal);
  return OpcuaClient(std::move(st));
}

}  // namespace opcua
