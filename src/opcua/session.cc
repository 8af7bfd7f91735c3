#include "opcua/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/strings.h"
#include "log/logger.h"
#include "opcua/basic256sha256.h"
#include "opcua/codec/message.h"
#include "opcua/codec/status.h"

namespace opcua {

using std::chrono::milliseconds;

namespace {

constexpr uint32_t kTimeoutHintMs = 10000;
constexpr uint32_t kAttributeValue = 13;
constexpr uint32_t kServerNamespaceArray = 2255;
constexpr int kMaxRepublish = 100;  // notifications fetched again after one gap, at most

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    // No entropy source: fall back on the clock so the nonce is at least not constant.
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(t >> (8 * (i % 8))) ^ static_cast<uint8_t>(i);
  }
  return b;
}

// Encodes `request` with the session's authentication token spliced in as the server encoded it.
// The codec writes a null token (two bytes) right after the type NodeId; it is replaced byte for byte.
template <class T>
Bytes encodeWithToken(const T& request, const Bytes& token) {
  Bytes out = EncodeMessage(request);
  if (token.empty()) return out;
  size_t at = EncodeToBytes(NodeId(0, T::kBinaryEncodingId)).size();
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + 2));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
  return out;
}

// A response T; its service result as an error when Bad.
template <class T>
base::Result<T> decodeChecked(const base::Result<Bytes>& body) {
  if (!body) return std::unexpected(body.error());
  base::Result<T> r = DecodeMessage<T>(*body);
  if (!r) return r;
  if (IsBad(r->response_header.service_result)) {
    base::Error e = StatusError(r->response_header.service_result);
    e.from_peer = true;
    return std::unexpected(std::move(e));
  }
  return r;
}

// Checks the server's signature over our certificate and nonce with the public key of its certificate.
base::Status verifyServerSignature(const Bytes& server_certificate, const Bytes& client_certificate,
                                   const Bytes& client_nonce, const SignatureData& signature) {
  if (signature.algorithm.value_or("") != kRsaSha256Uri) {
    return base::Fail("opcua: the server signed the session with " +
                      (signature.algorithm ? "\"" + *signature.algorithm + "\"" : std::string("no algorithm")));
  }
  base::Result<std::shared_ptr<EVP_PKEY>> key = CertificatePublicKey(server_certificate);
  if (!key) return std::unexpected(key.error());
  Bytes data = client_certificate;
  data.insert(data.end(), client_nonce.begin(), client_nonce.end());
  base::Status ok = RsaSha256Verify(key->get(), data, signature.signature.value_or(Bytes{}));
  if (!ok) return base::Fail("opcua: the server's session signature does not verify: " + ok.error().text);
  return {};
}

// The user-name token: the password in clear under policy None, else encrypted for the server as the
// token policy (or, when it names none, the channel) asks: length, password and the server's last nonce.
base::Result<UserNameIdentityToken> userNameToken(const UserNameIdentity& user, const std::string& channel_policy_uri,
                                                   const Bytes& server_certificate, const Bytes& server_nonce) {
  UserNameIdentityToken token;
  token.policy_id = user.policy_id;
  token.user_name = user.user_name;
  std::string policy = user.token_policy_uri.empty() ? channel_policy_uri : user.token_policy_uri;
  if (policy.empty() || policy == kSecurityPolicyNoneUri) {
    token.password = Bytes(user.password.begin(), user.password.end());
    return token;
  }
  // The policies whose secrets use RSA-OAEP with SHA-1.
  static constexpr std::string_view kOaepPolicies[] = {
      kSecurityPolicyBasic256Sha256Uri, "http://opcfoundation.org/UA/SecurityPolicy#Basic256",
      "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"};
  if (std::find(std::begin(kOaepPolicies), std::end(kOaepPolicies), policy) == std::end(kOaepPolicies)) {
    return base::Fail("opcua: the user token policy " + policy + " is not supported");
  }
  base::Result<std::shared_ptr<EVP_PKEY>> key = CertificatePublicKey(server_certificate);
  if (!key) return std::unexpected(key.error());
  uint32_t length = static_cast<uint32_t>(user.password.size() + server_nonce.size());
  Bytes secret{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 24)};
  secret.insert(secret.end(), user.password.begin(), user.password.end());
  secret.insert(secret.end(), server_nonce.begin(), server_nonce.end());
  base::Result<Bytes> cipher = RsaOaepEncrypt(key->get(), secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!cipher) return std::unexpected(cipher.error());
  token.password = std::move(*cipher);
  token.encryption_algorithm = std::string(kRsaOaepUri);
  return token;
}

}  // namespace

std::string AnonymousPolicyId(const std::vector<EndpointDescription>& endpoints, std::string_view channel_policy_uri,
                              SecurityMode channel_mode) {
  if (channel_policy_uri.empty()) channel_policy_uri = kSecurityPolicyNoneUri;
  auto anonymous = [](const EndpointDescription& e) -> const UserTokenPolicy* {
    for (const UserTokenPolicy& p : e.user_identity_tokens) {
      if (p.token_type == UserTokenType::kAnonymous) return &p;
    }
    return nullptr;
  };
  for (const EndpointDescription& e : endpoints) {
    if (e.security_policy_uri.value_or("") != channel_policy_uri ||
        static_cast<uint32_t>(e.security_mode) != static_cast<uint32_t>(channel_mode)) {
      continue;
    }
    if (const UserTokenPolicy* p = anonymous(e)) return p->policy_id.value_or("");
  }
  for (const EndpointDescription& e : endpoints) {
    if (const UserTokenPolicy* p = anonymous(e)) return p->policy_id.value_or("");
  }
  return "";
}

struct Session::Tracked {
  SubscriptionParams params;
  std::shared_ptr<Subscription> sub;
  std::optional<uint32_t> last_sequence;  // publishing thread, or while it cannot see the subscription
  bool ready = false;                     // its items exist on the server; guarded by mutex_
};

Session::Session(SessionOptions options, base::Clock& clock) : options_(std::move(options)), clock_(clock) {
  if (!options_.new_policy) {
    options_.new_policy = []() -> base::Result<std::unique_ptr<SecurityPolicy>> { return NewSecurityPolicyNone(); };
  }
}

Session::~Session() { Close(); }

RequestHeader Session::header() {
  RequestHeader h;
  h.timestamp = DateTime::FromTimePoint(clock_.NowUtc());
  h.request_handle = ++request_handle_;
  h.timeout_hint = kTimeoutHintMs;
  return h;
}

Bytes Session::token() const {
  std::lock_guard l(mutex_);
  return auth_token_;
}

bool Session::connected() const {
  std::lock_guard l(mutex_);
  return session_active_ && connection_ != nullptr && !connection_->closed();
}

base::Result<Bytes> Session::call(Bytes request, std::optional<milliseconds> timeout) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard l(mutex_);
    if (!session_active_ || connection_ == nullptr || connection_->closed()) {
      return std::unexpected(StatusError(kBadServerNotConnected));
    }
    c = connection_;
  }
  return c->Call(std::move(request), timeout);
}

base::Result<std::shared_ptr<Connection>> Session::openConnection() {
  base::Result<std::unique_ptr<SecurityPolicy>> policy = options_.new_policy();
  if (!policy) return std::unexpected(policy.error());
  base::Result<std::unique_ptr<Connection>> c = Connection::Open(
      options_.endpoint_url, std::move(*policy), clock_, [this](const base::Error& cause) { onConnectionClosed(cause); });
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<Connection>(std::move(*c));
}

void Session::onConnectionClosed(const base::Error& cause) {
  logging::Debug("opcua: connection lost: " + cause.text);
  std::lock_guard l(mutex_);
  session_active_ = false;
  changed_.notify_all();
}

base::Status Session::createSession(const std::shared_ptr<Connection>& c) {
  CreateSessionRequest req;
  req.request_header = header();
  req.client_description.application_uri = options_.application_uri;
  req.client_description.product_uri = "urn:ualink";
  req.client_description.application_name.text = "korvi-pumping-logger OPC UA client";
  req.client_description.application_type = ApplicationType::kClient;
  req.endpoint_url = options_.endpoint_url;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.NowUtc().time_since_epoch()).count();
  req.session_name = base::Sprintf("ualink-%lld", static_cast<long long>(ns));
  req.client_nonce = randomBytes(32);
  if (!options_.client_certificate.empty()) req.client_certificate = options_.client_certificate;
  req.requested_session_timeout = options_.session_timeout_ms;
  base::Result<Bytes> body = c->Call(EncodeMessage(req), kRequestTimeout + kRequestTimeoutGrace);
  base::Result<CreateSessionResponse> r = decodeChecked<CreateSessionResponse>(body);
  if (!r) return std::unexpected(base::Wrap("create session", r.error()));
  Bytes server_certificate = r->server_certificate.value_or(options_.server_certificate);
  if (server_certificate.empty()) server_certificate = options_.server_certificate;
  if (options_.client_key != nullptr) {
    // The session's certificate must be the one the channel was secured with; the server proves that it
    // holds its key by signing our certificate and nonce.
    base::Result<Bytes> session_leaf = LeafCertificate(server_certificate);
    base::Result<Bytes> endpoint_leaf = LeafCertificate(options_.server_certificate);
    if (!session_leaf || !endpoint_leaf || *session_leaf != *endpoint_leaf) {
      return base::Fail("create session: the server's certificate differs from its endpoint's");
    }
    if (base::Status s = verifyServerSignature(server_certificate, options_.client_certificate, *req.client_nonce,
                                               r->server_signature);
        !s) {
      return std::unexpected(base::Wrap("create session", s.error()));
    }
  }

  // The token exactly as the server encoded it: type NodeId, ResponseHeader, SessionId, then the token.
  Decoder d(*body);
  NodeId skip_type, skip_session, token;
  ResponseHeader skip_header;
  Decode(d, skip_type);
  Decode(d, skip_header);
  Decode(d, skip_session);
  size_t from = d.position();
  Decode(d, token);
  if (!d.ok()) return std::unexpected(base::Wrap("create session", d.status().error()));
  std::lock_guard l(mutex_);
  auth_token_.assign(body->begin() + static_cast<std::ptrdiff_t>(from),
                     body->begin() + static_cast<std::ptrdiff_t>(d.position()));
  session_id_ = r->session_id;
  server_nonce_ = r->server_nonce.value_or(Bytes{});
  anonymous_policy_id_ = AnonymousPolicyId(r->server_endpoints, options_.channel_policy_uri, options_.channel_mode);
  server_certificate_ = std::move(server_certificate);
  return {};
}

base::Status Session::activateSession(const std::shared_ptr<Connection>& c) {
  ActivateSessionRequest req;
  req.request_header = header();
  req.locale_ids = {String("en-us")};
  Bytes server_certificate, server_nonce;
  std::string anonymous_policy_id;
  {
    std::lock_guard l(mutex_);
    server_certificate = server_certificate_;
    server_nonce = server_nonce_;
    anonymous_policy_id = anonymous_policy_id_;
  }
  if (options_.client_key != nullptr) {
    // We prove that we hold our key by signing the server's certificate and its last nonce.
    base::Result<Bytes> leaf = LeafCertificate(server_certificate);
    if (!leaf) return std::unexpected(base::Wrap("activate session", leaf.error()));
    Bytes signed_data = *leaf;
    signed_data.insert(signed_data.end(), server_nonce.begin(), server_nonce.end());
    base::Result<Bytes> signature = RsaSha256Sign(options_.client_key.get(), signed_data);
    if (!signature) return std::unexpected(base::Wrap("activate session", signature.error()));
    req.client_signature = SignatureData{String(std::string(kRsaSha256Uri)), *signature};
  }
  if (options_.user) {
    base::Result<UserNameIdentityToken> user =
        userNameToken(*options_.user, options_.channel_policy_uri, server_certificate, server_nonce);
    if (!user) return std::unexpected(base::Wrap("activate session", user.error()));
    req.user_identity_token = ToExtensionObject(*user);
  } else {
    req.user_identity_token = ToExtensionObject(AnonymousIdentityToken{String(anonymous_policy_id)});
  }
  base::Result<Bytes> body = c->Call(encodeWithToken(req, token()), kRequestTimeout + kRequestTimeoutGrace);
  base::Result<ActivateSessionResponse> r = decodeChecked<ActivateSessionResponse>(body);
  if (!r) return std::unexpected(base::Wrap("activate session", r.error()));
  std::lock_guard l(mutex_);
  server_nonce_ = r->server_nonce.value_or(Bytes{});
  return {};
}

base::Status Session::Connect() {
  base::Result<std::shared_ptr<Connection>> c = openConnection();
  if (!c) return std::unexpected(c.error());
  base::Status s = createSession(*c);
  if (s) s = activateSession(*c);
  if (s) {
    ReadRequest req;
    req.request_header = header();
    req.timestamps_to_return = TimestampsToReturn::kBoth;
    req.nodes_to_read = {ReadValueId{NodeId(0, kServerNamespaceArray), kAttributeValue, {}, {}}};
    base::Result<ReadResponse> r =
        decodeChecked<ReadResponse>((*c)->Call(encodeWithToken(req, token()), kRequestTimeout + kRequestTimeoutGrace));
    if (!r) s = std::unexpected(base::Wrap("read namespace array", r.error()));
  }
  if (!s) {
    (*c)->Close();
    return s;
  }
  {
    std::lock_guard l(mutex_);
    connection_ = *c;
    session_active_ = true;
    closing_ = false;
  }
  if (!reconnect_thread_.joinable()) {
    reconnect_thread_ = std::jthread([this](std::stop_token stop) { reconnectLoop(stop); });
    publish_thread_ = std::jthread([this](std::stop_token stop) { publishLoop(stop); });
  }
  return {};
}

void Session::Close() {
  std::shared_ptr<Connection> c;
  bool active;
  std::vector<std::shared_ptr<Tracked>> subs;
  {
    std::lock_guard l(mutex_);
    if (closing_ && connection_ == nullptr) return;
    closing_ = true;
    c = connection_;
    active = session_active_;
    subs = subscriptions_;
    changed_.notify_all();
  }
  if (c != nullptr && active && !c->closed()) closeSession(*c);
  {
    std::lock_guard l(mutex_);
    session_active_ = false;
  }
  if (c != nullptr) c->Close();  // fails a held Publish at once
  reconnect_thread_ = {};        // request stop and join
  publish_thread_ = {};
  for (const std::shared_ptr<Tracked>& t : subs) t->sub->Stop();
  std::lock_guard l(mutex_);
  connection_.reset();
}

void Session::EndForExit() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard l(mutex_);
    if (closing_ || !session_active_ || connection_ == nullptr || connection_->closed()) return;
    closing_ = true;  // the reconnect and publish loops end at their next look
    c = connection_;
    changed_.notify_all();
  }
  closeSession(*c);
  std::lock_guard l(mutex_);
  session_active_ = false;
}

void Session::closeSession(Connection& c) {
  CloseSessionRequest req;
  req.request_header = header();
  req.delete_subscriptions = true;
  (void)c.Call(encodeWithToken(req, token()), kRequestTimeout + kRequestTimeoutGrace);
}

base::Result<std::vector<DataValue>> Session::Read(const std::vector<NodeId>& nodes) {
  ReadRequest req;
  req.request_header = header();
  req.max_age = 0;
  req.timestamps_to_return = TimestampsToReturn::kBoth;
  for (const NodeId& n : nodes) req.nodes_to_read.push_back(ReadValueId{n, kAttributeValue, {}, {}});
  base::Result<ReadResponse> r = decodeChecked<ReadResponse>(call(encodeWithToken(req, token())));
  if (!r) return std::unexpected(r.error());
  return std::move(r->results);
}

base::Result<std::vector<DataValue>> Session::ReadAttribute(const std::vector<NodeId>& nodes,
                                                             uint32_t attribute_id) {
  ReadRequest req;
  req.request_header = header();
  req.timestamps_to_return = TimestampsToReturn::kNeither;
  for (const NodeId& n : nodes) req.nodes_to_read.push_back(ReadValueId{n, attribute_id, {}, {}});
  base::Result<ReadResponse> r = decodeChecked<ReadResponse>(call(encodeWithToken(req, token())));
  if (!r) return std::unexpected(r.error());
  return std::move(r->results);
}

base::Result<StatusCode> Session::Write(const NodeId& node, const Variant& value) {
  WriteRequest req;
  req.request_header = header();
  WriteValue w;
  w.node_id = node;
  w.attribute_id = kAttributeValue;
  w.value.value = value;
  req.nodes_to_write.push_back(std::move(w));
  base::Result<WriteResponse> r = decodeChecked<WriteResponse>(call(encodeWithToken(req, token())));
  if (!r) return std::unexpected(r.error());
  if (r->results.empty()) return std::unexpected(base::Error{"opcua: write returned no results", kBad});
  return r->results.front();
}

base::Status Session::createSubscription(Tracked& t) {
  CreateSubscriptionRequest req;
  req.request_header = header();
  req.requested_publishing_interval = t.params.publishing_interval_ms;
  req.requested_lifetime_count = t.params.lifetime_count;
  req.requested_max_keep_alive_count = t.params.max_keep_alive_count;
  req.max_notifications_per_publish = t.params.max_notifications_per_publish;
  req.publishing_enabled = true;
  req.priority = t.params.priority;
  base::Result<CreateSubscriptionResponse> r =
      decodeChecked<CreateSubscriptionResponse>(call(encodeWithToken(req, token())));
  if (!r) return std::unexpected(r.error());
  t.last_sequence.reset();
  t.sub->SetSubscriptionID(r->subscription_id);

  CreateMonitoredItemsRequest items;
  items.request_header = header();
  items.subscription_id = r->subscription_id;
  items.timestamps_to_return = TimestampsToReturn::kBoth;
  for (const MonitoredItem& i : t.sub->items()) {
    MonitoredItemCreateRequest m;
    m.item_to_monitor = ReadValueId{i.node_id, kAttributeValue, {}, {}};
    m.monitoring_mode = MonitoringMode::kReporting;
    m.requested_parameters.client_handle = i.client_handle;
    m.requested_parameters.sampling_interval = t.params.sampling_interval_ms;
    m.requested_parameters.queue_size = t.params.queue_size;
    m.requested_parameters.discard_oldest = t.params.discard_oldest;
    items.items_to_create.push_back(std::move(m));
  }
  base::Result<CreateMonitoredItemsResponse> mr =
      decodeChecked<CreateMonitoredItemsResponse>(call(encodeWithToken(items, token())));
  if (!mr) return std::unexpected(mr.error());
  if (mr->results.size() != items.items_to_create.size()) {
    return base::Fail(base::Sprintf("opcua: %zu results for %zu monitored items", mr->results.size(),
                                    items.items_to_create.size()));
  }
  for (const MonitoredItemCreateResult& res : mr->results) {
    if (res.status_code != kGood) return std::unexpected(StatusError(res.status_code));
  }
  std::lock_guard l(mutex_);
  t.ready = true;
  changed_.notify_all();
  return {};
}

base::Result<std::shared_ptr<Subscription>> Session::Subscribe(const SubscriptionParams& params,
                                                                std::vector<MonitoredItem> items, DeliveryFn deliver,
                                                                ErrorFn on_error) {
  auto t = std::make_shared<Tracked>();
  t->params = params;
  t->sub = std::make_shared<Subscription>(0, std::move(items), std::move(deliver), std::move(on_error));
  {
    // Tracked before its items exist, so the first notification finds it.
    std::lock_guard l(mutex_);
    subscriptions_.push_back(t);
  }
  base::Status s = createSubscription(*t);
  if (!s) {
    (void)Unsubscribe(t->sub);
    return std::unexpected(s.error());
  }
  return t->sub;
}

base::Status Session::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  {
    std::lock_guard l(mutex_);
    std::erase_if(subscriptions_, [&](const std::shared_ptr<Tracked>& t) { return t->sub == subscription; });
  }
  subscription->Stop();
  uint32_t id = subscription->SubscriptionID();
  if (id == 0) return {};
  DeleteSubscriptionsRequest req;
  req.request_header = header();
  req.subscription_ids = {id};
  base::Result<DeleteSubscriptionsResponse> r =
      decodeChecked<DeleteSubscriptionsResponse>(call(encodeWithToken(req, token())));
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::vector<EndpointInfo>> Session::GetEndpoints(const std::string& endpoint_url, base::Clock& clock) {
  base::Result<std::unique_ptr<Connection>> c = Connection::Open(endpoint_url, NewSecurityPolicyNone(), clock, {});
  if (!c) return std::unexpected(c.error());
  GetEndpointsRequest req;
  req.request_header.timestamp = DateTime::FromTimePoint(clock.NowUtc());
  req.request_header.request_handle = 1;
  req.request_header.timeout_hint = kTimeoutHintMs;
  req.endpoint_url = endpoint_url;
  base::Result<GetEndpointsResponse> r =
      decodeChecked<GetEndpointsResponse>((*c)->Call(EncodeMessage(req), kRequestTimeout + kRequestTimeoutGrace));
  (*c)->Close();
  if (!r) return std::unexpected(r.error());
  std::vector<EndpointInfo> out;
  for (const EndpointDescription& e : r->endpoints) {
    EndpointInfo info;
    info.url = e.endpoint_url.value_or("");
    info.security_policy_uri = e.security_policy_uri.value_or("");
    info.security_mode = static_cast<uint32_t>(e.security_mode);
    info.security_level = e.security_level;
    info.server_certificate = e.server_certificate.value_or(Bytes{});
    for (const UserTokenPolicy& p : e.user_identity_tokens) {
      info.user_tokens.push_back(EndpointInfo::UserToken{p.policy_id.value_or(""), static_cast<uint32_t>(p.token_type),
                                                         p.security_policy_uri.value_or("")});
    }
    out.push_back(std::move(info));
  }
  return out;
}

// ---- Publishing ----

bool Session::anyReady() const {
  return std::any_of(subscriptions_.begin(), subscriptions_.end(), [](const auto& t) { return t->ready; });
}

void Session::deliver(Tracked& t, const NotificationMessage& m) {
  if (m.notification_data.empty()) return;  // a keep-alive names the next number; nothing to acknowledge
  uint32_t id = t.sub->SubscriptionID();
  if (t.last_sequence && m.sequence_number > *t.last_sequence + 1) {
    // A gap: ask for the missing messages again, in order.
    uint32_t from = *t.last_sequence + 1;
    uint32_t to = std::min<uint32_t>(m.sequence_number, from + kMaxRepublish);
    for (uint32_t seq = from; seq < to; ++seq) {
      RepublishRequest req;
      req.request_header = header();
      req.subscription_id = id;
      req.retransmit_sequence_number = seq;
      base::Result<RepublishResponse> r = decodeChecked<RepublishResponse>(call(encodeWithToken(req, token())));
      if (!r) {
        t.sub->Enqueue(PublishResult{id, {}, base::Wrap(base::Sprintf("opcua: notification %u lost", seq), r.error())});
        continue;
      }
      t.sub->Enqueue(PublishResult{id, r->notification_message.notification_data, {}});
      std::lock_guard l(mutex_);
      acks_.push_back(SubscriptionAcknowledgement{id, seq});
    }
  }
  if (t.last_sequence && m.sequence_number <= *t.last_sequence) return;  // already delivered
  t.last_sequence = m.sequence_number;
  t.sub->Enqueue(PublishResult{id, m.notification_data, {}});
  std::lock_guard l(mutex_);
  acks_.push_back(SubscriptionAcknowledgement{id, m.sequence_number});
}

void Session::publishLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    PublishRequest req;
    {
      std::unique_lock l(mutex_);
      if (!changed_.wait(l, stop, [this] { return closing_ || (session_active_ && !restoring_ && anyReady()); })) {
        return;
      }
      if (closing_) return;
      req.subscription_acknowledgements.swap(acks_);
    }
    req.request_header = header();
    // No client time-out: the server holds a Publish until it has something to say.
    base::Result<Bytes> body = call(encodeWithToken(req, token()), std::nullopt);
    base::Result<PublishResponse> r = decodeChecked<PublishResponse>(body);
    if (!r) {
      uint32_t status = r.error().opcua_status;
      if (status == kBadTimeout) continue;  // held past its hint: send another
      {
        // Acknowledgements still count on a re-activated session.
        std::lock_guard l(mutex_);
        acks_.insert(acks_.begin(), req.subscription_acknowledgements.begin(), req.subscription_acknowledgements.end());
      }
      clock_.SleepFor(milliseconds(status == kBadNoSubscription || status == kBadTooManyPublishRequests ? 1000 : 200),
                      stop);
      continue;
    }
    std::shared_ptr<Tracked> t;
    {
      std::lock_guard l(mutex_);
      for (const std::shared_ptr<Tracked>& s : subscriptions_) {
        if (s->sub->SubscriptionID() == r->subscription_id) t = s;
      }
    }
    if (t != nullptr) deliver(*t, r->notification_message);
  }
}

// ---- Reconnection ----

base::Status Session::restoreSubscriptions(bool new_session) {
  std::vector<std::shared_ptr<Tracked>> subs;
  {
    std::lock_guard l(mutex_);
    subs = subscriptions_;
  }
  if (subs.empty() || !new_session) return {};
  std::vector<bool> transferred(subs.size(), false);
  TransferSubscriptionsRequest req;
  req.request_header = header();
  req.send_initial_values = true;
  for (const std::shared_ptr<Tracked>& t : subs) req.subscription_ids.push_back(t->sub->SubscriptionID());
  base::Result<TransferSubscriptionsResponse> r =
      decodeChecked<TransferSubscriptionsResponse>(call(encodeWithToken(req, token())));
  if (r && r->results.size() == subs.size()) {
    for (size_t i = 0; i < subs.size(); ++i) transferred[i] = r->results[i].status_code == kGood;
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    subs[i]->last_sequence.reset();
    if (transferred[i]) continue;
    // The server no longer knows it: make it again with the same items and client handles.
    if (base::Status s = createSubscription(*subs[i]); !s) return s;
  }
  return {};
}

void Session::reconnectLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<Connection> old;
    {
      std::unique_lock l(mutex_);
      if (!changed_.wait(l, stop, [this] { return closing_ || (connection_ != nullptr && !session_active_); })) return;
      if (closing_) return;
      old = std::move(connection_);
    }
    old.reset();  // joins its I/O thread; it has ended already
    bool first = true;
    while (!stop.stop_requested()) {
      if (!first && !clock_.SleepFor(options_.reconnect_interval, stop)) return;
      first = false;
      base::Result<std::shared_ptr<Connection>> c = openConnection();
      if (!c) {
        logging::Debug("opcua: reconnect: " + c.error().text);
        continue;
      }
      bool new_session = false;
      if (base::Status a = activateSession(*c); !a) {
        logging::Debug("opcua: session not re-activated, creating a new one: " + a.error().text);
        // The server lost the session (restarted, or it timed out): make a new one.
        if (base::Status s = createSession(*c); !s || !activateSession(*c)) {
          (*c)->Close();
          continue;
        }
        new_session = true;
      }
      {
        std::lock_guard l(mutex_);
        if (closing_) {
          (*c)->Close();
          return;
        }
        connection_ = *c;
        session_active_ = true;
        restoring_ = true;  // publishing waits until the subscriptions are back
      }
      base::Status restored = restoreSubscriptions(new_session);
      std::shared_ptr<Connection> failed;
      {
        std::lock_guard l(mutex_);
        restoring_ = false;
        if (!restored) {
          session_active_ = false;  // start again with a new channel
          failed = std::move(connection_);
        }
        changed_.notify_all();
      }
      if (!restored) {
        logging::Debug("opcua: restore subscriptions: " + restored.error().text);
        failed->Close();
        continue;
      }
      break;
    }
  }
}

}  // namespace opcua
