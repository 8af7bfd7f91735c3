/*
 * Drives an OPC UA connection from name lookup to open secure channel as a non-blocking state
 * machine. Start begins a lookup or a connect, OnReady advances on socket or eventfd readiness,
 * and Tick handles deadlines and channel renewal. Outgoing chunks pass through one queue that
 * sendRaw fills and flush empties, and channel_ turns received bytes into events. WaitOnLink polls
 * a link together with a wake descriptor, using fd(), PollEvents() and NextTimer(), which have to
 * be asked again each round because they change with the step. Only the name lookup uses another
 * thread.
 */
#include "opcua/link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "opcua/codec/status.h"

namespace opcua {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {
// Caps a single poll, which also keeps distant deadlines within the int that poll takes.
constexpr milliseconds kLongestPoll{60000};
}  // namespace

// One name lookup, shared by its NameLookup, the link waiting for it and its helper thread: whichever lets
// go last frees it, so a link closed during a slow lookup neither waits for it nor leaves the helper
// anything freed. The helper touches nothing else.
struct NameLookup::Pending {
  // The endpoint and start time are set before the helper thread starts and not changed
  // afterwards, so they are read without the mutex.
  Endpoint endpoint;
  steady_clock::time_point started;
  int fd = -1;  // eventfd, readable once the answer is in
  std::mutex mutex;
  std::optional<base::Result<std::vector<Address>>> answer;  // guarded by mutex

  bool answered() {
    std::lock_guard l(mutex);
    return answer.has_value();
  }
  ~Pending() {
    if (fd >= 0) ::close(fd);
  }
};

NameLookup::NameLookup(Resolver resolve) : resolve_(std::move(resolve)) {}

NameLookup::~NameLookup() = default;

// Returns the running lookup even if it is for another endpoint; lookedUp() sorts that out. A
// finished answer that nobody took is reused for the same host and port while younger than
// kLookupReuse, so a link that reconnects after a slow lookup profits from it.
base::Result<std::shared_ptr<NameLookup::Pending>> NameLookup::join(const Endpoint& endpoint,
                                                                    steady_clock::time_point now) {
  if (current_) {
    if (!current_->answered()) return current_;  // one at a time, whichever name it looks up
    if (current_->endpoint.host == endpoint.host && current_->endpoint.port == endpoint.port &&
        now - current_->started < kLookupReuse) {
      return current_;
    }
    current_.reset();
  }
  auto pending = std::make_shared<Pending>();
  pending->endpoint = endpoint;
  pending->started = now;
  pending->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pending->fd < 0) return std::unexpected(base::ErrnoError("lookup " + endpoint.host, errno));
  // The one thread of the process that nobody joins. Detached: a system resolver cannot be cancelled, so
  // nothing could join this thread in a bounded time (the resolver's own time-outs bound it, when it has
  // them). It holds only `pending`, and join() starts no other while it runs: a hanging resolver keeps one
  // thread, whatever the links do.
  std::thread([pending, resolve = resolve_] {
    base::Result<std::vector<Address>> answer = resolve(pending->endpoint);
    {
      std::lock_guard l(pending->mutex);
      pending->answer = std::move(answer);
    }
    uint64_t one = 1;
    // Written after the answer is stored and the mutex released, so a link woken by the descriptor
    // finds the answer and does not wait for the lock.
    [[maybe_unused]] ssize_t n = ::write(pending->fd, &one, sizeof one);
  }).detach();
  current_ = pending;
  return pending;
}

void NameLookup::taken(const std::shared_ptr<Pending>& pending) {
  // Compares first, because a newer lookup may have taken the place of this one and must not be
  // dropped.
  if (current_ == pending) current_.reset();
}

Link::Link(std::string endpoint_url, std::unique_ptr<SecurityPolicy> policy, base::Clock& clock, NameLookup& lookups)
    : endpoint_url_(std::move(endpoint_url)),
      clock_(clock),
      lookups_(lookups),
      channel_(std::move(policy), endpoint_url_) {}

Link::Link(std::string endpoint_url, std::unique_ptr<SecurityPolicy> policy, base::Clock& clock, Resolver resolve)
    : endpoint_url_(std::move(endpoint_url)),
      clock_(clock),
      own_lookups_(std::make_unique<NameLookup>(std::move(resolve))),
      lookups_(*own_lookups_),
      channel_(std::move(policy), endpoint_url_) {}

Link::~Link() = default;

// Can be repeated without harm, which Close() relies on when its last send has already failed.
// Dropping lookup_ gives up only this link's share; the helper thread keeps its own.
void Link::shut() {
  step_ = Step::kClosed;
  lookup_.reset();
  socket_.Close();
  out_.clear();
  out_written_ = out_bytes_ = 0;
  send_deadline_ = steady_clock::time_point::max();
}

// Ends the link for good: marks it broken, releases the socket and queue, and hands the error back
// for the caller to return.
base::Status Link::fail(base::Error e) {
  broken_ = true;
  shut();
  return std::unexpected(std::move(e));
}

base::Status Link::Start(steady_clock::time_point now) {
  base::Result<Endpoint> endpoint = ParseEndpoint(endpoint_url_);
  if (!endpoint) return fail(endpoint.error());
  endpoint_ = std::move(*endpoint);
  // A numeric address needs no resolver, so it goes straight to connecting without a helper
  // thread.
  if (std::optional<std::vector<Address>> numeric = NumericAddresses(endpoint_)) {
    addresses_ = std::move(*numeric);
    step_ = Step::kConnecting;
    return tryNextAddress(now);
  }
  step_ = Step::kResolving;
  step_deadline_ = now + kLookupTimeout;
  return waitForLookup(now);
}

base::Status Link::waitForLookup(steady_clock::time_point now) {
  // step_deadline_ is left alone, so time spent behind another endpoint's lookup counts against
  // this link's own kLookupTimeout.
  base::Result<std::shared_ptr<NameLookup::Pending>> pending = lookups_.join(endpoint_, now);
  if (!pending) return fail(pending.error());
  lookup_ = std::move(*pending);
  return {};
}

base::Status Link::lookedUp(steady_clock::time_point now) {
  std::optional<base::Result<std::vector<Address>>> answer;
  {
    std::lock_guard l(lookup_->mutex);
    answer = std::move(lookup_->answer);
  }
  if (!answer) return {};  // a wake without an answer: keep waiting
  // `done` keeps the lookup alive for the comparison below, after both the link and lookups_ have
  // let go of it.
  std::shared_ptr<NameLookup::Pending> done = std::exchange(lookup_, nullptr);
  lookups_.taken(done);
  if (done->endpoint.host != endpoint_.host || done->endpoint.port != endpoint_.port) {
    return waitForLookup(now);  // another endpoint's lookup ended: ours may start
  }
  if (!*answer) return fail(answer->error());
  addresses_ = std::move(**answer);
  step_ = Step::kConnecting;
  return tryNextAddress(now);
}

// Takes addresses in order, each at most once, with a fresh kConnectTimeout for the one that
// starts. With two addresses, a refusal of the first moves on to the second; if that fails too,
// the link fails with the last error.
base::Status Link::tryNextAddress(steady_clock::time_point now) {
  socket_.Close();
  while (next_address_ < addresses_.size()) {
    base::Result<Socket> s = Socket::StartConnect(addresses_[next_address_++]);
    if (s) {
      socket_ = std::move(*s);
      step_deadline_ = now + kConnectTimeout;
      return {};
    }
    last_connect_error_ = s.error();
  }
  return fail(DialError(endpoint_, last_connect_error_));
}

int Link::fd() const { return step_ == Step::kResolving ? lookup_->fd : socket_.fd(); }

short Link::PollEvents() const {
  // A pending connect reports its outcome, good or bad, as writability.
  if (step_ == Step::kConnecting) return POLLOUT;
  return out_.empty() ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
}

base::Status Link::sendRaw(Bytes chunk, steady_clock::time_point now) {
  // The deadline starts only with an empty queue. Adding chunks behind a stalled one must not
  // postpone the time-out.
  if (out_.empty()) send_deadline_ = now + kSendTimeout;
  out_bytes_ += chunk.size();
  out_.push_back(std::move(chunk));
  return flush(now);
}

base::Status Link::flush(steady_clock::time_point now) {
  while (!out_.empty()) {
    std::span<const uint8_t> rest = std::span<const uint8_t>(out_.front()).subspan(out_written_);
    base::Result<size_t> n = socket_.SendSome(rest);
    if (!n) return fail(n.error());
    if (*n == 0) return {};  // no room: POLLOUT tells when there is
    // Progress of any size renews the deadline. If 5000 bytes of an 8192-byte chunk go out,
    // out_written_ becomes 5000 and the next round offers the remaining 3192.
    send_deadline_ = now + kSendTimeout;
    out_bytes_ -= *n;
    out_written_ += *n;
    if (out_written_ == out_.front().size()) {
      out_.pop_front();
      out_written_ = 0;
    }
  }
  send_deadline_ = steady_clock::time_point::max();
  return {};
}

base::Result<std::vector<Link::Event>> Link::OnReady(short revents, steady_clock::time_point now) {
  std::vector<Event> out;
  if (step_ == Step::kResolving) {
    if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return out;
    uint64_t v;
    // Resets the eventfd's counter; otherwise poll would report it readable again at once.
    [[maybe_unused]] ssize_t n = ::read(lookup_->fd, &v, sizeof v);
    if (base::Status s = lookedUp(now); !s) return std::unexpected(s.error());
    return out;
  }
  if (step_ == Step::kConnecting) {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return out;
    if (base::Status done = socket_.ConnectResult(); !done) {
      last_connect_error_ = done.error();
      // A refused connect is no failure of the link while addresses remain.
      if (base::Status next = tryNextAddress(now); !next) return std::unexpected(next.error());
      return out;
    }
    if (base::Status s = sendRaw(channel_.Hello(), now); !s) return std::unexpected(s.error());
    // Set only after the send succeeded: on an error fail() has already moved the step to kClosed,
    // which must stand.
    step_ = Step::kHello;
    step_deadline_ = now + kConnectTimeout;
    return out;
  }
  if (step_ == Step::kIdle || step_ == Step::kClosed) return out;
  if ((revents & POLLOUT) != 0) {
    if (base::Status s = flush(now); !s) return std::unexpected(s.error());
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return out;

  std::array<uint8_t, 65536> buf;
  base::Result<size_t> got = socket_.Receive(buf, milliseconds(0));
  if (!got) return std::unexpected(fail(got.error()).error());
  if (*got == 0) return out;
  base::Result<std::vector<SecureChannel::Event>> events =
      channel_.Receive(std::span<const uint8_t>(buf.data(), *got), now);
  if (!events) return std::unexpected(fail(events.error()).error());
  for (SecureChannel::Event& e : *events) {
    switch (e.kind) {
      case SecureChannel::Event::Kind::kAcknowledged: {
        base::Result<Bytes> open = channel_.OpenRequest(ownId(), DateTime::FromTimePoint(clock_.NowUtc()));
        if (!open) return std::unexpected(fail(open.error()).error());
        if (base::Status s = sendRaw(std::move(*open), now); !s) return std::unexpected(s.error());
        step_ = Step::kOpening;
        step_deadline_ = now + kConnectTimeout;
        break;
      }
      case SecureChannel::Event::Kind::kOpened:
        // Renewals sent by Tick() are answered while the step is kOpen already, so the owner hears
        // of the opening only once.
        if (step_ == Step::kOpening) {
          step_ = Step::kOpen;
          step_deadline_ = steady_clock::time_point::max();
          out.push_back(Event{Event::Kind::kOpen, 0, Bytes{}});
        }
        break;
      case SecureChannel::Event::Kind::kResponse:
        out.push_back(Event{Event::Kind::kResponse, e.request_id, std::move(e.body)});
        break;
      case SecureChannel::Event::Kind::kFailed:
        // An error tied to one request is delivered as that request's response, and the link stays
        // up.
        out.push_back(Event{Event::Kind::kResponse, e.request_id, std::unexpected(*e.error)});
        break;
    }
  }
  return out;
}

base::Status Link::Tick(steady_clock::time_point now) {
  // In kOpen this deadline is at its maximum, so it limits only the steps on the way there.
  if (now >= step_deadline_) {
    if (step_ == Step::kResolving) return fail(base::Error{"lookup " + endpoint_.host + ": timed out"});
    if (step_ == Step::kConnecting) {
      last_connect_error_ = base::Error{std::string(kConnectTimedOut)};
      return tryNextAddress(now);
    }
    return fail(StatusError(kBadTimeout));
  }
  if (now >= send_deadline_) return fail(base::Error{"send: timed out"});
  if (step_ == Step::kOpen && channel_.RenewDue(now)) {
    base::Result<Bytes> open = channel_.OpenRequest(ownId(), DateTime::FromTimePoint(clock_.NowUtc()));
    if (!open) return fail(open.error());
    return sendRaw(std::move(*open), now);
  }
  return {};
}

steady_clock::time_point Link::NextTimer() const {
  if (step_ == Step::kClosed || step_ == Step::kIdle) {
    return steady_clock::time_point::max();
  }
  // While open, the renewal time replaces the step deadline; the send deadline counts in both
  // cases and is at its maximum when nothing is queued.
  return std::min(step_ == Step::kOpen ? channel_.RenewAt() : step_deadline_, send_deadline_);
}

base::Status Link::Send(uint32_t request_id, std::span<const uint8_t> body) {
  if (step_ != Step::kOpen) return std::unexpected(StatusError(kBadSecureChannelClosed));
  // Checked before encoding, which takes sequence numbers: a refused request leaves no gap in them.
  if (!out_.empty() && out_bytes_ + body.size() > kMaxQueuedBytes) {
    return std::unexpected(StatusError("send: queue full", kBadTcpNotEnoughResources));
  }
  base::Result<std::vector<Bytes>> chunks = channel_.EncodeMessage(request_id, body);
  if (!chunks) return std::unexpected(chunks.error());
  steady_clock::time_point now = clock_.NowSteady();
  for (Bytes& c : *chunks) {
    if (base::Status s = sendRaw(std::move(c), now); !s) return s;
  }
  return {};
}

void Link::Close() {
  if (step_ == Step::kOpen) {
    base::Result<Bytes> clo = channel_.CloseRequest(ownId(), DateTime::FromTimePoint(clock_.NowUtc()));
    // One attempt without waiting: what the socket does not take now is discarded by shut().
    if (clo) (void)sendRaw(std::move(*clo), clock_.NowSteady());
  }
  shut();
}

// An empty result covers a time-out, a failed or interrupted poll and a mere wake. Deadlines are
// not acted on here; that is left to Tick(). A null link waits on the wake descriptor alone, as
// poll ignores the descriptor -1.
base::Result<std::vector<Link::Event>> WaitOnLink(Link* link, int wake_fd, steady_clock::time_point until,
                                                  base::Clock& clock) {
  steady_clock::time_point now = clock.NowSteady();
  steady_clock::time_point next = link ? std::min(until, link->NextTimer()) : until;
  int timeout = static_cast<int>(kLongestPoll.count());
  if (next != steady_clock::time_point::max()) {
    timeout = static_cast<int>(
        std::clamp(std::chrono::ceil<milliseconds>(next - now), milliseconds(0), kLongestPoll).count());
  }
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {link ? link->fd() : -1, link ? link->PollEvents() : short{0}, 0}};
  if (::poll(fds, 2, timeout) <= 0) return std::vector<Link::Event>{};
  if (fds[0].revents & POLLIN) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
  }
  if (link == nullptr || fds[1].revents == 0) return std::vector<Link::Event>{};
  // Reads the clock again, as poll may have slept for up to a minute and the new deadlines count
  // from this moment.
  return link->OnReady(fds[1].revents, clock.NowSteady());
}

}  // namespace opcua
