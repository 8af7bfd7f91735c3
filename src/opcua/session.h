// The session and its services over the current secure channel, and the reconnection that keeps them.
//
// Session is the OPC UA client of the service: it opens the connection, creates and activates the
// session, publishes for its subscriptions, reads the server's time for the keep-alive and, when the
// channel breaks, reconnects every 5 s (re-activating the session, or creating a new one and transferring
// or re-creating the subscriptions). Requests made while no session is active fail at once.
//
// Threads: one I/O thread, from the first Connect() to Close(), owns the socket, the secure channel and
// the SessionCore and runs every timer from its poll time-out. Any thread may call the service operations
// at once: each queues a command and waits for its answer. The session owns the subscriptions it made and
// their delivery threads, which last across reconnects; the I/O thread hands them their results. The
// keep-alive's failure handler runs on the I/O thread. A host name is looked up on a short-lived helper
// thread of the link's, the one thread that nothing joins (see link.h).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/health_reports.h"
#include "log/logger.h"
#include "opcua/codec/structures.h"
#include "opcua/codec/types.h"
#include "opcua/core/session_core.h"
#include "opcua/subscription.h"

namespace opcua {

class Session {
 public:
  // Logs on `log`. The keep-alive reads are watched as work on `health` (nothing when null). Both must outlive
  // the session.
  Session(SessionOptions options, base::Clock& clock, logging::Logger& log, base::HealthReports* health = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the channel, creates and activates the session (anonymous, or with the user name of the
  // options; signed when the options carry our key) and reads the namespace array. Error: any step
  // failed (a server signature that does not verify included), or Close came first; what was opened is
  // closed again, a session the server made first (CloseSession, up to the request timeout), so that a
  // refused activation retried every 5 s holds none of the server's session slots.
  base::Status Connect();

  // Drops the channel of an active session and reconnects at once, as after a lost connection, with a
  // new policy from the options' factory (a renewed client certificate); requests under way fail with
  // `reason`, and the next keep-alive read waits a full period. True when done or when no session is
  // active (the next attempt takes the new policy anyway); false while a keep-alive read is under way:
  // call again shortly. Any thread but the I/O thread; waits for the I/O thread.
  bool Reconnect(std::string reason);

  // Closes the session (deleting its subscriptions on the server), stops reconnecting, publishing and the
  // keep-alive, closes the channel, ends the I/O thread and the delivery threads. A Connect under way
  // fails at once; a session it was making is closed on the server first (up to the request timeout, or
  // `bound` when given: an exit on purpose waits that long at most for the server). Safe to call twice; not
  // on the I/O thread.
  void Close(std::optional<std::chrono::milliseconds> bound = std::nullopt);

  // Reads the server's current time every `period` (the first `period` from now) while the session
  // lives. The first failed read (no answer within the request timeout, a Bad status, or no session)
  // calls `on_failure` with the error's text, on the I/O thread, and gives the session up: no read follows
  // it, the channel closes without CloseSession (the server is not answering), requests fail at once from
  // then on and the I/O thread ends (Close then only joins it).
  void StartKeepAlive(std::chrono::milliseconds period, std::function<void(const std::string&)> on_failure);
  // No keep-alive read starts and no failure is reported after this returns. Any thread.
  void StopKeepAlive();

  // Read of the Value attribute of `nodes` (max age 0, timestamps Both). One data value per node.
  base::Result<std::vector<DataValue>> Read(const std::vector<NodeId>& nodes);
  // Read of attribute `attribute_id` (e.g. 18, UserAccessLevel) of `nodes`; one data value per node.
  base::Result<std::vector<DataValue>> ReadAttribute(const std::vector<NodeId>& nodes, uint32_t attribute_id);
  // Write of `value` to the Value attribute of `node` (no status, no time stamps); the per-node result.
  base::Result<StatusCode> Write(const NodeId& node, const Variant& value);

  // Browse of `nodes`: one result per description, in order, each with at most `max_references_per_node`
  // references (0: no limit of ours). A result with a continuation point has more to come: ask BrowseNext
  // for it, or release it. Error: the request failed (the service result, e.g. BadServiceUnsupported or
  // BadUserAccessDenied for a server that lets nobody browse), or the answer breaks the limits: another
  // number of results, more references than asked for, a continuation point over kMaxContinuationPoint bytes.
  base::Result<std::vector<BrowseResult>> Browse(const std::vector<BrowseDescription>& nodes,
                                                 uint32_t max_references_per_node);
  // BrowseNext of `continuation_points` (from Browse or BrowseNext): one result per point, in order, bounded as
  // Browse's by the `max_references_per_node` of the Browse that made them. With `release` the server frees the
  // points and returns no references: a walk that stops early does so, as the server keeps each point (a
  // scarce resource) until the session ends. Errors as Browse's.
  base::Result<std::vector<BrowseResult>> BrowseNext(const std::vector<ByteString>& continuation_points, bool release,
                                                     uint32_t max_references_per_node);

  // Makes a subscription with one monitored item per node (client handles given), its deliveries on a
  // thread of its own or on the thread that calls its Deliver. Error: a request failed, or the server
  // refused the subscription or an item.
  base::Result<std::shared_ptr<Subscription>> Subscribe(const SubscriptionParams& params,
                                                         std::vector<MonitoredItem> items, DeliveryFn deliver,
                                                         ErrorFn on_error,
                                                         DeliveryThread where = DeliveryThread::kOwn);
  // Stops the deliveries and deletes the subscription on the server; the session keeps it no longer.
  base::Status Unsubscribe(const std::shared_ptr<Subscription>& subscription);

  // The server's endpoints, on a connection of its own without session, on the caller's thread.
  static base::Result<std::vector<EndpointInfo>> GetEndpoints(const std::string& endpoint_url, base::Clock& clock);

  // True while a channel and an activated session are up.
  bool connected() const { return active_.load(); }

 private:
  using Command = std::function<void(SessionCore&, uint64_t call, SessionCore::TimePoint now)>;
  struct Queued {
    uint64_t call;  // 0: nothing waits
    Command command;
  };

  // Queues `command` for the I/O thread and waits for the completion of its call.
  base::Result<Bytes> submit(Command command);
  // Queues `command` without waiting; false when the I/O thread has ended.
  bool post(Command command);
  base::Result<Bytes> call(Bytes request);
  // The subscription made under `key`; null when it was unsubscribed meanwhile.
  std::shared_ptr<Subscription> findSubscription(uint64_t key);
  void run();
  void wake();
  void completed(uint64_t call, base::Result<Bytes> result);

  SessionOptions options_;
  base::Clock& clock_;
  logging::Logger& log_;
  base::HealthReports* health_;
  int wake_fd_ = -1;

  std::mutex mutex_;  // guards the fields below
  std::deque<Queued> queue_;
  std::map<uint64_t, std::promise<base::Result<Bytes>>> waiters_;
  uint64_t next_call_ = 0;
  bool started_ = false;
  bool ended_ = false;  // the I/O thread ended or never will start: commands fail at once
  std::function<void(const std::string&)> keep_alive_failed_;
  // The subscriptions made, under the keys the core knows them by.
  std::map<uint64_t, std::shared_ptr<Subscription>> subscriptions_;
  uint64_t next_subscription_key_ = 0;

  std::atomic<bool> active_{false};  // written by the I/O thread
  std::mutex join_mutex_;
  std::jthread thread_;
};

}  // namespace opcua
