// The session core's subscriptions: making them (and making them again after a reconnect), Publish with
// its acknowledgements, and filling gaps in the sequence numbers by Republish.
#include "opcua/core/session_core.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace opcua {

using std::chrono::milliseconds;

namespace {

constexpr int kMaxRepublish = 100;  // notifications fetched again after one gap, at most

}  // namespace

// ---- Subscriptions ----

void SessionCore::Subscribe(uint64_t call, uint64_t subscription, std::vector<MonitoredItem> items,
                            const SubscriptionParams& params, TimePoint now) {
  if (state_ != State::kActive) return complete(call, std::unexpected(StatusError(kBadServerNotConnected)));
  auto t = std::make_shared<Tracked>();
  t->key = subscription;
  t->items = std::move(items);
  t->params = params;
  subscriptions_.push_back(t);  // before its items exist, so the first notification finds it
  sendCreateSubscription(t, call, now);
}

// Drops only the client's tracking; no request goes out from here. A request still in flight keeps
// the object alive through its Pending, so its answer can still be handled, and a notification
// that arrives later for this id matches nothing in onPublish and is ignored.
void SessionCore::Forget(uint64_t subscription) {
  std::erase_if(subscriptions_, [&](const std::shared_ptr<Tracked>& t) { return t->key == subscription; });
}

// First of two steps: the answer leads to CreateMonitoredItems, and `call` travels through both.
// It is 0 when restoreNext makes a subscription again, as no caller is waiting then. `creating`
// keeps restoreNext from picking the same subscription twice.
void SessionCore::sendCreateSubscription(const std::shared_ptr<Tracked>& t, uint64_t call, TimePoint now) {
  t->creating = true;
  CreateSubscriptionRequest req;
  req.request_header = header();
  req.requested_publishing_interval = t->params.publishing_interval_ms;
  req.requested_lifetime_count = t->params.lifetime_count;
  req.requested_max_keep_alive_count = t->params.max_keep_alive_count;
  req.max_notifications_per_publish = t->params.max_notifications_per_publish;
  req.publishing_enabled = true;
  req.priority = t->params.priority;
  send(Pending::ForSubscription(Step::kCreateSubscription, call, t, now), EncodeMessage(req), true);
}

void SessionCore::onCreateSubscription(const Pending& p, const base::Result<Bytes>& body, TimePoint now) {
  base::Result<CreateSubscriptionResponse> r = DecodeResponse<CreateSubscriptionResponse>(body);
  if (!r) return subscriptionStepFailed(p, r.error(), now);
  Tracked& t = *p.tracked;
  // The new server subscription counts its own messages, so whatever number comes first must be
  // accepted and not taken for a gap or a duplicate.
  t.last_sequence.reset();
  t.id = r->subscription_id;
  actions_.push_back(SetSubscriptionId{t.key, t.id});
  CreateMonitoredItemsRequest items;
  items.request_header = header();
  items.subscription_id = r->subscription_id;
  items.timestamps_to_return = TimestampsToReturn::kBoth;
  for (const MonitoredItem& i : t.items) {
    MonitoredItemCreateRequest m;
    m.item_to_monitor = ReadValueId{i.node_id, kAttributeValue, {}, {}};
    m.monitoring_mode = MonitoringMode::kReporting;
    m.requested_parameters.client_handle = i.client_handle;
    m.requested_parameters.sampling_interval = t.params.sampling_interval_ms;
    m.requested_parameters.queue_size = t.params.queue_size;
    m.requested_parameters.discard_oldest = t.params.discard_oldest;
    items.items_to_create.push_back(std::move(m));
  }
  send(Pending::ForSubscription(Step::kCreateItems, p.call, p.tracked, now), EncodeMessage(items), true);
}

// All or nothing: a wrong number of results or a single refused item fails the whole subscription.
// `ready` is set only after these checks, and publishing, transfer and the matching of
// notifications all depend on it.
void SessionCore::onCreateItems(const Pending& p, const base::Result<Bytes>& body, TimePoint now) {
  base::Result<CreateMonitoredItemsResponse> r = DecodeResponse<CreateMonitoredItemsResponse>(body);
  if (!r) return subscriptionStepFailed(p, r.error(), now);
  size_t asked = p.tracked->items.size();
  if (r->results.size() != asked) {
    return subscriptionStepFailed(
        p, base::Error{base::Sprintf("opcua: %zu results for %zu monitored items", r->results.size(), asked)}, now);
  }
  for (const MonitoredItemCreateResult& res : r->results) {
    if (res.status_code != kGood) return subscriptionStepFailed(p, StatusError(res.status_code), now);
  }
  p.tracked->creating = false;
  p.tracked->ready = true;
  if (p.call != 0) complete(p.call, Bytes{});
  // Restoring goes one subscription at a time: each finished one starts the next through
  // restoreNext, which makes the session active once none is left.
  if (state_ == State::kReconnecting) return restoreNext(now);
  maybePublish(now);
}

// Who asked decides the outcome. With a call the subscription is dropped and the caller told;
// without one, during a reconnect, it stays tracked and the whole attempt fails. Clearing
// `creating` first lets the next attempt pick it again.
void SessionCore::subscriptionStepFailed(const Pending& p, const base::Error& e, TimePoint now) {
  p.tracked->creating = false;
  if (p.call != 0) {
    // The caller's subscription: it fails, and is no longer tracked.
    std::erase(subscriptions_, p.tracked);
    complete(p.call, std::unexpected(e));
    return;
  }
  if (state_ == State::kReconnecting) attemptFailed("opcua: restore subscriptions: " + e.text, now);
}

// TransferSubscriptions answered (or not): the subscriptions the server no longer knows are made again,
// with the same items and client handles.
void SessionCore::onTransfer(const base::Result<Bytes>& body, TimePoint now) {
  base::Result<TransferSubscriptionsResponse> r = DecodeResponse<TransferSubscriptionsResponse>(body);
  std::vector<std::shared_ptr<Tracked>> sent;
  // Results carry no ids and are matched by position, so this must select the subscriptions in the
  // order onActivate listed them. If one of three was forgotten meanwhile, two stand against three
  // results, the sizes differ, and both are made again.
  for (const std::shared_ptr<Tracked>& t : subscriptions_) {
    if (t->ready) sent.push_back(t);
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    bool transferred = r && r->results.size() == sent.size() && r->results[i].status_code == kGood;
    sent[i]->last_sequence.reset();
    if (!transferred) {
      sent[i]->ready = false;
      // Must run before the subscription is made again, while `id` is still the old one that the
      // reported results carry. A transferred subscription keeps its gap, which becomeActive goes
      // on filling.
      dropGap(*sent[i]);
    }
  }
  restoreNext(now);
}

// ---- Publishing ----

void SessionCore::maybePublish(TimePoint now) {
  // One Publish is out at a time, and none before the pause set by onPublish has passed.
  if (state_ != State::kActive || publish_pending_ || now < publish_at_) return;
  bool ready = false;
  for (const std::shared_ptr<Tracked>& t : subscriptions_) {
    if (t->republishing || !t->missing.empty()) return;  // the gap is filled first, in order
    ready = ready || t->ready;
  }
  if (!ready) return;
  PublishRequest req;
  req.request_header = header();
  // The acknowledgements leave with this request, so those queued from now on wait for the next.
  // The Pending gets them too, for onPublish to put back if the request fails.
  req.subscription_acknowledgements.swap(acks_);
  publish_pending_ = true;
  publish_at_ = TimePoint::min();
  send(Pending::ForPublish(req.subscription_acknowledgements), EncodeMessage(req), true);
}

void SessionCore::onPublish(Pending p, const base::Result<Bytes>& body, TimePoint now) {
  // Cleared before anything else, or the maybePublish calls below would return at once.
  publish_pending_ = false;
  base::Result<PublishResponse> r = DecodeResponse<PublishResponse>(body);
  if (!r) {
    uint32_t status = r.error().opcua_status;
    if (status != kBadTimeout) {  // held past its hint: another goes at once
      acks_.insert(acks_.begin(), p.acks.begin(), p.acks.end());
      bool slow = status == kBadNoSubscription || status == kBadTooManyPublishRequests;
      // The pause also stops the maybePublish just below, so after such an error a later call has
      // to send the next request.
      publish_at_ = now + milliseconds(slow ? 1000 : 200);
    }
    return maybePublish(now);
  }
  for (const std::shared_ptr<Tracked>& t : subscriptions_) {
    if (t->ready && t->id == r->subscription_id) {
      notification(t, r->notification_message, now);
      break;
    }
  }
  maybePublish(now);
}

// The acknowledgement is only queued here and goes out with the next Publish. Republished messages
// pass through here as well and are acknowledged alike.
void SessionCore::deliver(Tracked& t, uint32_t sequence, const std::vector<ExtensionObject>& data) {
  actions_.push_back(Deliver{t.key, PublishResult{t.id, data, {}}});
  acks_.push_back(SubscriptionAcknowledgement{t.id, sequence});
}

void SessionCore::notification(const std::shared_ptr<Tracked>& t, const NotificationMessage& m, TimePoint now) {
  if (m.notification_data.empty()) return;  // a keep-alive names the next number; nothing to acknowledge
  if (t->last_sequence && m.sequence_number > *t->last_sequence + 1) {
    // A gap: the missing messages are asked for again, in order, and this one delivered after them.
    uint32_t from = *t->last_sequence + 1;
    // `to` is exclusive. After 7, message 10 gives from = 8 and to = min(10, 108) = 10: 8 and 9
    // are asked for and 10 is held.
    uint32_t to = std::min<uint32_t>(m.sequence_number, from + kMaxRepublish);
    for (uint32_t seq = from; seq < to; ++seq) t->missing.push_back(seq);
    t->held = m;
    t->last_sequence = m.sequence_number;
    return republishNext(t, now);
  }
  if (t->last_sequence && m.sequence_number <= *t->last_sequence) return;  // already delivered
  t->last_sequence = m.sequence_number;
  deliver(*t, m.sequence_number, m.notification_data);
}

// Sends one request at a time; onRepublish calls back here until `missing` is empty, then the held
// message follows and publishing resumes. The number stays at the front until its answer comes,
// which onRepublish checks.
void SessionCore::republishNext(const std::shared_ptr<Tracked>& t, TimePoint now) {
  if (t->missing.empty()) {
    if (t->held) {
      NotificationMessage m = std::move(*t->held);
      t->held.reset();
      deliver(*t, m.sequence_number, m.notification_data);
    }
    return maybePublish(now);
  }
  RepublishRequest req;
  req.request_header = header();
  req.subscription_id = t->id;
  req.retransmit_sequence_number = t->missing.front();
  t->republishing = true;
  send(Pending::ForRepublish(t, t->missing.front(), now), EncodeMessage(req), true);
}

void SessionCore::onRepublish(const Pending& p, const base::Result<Bytes>& body, TimePoint now) {
  Tracked& t = *p.tracked;
  t.republishing = false;
  if (t.missing.empty() || t.missing.front() != p.sequence) return;  // made again meanwhile
  // Removed whether or not the message came, so a failed one is reported lost once and the next is
  // asked for.
  t.missing.pop_front();
  base::Result<RepublishResponse> r = DecodeResponse<RepublishResponse>(body);
  if (!r) {
    reportLost(t, p.sequence, r.error());
  } else {
    deliver(t, p.sequence, r->notification_message.notification_data);
  }
  // Forget may have dropped the subscription while the request was out; nothing more is fetched
  // for it then.
  if (std::find(subscriptions_.begin(), subscriptions_.end(), p.tracked) == subscriptions_.end()) return;
  if (state_ == State::kActive) republishNext(p.tracked, now);
}

void SessionCore::reportLost(Tracked& t, uint32_t sequence, const base::Error& cause) {
  PublishResult lost{t.id, {}, base::Wrap(base::Sprintf("opcua: notification %u lost", sequence), cause)};
  actions_.emplace_back(std::in_place_type<Deliver>, t.key, std::move(lost));
}

void SessionCore::dropGap(Tracked& t) {
  for (uint32_t seq : t.missing) reportLost(t, seq, base::Error{"the server no longer knows the subscription"});
  t.missing.clear();
  if (t.held) {
    // Delivered after the losses to keep the order, and without an acknowledgement, since the
    // server no longer has this subscription.
    actions_.push_back(Deliver{t.key, PublishResult{t.id, t.held->notification_data, {}}});
    t.held.reset();
  }
}

}  // namespace opcua
