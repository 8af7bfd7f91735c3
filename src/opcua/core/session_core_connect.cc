// The session core's connecting and reconnecting: the channel, CreateSession, ActivateSession (with the
// session's signatures and identity tokens), the namespace array, and giving up and closing sessions.
#include "opcua/core/session_core.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "opcua/crypto/rsa_policies.h"

namespace opcua {

namespace {

constexpr uint32_t kServerNamespaceArray = 2255;

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    // No entropy source: fall back on the clock so the nonce is at least not constant.
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(t >> (8 * (i % 8))) ^ static_cast<uint8_t>(i);
  }
  return b;
}

// The RSA policy of a secured channel, whose algorithms the session's signatures follow.
base::Result<const RsaPolicy*> rsaPolicyOf(std::string_view channel_policy_uri) {
  const RsaPolicy* policy = FindRsaPolicy(channel_policy_uri);
  if (policy == nullptr) {
    return base::Fail("opcua: no session signatures under the policy " + std::string(channel_policy_uri));
  }
  return policy;
}

// Checks the server's signature over our certificate and nonce with the public key of its certificate,
// by the channel policy's signature algorithm.
base::Status verifyServerSignature(const RsaPolicy& policy, const Bytes& server_certificate,
                                   const Bytes& client_certificate, const Bytes& client_nonce,
                                   const SignatureData& signature) {
  if (signature.algorithm.value_or("") != AlgorithmUri(policy.signature)) {
    return base::Fail("opcua: the server signed the session with " +
                      (signature.algorithm ? "\"" + *signature.algorithm + "\"" : std::string("no algorithm")) +
                      ", " + std::string(policy.name) + " signs with \"" +
                      std::string(AlgorithmUri(policy.signature)) + "\"");
  }
  base::Result<std::shared_ptr<EVP_PKEY>> key = CertificatePublicKey(server_certificate);
  if (!key) return std::unexpected(key.error());
  Bytes data = client_certificate;
  data.insert(data.end(), client_nonce.begin(), client_nonce.end());
  base::Status ok = RsaVerify(policy.signature, key->get(), data, signature.signature.value_or(Bytes{}));
  if (!ok) return base::Fail("opcua: the server's session signature does not verify: " + ok.error().text);
  return {};
}

// The RSA encryption of the password secret under a user token policy's security policy: that of the
// RSA policies, and Basic256's (RSA-OAEP with SHA-1) for servers that still name it for their tokens.
const RsaEncryption* tokenEncryption(std::string_view policy_uri) {
  static constexpr RsaEncryption kOaepSha1 = RsaEncryption::kOaepSha1;
  if (policy_uri == kSecurityPolicyBasic256Uri) return &kOaepSha1;
  const RsaPolicy* policy = FindRsaPolicy(policy_uri);
  return policy != nullptr ? &policy->encryption : nullptr;
}

}  // namespace

// The user-name token: the password in clear under policy None, else encrypted for the server as the
// token policy (or, when it names none, the channel) asks: length, password and the server's last nonce.
base::Result<UserNameIdentityToken> UserNameToken(const UserNameIdentity& user, const std::string& channel_policy_uri,
                                                  const Bytes& server_certificate, const Bytes& server_nonce) {
  UserNameIdentityToken token;
  token.policy_id = user.policy_id;
  token.user_name = user.user_name;
  std::string policy = user.token_policy_uri.empty() ? channel_policy_uri : user.token_policy_uri;
  if (policy.empty() || policy == kSecurityPolicyNoneUri) {
    token.password = Bytes(user.password.begin(), user.password.end());
    return token;
  }
  const RsaEncryption* encryption = tokenEncryption(policy);
  if (encryption == nullptr) return base::Fail("opcua: the user token policy " + policy + " is not supported");
  base::Result<std::shared_ptr<EVP_PKEY>> key = CertificatePublicKey(server_certificate);
  if (!key) return std::unexpected(key.error());
  uint32_t length = static_cast<uint32_t>(user.password.size() + server_nonce.size());
  Bytes secret{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 24)};
  secret.insert(secret.end(), user.password.begin(), user.password.end());
  secret.insert(secret.end(), server_nonce.begin(), server_nonce.end());
  base::Result<Bytes> cipher = RsaEncrypt(*encryption, key->get(), secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!cipher) return std::unexpected(cipher.error());
  token.password = std::move(*cipher);
  token.encryption_algorithm = std::string(AlgorithmUri(*encryption));
  return token;
}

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


// ---- Commands ----

void SessionCore::Connect(uint64_t call, TimePoint now) {
  (void)now;
  if (state_ == State::kActive) return complete(call, Bytes{});
  if (state_ != State::kIdle) return complete(call, std::unexpected(StatusError(kBadServerNotConnected)));
  connect_call_ = call;
  state_ = State::kConnecting;
  link_ = true;
  actions_.emplace_back(std::in_place_type<OpenChannel>);
}

void SessionCore::Close(TimePoint now, std::optional<std::chrono::milliseconds> bound) {
  StopKeepAlive();
  close_requested_ = true;
  if (bound) {
    close_by_ = now + *bound;
    for (auto& [id, p] : pending_) {
      if (!p.deadline || *p.deadline > *close_by_) p.deadline = close_by_;
    }
  }
  if (state_ == State::kActive) return beginClosing(now);
  if (state_ == State::kClosing) return;
  if (state_ == State::kConnecting || state_ == State::kReconnecting) return cancelOpening(now);
  finish();
}

void SessionCore::Abandon(TimePoint now) {
  if (state_ != State::kActive) return Close(now);
  StopKeepAlive();
  close_requested_ = true;
  finish();
}

// Close while the session is being made: the Connect waiting fails at once; a session on the open channel
// is closed on the server before the channel, one whose CreateSession is out once that is answered.
void SessionCore::cancelOpening(TimePoint now) {
  if (connect_call_) {
    complete(*connect_call_, std::unexpected(abandoned_ ? *abandoned_
                                                        : base::Error{"opcua: the session was closed", kBadSessionClosed}));
    connect_call_.reset();
  }
  if (abandoned_) {  // its CloseSession is out already; the channel closes when it is answered
    abandoned_.reset();
    state_ = State::kClosing;
    return;
  }
  bool creating = std::any_of(pending_.begin(), pending_.end(),
                              [](const auto& e) { return e.second.step == Step::kCreateSession; });
  if (link_ && creating) {
    state_ = State::kClosing;  // onCreateSession closes what it brings
    return;
  }
  // Requests out on the channel: it is open, and the session of auth_token_ is known on it.
  if (link_ && !auth_token_.empty() && !pending_.empty()) {
    lose(StatusError(kBadSecureChannelClosed));
    return beginClosing(now);
  }
  finish();
}

void SessionCore::beginClosing(TimePoint now) {
  if (state_ == State::kClosing) return;
  state_ = State::kClosing;
  sendCloseSession(now);
}

void SessionCore::sendCloseSession(TimePoint now) {
  CloseSessionRequest req;
  req.request_header = header();
  req.delete_subscriptions = true;
  send(Pending::ForStep(Step::kCloseSession, now), EncodeMessage(req), true);
}

void SessionCore::finish() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  if (connect_call_) {
    complete(*connect_call_, std::unexpected(base::Error{"opcua: the session was closed", kBadSessionClosed}));
    connect_call_.reset();
  }
  std::map<uint32_t, Pending> pending = std::exchange(pending_, {});
  for (auto& [id, p] : pending) {
    if (p.call != 0) complete(p.call, std::unexpected(StatusError(kBadSecureChannelClosed)));
  }
  if (link_) actions_.push_back(CloseChannel{});
  link_ = false;
  retry_at_ = TimePoint::max();
}

bool SessionCore::Reconnect(const base::Error& reason, TimePoint now) {
  if (keep_alive_pending_) return false;
  if (state_ != State::kActive) return true;
  ChannelLost(reason, now);
  if (keep_alive_period_) keep_alive_at_ = now + *keep_alive_period_;
  return true;
}

void SessionCore::UseClientCertificate(std::shared_ptr<EVP_PKEY> key, Bytes certificate) {
  if (certificate == options_.client_certificate) return;
  options_.client_key = std::move(key);
  options_.client_certificate = std::move(certificate);
  auth_token_.clear();  // the server ties a session to the certificate it was made with
}

// ---- The link ----

void SessionCore::ChannelOpen(TimePoint now) {
  if (state_ == State::kConnecting) return sendCreateSession(now);
  if (state_ != State::kReconnecting) return;
  unactivated_ = false;  // a session of an earlier channel is only re-activated
  new_session_ = auth_token_.empty();
  if (new_session_) return sendCreateSession(now);
  sendActivate(now);
}

void SessionCore::ChannelLost(const base::Error& cause, TimePoint now) {
  link_ = false;
  switch (state_) {
    case State::kConnecting:
      failConnect(abandoned_ ? *abandoned_ : cause, now);
      return;
    case State::kActive:
      logDebug("opcua: connection lost: " + cause.text);
      lose(base::Wrap("connection closed", cause));
      state_ = State::kReconnecting;
      retry_at_ = now;  // the first attempt at once
      return;
    case State::kReconnecting:
      lose(base::Wrap("connection closed", cause));
      if (retry_at_ == TimePoint::max()) attemptFailed("opcua: reconnect: " + cause.text, now);
      return;
    case State::kClosing:
      finish();
      return;
    default:
      return;
  }
}

// ---- Opening the session ----

void SessionCore::sendCreateSession(TimePoint now) {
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
  send(Pending::ForCreateSession(*req.client_nonce, now), EncodeMessage(req), false);
}

void SessionCore::onCreateSession(const Pending& p, const base::Result<Bytes>& body, TimePoint now) {
  auto failed = [&](const base::Error& e) {
    if (state_ == State::kClosing) return finish();  // Close came meanwhile, and no session came of it
    if (state_ == State::kConnecting) return failConnect(e, now);
    attemptFailed("opcua: reconnect: " + e.text, now);
  };
  base::Result<CreateSessionResponse> r = DecodeResponse<CreateSessionResponse>(body);
  if (!r) return failed(base::Wrap("create session", r.error()));
  // The token exactly as the server encoded it: type NodeId, ResponseHeader, SessionId, then the token.
  // Taken first: a session that fails the checks below is closed on the server with it.
  Decoder d(*body);
  NodeId skip_type, skip_session, token;
  ResponseHeader skip_header;
  Decode(d, skip_type);
  Decode(d, skip_header);
  Decode(d, skip_session);
  size_t from = d.position();
  Decode(d, token);
  if (!d.ok()) return failed(base::Wrap("create session", d.status().error()));
  auth_token_.assign(body->begin() + static_cast<std::ptrdiff_t>(from),
                     body->begin() + static_cast<std::ptrdiff_t>(d.position()));
  unactivated_ = true;
  if (state_ == State::kClosing) return sendCloseSession(now);
  Bytes server_certificate = r->server_certificate.value_or(options_.server_certificate);
  if (server_certificate.empty()) server_certificate = options_.server_certificate;
  if (options_.client_key != nullptr) {
    // The session's certificate must be the one the channel was secured with; the server proves that it
    // holds its key by signing our certificate and nonce.
    base::Result<Bytes> session_leaf = LeafCertificate(server_certificate);
    base::Result<Bytes> endpoint_leaf = LeafCertificate(options_.server_certificate);
    if (!session_leaf || !endpoint_leaf || *session_leaf != *endpoint_leaf) {
      return failed(base::Error{"create session: the server's certificate differs from its endpoint's"});
    }
    base::Result<const RsaPolicy*> policy = rsaPolicyOf(options_.channel_policy_uri);
    if (!policy) return failed(base::Wrap("create session", policy.error()));
    if (base::Status s = verifyServerSignature(**policy, server_certificate, options_.client_certificate,
                                               p.client_nonce, r->server_signature);
        !s) {
      return failed(base::Wrap("create session", s.error()));
    }
  }
  server_nonce_ = r->server_nonce.value_or(Bytes{});
  anonymous_policy_id_ = AnonymousPolicyId(r->server_endpoints, options_.channel_policy_uri, options_.channel_mode);
  server_certificate_ = std::move(server_certificate);
  sendActivate(now);
}

void SessionCore::sendActivate(TimePoint now) {
  auto failed = [&](const base::Error& e) {
    if (state_ == State::kConnecting) return failConnect(e, now);
    attemptFailed("opcua: reconnect: " + e.text, now);
  };
  ActivateSessionRequest req;
  req.request_header = header();
  req.locale_ids = {String("en-us")};
  if (options_.client_key != nullptr) {
    // We prove that we hold our key by signing the server's certificate and its last nonce.
    base::Result<Bytes> leaf = LeafCertificate(server_certificate_);
    if (!leaf) return failed(base::Wrap("activate session", leaf.error()));
    Bytes signed_data = *leaf;
    signed_data.insert(signed_data.end(), server_nonce_.begin(), server_nonce_.end());
    base::Result<const RsaPolicy*> policy = rsaPolicyOf(options_.channel_policy_uri);
    if (!policy) return failed(base::Wrap("activate session", policy.error()));
    base::Result<Bytes> signature = RsaSign((*policy)->signature, options_.client_key.get(), signed_data);
    if (!signature) return failed(base::Wrap("activate session", signature.error()));
    req.client_signature = SignatureData{String(std::string(AlgorithmUri((*policy)->signature))), *signature};
  }
  if (options_.user) {
    base::Result<UserNameIdentityToken> user =
        UserNameToken(*options_.user, options_.channel_policy_uri, server_certificate_, server_nonce_);
    if (!user) return failed(base::Wrap("activate session", user.error()));
    req.user_identity_token = ToExtensionObject(*user);
  } else {
    req.user_identity_token = ToExtensionObject(AnonymousIdentityToken{String(anonymous_policy_id_)});
  }
  send(Pending::ForStep(Step::kActivate, now), EncodeMessage(req), true);
}

void SessionCore::onActivate(const base::Result<Bytes>& body, TimePoint now) {
  base::Result<ActivateSessionResponse> r = DecodeResponse<ActivateSessionResponse>(body);
  if (!r) {
    base::Error e = base::Wrap("activate session", r.error());
    if (state_ == State::kConnecting) return failConnect(e, now);
    if (state_ != State::kReconnecting) return;
    if (new_session_) return attemptFailed("opcua: reconnect: " + e.text, now);
    // The server lost the session (restarted, or it timed out): a new one is made.
    logDebug("opcua: session not re-activated, creating a new one: " + e.text);
    new_session_ = true;
    return sendCreateSession(now);
  }
  server_nonce_ = r->server_nonce.value_or(Bytes{});
  unactivated_ = false;
  if (state_ == State::kConnecting) {
    ReadRequest req;
    req.request_header = header();
    req.timestamps_to_return = TimestampsToReturn::kBoth;
    req.nodes_to_read = {ReadValueId{NodeId(0, kServerNamespaceArray), kAttributeValue, {}, {}}};
    send(Pending::ForStep(Step::kNamespaces, now), EncodeMessage(req), true);
    return;
  }
  if (state_ != State::kReconnecting) return;
  std::vector<uint32_t> ids;
  for (const std::shared_ptr<Tracked>& t : subscriptions_) {
    if (t->ready) ids.push_back(t->id);
  }
  if (!new_session_ || ids.empty()) return restoreNext(now);
  TransferSubscriptionsRequest req;
  req.request_header = header();
  req.send_initial_values = true;
  req.subscription_ids = std::move(ids);
  send(Pending::ForStep(Step::kTransfer, now), EncodeMessage(req), true);
}

void SessionCore::failConnect(base::Error e, TimePoint now) {
  if (abandonSession(e, now)) return;
  if (link_) actions_.push_back(CloseChannel{});
  link_ = false;
  pending_.clear();
  auth_token_.clear();
  unactivated_ = false;
  abandoned_.reset();
  state_ = State::kIdle;
  if (connect_call_) complete(*connect_call_, std::unexpected(std::move(e)));
  connect_call_.reset();
}

void SessionCore::attemptFailed(const std::string& log_text, TimePoint now) {
  if (abandonSession(base::Error{log_text}, now)) return;
  logDebug(log_text);
  lose(StatusError(kBadSecureChannelClosed));
  if (link_) actions_.push_back(CloseChannel{});
  link_ = false;
  if (std::exchange(abandoned_, std::nullopt)) auth_token_.clear();  // given up: never re-activated
  retry_at_ = now + options_.reconnect_interval;
}

// The attempt gives up a session on the open channel that nobody will use: created and not activated, or,
// connecting, not handed out yet. It is closed on the server first; `e` is reported once it is. False
// when there is no such session (or its CloseSession is out already).
bool SessionCore::abandonSession(base::Error e, TimePoint now) {
  if (!link_ || auth_token_.empty() || abandoned_) return false;
  if (state_ != State::kConnecting && !(state_ == State::kReconnecting && unactivated_)) return false;
  lose(StatusError(kBadSecureChannelClosed));
  abandoned_ = std::move(e);
  unactivated_ = false;
  sendCloseSession(now);
  return true;
}

// CloseSession answered, refused or timed out.
void SessionCore::sessionClosed(TimePoint now) {
  if (!abandoned_) return finish();
  base::Error e = std::move(*abandoned_);
  abandoned_.reset();
  auth_token_.clear();  // the next attempt makes a new session
  if (state_ == State::kConnecting) return failConnect(std::move(e), now);
  if (state_ == State::kReconnecting) return attemptFailed(e.text, now);
  finish();
}

void SessionCore::restoreNext(TimePoint now) {
  for (const std::shared_ptr<Tracked>& t : subscriptions_) {
    if (!t->ready && !t->creating) return sendCreateSubscription(t, 0, now);
  }
  becomeActive(now);
}

void SessionCore::becomeActive(TimePoint now) {
  if (state_ == State::kConnecting && connect_call_) {
    complete(*connect_call_, Bytes{});
    connect_call_.reset();
  }
  state_ = State::kActive;
  for (const std::shared_ptr<Tracked>& t : subscriptions_) {
    if (!t->republishing && (!t->missing.empty() || t->held)) republishNext(t, now);
  }
  maybePublish(now);
}

}  // namespace opcua
