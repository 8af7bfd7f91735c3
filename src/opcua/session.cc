/*
 * Turns blocking calls from other threads into commands for one I/O loop, which drives a
 * SessionCore and carries out the actions it asks for. A caller encodes its request, queues a
 * command together with a numbered promise, wakes the loop through an eventfd and waits on the
 * future. The loop runs the command, sends through the Link, feeds answers back to the core and
 * resolves the promise when the core completes that call. Connect has to start the loop before a
 * command is accepted, and once the loop has ended later commands are refused. GetEndpoints stands
 * apart, with a link and a loop of its own.
 */
#include "opcua/session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "opcua/codec/message.h"
#include "opcua/codec/status.h"
#include "opcua/core/constants.h"
#include "opcua/link.h"

namespace opcua {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kKeepAliveWatchdog{60};

RequestHeader plainHeader(base::Clock& clock) {
  RequestHeader h;
  h.timestamp = DateTime::FromTimePoint(clock.NowUtc());
  h.timeout_hint = kTimeoutHintMs;
  return h;
}

}  // namespace

Session::Session(SessionOptions options, base::Clock& clock, logging::Logger& log, base::HealthReports* health)
    : options_(std::move(options)), clock_(clock), log_(log), health_(health) {
  // The factory is asked again for each channel that is opened, so this default runs once per
  // connect attempt, not once per session.
  if (!options_.new_policy) {
    options_.new_policy = []() -> base::Result<std::unique_ptr<SecurityPolicy>> { return NewSecurityPolicyNone(); };
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Session::~Session() {
  // Close comes first because the I/O thread waits on wake_fd_; closing the descriptor under it
  // could leave it polling a number that has been reused.
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// An eventfd adds up what is written, so several wakes before the loop looks make one wake-up; the
// queue tells how many commands there are. The result can be ignored: if the counter is full, the
// write fails but the descriptor is readable already.
void Session::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// The test and the push share one lock, so no command can enter after run() has set ended_ and
// cleared the queue. Numbers given out by submit start at 1, so the 0 used here never matches a
// waiter.
bool Session::post(Command command) {
  {
    std::lock_guard l(mutex_);
    if (ended_ || !started_) return false;
    queue_.push_back(Queued{0, std::move(command)});
  }
  wake();
  return true;
}

// Blocks until completed() or the end of run() resolves the promise. The I/O thread must not call
// it, as it would wait for itself.
base::Result<Bytes> Session::submit(Command command) {
  std::future<base::Result<Bytes>> result;
  {
    std::lock_guard l(mutex_);
    if (ended_ || !started_) return std::unexpected(StatusError(kBadServerNotConnected));
    uint64_t call = ++next_call_;
    // The waiter is registered under the same lock as the command, so the loop cannot complete a
    // call before its promise exists.
    result = waiters_[call].get_future();
    queue_.push_back(Queued{call, std::move(command)});
  }
  wake();
  // Waits without the lock, which completed() needs to deliver the result.
  return result.get();
}

// A call with no waiter left is ignored, so completing one twice does no harm; setting the same
// promise twice would throw.
void Session::completed(uint64_t call, base::Result<Bytes> result) {
  std::lock_guard l(mutex_);
  auto it = waiters_.find(call);
  if (it == waiters_.end()) return;
  it->second.set_value(std::move(result));
  waiters_.erase(it);
}

base::Status Session::Connect() {
  {
    std::lock_guard l(mutex_);
    if (ended_) return std::unexpected(StatusError(kBadServerNotConnected));
    // The thread is started at most once. A further Connect on a running session only queues its
    // command, and after the end ended_ stays true, so a closed session cannot be connected again.
    if (!started_) {
      started_ = true;
      thread_ = std::jthread([this] { run(); });
    }
  }
  base::Result<Bytes> r = submit([](SessionCore& core, uint64_t call, auto now) { core.Connect(call, now); });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The answer is the core's, so this waits for the command to run. The flag is written before
// completed() resolves the future, which makes the write visible to the caller when submit
// returns. It is shared because a std::function may copy its closure.
bool Session::Reconnect(std::string reason) {
  auto done = std::make_shared<bool>(true);  // stays true when the I/O thread has ended
  (void)submit([this, done, reason = std::move(reason)](SessionCore& core, uint64_t call, auto now) {
    *done = core.Reconnect(base::Error{reason}, now);
    completed(call, Bytes{});
  });
  return *done;
}

void Session::Close(std::optional<milliseconds> bound) {
  {
    std::lock_guard l(mutex_);
    // With no loop to end the session, it is marked as ended here, so that a later Connect is
    // refused.
    if (!started_) ended_ = true;
  }
  if (post([bound](SessionCore& core, uint64_t, auto now) { core.Close(now, bound); })) wake();
  {
    std::lock_guard j(join_mutex_);  // Close may come from two threads at once
    // A thread cannot join itself, hence the comparison of ids. A second closer waits on
    // join_mutex_, then finds nothing left to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // Emptied after the join, when the loop can hand over no more results, and stopped outside
  // mutex_, so other callers are not held up meanwhile. A second Close finds the map empty.
  std::map<uint64_t, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard l(mutex_);
    subs.swap(subscriptions_);
  }
  for (auto& [key, s] : subs) s->Stop();
}

// The handler is stored before the command is queued, so the first read cannot fail without one in
// place.
void Session::StartKeepAlive(milliseconds period, std::function<void(const std::string&)> on_failure) {
  {
    std::lock_guard l(mutex_);
    keep_alive_failed_ = std::move(on_failure);
  }
  post([period](SessionCore& core, uint64_t, auto now) { core.StartKeepAlive(period, now); });
}

// The handler goes first: a failure the loop takes up before the stop command runs finds none to
// call.
void Session::StopKeepAlive() {
  {
    std::lock_guard l(mutex_);
    keep_alive_failed_ = nullptr;
  }
  post([](SessionCore& core, uint64_t, auto) { core.StopKeepAlive(); });
}

// There is no timer on the caller's side. The core gets the request timeout plus a grace period
// and is relied on to complete the call when that runs out.
base::Result<Bytes> Session::call(Bytes request) {
  return submit([request = std::move(request)](SessionCore& core, uint64_t call, auto now) mutable {
    core.Call(call, std::move(request), kRequestTimeout + kRequestTimeoutGrace, now);
  });
}

base::Result<std::vector<DataValue>> Session::Read(const std::vector<NodeId>& nodes) {
  ReadRequest req;
  req.request_header = plainHeader(clock_);
  req.max_age = 0;
  req.timestamps_to_return = TimestampsToReturn::kBoth;
  // The two empty fields are the index range and the data encoding: the whole value, in the
  // server's default encoding.
  for (const NodeId& n : nodes) req.nodes_to_read.push_back(ReadValueId{n, kAttributeValue, {}, {}});
  base::Result<ReadResponse> r = DecodeResponse<ReadResponse>(call(EncodeMessage(req)));
  if (!r) return std::unexpected(r.error());
  return std::move(r->results);
}

base::Result<std::vector<DataValue>> Session::ReadAttribute(const std::vector<NodeId>& nodes,
                                                             uint32_t attribute_id) {
  ReadRequest req;
  req.request_header = plainHeader(clock_);
  req.timestamps_to_return = TimestampsToReturn::kNeither;
  for (const NodeId& n : nodes) req.nodes_to_read.push_back(ReadValueId{n, attribute_id, {}, {}});
  base::Result<ReadResponse> r = DecodeResponse<ReadResponse>(call(EncodeMessage(req)));
  if (!r) return std::unexpected(r.error());
  return std::move(r->results);
}

// Errors come at two levels. A failed request gives an error, while a node that refuses the value
// gives a Bad StatusCode as a successful result, so callers must check both.
base::Result<StatusCode> Session::Write(const NodeId& node, const Variant& value) {
  WriteRequest req;
  req.request_header = plainHeader(clock_);
  WriteValue w;
  w.node_id = node;
  w.attribute_id = kAttributeValue;
  w.value.value = value;
  req.nodes_to_write.push_back(std::move(w));
  base::Result<WriteResponse> r = DecodeResponse<WriteResponse>(call(EncodeMessage(req)));
  if (!r) return std::unexpected(r.error());
  // front() on an empty vector is undefined, so an answer without results becomes an error.
  if (r->results.empty()) return std::unexpected(base::Error{"opcua: write returned no results", kBad});
  return r->results.front();
}

namespace {

// The results of a Browse or BrowseNext of `asked` nodes or points, checked against the limits of the request.
base::Result<std::vector<BrowseResult>> checkedBrowseResults(std::vector<BrowseResult> results, size_t asked,
                                                             uint32_t max_references_per_node) {
  // Results are matched to the request by position alone, so a different count makes the whole
  // answer unusable.
  if (results.size() != asked) {
    return base::Fail(base::Sprintf("opcua: browse answered %zu results for %zu nodes", results.size(), asked),
                      kBadUnexpectedError);
  }
  for (const BrowseResult& r : results) {
    // The limit is inclusive: with 2 asked for, 2 references pass and 3 are refused. Zero switches
    // the check off.
    if (max_references_per_node != 0 && r.references.size() > max_references_per_node) {
      return base::Fail(base::Sprintf("opcua: browse answered %zu references for a node, more than the %u asked for",
                                      r.references.size(), max_references_per_node),
                        kBadUnexpectedError);
    }
    if (r.continuation_point && r.continuation_point->size() > kMaxContinuationPoint) {
      return base::Fail(base::Sprintf("opcua: browse continuation point of %zu bytes, more than %zu",
                                      r.continuation_point->size(), kMaxContinuationPoint),
                        kBadUnexpectedError);
    }
  }
  return results;
}

}  // namespace

base::Result<std::vector<BrowseResult>> Session::Browse(const std::vector<BrowseDescription>& nodes,
                                                        uint32_t max_references_per_node) {
  BrowseRequest req;
  req.request_header = plainHeader(clock_);
  req.requested_max_references_per_node = max_references_per_node;
  req.nodes_to_browse = nodes;
  base::Result<BrowseResponse> r = DecodeResponse<BrowseResponse>(call(EncodeMessage(req)));
  if (!r) return std::unexpected(r.error());
  return checkedBrowseResults(std::move(r->results), nodes.size(), max_references_per_node);
}

// The limit is not sent, as the request has no field for it; it only checks the answer. The count
// is checked for a release too, so the server still has to return one result per point.
base::Result<std::vector<BrowseResult>> Session::BrowseNext(const std::vector<ByteString>& continuation_points,
                                                            bool release, uint32_t max_references_per_node) {
  BrowseNextRequest req;
  req.request_header = plainHeader(clock_);
  req.release_continuation_points = release;
  req.continuation_points = continuation_points;
  base::Result<BrowseNextResponse> r = DecodeResponse<BrowseNextResponse>(call(EncodeMessage(req)));
  if (!r) return std::unexpected(r.error());
  return checkedBrowseResults(std::move(r->results), continuation_points.size(), max_references_per_node);
}

base::Result<std::shared_ptr<Subscription>> Session::Subscribe(const SubscriptionParams& params,
                                                                std::vector<MonitoredItem> items, DeliveryFn deliver,
                                                                ErrorFn on_error, DeliveryThread where) {
  // The id is 0 until the loop sets the one the server gave. The core names the subscription by
  // the local key, which stays the same if the server's id changes.
  auto sub = std::make_shared<Subscription>(0, items, std::move(deliver), std::move(on_error), kDeliveryQueueSize,
                                            kDeliveryQueueBytes, where);
  uint64_t key;
  {
    // Registered before the request goes out, because the loop looks the key up for the id and for
    // the first deliveries, which may come before submit returns.
    std::lock_guard l(mutex_);
    key = ++next_subscription_key_;
    subscriptions_.emplace(key, sub);
  }
  base::Result<Bytes> made =
      submit([key, items = std::move(items), params](SessionCore& core, uint64_t call, auto now) mutable {
        core.Subscribe(call, key, std::move(items), params, now);
      });
  // The attempt may have failed after the server made the subscription, for instance on an item.
  // Unsubscribe then drops the key and deletes whatever already has an id.
  if (!made) {
    (void)Unsubscribe(sub);
    return std::unexpected(made.error());
  }
  return sub;
}

base::Status Session::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::optional<uint64_t> key;
  {
    std::lock_guard l(mutex_);
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const auto& e) { return e.second == subscription; });
    if (it != subscriptions_.end()) {
      key = it->first;
      subscriptions_.erase(it);
    }
  }
  // Queued ahead of the delete request, and commands run in order, so the core has dropped the
  // subscription before the server is asked to delete it.
  if (key) post([key = *key](SessionCore& core, uint64_t, auto) { core.Forget(key); });
  subscription->Stop();
  uint32_t id = subscription->SubscriptionID();
  // Without an id there is nothing to delete on the server, so no request is sent.
  if (id == 0) return {};
  DeleteSubscriptionsRequest req;
  req.request_header = plainHeader(clock_);
  req.subscription_ids = {id};
  base::Result<DeleteSubscriptionsResponse> r = DecodeResponse<DeleteSubscriptionsResponse>(call(EncodeMessage(req)));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns shared ownership, so the object outlives an Unsubscribe that erases it while the loop is
// still using it.
std::shared_ptr<Subscription> Session::findSubscription(uint64_t key) {
  std::lock_guard l(mutex_);
  auto it = subscriptions_.find(key);
  return it != subscriptions_.end() ? it->second : nullptr;
}

// Each pass runs the queued commands, ticks the core and the link, performs the resulting actions
// and then waits. The core and the link are locals of this thread and need no lock.
void Session::run() {
  SessionCore core(options_, clock_);
  NameLookup lookups;  // shared by the links of successive connect attempts: one lookup at a time
  std::unique_ptr<Link> link;
  std::optional<base::HealthReports::Busy> keep_alive_busy;  // watchdog of a keep-alive read under way

  // The link is gone before the core hears of it, so whatever the core asks for next finds no
  // stale channel.
  auto lost = [&](const base::Error& e, steady_clock::time_point now) {
    link.reset();
    core.ChannelLost(e, now);
  };
  auto perform = [&](steady_clock::time_point now) {
    // Performing an action can raise new ones, such as a failed send that completes its call, so
    // batches are taken until none is left instead of leaving them for the next wake-up.
    for (std::vector<SessionCore::Action> actions = core.TakeActions(); !actions.empty();
         actions = core.TakeActions()) {
      // Set before the calls complete: a Connect that returns finds the session active.
      active_ = core.state() == SessionCore::State::kActive;
      for (SessionCore::Action& a : actions) {
        if (std::holds_alternative<SessionCore::OpenChannel>(a)) {
          if (link) link->Close();
          link.reset();
          base::Result<std::unique_ptr<SecurityPolicy>> policy = options_.new_policy();
          if (!policy) {
            lost(policy.error(), now);
            continue;
          }
          // Asked for at each channel, so a renewed certificate takes effect at the next
          // reconnect.
          if (options_.channel_client_pair) {
            auto [key, certificate] = options_.channel_client_pair();
            core.UseClientCertificate(std::move(key), std::move(certificate));
          }
          link = std::make_unique<Link>(options_.endpoint_url, std::move(*policy), clock_, lookups);
          if (base::Status s = link->Start(now); !s) lost(s.error(), now);
        } else if (std::holds_alternative<SessionCore::CloseChannel>(a)) {
          if (link) link->Close();
          link.reset();
        } else if (auto* send = std::get_if<SessionCore::Send>(&a)) {
          base::Status s = link ? link->Send(send->request_id, send->body)
                                : base::Status(std::unexpected(StatusError(kBadSecureChannelClosed)));
          // A broken link fails the whole channel. With no link, or one that merely refused this
          // message, the others go on.
          if (!s && link && link->broken()) {
            lost(s.error(), now);
          } else if (!s) {
            core.Response(send->request_id, std::unexpected(s.error()), now);  // this request alone fails
          }
        } else if (auto* done = std::get_if<SessionCore::Complete>(&a)) {
          completed(done->call, std::move(done->result));
        } else if (auto* deliver = std::get_if<SessionCore::Deliver>(&a)) {
          if (std::shared_ptr<Subscription> s = findSubscription(deliver->subscription)) {
            s->Enqueue(std::move(deliver->result));
          }
        } else if (auto* made = std::get_if<SessionCore::SetSubscriptionId>(&a)) {
          if (std::shared_ptr<Subscription> s = findSubscription(made->subscription)) s->SetSubscriptionID(made->id);
        } else if (auto* note = std::get_if<SessionCore::LogDebug>(&a)) {
          log_.Debug(note->text);
        } else if (auto* failed = std::get_if<SessionCore::KeepAliveFailed>(&a)) {
          // Taken out under the lock but called without it, so the handler may itself call
          // StopKeepAlive, which locks mutex_. The exchange leaves null behind, so one handler is
          // called at most once.
          std::function<void(const std::string&)> on_failure;
          {
            std::lock_guard l(mutex_);
            on_failure = std::exchange(keep_alive_failed_, nullptr);
          }
          // The server is not answering: the session is given up at once, so that neither the shutdown that
          // follows nor a request under way waits for it.
          active_ = false;
          if (on_failure) on_failure(failed->text);
          core.Abandon(now);
        }
      }
    }
    // Set again because the last batch may have changed the state without raising another action.
    active_ = core.state() == SessionCore::State::kActive;
    // The watch starts when a read is first seen pending and is not replaced while that read
    // lasts, so its time runs from the start.
    if (core.keep_alive_pending() && !keep_alive_busy) {
      keep_alive_busy.emplace(health_, "OPC UA keep-alive read", kKeepAliveWatchdog);
    } else if (!core.keep_alive_pending()) {
      keep_alive_busy.reset();
    }
  };

  for (;;) {
    steady_clock::time_point now = clock_.NowSteady();
    std::deque<Queued> commands;
    {
      std::lock_guard l(mutex_);
      commands.swap(queue_);
    }
    // Run outside the lock, so callers can go on queueing; what they add is taken in the next
    // pass.
    for (Queued& q : commands) q.command(core, q.call, now);
    core.Tick(now);
    if (link) {
      if (base::Status s = link->Tick(now); !s) lost(s.error(), now);
    }
    perform(now);
    // Tested after perform, so the last completions and the closing of the channel are carried out
    // before the loop ends.
    if (core.state() == SessionCore::State::kClosed) break;

    base::Result<std::vector<Link::Event>> events = WaitOnLink(link.get(), wake_fd_, core.NextTimer(), clock_);
    // The wait may have been long, so events are dated with a fresh time.
    now = clock_.NowSteady();
    if (!events) {
      lost(events.error(), now);
      continue;
    }
    for (Link::Event& e : *events) {
      if (e.kind == Link::Event::Kind::kOpen) {
        core.ChannelOpen(now);
      } else {
        core.Response(e.request_id, std::move(e.body), now);
      }
    }
  }
  if (link) link->Close();
  active_ = false;
  // Setting ended_ and answering the waiters under one lock leaves no gap: a submit either sees
  // ended_ or has its promise resolved here, including for commands queued after the last swap,
  // which never run.
  std::lock_guard l(mutex_);
  ended_ = true;
  queue_.clear();
  for (auto& [id, w] : waiters_) w.set_value(std::unexpected(StatusError(kBadServerNotConnected)));
  waiters_.clear();
}

// ---- Endpoints ----

base::Result<std::vector<EndpointInfo>> Session::GetEndpoints(const std::string& endpoint_url, base::Clock& clock) {
  constexpr uint32_t kRequestId = 1;
  Link link(endpoint_url, NewSecurityPolicyNone(), clock);
  if (base::Status s = link.Start(clock.NowSteady()); !s) return std::unexpected(s.error());
  GetEndpointsRequest req;
  req.request_header = plainHeader(clock);
  req.request_header.request_handle = 1;
  req.endpoint_url = endpoint_url;
  std::optional<base::Result<Bytes>> answer;
  // The deadline starts when the request is sent; until then only an error from the link ends the
  // loop.
  steady_clock::time_point deadline = steady_clock::time_point::max();
  while (!answer) {
    steady_clock::time_point now = clock.NowSteady();
    if (now >= deadline) {
      // Stored as the answer instead of returned, so the link is closed below and DecodeResponse
      // passes the error on.
      answer = std::unexpected(StatusError(kBadTimeout));
      break;
    }
    if (base::Status s = link.Tick(now); !s) return std::unexpected(s.error());
    // No wake descriptor is given, so another thread cannot cut this wait short.
    base::Result<std::vector<Link::Event>> events = WaitOnLink(&link, -1, deadline, clock);
    if (!events) return std::unexpected(events.error());
    for (Link::Event& e : *events) {
      if (e.kind == Link::Event::Kind::kOpen) {
        if (base::Status s = link.Send(kRequestId, EncodeMessage(req)); !s) return std::unexpected(s.error());
        deadline = clock.NowSteady() + kRequestTimeout + kRequestTimeoutGrace;
      } else if (e.request_id == kRequestId) {
        answer = std::move(e.body);
      }
    }
  }
  link.Close();
  base::Result<GetEndpointsResponse> r = DecodeResponse<GetEndpointsResponse>(*answer);
  if (!r) return std::unexpected(r.error());
  std::vector<EndpointInfo> out;
  for (const EndpointDescription& e : r->endpoints) {
    EndpointInfo info;
    // Null strings become empty ones here and below, so callers cannot tell the two apart.
    info.url = e.endpoint_url.value_or("");
    info.server_application_uri = e.server.application_uri.value_or("");
    info.security_policy_uri = e.security_policy_uri.value_or("");
    info.security_mode = static_cast<SecurityMode>(e.security_mode);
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

}  // namespace opcua
