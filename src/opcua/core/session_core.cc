// The session core's state, the callers' requests, the answers' dispatch and the timers.
#include "opcua/core/session_core.h"

#include <algorithm>
#include <utility>

namespace opcua {

using std::chrono::milliseconds;

namespace {

// Numeric id, in namespace 0, of the node that the keep-alive reads.
constexpr uint32_t kServerCurrentTime = 2258;

}  // namespace

SessionCore::Pending SessionCore::Pending::ForCall(uint64_t call, std::optional<TimePoint> deadline) {
  Pending p;
  p.step = Step::kCall;
  p.call = call;
  p.deadline = deadline;
  return p;
}

// The grace comes on top of the time-out that header() tells the server, so an answer sent just at
// that limit still has 250 ms to arrive.
SessionCore::Pending SessionCore::Pending::ForStep(Step step, TimePoint now) {
  Pending p;
  p.step = step;
  p.deadline = now + kRequestTimeout + kRequestTimeoutGrace;
  return p;
}

SessionCore::Pending SessionCore::Pending::ForCreateSession(Bytes client_nonce, TimePoint now) {
  Pending p = ForStep(Step::kCreateSession, now);
  p.client_nonce = std::move(client_nonce);
  return p;
}

// The shared pointer keeps the Tracked valid for the answer even when it has left subscriptions_
// in the meantime.
SessionCore::Pending SessionCore::Pending::ForSubscription(Step step, uint64_t call, std::shared_ptr<Tracked> tracked,
                                                           TimePoint now) {
  Pending p = ForStep(step, now);
  p.call = call;
  p.tracked = std::move(tracked);
  return p;
}

// The acknowledgements stay with the request so that lose() can queue them again if the connection
// breaks before the answer.
SessionCore::Pending SessionCore::Pending::ForPublish(std::vector<SubscriptionAcknowledgement> acks) {
  Pending p;
  p.step = Step::kPublish;
  p.acks = std::move(acks);
  return p;
}

SessionCore::Pending SessionCore::Pending::ForRepublish(std::shared_ptr<Tracked> tracked, uint32_t sequence,
                                                        TimePoint now) {
  Pending p = ForStep(Step::kRepublish, now);
  p.tracked = std::move(tracked);
  p.sequence = sequence;
  return p;
}

SessionCore::SessionCore(SessionOptions options, base::Clock& clock) : options_(std::move(options)), clock_(clock) {}

std::vector<SessionCore::Action> SessionCore::TakeActions() { return std::exchange(actions_, {}); }

// The authentication token and the request handle are left out here; send() writes them into the
// encoded body.
RequestHeader SessionCore::header() {
  RequestHeader h;
  h.timestamp = DateTime::FromTimePoint(clock_.NowUtc());
  h.timeout_hint = kTimeoutHintMs;
  return h;
}

uint32_t SessionCore::send(Pending p, Bytes body, bool with_token) {
  // Close's bound only ever shortens: a later deadline, or none as for a Publish, becomes
  // close_by_, and an earlier one stays.
  if (close_by_ && (!p.deadline || *p.deadline > *close_by_)) p.deadline = close_by_;
  // Layout after the type NodeId: the authentication token, the time stamp (8 bytes), the request handle.
  Decoder d(body);
  NodeId type, null_token;
  Decode(d, type);
  size_t at = d.position();
  Decode(d, null_token);
  size_t token_end = d.position();
  // The 12 bytes are the time stamp and the handle. A body that does not decode this far is queued
  // unchanged.
  if (d.ok() && body.size() >= token_end + 12) {
    // The token goes in as the server encoded it, and its length may differ from the null token's,
    // so token_end has to move. With the token at 4, a null token of 2 bytes ends at 6; a token of
    // 19 bytes ends at 23, and the handle then lies at 31 to 34.
    if (with_token && !auth_token_.empty()) {
      body.erase(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(token_end));
      body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), auth_token_.begin(), auth_token_.end());
      token_end = at + auth_token_.size();
    }
    uint32_t handle = ++next_handle_;
    for (size_t i = 0; i < 4; ++i) body[token_end + 8 + i] = static_cast<uint8_t>(handle >> (8 * i));
  }
  // Ids run from 1 to kLinkRequestIds - 1 and then start again at 1, never giving 0. Were the
  // constant 10, 8 would be followed by 9, and 9 by 9 % 9 + 1 = 1.
  next_request_id_ = next_request_id_ % (kLinkRequestIds - 1) + 1;
  uint32_t id = next_request_id_;
  pending_.emplace(id, std::move(p));
  actions_.push_back(Send{id, std::move(body)});
  return id;
}

void SessionCore::complete(uint64_t call, base::Result<Bytes> result) {
  actions_.push_back(Complete{call, std::move(result)});
}

void SessionCore::Call(uint64_t call, Bytes request, std::optional<milliseconds> timeout, TimePoint now) {
  if (state_ != State::kActive) return complete(call, std::unexpected(StatusError(kBadServerNotConnected)));
  std::optional<TimePoint> deadline;
  if (timeout) deadline = now + *timeout;
  send(Pending::ForCall(call, deadline), std::move(request), true);
}

void SessionCore::StartKeepAlive(milliseconds period, TimePoint now) {
  keep_alive_period_ = period;
  keep_alive_at_ = now + period;
}

// A read still out stays pending. Its answer clears keep_alive_pending_, but with no period set it
// neither reports a failure nor schedules another read.
void SessionCore::StopKeepAlive() {
  keep_alive_period_.reset();
  keep_alive_at_ = TimePoint::max();
}

// Settles every request that was out when the link went. The map is emptied first, so an answer
// that still comes for one of them finds nothing in Response().
void SessionCore::lose(const base::Error& cause) {
  std::map<uint32_t, Pending> pending = std::exchange(pending_, {});
  for (auto& [id, p] : pending) {
    switch (p.step) {
      case Step::kCall:
        complete(p.call, std::unexpected(cause));
        break;
      case Step::kPublish:
        // Acknowledgements still count on a re-activated or transferred session.
        acks_.insert(acks_.begin(), p.acks.begin(), p.acks.end());
        publish_pending_ = false;
        break;
      case Step::kRepublish:
        p.tracked->republishing = false;  // asked again once the session is back
        break;
      case Step::kCreateSubscription:
      case Step::kCreateItems:
        // With a caller waiting, the subscription is dropped and the call fails. With call 0 it
        // was being made again, so it stays tracked for the next session.
        p.tracked->creating = false;
        if (p.call != 0) {
          std::erase(subscriptions_, p.tracked);
          complete(p.call, std::unexpected(cause));
        }
        break;
      case Step::kKeepAlive:
        keep_alive_pending_ = false;
        keepAliveFailed(cause.text);
        break;
      // The session's own steps carry no call to complete and are simply forgotten here.
      default:
        break;
    }
  }
}

void SessionCore::Response(uint32_t request_id, base::Result<Bytes> body, TimePoint now) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return;  // answered after its time was up
  Pending p = std::move(it->second);
  // Erased before handling, because the handler may send further requests and so change the map.
  pending_.erase(it);
  handle(std::move(p), std::move(body), now);
}

// Answers, failures of a single request and time-outs from Tick() all come through here, the last
// two as an error in `body`, so each step has one place for its outcome.
void SessionCore::handle(Pending p, base::Result<Bytes> body, TimePoint now) {
  switch (p.step) {
    case Step::kCall:
      return complete(p.call, std::move(body));
    case Step::kCreateSession:
      return onCreateSession(p, body, now);
    case Step::kActivate:
      return onActivate(body, now);
    case Step::kNamespaces: {
      base::Result<ReadResponse> r = DecodeResponse<ReadResponse>(body);
      if (!r) return failConnect(base::Wrap("read namespace array", r.error()), now);
      return becomeActive(now);
    }
    case Step::kTransfer:
      return onTransfer(body, now);
    case Step::kCreateSubscription:
      return onCreateSubscription(p, body, now);
    case Step::kCreateItems:
      return onCreateItems(p, body, now);
    case Step::kPublish:
      return onPublish(std::move(p), body, now);
    case Step::kRepublish:
      return onRepublish(p, body, now);
    case Step::kCloseSession:
      return sessionClosed(now);
    case Step::kKeepAlive: {
      keep_alive_pending_ = false;
      base::Result<ReadResponse> r = DecodeResponse<ReadResponse>(body);
      std::optional<base::Error> failed;
      if (!r) {
        failed = r.error();
      } else if (r->results.empty()) {
        failed = base::Error{"opcua: read returned no values"};
      } else if (r->results.front().StatusOrGood() != kGood) {
        // Any status but Good counts as a failure, an uncertain one too.
        failed = StatusError(r->results.front().StatusOrGood());
      }
      if (failed) return keepAliveFailed(failed->text);
      // The period runs from the answer, not from the sending: with 10 s, a read sent at 100 s and
      // answered at 101 s is followed by one at 111 s.
      if (keep_alive_period_) keep_alive_at_ = now + *keep_alive_period_;
      return;
    }
  }
}

// ---- Timers ----

void SessionCore::Tick(TimePoint now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline && *it->second.deadline <= now) {
      Pending p = std::move(it->second);
      it = pending_.erase(it);
      handle(std::move(p), std::unexpected(StatusError(kBadTimeout)), now);
      it = pending_.begin();  // handling may have changed the map
      continue;
    }
    ++it;
  }
  if (state_ == State::kReconnecting && now >= retry_at_) {
    // Cleared so that later ticks do not ask for another channel while this one is being opened.
    retry_at_ = TimePoint::max();
    link_ = true;
    actions_.push_back(OpenChannel{});
  }
  if (keep_alive_period_ && !keep_alive_pending_ && now >= keep_alive_at_) {
    if (state_ == State::kActive) {
      ReadRequest req;
      req.request_header = header();
      req.timestamps_to_return = TimestampsToReturn::kBoth;
      req.nodes_to_read = {ReadValueId{NodeId(0, kServerCurrentTime), kAttributeValue, {}, {}}};
      keep_alive_pending_ = true;
      keep_alive_at_ = TimePoint::max();
      send(Pending::ForStep(Step::kKeepAlive, now), EncodeMessage(req), true);
    } else {
      // A read that falls due outside kActive fails without being sent. With a period of 10 s and
      // the last answer at 100 s, a connection lost at 103 s must be active again by 110 s.
      keepAliveFailed(StatusError(kBadServerNotConnected).text);
    }
  }
  maybePublish(now);
}

// The conditions mirror those of Tick() and must change with them: a timer missing here fires
// late, and one that Tick() does not act on would wake the caller again and again.
SessionCore::TimePoint SessionCore::NextTimer() const {
  TimePoint next = TimePoint::max();
  for (const auto& [id, p] : pending_) {
    if (p.deadline) next = std::min(next, *p.deadline);
  }
  if (state_ == State::kReconnecting) next = std::min(next, retry_at_);
  if (keep_alive_period_ && !keep_alive_pending_) next = std::min(next, keep_alive_at_);
  // TimePoint::min() means that no publish retry is set; taken into the minimum, it would make the
  // timer look due at all times.
  if (state_ == State::kActive && !publish_pending_ && publish_at_ != TimePoint::min()) next = std::min(next, publish_at_);
  return next;
}

void SessionCore::keepAliveFailed(const std::string& text) {
  // StopKeepAlive() clears the period, so a second failure ends here and only the first is
  // reported.
  if (!keep_alive_period_) return;
  StopKeepAlive();
  actions_.push_back(KeepAliveFailed{text});
}

void SessionCore::logDebug(std::string text) { actions_.push_back(LogDebug{std::move(text)}); }

}  // namespace opcua
