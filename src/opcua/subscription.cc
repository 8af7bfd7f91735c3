#include "opcua/subscription.h"

#include "base/strings.h"
#include "opcua/codec/message.h"

namespace opcua {

Subscription::Subscription(uint32_t id, std::vector<MonitoredItem> items, DeliveryFn deliver, ErrorFn on_error,
                           std::size_t queue_size)
    : id_(id), items_(std::move(items)), deliver_(std::move(deliver)), on_error_(std::move(on_error)),
      queue_size_(queue_size) {
  for (const MonitoredItem& i : items_) by_handle_.emplace(i.client_handle, i.node_id);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Subscription::Stop() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Subscription::reportError(base::Error e) {
  if (!on_error_) return;
  // One short thread per error, so a slow handler never holds up delivery or publishing.
  std::thread([fn = on_error_, id = SubscriptionID(), e = std::move(e)] { fn(id, e); }).detach();
}

void Subscription::Enqueue(PublishResult result) {
  {
    std::lock_guard l(mutex_);
    if (queue_.size() < queue_size_) {
      queue_.push_back(std::move(result));
      cv_.notify_one();
      return;
    }
  }
  dropped_.fetch_add(1);
  reportError(base::Error{"opcua: slow consumer. messages may be dropped"});
}

void Subscription::run(std::stop_token stop) {
  for (;;) {
    PublishResult r;
    {
      std::unique_lock l(mutex_);
      if (!cv_.wait(l, stop, [this] { return !queue_.empty(); })) return;
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    handle(r);
  }
}

void Subscription::handle(const PublishResult& r) {
  if (r.error) {
    reportError(*r.error);
    return;
  }
  uint32_t id = SubscriptionID();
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
