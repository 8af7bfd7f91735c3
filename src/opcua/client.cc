#include "opcua/client.h"

#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/health.h"
#include "base/strings.h"
#include "log/logger.h"
#include "opcua/basic256sha256.h"
#include "opcua/certificate.h"
#include "opcua/certificate_rollover.h"
#include "opcua/codec/message.h"
#include "opcua/codec/status.h"
#include "opcua/socket.h"
#include "opcua/trust_store.h"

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
void logSubscriptionError(uint32_t subscription_id, const base::Error& e) {
  logging::Info(base::Sprintf("error: sub=%u err=%s", subscription_id, e.text.c_str()));
}

// Statuses with which a server refuses a client certificate it does not trust or accept.
bool refusesCertificate(StatusCode code) {
  if (code == kBadSecurityChecksFailed || code == kBadNoValidCertificates) return true;
  const StatusInfo* info = FindStatus(code);
  return info != nullptr && std::string_view(info->name).starts_with("BadCertificate");
}

constexpr std::string_view kApplicationUri = "urn:ualink:client";
constexpr std::chrono::hours kLongestCertificateWait{1};  // the system clock may jump: look again within the hour

// The watch thread of a TLS client: renews the client certificate (reconnecting with the new one) and
// warns of expiries, until `stop`.
void watchCertificates(std::stop_token stop, std::shared_ptr<CertificateRollover> certificates,
                       std::weak_ptr<Session> session, base::Clock& clock) {
  bool reconnect = false;  // the pair changed and the channel still runs on the old one
  for (;;) {
    std::chrono::system_clock::time_point now = clock.NowUtc();
    if (certificates->Tick(now)) reconnect = true;
    if (reconnect) {
      std::shared_ptr<Session> s = session.lock();
      reconnect = s != nullptr && !s->Reconnect("opcua: the client certificate was renewed");
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(certificates->NextTick(now) - now);
    if (reconnect) wait = std::chrono::milliseconds(0);  // a keep-alive read was under way: again in a second
    if (!clock.SleepFor(std::clamp<std::chrono::milliseconds>(wait, std::chrono::seconds(1), kLongestCertificateWait),
                        stop)) {
      return;
    }
  }
}

bool signsAndEncrypts(const EndpointInfo& e) {
  return e.security_mode == static_cast<uint32_t>(SecurityMode::kSignAndEncrypt);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Warns when the server's key is outside the chosen policy's key lengths: every connect attempt fails then.
void warnIfServerKeyUnfit(const RsaPolicy& policy, const Bytes& server_certificate) {
  base::Result<std::shared_ptr<EVP_PKEY>> key = CertificatePublicKey(server_certificate);
  if (!key) return;  // the connect attempt says why
  if (base::Status fits = CheckKeyLength(policy, key->get(), "server"); !fits) {
    logging::Warning("The PLC's certificate does not suit " + std::string(policy.name) + " (" + fits.error().text +
                     "): the PLC refuses or fails every connection with it; give the PLC a certificate with a key "
                     "of that length, or choose another policy");
  }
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

const char* SecurityModeName(uint32_t mode) {
  switch (mode) {
    case 1: return "None";
    case 2: return "Sign";
    case 3: return "SignAndEncrypt";
    default: return "Invalid";
  }
}

std::string PolicyName(std::string_view uri) {
  std::size_t hash = uri.rfind('#');
  return std::string(hash == std::string_view::npos ? uri : uri.substr(hash + 1));
}

std::string OfferedSecurity(const std::vector<EndpointInfo>& endpoints) {
  std::vector<std::string> seen;
  for (const EndpointInfo& e : endpoints) {
    std::string item = PolicyName(e.security_policy_uri) + "/" + SecurityModeName(e.security_mode);
    if (std::find(seen.begin(), seen.end(), item) == seen.end()) seen.push_back(std::move(item));
  }
  if (seen.empty()) return "no endpoint";
  std::string out;
  for (const std::string& item : seen) out += (out.empty() ? "" : ", ") + item;
  return out;
}

base::Status SecureSessionOptions(const std::string& endpoint, const OpcuaOptions& options, base::Clock& clock,
                                  SessionOptions& out, std::shared_ptr<CertificateRollover> certificates) {
  base::Result<std::vector<EndpointInfo>> endpoints = Session::GetEndpoints(endpoint, clock);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::optional<EndpointInfo> chosen = SelectSecureEndpoint(*endpoints, options.security_policy);
  if (!chosen) {
    logging::Warning(base::Sprintf("The PLC offers no endpoint with %s and SignAndEncrypt (security policy setting "
                                   "%s); it offers %s",
                                   options.security_policy == kBestSecurityPolicy
                                       ? "Aes256_Sha256_RsaPss, Aes128_Sha256_RsaOaep or Basic256Sha256"
                                       : options.security_policy.c_str(),
                                   options.security_policy.c_str(), OfferedSecurity(*endpoints).c_str()));
    return base::Fail("Failed to find suitable endpoint");
  }
  logging::Info("*" + chosen->security_policy_uri + "MessageSecurityModeSignAndEncrypt");
  const RsaPolicy& policy = *FindRsaPolicy(chosen->security_policy_uri);
  logging::Info(base::Sprintf("OPC UA security policy %.*s with SignAndEncrypt (setting %s; the PLC offers %s)",
                              static_cast<int>(policy.name.size()), policy.name.data(),
                              options.security_policy.c_str(), OfferedSecurity(*endpoints).c_str()));
  warnIfServerKeyUnfit(policy, chosen->server_certificate);
  if (options.on_security_policy) options.on_security_policy(std::string(policy.name));

  if (!certificates) {
    certificates = std::make_shared<CertificateRollover>(options.cert_file, options.key_file,
                                                         std::string(kApplicationUri), /*renews=*/false);
  }
  certificates->WatchServerCertificate(chosen->server_certificate);
  certificates->Start(clock.NowUtc());
  base::Result<ClientKeyPair> pair = certificates->Current();
  if (pair && !IsRsaKey(*pair)) return base::Fail("Invalid private key");
  if (pair) {
    out.client_key = pair->key;
    out.client_certificate = pair->certificate;
    base::ProcessHealth().ClientCertificate(CertificateExpiry(pair->certificate));  // for the metrics
    if (!pair->application_uri.empty()) out.application_uri = pair->application_uri;
  }

  out.channel_policy_uri = chosen->security_policy_uri;
  out.channel_mode = SecurityMode::kSignAndEncrypt;
  out.server_certificate = chosen->server_certificate;
  UserNameIdentity user{options.user_name, options.password, "", ""};
  for (const EndpointInfo::UserToken& t : chosen->user_tokens) {
    if (t.token_type != kUserTokenUserName) continue;
    user.policy_id = t.policy_id;
    user.token_policy_uri = t.security_policy_uri;
    break;
  }
  out.user = std::move(user);

  TrustStore trust(options.pki_path);
  base::Result<Endpoint> parsed = ParseEndpoint(endpoint);
  ExpectedServer expected{chosen->server_application_uri, parsed ? parsed->host : std::string()};
  // Both run on the session's I/O thread, one after the other: the pair a policy was made with is the
  // one the session signs with.
  auto handed = std::make_shared<ClientKeyPair>();
  auto warned = std::make_shared<std::string>();  // the trust store's last warnings, logged once
  out.new_policy = [trust, expected, &clock, rsa = &policy, certificates, handed, warned,
                    server = out.server_certificate]() -> base::Result<std::unique_ptr<SecurityPolicy>> {
    base::Result<ClientKeyPair> pair = certificates->Current();
    if (!pair || pair->key == nullptr) {
      return base::Fail("opcua: " + std::string(rsa->name) + " needs the client's private key and certificate");
    }
    base::Result<std::vector<std::string>> trusted = trust.Check(server, expected, clock.NowUtc());
    if (!trusted) return std::unexpected(trusted.error());
    base::ProcessHealth().PlcCertificate(CertificateExpiry(server));  // for the metrics
    std::string warnings;
    for (const std::string& w : *trusted) warnings += w + "\n";
    if (warnings != *warned) {
      for (const std::string& w : *trusted) logging::Warning(w);
      *warned = std::move(warnings);
    }
    *handed = *pair;
    base::ProcessHealth().ClientCertificate(CertificateExpiry(pair->certificate));  // for the metrics
    return NewRsaSecurityPolicy(*rsa, SecurityMode::kSignAndEncrypt, pair->key, pair->certificate, server);
  };
  out.channel_client_pair = [handed] { return std::make_pair(handed->key, handed->certificate); };
  return {};
}

std::string RefusalHint(const base::Error& e, const std::string& cert_file, const Bytes& client_certificate) {
  if (!e.from_peer) return "";
  StatusCode code = e.opcua_status;
  if (code == kBadTooManySessions || code == kBadTooManySubscriptions) {
    return base::Sprintf(
        "The PLC has no %s left (%s): sessions that clients left open (after a crash, a kill or a power cut) "
        "hold theirs until their timeout runs out, and free them then by themselves; an operator can also close "
        "them on the PLC. This service asks for a session timeout of %.0f s",
        code == kBadTooManySessions ? "session slot" : "subscription slot", FindStatus(code)->name,
        kSessionTimeoutMs / 1000);
  }
  if (refusesCertificate(code) && !client_certificate.empty()) {
    return base::Sprintf(
        "The PLC refused this client's certificate (%s): the PLC's OPC UA server must trust the certificate in "
        "%s (SHA-1 thumbprint %s); add it to the PLC's trusted client certificates",
        FindStatus(code) != nullptr ? FindStatus(code)->name : base::Sprintf("0x%08X", code).c_str(),
        cert_file.c_str(), Sha1ThumbprintHex(client_certificate).c_str());
  }
  return "";
}

std::optional<EndpointInfo> SelectSecureEndpoint(const std::vector<EndpointInfo>& endpoints,
                                                 std::string_view setting) {
  // The policies the setting allows, strongest first.
  std::vector<const RsaPolicy*> allowed;
  if (setting == kBestSecurityPolicy) {
    allowed.assign(RsaPolicies().begin(), RsaPolicies().end());
  } else if (const RsaPolicy* p = FindRsaPolicy(setting)) {
    allowed.push_back(p);
  }
  for (const RsaPolicy* policy : allowed) {
    const EndpointInfo* best = nullptr;
    for (const EndpointInfo& e : endpoints) {
      if (e.security_policy_uri != policy->uri || !signsAndEncrypts(e)) continue;
      if (best == nullptr || e.security_level > best->security_level) best = &e;
    }
    if (best != nullptr) return *best;
  }
  return std::nullopt;
}

struct OpcuaClient::Internals {
  std::function<void(const std::string&)> fatal;
  // With TLS: renews the client certificate and warns of expiries (watchCertificates); ended before the
  // session closes.
  std::jthread certificate_watch;
  // Set by Close and EndSession: a request that fails from then on fails because of them.
  std::atomic<bool> ending{false};
  std::once_flag closed;
  // Numbers the log lines of each MonitorNode call; the first call is #1.
  std::atomic<int64_t> monitor_number{0};
};

NodeMonitor::NodeMonitor(std::shared_ptr<Session> session) : session_(std::move(session)) {}

base::Result<std::shared_ptr<Subscription>> NodeMonitor::Subscribe(std::chrono::milliseconds interval,
                                                                    DeliveryFn deliver,
                                                                    const std::vector<NodeId>& nodes) {
  SubscriptionParams params;
  params.publishing_interval_ms = static_cast<double>(interval.count());
  std::vector<MonitoredItem> items;
  for (const NodeId& n : nodes) items.push_back(MonitoredItem{n, handles_.Next()});
  return session_->Subscribe(params, std::move(items), std::move(deliver), logSubscriptionError);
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
  logging::Debug(base::Sprintf("Writing Node: %s, Value: %s", ToString(node).c_str(), ToString(value).c_str()));
  base::Result<StatusCode> status = Client->Write(node, value);
  if (!status) {
    logging::Warning(base::Sprintf("Write OPCUA Value failed: %s", status.error().text.c_str()));
    return status;
  }
  if (*status != kGood) {
    logging::Warning(base::Sprintf("Write OPCUA Value failed with status: %s", StatusError(*status).text.c_str()));
  }
  return status;
}

void OpcuaClient::MonitorNode(const NodeId& node, MonitorHandler handler) const {
  const std::string node_id = ToString(node);
  int64_t n = empty() ? 1 : ++internals->monitor_number;
  logging::Info(base::Sprintf("[MONITOR-START] #%lld node=%s", static_cast<long long>(n), node_id.c_str()));
  logging::Info(base::Sprintf("[MONITOR-STACK] #%lld\n%s", static_cast<long long>(n), callStack().c_str()));
  if (empty()) return;

  // The subscription: one monitored item, deliveries through the handler.
  logging::Debug("Starting callback-based subscription " + bracketed({node_id}));
  std::vector<NodeId> nodes{node};
  DeliveryFn wrapper = [handler](Subscription& sub, const DataChangeMessage& m) {
    if (m.error) {
      logging::Warning(base::Sprintf("[callback] sub=%u error=%s", sub.SubscriptionID(), m.error->text.c_str()));
      return;
    }
    std::string value = m.value.value ? ToString(*m.value.value) : "<nil>";
    logging::Debug(base::Sprintf("[callback] sub=%u node=%s value=%s", sub.SubscriptionID(),
                                 ToString(m.node_id).c_str(), value.c_str()));
    handler(sub, m);
  };
  base::Result<std::shared_ptr<Subscription>> sub = Monitor->Subscribe(kSubscriptionInterval, wrapper, nodes);
  if (!sub) {
    if (internals->ending) {
      // The session was closed under it (a settings change or an interrupt early at start): the process is
      // ending with its own status already, which a fatal here would turn into 1.
      logging::Debug("no subscription for " + node_id + " while the session closes: " + sub.error().text);
      return;
    }
    if (std::string hint = RefusalHint(sub.error(), "", {}); !hint.empty()) logging::Warning(hint);
    internals->fatal(sub.error().text);
    return;
  }
  base::ProcessHealth().Ready();  // the node is monitored: the service does its job

  // Runs until the context ends: at the service's shutdown.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, Context.get_token(), [] { return false; });
  l.unlock();

  // Context ended: the counters are logged, delivery stops, and the subscription is deleted on the server
  // if the server still lists it.
  Subscription& s = **sub;
  logging::Info(base::Sprintf("stats: sub=%u delivered=%llu dropped=%llu", s.SubscriptionID(),
                              static_cast<unsigned long long>(s.Delivered()),
                              static_cast<unsigned long long>(s.Dropped())));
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
  if (options.test_mode) return client;
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();

  client.internals = std::make_shared<OpcuaClient::Internals>();
  client.internals->fatal = options.fatal ? options.fatal : [](const std::string& text) { logging::Fatal(text); };

  SessionOptions session_options;
  session_options.endpoint_url = endpoint;
  session_options.reconnect_interval = options.reconnect_interval;
  std::shared_ptr<CertificateRollover> certificates;
  if (options.tls_enabled) {
    certificates =
        std::make_shared<CertificateRollover>(options.cert_file, options.key_file, std::string(kApplicationUri));
    if (base::Status secure = SecureSessionOptions(endpoint, options, clock, session_options, certificates); !secure) {
      client.internals->fatal(secure.error().text);
      return client;  // only when a test replaced the fatal action
    }
  }
  client.Client = std::make_shared<Session>(std::move(session_options), clock);
  client.Monitor = std::make_shared<NodeMonitor>(client.Client);

  std::shared_ptr<Session> session = client.Client;
  if (certificates) {
    client.internals->certificate_watch =
        std::jthread(watchCertificates, certificates, std::weak_ptr<Session>(session), std::ref(clock));
  }
  ConnectWithRetry(clock, [&] { return session->Connect(); }, {}, [&](const base::Error& e) {
    Bytes certificate;
    if (base::Result<ClientKeyPair> pair = certificates ? certificates->Current() : base::Result<ClientKeyPair>()) {
      certificate = pair->certificate;
    }
    if (std::string hint = RefusalHint(e, options.cert_file, certificate); !hint.empty()) logging::Warning(hint);
  });

  session->StartKeepAlive(options.keep_alive_period, client.internals->fatal);
  return client;
}

}  // namespace opcua
