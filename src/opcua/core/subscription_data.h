// A subscription as plain data: what it is made with and what publishing hands out for it. The session
// core tracks it by these alone; Subscription (subscription.h) delivers the results on its own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "opcua/codec/types.h"

namespace opcua {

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

// A monitored item's parameters, kept so the subscription can be made again after a reconnect.
struct MonitoredItem {
  NodeId node_id;
  uint32_t client_handle = 0;
};

// One publish result for a subscription: its notification data (still encoded), or an error.
struct PublishResult {
  uint32_t subscription_id = 0;
  std::vector<ExtensionObject> notifications;
  std::optional<base::Error> error;
};

}  // namespace opcua
