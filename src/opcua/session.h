// The session and its services over the current secure channel, and the reconnection that keeps them.
//
// Session is the OPC UA client of the service: it opens the connection, creates and activates the
// session, runs the publishing loop for its subscriptions and, when the channel breaks, reconnects every
// 5 s (re-activating the session, or creating a new one and transferring or re-creating the
// subscriptions). Requests made while no channel is open fail at once.
//
// Threads: any thread may call the service operations at once (each waits for its own answer); the
// connection's I/O thread, a publishing thread and a reconnect thread run inside. Subscriptions keep
// their delivery threads across reconnects.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "opcua/codec/structures.h"
#include "opcua/codec/types.h"
#include "opcua/connection.h"
#include "opcua/subscription.h"

namespace opcua {

inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
inline constexpr std::chrono::milliseconds kRequestTimeoutGrace{250};
// The session timeout asked for, secured or not. The process never resumes a session once it has ended,
// and the keep-alive ends it after at most 25 s without the server, so a longer timeout would only keep
// the sessions of crashed or restarted processes on the PLC, which has few session slots.
inline constexpr double kSessionTimeoutMs = 120000;
inline constexpr std::chrono::milliseconds kReconnectInterval{5000};

// Values of one CreateSubscription, and of each monitored item it carries.
struct SubscriptionParams {
  double publishing_interval_ms = 1000;
  uint32_t lifetime_count = 10000;
  uint32_t max_keep_alive_count = 3000;
  uint32_t max_notifications_per_publish = 10000;
  uint8_t priority = 0;
  double sampling_interval_ms = 0;
  uint32_t queue_size = 10;
  bool discard_oldest = true;
};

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
  std::string security_policy_uri;
  uint32_t security_mode = 0;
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
  std::string application_uri = "urn:ualink:client";
  double session_timeout_ms = kSessionTimeoutMs;
  // Secured sessions: our key and certificate (DER) sign the session; the server's certificate (DER, from
  // the chosen endpoint) checks its signature and encrypts the password. Empty for None.
  std::shared_ptr<EVP_PKEY> client_key;
  Bytes client_certificate;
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

class Session {
 public:
  Session(SessionOptions options, base::Clock& clock);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the channel, creates and activates the session (anonymous, or with the user name of the
  // options; signed when the options carry our key), reads the namespace array and starts the background
  // threads. Error: any step failed (a server signature that does not verify included); what was opened
  // is closed again.
  base::Status Connect();

  // Closes the session (deleting its subscriptions on the server), stops reconnecting and publishing,
  // closes the channel and ends the delivery threads. Safe to call twice.
  void Close();

  // For the end of the process: closes the session on the server (deleting its subscriptions) so that it
  // frees its slot there at once, and stops reconnecting and publishing, without waiting for any thread
  // of the session (they may be the ones ending the process). Waits for the server's answer up to the
  // request timeout; nothing happens when no session is active. Close stays safe to call afterwards.
  void EndForExit();

  // Read of the Value attribute of `nodes` (max age 0, timestamps Both). One data value per node.
  base::Result<std::vector<DataValue>> Read(const std::vector<NodeId>& nodes);
  // Read of attribute `attribute_id` (e.g. 18, UserAccessLevel) of `nodes`; one data value per node.
  base::Result<std::vector<DataValue>> ReadAttribute(const std::vector<NodeId>& nodes, uint32_t attribute_id);
  // Write of `value` to the Value attribute of `node` (no status, no time stamps); the per-node result.
  base::Result<StatusCode> Write(const NodeId& node, const Variant& value);

  // Makes a subscription with one monitored item per node (client handles given), and starts its
  // delivery thread. Error: a request failed, or the server refused the subscription or an item.
  base::Result<std::shared_ptr<Subscription>> Subscribe(const SubscriptionParams& params,
                                                         std::vector<MonitoredItem> items, DeliveryFn deliver,
                                                         ErrorFn on_error);
  // Stops the delivery thread and deletes the subscription on the server.
  base::Status Unsubscribe(const std::shared_ptr<Subscription>& subscription);

  // The server's endpoints, on a connection of its own without session.
  static base::Result<std::vector<EndpointInfo>> GetEndpoints(const std::string& endpoint_url, base::Clock& clock);

  // True while a channel and an activated session are up.
  bool connected() const;

 private:
  struct Tracked;
  RequestHeader header();
  Bytes token() const;
  base::Result<Bytes> call(Bytes request, std::optional<std::chrono::milliseconds> timeout = kRequestTimeout +
                                                                                             kRequestTimeoutGrace);
  base::Result<std::shared_ptr<Connection>> openConnection();
  base::Status createSession(const std::shared_ptr<Connection>& c);
  base::Status activateSession(const std::shared_ptr<Connection>& c);
  // CloseSession with its subscriptions deleted; the answer is not examined.
  void closeSession(Connection& c);
  base::Status restoreSubscriptions(bool new_session);
  void deliver(Tracked& t, const NotificationMessage& m);
  // Whether some subscription is complete on the server; with mutex_ held.
  bool anyReady() const;
  base::Status createSubscription(Tracked& t);
  void reconnectLoop(std::stop_token stop);
  void publishLoop(std::stop_token stop);
  void onConnectionClosed(const base::Error& cause);

  SessionOptions options_;
  base::Clock& clock_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any changed_;
  std::shared_ptr<Connection> connection_;
  bool session_active_ = false;
  bool closing_ = false;
  bool restoring_ = false;
  Bytes auth_token_;     // the AuthenticationToken NodeId as the server encoded it
  NodeId session_id_;
  Bytes server_nonce_;
  Bytes server_certificate_;  // as the server sent it with CreateSession (the endpoint's when it sent none)
  std::string anonymous_policy_id_;  // from the endpoints the server sent with CreateSession
  std::vector<std::shared_ptr<Tracked>> subscriptions_;
  std::vector<SubscriptionAcknowledgement> acks_;

  std::atomic<uint32_t> request_handle_{0};
  std::jthread reconnect_thread_;
  std::jthread publish_thread_;
};

}  // namespace opcua
