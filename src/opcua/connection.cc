/*
 * Runs an OPC UA client connection on a thread of its own while callers block for their answers.
 * Open does the handshake on the caller's thread and starts the connection thread once the channel
 * is open. Call puts a request on the queue under the mutex and wakes the thread through an
 * eventfd; the thread sends it, keeps it in pending_ by request id and completes its promise when
 * the response, an error or the deadline comes. The queue is shared under the mutex, whereas
 * pending_, the request ids and channel traffic belong to the connection thread once it runs.
 */
#include "opcua/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>


namespace opcua {

using base::Fail;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Reads from `socket` into `channel` until an event of `want` arrives or the time is up.
base::Status awaitEvent(Socket& socket, SecureChannel& channel, base::Clock& clock, SecureChannel::Event::Kind want) {
  steady_clock::time_point deadline = clock.NowSteady() + kConnectTimeout;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    steady_clock::time_point now = clock.NowSteady();
    if (now >= deadline) return std::unexpected(StatusError(kBadTimeout));
    // The cast cuts off fractions of a millisecond, so 1 ms is added: with 0.4 ms left the wait is
    // 1 ms instead of a spin with 0. A result of 0 bytes goes back to the deadline check.
    base::Result<size_t> n =
        socket.Receive(buf, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) continue;
    base::Result<std::vector<SecureChannel::Event>> events =
        channel.Receive(std::span<const uint8_t>(buf.data(), *n), clock.NowSteady());
    if (!events) return std::unexpected(events.error());
    for (const SecureChannel::Event& e : *events) {
      if (e.kind == want) return {};
    }
  }
}

}  // namespace

// The order is fixed by the protocol: Hello must be acknowledged before the channel can be opened.
// Each wait has its own kConnectTimeout, so the whole may take several times that. If a step
// fails, no Connection exists yet and on_closed is not called.
base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& endpoint_url,
                                                           std::unique_ptr<SecurityPolicy> policy,
                                                           base::Clock& clock, ClosedFn on_closed) {
  base::Result<Endpoint> endpoint = ParseEndpoint(endpoint_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  base::Result<Socket> socket = Socket::Connect(*endpoint, kConnectTimeout);
  if (!socket) return std::unexpected(socket.error());

  auto channel = std::make_unique<SecureChannel>(std::move(policy), endpoint_url);
  Bytes hello = channel->Hello();
  if (base::Status s = socket->SendAll(hello, kConnectTimeout); !s) return std::unexpected(s.error());
  if (base::Status s = awaitEvent(*socket, *channel, clock, SecureChannel::Event::Kind::kAcknowledged); !s) {
    return std::unexpected(s.error());
  }
  base::Result<Bytes> open = channel->OpenRequest(1, DateTime::FromTimePoint(clock.NowUtc()));
  if (!open) return std::unexpected(open.error());
  if (base::Status s = socket->SendAll(*open, kConnectTimeout); !s) return std::unexpected(s.error());
  if (base::Status s = awaitEvent(*socket, *channel, clock, SecureChannel::Event::Kind::kOpened); !s) {
    return std::unexpected(s.error());
  }
  // Request id 1 went to the open request above, so the connection counts on from 2.
  return std::unique_ptr<Connection>(
      new Connection(std::move(*socket), std::move(channel), clock, std::move(on_closed), 2));
}

Connection::Connection(Socket socket, std::unique_ptr<SecureChannel> channel, base::Clock& clock, ClosedFn on_closed,
                       uint32_t next_request_id)
    : socket_(std::move(socket)),
      channel_(std::move(channel)),
      clock_(clock),
      on_closed_(std::move(on_closed)),
      next_request_id_(next_request_id) {
  // The eventfd must exist before the thread starts, since step polls it. The thread comes last
  // because run uses the other members at once.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Connection::~Connection() {
  // Close joins the thread first, so when another thread destroys the connection, the descriptor
  // is no longer being polled when it is closed.
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// Blocks until the promise is set; without a timeout that can last until the connection ends. The
// deadline counts from here, so time spent in the queue is included.
base::Result<Bytes> Connection::Call(Bytes request, std::optional<milliseconds> timeout) {
  auto pending = std::make_shared<Pending>();
  if (timeout) pending->deadline = clock_.NowSteady() + *timeout;
  std::future<base::Result<Bytes>> result = pending->promise.get_future();
  {
    std::lock_guard l(mutex_);
    if (closing_ || closed_) return std::unexpected(StatusError(kBadSecureChannelClosed));
    queue_.push_back(Outgoing{std::move(request), pending});
  }
  // The wake-up comes after the push. If the thread is between emptying the queue and polling, the
  // eventfd stays readable and poll returns at once, so the request does not wait for the next
  // timer.
  wake();
  return result.get();
}

void Connection::Close() {
  {
    std::lock_guard l(mutex_);
    closing_ = true;
  }
  // The on_closed callback runs on the connection thread, and a Close from there must not join
  // itself. A later call finds the thread no longer joinable and does nothing more.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    // The stop has to be requested before the wake-up; the other way round the thread could wake,
    // see no stop and sleep again for up to 60 seconds.
    thread_.request_stop();
    wake();
    thread_.join();
  }
}

void Connection::failAll(const base::Error& e) {
  // Set before the queue is taken: a Call that gets the mutex earlier has its request swapped out
  // and failed here, and one that gets it later sees closed_ and returns an error.
  closed_ = true;
  std::deque<Outgoing> queued;
  {
    std::lock_guard l(mutex_);
    queued.swap(queue_);
  }
  for (Outgoing& o : queued) o.pending->promise.set_value(std::unexpected(e));
  for (auto& [id, p] : pending_) p->promise.set_value(std::unexpected(e));
  pending_.clear();
}

base::Status Connection::sendQueued(steady_clock::time_point now) {
  std::deque<Outgoing> queued;
  {
    std::lock_guard l(mutex_);
    // Swapping keeps the lock short, so callers can queue more requests while encoding and
    // blocking sends go on.
    queued.swap(queue_);
  }
  for (Outgoing& o : queued) {
    uint32_t id = next_request_id_++;
    // Ids skip 0 when the counter wraps, as 0 in renew_request_id_ means that no renewal is under
    // way.
    if (next_request_id_ == 0) next_request_id_ = 1;
    base::Result<std::vector<Bytes>> chunks = channel_->EncodeMessage(id, o.request);
    if (!chunks) {
      // A request we cannot encode (too large) fails alone; the channel stays usable.
      o.pending->promise.set_value(std::unexpected(chunks.error()));
      continue;
    }
    // Entered before sending, so if the send of this request fails, failAll finds it and its
    // caller gets the error.
    pending_.emplace(id, o.pending);
    for (const Bytes& c : *chunks) {
      if (base::Status s = socket_.SendAll(c, kConnectTimeout); !s) return s;
    }
  }
  // A nonzero renew_request_id_ holds back a second renewal until kOpened resets it in step.
  if (channel_->RenewDue(now) && renew_request_id_ == 0) {
    renew_request_id_ = next_request_id_++;
    base::Result<Bytes> open = channel_->OpenRequest(renew_request_id_, DateTime::FromTimePoint(clock_.NowUtc()));
    if (!open) return std::unexpected(open.error());
    if (base::Status s = socket_.SendAll(*open, kConnectTimeout); !s) return s;
  }
  return {};
}

base::Status Connection::step(steady_clock::time_point now) {
  if (base::Status s = sendQueued(now); !s) return s;

  // Fail requests whose time is up; the next wake-up is the earliest deadline or the renewal.
  steady_clock::time_point next = channel_->RenewAt();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->deadline && *it->second->deadline <= now) {
      it->second->promise.set_value(std::unexpected(StatusError(kBadTimeout)));
      it = pending_.erase(it);
      continue;
    }
    if (it->second->deadline) next = std::min(next, *it->second->deadline);
    ++it;
  }
  milliseconds wait = milliseconds(60000);
  if (next != steady_clock::time_point::max()) {
    // Rounding up by 1 ms makes poll return after the deadline rather than just before it: 2500.4
    // ms left gives a wait of 2501. A time already past gives 0, and 60 seconds is the ceiling.
    wait = std::clamp(std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1), milliseconds(0), wait);
  }

  pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (n < 0 && errno != EINTR) return std::unexpected(base::ErrnoError("poll", errno));
  // A timeout or an interrupted poll is no error; the next step works out the deadlines afresh.
  if (n <= 0) return {};
  if (fds[1].revents & POLLIN) {
    // Several wake-ups add up in the eventfd counter, and one read sets it back to 0. Left unread,
    // it would make the following polls return at once.
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
  }
  // Hang-up and error conditions go through Receive as well, so that it can report the cause.
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    std::array<uint8_t, 65536> buf;
    base::Result<size_t> got = socket_.Receive(buf, milliseconds(0));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    base::Result<std::vector<SecureChannel::Event>> events =
        channel_->Receive(std::span<const uint8_t>(buf.data(), *got), clock_.NowSteady());
    if (!events) return std::unexpected(events.error());
    for (SecureChannel::Event& e : *events) {
      if (e.kind == SecureChannel::Event::Kind::kOpened) {
        renew_request_id_ = 0;
        continue;
      }
      if (e.kind != SecureChannel::Event::Kind::kResponse && e.kind != SecureChannel::Event::Kind::kFailed) continue;
      auto it = pending_.find(e.request_id);
      if (it == pending_.end()) continue;  // answered after its time was up
      if (e.error) {
        it->second->promise.set_value(std::unexpected(*e.error));
      } else {
        it->second->promise.set_value(std::move(e.body));
      }
      pending_.erase(it);
    }
  }
  return {};
}

void Connection::run(std::stop_token stop) {
  base::Error cause;
  bool by_itself = false;
  while (!stop.stop_requested()) {
    base::Status s = step(clock_.NowSteady());
    if (!s) {
      cause = s.error();
      by_itself = true;
      break;
    }
  }
  if (!by_itself) {
    // Orderly close: send what is queued is pointless now; tell the server we are going.
    base::Result<Bytes> clo = channel_->CloseRequest(next_request_id_++, DateTime::FromTimePoint(clock_.NowUtc()));
    if (clo) (void)socket_.SendAll(*clo, milliseconds(1000));
  }
  // Waiting callers are released after the socket is closed, and on_closed_ runs after that, so
  // the callback finds no request still in pending_. It is called for a failure but not after a
  // requested stop.
  socket_.Close();
  failAll(by_itself ? base::Wrap("connection closed", cause) : StatusError(kBadSecureChannelClosed));
  if (by_itself && on_closed_) on_closed_(cause);
}

}  // namespace opcua
