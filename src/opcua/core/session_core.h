// The session as a state machine without I/O: it takes the link's events (channel open, channel lost,
// responses), the current time and the callers' commands, and returns what to do (open or close the
// channel, send a request, complete a call, hand a publish result to a subscription, report a failed
// keep-alive, write a debug line). Timers (request time-outs, reconnect, publish retry, keep-alive) fire
// from Tick(). It keeps subscriptions as data (see subscription_data.h), each under the caller's key; the
// caller owns whatever delivers their results. It starts no thread and writes no log.
//
// Its code is in three files: session_core.cc (state, commands, calls, timers), session_core_connect.cc
// (channel, CreateSession, ActivateSession, reconnecting, giving up and closing sessions) and
// session_core_publish.cc (making subscriptions, Publish and Republish).
//
// States: kIdle -> Connect -> kConnecting (channel, CreateSession, ActivateSession, namespace array)
// -> kActive. A lost channel in kActive -> kReconnecting: a new channel at once and then every
// reconnect interval; ActivateSession on it, or when the server refuses, CreateSession/ActivateSession
// and TransferSubscriptions, then the subscriptions the server no longer knows are made again ->
// kActive. Close in kActive -> kClosing (CloseSession) -> kClosed; from any other state
// straight to kClosed, a pending Connect failing at once.
//
// A session that the server made and the caller will not get is closed on the server (CloseSession on
// its channel, bounded by the request time-out) before the channel closes: one created and not activated
// (a refused activation, connecting or reconnecting), one made while connecting whose later step failed,
// and one being made when Close comes (once its CreateSession is answered). Left open, each would hold one
// of the server's few session slots until its timeout. The attempt then reports the error that gave the
// session up, whatever CloseSession brought.
//
// Publishing: one Publish at a time, carrying the acknowledgements of what was handed out since. A gap in
// a subscription's sequence numbers is filled by Republish, one number at a time, before the message that
// showed it; an outage keeps the numbers still missing and asks for them again on the re-activated or
// transferred session (on a subscription made again they are reported lost).
//
// Not thread-safe: owned by the session's I/O thread.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "opcua/codec/message.h"
#include "opcua/codec/status.h"
#include "opcua/codec/structures.h"
#include "opcua/codec/types.h"
#include "opcua/core/constants.h"
#include "opcua/core/subscription_data.h"
#include "opcua/crypto/security_policy.h"

namespace opcua {

inline constexpr std::chrono::milliseconds kRequestTimeout{kTimeoutHintMs};
inline constexpr std::chrono::milliseconds kRequestTimeoutGrace{250};
// The session timeout asked for, secured or not. The process never resumes a session once it has ended,
// and the keep-alive ends it after at most 25 s without the server, so a longer timeout would only keep
// the sessions of crashed or restarted processes on the PLC, which has few session slots.
inline constexpr double kSessionTimeoutMs = 120000;
inline constexpr std::chrono::milliseconds kReconnectInterval{5000};

inline constexpr uint32_t kUserTokenAnonymous = 0;
inline constexpr uint32_t kUserTokenUserName = 1;

// What the service knows of a server endpoint (from GetEndpoints).
struct EndpointInfo {
  struct UserToken {
    std::string policy_id;
    uint32_t token_type = 0;
    std::string security_policy_uri;  // empty: the channel's policy applies
  };
  std::string url;
  std::string server_application_uri;  // the ApplicationUri of the server's description
  std::string security_policy_uri;
  SecurityMode security_mode{};  // as the server sent it; 0 and others out of range are invalid
  uint8_t security_level = 0;
  Bytes server_certificate;  // DER, maybe a chain
  std::vector<UserToken> user_tokens;
};

// A user name and password, sent as the server's user-name token policy asks.
struct UserNameIdentity {
  std::string user_name;
  std::string password;         // never logged
  std::string policy_id;        // the endpoint's first user-name token policy; empty when it has none
  std::string token_policy_uri;  // that policy's security policy; empty: the channel's
};

struct SessionOptions {
  std::string endpoint_url;
  // Makes the security policy of each new channel; None when empty. An error fails that connect attempt.
  std::function<base::Result<std::unique_ptr<SecurityPolicy>>()> new_policy;
  std::chrono::milliseconds reconnect_interval = kReconnectInterval;
  std::string application_uri = std::string(kApplicationUri);
  double session_timeout_ms = kSessionTimeoutMs;
  // Secured sessions: our key and certificate (DER) sign the session; the server's certificate (DER, from
  // the chosen endpoint) checks its signature and encrypts the password. Empty for None.
  std::shared_ptr<EVP_PKEY> client_key;
  Bytes client_certificate;
  // A client certificate that can be renewed while running: called right after each new_policy(), it gives
  // the key and certificate (DER) that policy was made with. Empty: client_key and client_certificate stay.
  std::function<std::pair<std::shared_ptr<EVP_PKEY>, Bytes>()> channel_client_pair;
  Bytes server_certificate;
  std::string channel_policy_uri;  // None when empty
  SecurityMode channel_mode = SecurityMode::kNone;
  std::optional<UserNameIdentity> user;  // anonymous when absent
};

// The policy id an anonymous identity token must carry: that of the anonymous user token policy of the
// endpoint with the channel's security policy and mode, else the first anonymous policy any endpoint
// names; empty only when the server advertises none. Servers that check the id refuse an empty one.
std::string AnonymousPolicyId(const std::vector<EndpointDescription>& endpoints, std::string_view channel_policy_uri,
                              SecurityMode channel_mode);

// The user-name identity token for ActivateSession. The password goes in clear when the token policy's
// security policy (`user.token_policy_uri`, or the channel's when that is empty) is None; otherwise the
// secret (length, password, `server_nonce`) is encrypted for `server_certificate` with that policy's RSA
// encryption, which the token's encryption algorithm names. The token policy may differ from the
// channel's. Error: a token policy this client cannot encrypt for, or a server certificate without an RSA key.
base::Result<UserNameIdentityToken> UserNameToken(const UserNameIdentity& user, const std::string& channel_policy_uri,
                                                  const Bytes& server_certificate, const Bytes& server_nonce);

// A response T from `body`; its service result as an error (from_peer) when Bad.
template <class T>
base::Result<T> DecodeResponse(const base::Result<Bytes>& body) {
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

class SessionCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class State { kIdle, kConnecting, kActive, kReconnecting, kClosing, kClosed };

  // Drop any current link and open a new channel (options.endpoint_url, options.new_policy()).
  struct OpenChannel {};
  // Close the current link (CloseSecureChannel, then the socket).
  struct CloseChannel {};
  // Send a service request under `request_id` on the current link.
  struct Send {
    uint32_t request_id;
    Bytes body;
  };
  // The end of call `call`: the response body, or the error.
  struct Complete {
    uint64_t call;
    base::Result<Bytes> result;
  };
  // Hand a publish result to the delivery queue of the subscription under key `subscription`.
  struct Deliver {
    uint64_t subscription;
    PublishResult result;
  };
  // The server made the subscription under key `subscription` (again) with id `id`: results from now on
  // carry it.
  struct SetSubscriptionId {
    uint64_t subscription;
    uint32_t id;
  };
  // The keep-alive read failed with this text; no further reads are made.
  struct KeepAliveFailed {
    std::string text;
  };
  // A step worth a line in the log at debug level (a lost connection, a failed reconnect attempt).
  struct LogDebug {
    std::string text;
  };
  using Action =
      std::variant<OpenChannel, CloseChannel, Send, Complete, Deliver, SetSubscriptionId, KeepAliveFailed, LogDebug>;

  // `clock` gives only the time stamps of requests; timers run on the `now` passed in.
  SessionCore(SessionOptions options, base::Clock& clock);

  // ---- Commands; every `call` is completed exactly once. ----
  // Opens the channel and the session; completes when the session is active or an attempt step failed.
  void Connect(uint64_t call, TimePoint now);
  // A service request encoded with a null authentication token: the session's token and a request
  // handle are put in. Fails at once unless the session is active. `timeout` nullopt: no time limit.
  void Call(uint64_t call, Bytes request, std::optional<std::chrono::milliseconds> timeout, TimePoint now);
  // CreateSubscription and CreateMonitoredItems for `items`; the subscription is tracked under the
  // caller's key `subscription` from then on (made again after a reconnect) unless this fails. Its id
  // comes by SetSubscriptionId, its results by Deliver, both under that key.
  void Subscribe(uint64_t call, uint64_t subscription, std::vector<MonitoredItem> items,
                 const SubscriptionParams& params, TimePoint now);
  // Stops tracking the subscription under `subscription` (it is no longer published for nor made again).
  void Forget(uint64_t subscription);
  // Reads the server's current time every `period`, the first `period` from now; the first failure is
  // reported by KeepAliveFailed. Stopped by StopKeepAlive and Close.
  void StartKeepAlive(std::chrono::milliseconds period, TimePoint now);
  void StopKeepAlive();
  // CloseSession (deleting the subscriptions on the server) when active, then the channel; ends
  // reconnecting and publishing. Every call still waiting fails; a Connect in progress fails at once. A
  // session being made on the open channel is closed on the server first (see above). With `bound`, nothing
  // still out or sent from now on waits for the server longer than that (an exit on purpose: the process
  // ends soon after); without it, each request has its usual time-out.
  void Close(TimePoint now, std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // The server has stopped answering (a failed keep-alive read): an active session is given up without
  // CloseSession, which would only wait out its time-out; the channel closes and every call still waiting
  // fails. In any other state (an outage, a reconnect attempt under way) as Close.
  void Abandon(TimePoint now);

  // Drops the channel of an active session on purpose (a renewed client certificate) and reconnects at once,
  // as after a lost connection, except that the next keep-alive read waits a full period from now. False,
  // with nothing done, while a keep-alive read is under way (its failure would end the process): try again
  // shortly. True otherwise, also when no session is active (the next attempt opens a new channel anyway).
  bool Reconnect(const base::Error& reason, TimePoint now);
  // The key and certificate of the channel being opened (a renewed client certificate). A certificate
  // other than the session's ends re-activation: the next session is a new one, signed with them.
  void UseClientCertificate(std::shared_ptr<EVP_PKEY> key, Bytes certificate);

  // ---- The link ----
  void ChannelOpen(TimePoint now);
  // The channel could not be opened, or broke.
  void ChannelLost(const base::Error& cause, TimePoint now);
  // The answer to request `request_id` (or why it failed alone).
  void Response(uint32_t request_id, base::Result<Bytes> body, TimePoint now);

  // Fires the timers that are due.
  void Tick(TimePoint now);
  // When Tick next has something to do; max() when nothing.
  TimePoint NextTimer() const;

  // What to do, in order, since the last call.
  std::vector<Action> TakeActions();

  State state() const { return state_; }
  bool keep_alive_pending() const { return keep_alive_pending_; }

 private:
  // A subscription as the core tracks it.
  struct Tracked {
    uint64_t key = 0;  // the caller's
    uint32_t id = 0;   // the server's; 0 until made
    std::vector<MonitoredItem> items;
    SubscriptionParams params;
    std::optional<uint32_t> last_sequence;
    bool ready = false;     // its items exist on the server
    bool creating = false;  // CreateSubscription or CreateMonitoredItems under way
    // A gap: the sequence numbers to fetch again, in order, and the message that showed it, delivered
    // after them. Kept across an outage: the server keeps them for the session and a transfer.
    std::deque<uint32_t> missing;
    std::optional<NotificationMessage> held;
    bool republishing = false;  // a Republish is under way
  };
  enum class Step {
    kCall, kCreateSession, kActivate, kNamespaces, kCreateSubscription, kCreateItems, kTransfer, kPublish,
    kRepublish, kCloseSession, kKeepAlive
  };
  // A request out, and what its answer is for. Made by the named constructors below alone.
  struct Pending {
    // A caller's request; `deadline` nullopt: no time limit.
    static Pending ForCall(uint64_t call, std::optional<TimePoint> deadline);
    // A step of the session's own (kActivate, kNamespaces, kTransfer, kCloseSession, kKeepAlive), within the
    // request time-out from `now`.
    static Pending ForStep(Step step, TimePoint now);
    static Pending ForCreateSession(Bytes client_nonce, TimePoint now);
    // kCreateSubscription or kCreateItems for `tracked`; `call` 0: made again, nobody waits.
    static Pending ForSubscription(Step step, uint64_t call, std::shared_ptr<Tracked> tracked, TimePoint now);
    // No time limit: the server holds a Publish until it has something to say.
    static Pending ForPublish(std::vector<SubscriptionAcknowledgement> acks);
    static Pending ForRepublish(std::shared_ptr<Tracked> tracked, uint32_t sequence, TimePoint now);

    Step step = Step::kCall;
    uint64_t call = 0;
    std::optional<TimePoint> deadline;
    std::shared_ptr<Tracked> tracked;                // kCreateSubscription, kCreateItems, kRepublish
    uint32_t sequence = 0;                           // kRepublish
    std::vector<SubscriptionAcknowledgement> acks;   // kPublish
    Bytes client_nonce;                              // kCreateSession

   private:
    Pending() = default;
  };

  RequestHeader header();
  uint32_t send(Pending p, Bytes body, bool with_token);
  void complete(uint64_t call, base::Result<Bytes> result);
  void handle(Pending p, base::Result<Bytes> body, TimePoint now);

  void sendCreateSession(TimePoint now);
  void sendActivate(TimePoint now);
  void onCreateSession(const Pending& p, const base::Result<Bytes>& body, TimePoint now);
  void onActivate(const base::Result<Bytes>& body, TimePoint now);
  void failConnect(base::Error e, TimePoint now);
  void attemptFailed(const std::string& log_text, TimePoint now);
  bool abandonSession(base::Error e, TimePoint now);
  void cancelOpening(TimePoint now);
  void sessionClosed(TimePoint now);
  void lose(const base::Error& cause);
  void restoreNext(TimePoint now);
  void becomeActive(TimePoint now);
  void finish();
  void beginClosing(TimePoint now);
  void sendCloseSession(TimePoint now);

  void sendCreateSubscription(const std::shared_ptr<Tracked>& t, uint64_t call, TimePoint now);
  void onCreateSubscription(const Pending& p, const base::Result<Bytes>& body, TimePoint now);
  void onCreateItems(const Pending& p, const base::Result<Bytes>& body, TimePoint now);
  void subscriptionStepFailed(const Pending& p, const base::Error& e, TimePoint now);

  void maybePublish(TimePoint now);
  void onPublish(Pending p, const base::Result<Bytes>& body, TimePoint now);
  void onTransfer(const base::Result<Bytes>& body, TimePoint now);
  void notification(const std::shared_ptr<Tracked>& t, const NotificationMessage& m, TimePoint now);
  void republishNext(const std::shared_ptr<Tracked>& t, TimePoint now);
  void onRepublish(const Pending& p, const base::Result<Bytes>& body, TimePoint now);
  void dropGap(Tracked& t);
  void reportLost(Tracked& t, uint32_t sequence, const base::Error& cause);
  void deliver(Tracked& t, uint32_t sequence, const std::vector<ExtensionObject>& data);

  void keepAliveFailed(const std::string& text);
  void logDebug(std::string text);

  SessionOptions options_;
  base::Clock& clock_;
  State state_ = State::kIdle;
  std::vector<Action> actions_;

  std::map<uint32_t, Pending> pending_;
  uint32_t next_request_id_ = 0;
  uint32_t next_handle_ = 0;
  bool link_ = false;  // a channel was asked for and is not known to be gone

  std::optional<uint64_t> connect_call_;
  std::optional<TimePoint> close_by_;  // Close's bound: no request waits past it
  bool close_requested_ = false;
  bool new_session_ = false;  // reconnecting: the session in the making is a new one
  bool unactivated_ = false;  // auth_token_ names a session created on this channel and not yet activated
  // A given-up session is being closed on the server: what the attempt reports once it is.
  std::optional<base::Error> abandoned_;
  TimePoint retry_at_ = TimePoint::max();

  Bytes auth_token_;  // the AuthenticationToken NodeId as the server encoded it
  Bytes server_nonce_;
  Bytes server_certificate_;
  std::string anonymous_policy_id_;

  std::vector<std::shared_ptr<Tracked>> subscriptions_;
  std::vector<SubscriptionAcknowledgement> acks_;
  bool publish_pending_ = false;
  TimePoint publish_at_ = TimePoint::min();

  std::optional<std::chrono::milliseconds> keep_alive_period_;
  TimePoint keep_alive_at_ = TimePoint::max();
  bool keep_alive_pending_ = false;
};

}  // namespace opcua
