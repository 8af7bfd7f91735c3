/*
 * Queues publish results from one thread and hands their data changes to a callback on another.
 * Enqueue fills queue_ and errors_ under mutex_ and wakes run, which takes entries out and passes
 * each result to handle for checking, decoding and delivery. The loop runs either on thread_ or
 * inside Deliver, and Stop ends both through stop_. Callbacks run without the lock held.
 */
#include "opcua/subscription.h"

#include "base/strings.h"
#include "opcua/codec/message.h"

namespace opcua {
namespace {

// What a queued result holds on the heap, near enough.
std::size_t heldBytes(const PublishResult& r) {
  std::size_t n = sizeof(PublishResult) + (r.error ? r.error->text.size() : 0);
  for (const ExtensionObject& o : r.notifications) n += sizeof(ExtensionObject) + o.body.size();
  return n;
}

}  // namespace

Subscription::Subscription(uint32_t id, std::vector<MonitoredItem> items, DeliveryFn deliver, ErrorFn on_error,
                           std::size_t queue_size, std::size_t queue_bytes, DeliveryThread where)
    : id_(id), items_(std::move(items)), deliver_(std::move(deliver)), on_error_(std::move(on_error)),
      queue_size_(queue_size), queue_bytes_(queue_bytes) {
  // emplace keeps the first item if two share a client handle.
  for (const MonitoredItem& i : items_) by_handle_.emplace(i.client_handle, i.node_id);
  // Started last, because run reads by_handle_ without a lock.
  if (where == DeliveryThread::kOwn) thread_ = std::jthread([this] { run(stop_.get_token()); });
}

void Subscription::Deliver(std::stop_token stop) {
  {
    std::lock_guard l(mutex_);
    delivering_ = true;
    deliverer_ = std::this_thread::get_id();
  }
  {
    // The caller's stop ends this run only; Stop ends every run.
    std::stop_source run_stop;
    std::stop_callback by_caller(stop, [&run_stop] { run_stop.request_stop(); });
    // If Stop has already been called, this callback fires during construction, so run starts with
    // its stop requested.
    std::stop_callback by_stop(stop_.get_token(), [&run_stop] { run_stop.request_stop(); });
    run(run_stop.get_token());
  }
  std::lock_guard l(mutex_);
  delivering_ = false;
  // Notifying under the lock keeps a waiting Stop, and the destructor behind it, from finishing
  // before this call is done with the members.
  delivered_cv_.notify_all();
}

void Subscription::Stop() {
  stop_.request_stop();
  // A callback may call Stop on the delivery thread itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::unique_lock l(mutex_);
  // The same case for Deliver: waiting here on its own thread would never end.
  if (deliverer_ != std::this_thread::get_id()) delivered_cv_.wait(l, [this] { return !delivering_; });
}

void Subscription::reportError(base::Error e) {
  if (on_error_) on_error_(SubscriptionID(), e);
}

void Subscription::Enqueue(PublishResult result) {
  std::size_t bytes = heldBytes(result);
  std::lock_guard l(mutex_);
  // An empty queue takes a result of any size. With the 4 MiB default, one of 5 MiB is accepted,
  // and later ones are dropped until it is taken out.
  if (queue_.size() < queue_size_ && (queue_.empty() || queued_bytes_ + bytes <= queue_bytes_)) {
    queued_bytes_ += bytes;
    queue_.push_back(std::move(result));
  } else {
    dropped_.fetch_add(1);
    if (errors_.size() < kErrorQueueSize) errors_.push_back(base::Error{"opcua: slow consumer. messages may be dropped"});
  }
  // Needed after a drop too, since run also wakes for errors.
  cv_.notify_one();
}

void Subscription::run(std::stop_token stop) {
  for (;;) {
    std::optional<PublishResult> r;
    std::deque<base::Error> errors;
    {
      std::unique_lock l(mutex_);
      if (!cv_.wait(l, stop, [this] { return !queue_.empty() || !errors_.empty(); })) return;
      // Takes all waiting errors but only one result per round, so a drop is reported ahead of the
      // results still queued.
      errors.swap(errors_);
      if (!queue_.empty()) {
        r = std::move(queue_.front());
        queue_.pop_front();
        // Must subtract exactly what Enqueue added, so a result may not change size while queued.
        queued_bytes_ -= heldBytes(*r);
      }
    }
    for (base::Error& e : errors) reportError(std::move(e));
    if (r) handle(*r);
  }
}

void Subscription::handle(const PublishResult& r) {
  if (r.error) {
    reportError(*r.error);
    return;
  }
  uint32_t id = SubscriptionID();
  // Results still queued under an old id after SetSubscriptionID end here, reported and not
  // delivered.
  if (r.subscription_id != id) {
    reportError(base::Error{base::Sprintf("opcua: message sub id %u does not match sub id %u", r.subscription_id, id)});
    return;
  }
  for (const ExtensionObject& n : r.notifications) {
    base::Result<Notification> decoded = DecodeNotification(n);
    if (!decoded) {
      reportError(base::Wrap("opcua: bad notification", decoded.error()));
      continue;
    }
    auto* changes = std::get_if<DataChangeNotification>(&*decoded);
    if (changes == nullptr) {
      std::string name = std::holds_alternative<StatusChangeNotification>(*decoded) ? "StatusChangeNotification"
                         : std::holds_alternative<EventNotificationList>(*decoded) ? "EventNotificationList"
                                                                                    : ToString(n.type_id);
      reportError(base::Error{"opcua: unknown message type: " + name});
      continue;
    }
    for (MonitoredItemNotification& c : changes->monitored_items) {
      DataChangeMessage m;
      auto it = by_handle_.find(c.client_handle);
      if (it == by_handle_.end()) {
        // An unknown handle still reaches the delivery function, as a message with only its error
        // set, and counts as delivered.
        m.error = base::Error{base::Sprintf("opcua: handle %u not found", c.client_handle)};
      } else {
        m.node_id = it->second;
        m.value = std::move(c.value);
      }
      deliver_(*this, m);
      delivered_.fetch_add(1);
    }
  }
}

}  // namespace opcua
