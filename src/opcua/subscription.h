// Subscriptions as the service sees them: the delivery queue (and thread, where it has one) of each
// subscription, and the counter of client handles. The session makes them for OpcuaClient::MonitorNode (client.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "opcua/codec/types.h"
#include "opcua/core/subscription_data.h"

namespace opcua {

inline constexpr std::size_t kDeliveryQueueSize = 8192;
// Bytes of notification data waiting in one delivery queue, at most (a result larger than this is still
// taken when the queue is empty). The service's notifications are a few dozen bytes each.
inline constexpr std::size_t kDeliveryQueueBytes = 4u << 20;
// Errors waiting for the error handler, at most; further ones are counted with the dropped results only.
inline constexpr std::size_t kErrorQueueSize = 64;

class Subscription;

// One change of a monitored item, or an error in its place.
struct DataChangeMessage {
  NodeId node_id;
  DataValue value;
  std::optional<base::Error> error;
};

using DeliveryFn = std::function<void(Subscription&, const DataChangeMessage&)>;
// Receives the subscription id and the error; called on the subscription's delivery thread, between
// deliveries.
using ErrorFn = std::function<void(uint32_t subscription_id, const base::Error&)>;

// Where a subscription's deliveries run: on a thread of its own, or on the thread that calls Deliver (which
// has nothing else to do while the subscription lives, such as MonitorNode's caller).
enum class DeliveryThread { kOwn, kCaller };

// A subscription with its delivery queue and its deliveries. The Session that made it keeps it until
// Unsubscribe or Close, and stops the deliveries then.
// Threads: Enqueue() and SetSubscriptionID() from the session's I/O thread; the delivery function and the error handler
// run on the delivery thread, one call at a time; the counters may be read from
// anywhere. Memory is bounded: results by count and bytes, errors by count.
class Subscription {
 public:
  Subscription(uint32_t id, std::vector<MonitoredItem> items, DeliveryFn deliver, ErrorFn on_error,
               std::size_t queue_size = kDeliveryQueueSize, std::size_t queue_bytes = kDeliveryQueueBytes,
               DeliveryThread where = DeliveryThread::kOwn);
  ~Subscription() { Stop(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The server's id; changes when the subscription is made again under a new id after a reconnect.
  uint32_t SubscriptionID() const { return id_.load(); }
  void SetSubscriptionID(uint32_t id) { id_.store(id); }
  const std::vector<MonitoredItem>& items() const { return items_; }

  // Queues a publish result; never blocks. When the queue is full (by count or bytes) the result is
  // dropped, counted, and "opcua: slow consumer. messages may be dropped" goes to the error handler.
  void Enqueue(PublishResult result);

  // With DeliveryThread::kCaller: runs the deliveries on the calling thread until `stop` is requested or
  // Stop is called. Results queued before are delivered too.
  void Deliver(std::stop_token stop);

  // Ends the deliveries after the message being handled, and waits for that (unless called from within a
  // delivery); queued results are discarded. Deliver calls after it return at once.
  void Stop();

  // Data-change messages handed to the delivery function, and publish results dropped.
  uint64_t Delivered() const { return delivered_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void run(std::stop_token stop);
  void handle(const PublishResult& r);
  void reportError(base::Error e);

  std::atomic<uint32_t> id_;
  std::vector<MonitoredItem> items_;
  std::map<uint32_t, NodeId> by_handle_;
  DeliveryFn deliver_;
  ErrorFn on_error_;
  std::size_t queue_size_;
  std::size_t queue_bytes_;

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<PublishResult> queue_;
  std::size_t queued_bytes_ = 0;
  std::deque<base::Error> errors_;

  std::stop_source stop_;             // Stop
  bool delivering_ = false;           // with mutex_: Deliver runs, on deliverer_
  std::thread::id deliverer_;         // with mutex_
  std::condition_variable delivered_cv_;  // delivering_ became false

  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
  std::jthread thread_;  // with DeliveryThread::kOwn
};

// Hands out client handles for monitored items: 101 for the first, then 102, ... Thread-safe.
class HandleCounter {
 public:
  uint32_t Next() { return ++last_; }

 private:
  std::atomic<uint32_t> last_{100};
};

}  // namespace opcua
