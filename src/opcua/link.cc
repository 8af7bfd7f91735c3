#include "opcua/link.h"

#include <poll.h>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "opcua/codec/status.h"

namespace opcua {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {
constexpr milliseconds kCloseSendTimeout{1000};
}  // namespace

Link::Link(std::string endpoint_url, std::unique_ptr<SecurityPolicy> policy, base::Clock& clock)
    : endpoint_url_(std::move(endpoint_url)), clock_(clock), channel_(std::move(policy), endpoint_url_) {}

base::Status Link::fail(base::Error e) {
  broken_ = true;
  step_ = Step::kClosed;
  socket_.Close();
  return std::unexpected(std::move(e));
}

base::Status Link::Start(steady_clock::time_point now) {
  base::Result<Endpoint> endpoint = ParseEndpoint(endpoint_url_);
  if (!endpoint) return fail(endpoint.error());
  endpoint_ = std::move(*endpoint);
  base::Result<std::vector<Address>> addresses = ResolveEndpoint(endpoint_);
  if (!addresses) return fail(addresses.error());
  addresses_ = std::move(*addresses);
  step_ = Step::kConnecting;
  return tryNextAddress(now);
}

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

short Link::PollEvents() const { return step_ == Step::kConnecting ? POLLOUT : POLLIN; }

base::Status Link::sendRaw(std::span<const uint8_t> bytes) {
  if (base::Status s = socket_.SendAll(bytes, kConnectTimeout); !s) return fail(s.error());
  return {};
}

base::Result<std::vector<Link::Event>> Link::OnReady(short revents, steady_clock::time_point now) {
  std::vector<Event> out;
  if (step_ == Step::kConnecting) {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return out;
    if (base::Status done = socket_.ConnectResult(); !done) {
      last_connect_error_ = done.error();
      if (base::Status next = tryNextAddress(now); !next) return std::unexpected(next.error());
      return out;
    }
    if (base::Status s = sendRaw(channel_.Hello()); !s) return std::unexpected(s.error());
    step_ = Step::kHello;
    step_deadline_ = now + kConnectTimeout;
    return out;
  }
  if (step_ == Step::kIdle || step_ == Step::kClosed || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return out;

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
        if (base::Status s = sendRaw(*open); !s) return std::unexpected(s.error());
        step_ = Step::kOpening;
        step_deadline_ = now + kConnectTimeout;
        break;
      }
      case SecureChannel::Event::Kind::kOpened:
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
        out.push_back(Event{Event::Kind::kResponse, e.request_id, std::unexpected(*e.error)});
        break;
    }
  }
  return out;
}

base::Status Link::Tick(steady_clock::time_point now) {
  if (now >= step_deadline_) {
    if (step_ == Step::kConnecting) {
      last_connect_error_ = base::Error{std::string(kConnectTimedOut)};
      return tryNextAddress(now);
    }
    return fail(StatusError(kBadTimeout));
  }
  if (step_ == Step::kOpen && channel_.RenewDue(now)) {
    base::Result<Bytes> open = channel_.OpenRequest(ownId(), DateTime::FromTimePoint(clock_.NowUtc()));
    if (!open) return fail(open.error());
    return sendRaw(*open);
  }
  return {};
}

steady_clock::time_point Link::NextTimer() const {
  if (step_ == Step::kOpen) return channel_.RenewAt();
  if (step_ == Step::kClosed || step_ == Step::kIdle) return steady_clock::time_point::max();
  return step_deadline_;
}

base::Status Link::Send(uint32_t request_id, std::span<const uint8_t> body) {
  if (step_ != Step::kOpen) return std::unexpected(StatusError(kBadSecureChannelClosed));
  base::Result<std::vector<Bytes>> chunks = channel_.EncodeMessage(request_id, body);
  if (!chunks) return std::unexpected(chunks.error());
  for (const Bytes& c : *chunks) {
    if (base::Status s = sendRaw(c); !s) return s;
  }
  return {};
}

void Link::Close() {
  if (step_ == Step::kOpen) {
    base::Result<Bytes> clo = channel_.CloseRequest(ownId(), DateTime::FromTimePoint(clock_.NowUtc()));
    if (clo) (void)socket_.SendAll(*clo, kCloseSendTimeout);
  }
  step_ = Step::kClosed;
  socket_.Close();
}

}  // namespace opcua
