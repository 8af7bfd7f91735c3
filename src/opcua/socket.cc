/*
 * Turns an endpoint text into addresses and moves bytes over a non-blocking TCP connection to one
 * of them. Connect runs the whole path and blocks: lookup, StartConnect, a poll for writability,
 * then ConnectResult, for one address after another until one succeeds. Those steps are also
 * public, so a caller with its own poll loop can run them itself in that order. A socket's only
 * state is the descriptor in fd_, -1 when it holds none, and failures come back as error values.
 */
#include "opcua/socket.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/strings.h"

namespace opcua {

using base::Fail;

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return Fail(base::Sprintf("endpoint %s: scheme must be opc.tcp://", std::string(url).c_str()));
  }
  std::string_view rest = url.substr(kScheme.size());
  // The path goes first, so that a colon in it cannot pass for the port separator: plc:4841/a:b
  // becomes plc:4841, which then splits at index 3 into plc and 4841.
  rest = rest.substr(0, rest.find('/'));
  Endpoint e;
  // Brackets keep the colons of an IPv6 host apart from the one before the port; after the closing
  // bracket only a colon or the end may follow.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail("endpoint " + std::string(url) + ": unclosed [");
    e.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Fail("endpoint " + std::string(url) + ": bad port");
    e.port = rest.empty() ? "" : std::string(rest.substr(1));
  } else {
    size_t colon = rest.rfind(':');
    // Without a colon the index is npos, and substr then takes all of rest as the host.
    e.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) e.port = std::string(rest.substr(colon + 1));
  }
  if (e.host.empty()) return Fail("endpoint " + std::string(url) + ": no host");
  // Covers both a missing port and a colon with nothing after it.
  if (e.port.empty()) e.port = "4840";
  for (char c : e.port) {
    if (c < '0' || c > '9') return Fail("endpoint " + std::string(url) + ": bad port");
  }
  return e;
}

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  // On a self-move, Close would drop the very descriptor that is to be kept.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    // Makes a second Close do nothing; a stale number could by then belong to another open
    // descriptor.
    fd_ = -1;
  }
}

namespace {

// Returns more than 0 when ready, 0 on timeout and -1 with errno set on failure. poll also reports
// a socket error or hang-up as ready, so the caller's next socket call has to tell which it was.
int pollOne(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(std::max<int64_t>(0, timeout.count()));
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n;
  }
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// getaddrinfo for `endpoint` with `flags`: the addresses, or the resolver's error code.
std::expected<std::vector<Address>, int> lookup(const Endpoint& endpoint, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(rc);
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Keeps the memcpy below within a.addr.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

base::Result<std::vector<Address>> ResolveEndpoint(const Endpoint& endpoint) {
  std::expected<std::vector<Address>, int> found = lookup(endpoint, 0);
  if (!found) return Fail(base::Sprintf("lookup %s: %s", endpoint.host.c_str(), ::gai_strerror(found.error())));
  return std::move(*found);
}

std::optional<std::vector<Address>> NumericAddresses(const Endpoint& endpoint) {
  // With both flags getaddrinfo only parses the text: no resolver, no file, no network.
  std::expected<std::vector<Address>, int> found = lookup(endpoint, AI_NUMERICHOST | AI_NUMERICSERV);
  if (!found) return std::nullopt;
  return std::move(*found);
}

base::Error DialError(const Endpoint& endpoint, const base::Error& last) {
  return base::Error{
      base::Sprintf("dial tcp %s:%s: %s", endpoint.host.c_str(), endpoint.port.c_str(), last.text.c_str())};
}

base::Result<Socket> Socket::StartConnect(const Address& address) {
  int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol);
  if (fd < 0) return std::unexpected(base::ErrnoError("socket", errno));
  // Takes ownership before connect, so the error return below closes the descriptor as well.
  Socket s(fd);
  // A non-blocking connect normally stops at EINPROGRESS, which means under way, not failed.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0 && errno != EINPROGRESS) {
    return std::unexpected(base::ErrnoError("connect", errno));
  }
  setNoDelay(fd);
  return s;
}

base::Status Socket::ConnectResult() const {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so ask once per connect, and only after the socket is
  // writable: while the connect is still pending it reads 0, the same as success.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(base::ErrnoError("connect", errno));
  if (err != 0) return std::unexpected(base::ErrnoError("connect", err));
  return {};
}

base::Result<Socket> Socket::Connect(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  base::Result<std::vector<Address>> addresses = ResolveEndpoint(endpoint);
  if (!addresses) return std::unexpected(addresses.error());
  // Stays the reported reason only if the address list is empty; otherwise each failed attempt
  // overwrites it.
  base::Error last{std::string(kConnectNoAddress)};
  for (const Address& a : *addresses) {
    base::Result<Socket> s = StartConnect(a);
    if (!s) {
      last = s.error();
      continue;
    }
    if (pollOne(s->fd(), POLLOUT, timeout) <= 0) {
      last = base::Error{std::string(kConnectTimedOut)};
      continue;
    }
    // A refused connect makes the socket writable too, so only this tells success from failure. A
    // failed s closes as the loop moves on.
    base::Status done = s->ConnectResult();
    if (done) return s;
    last = done.error();
  }
  return std::unexpected(DialError(endpoint, last));
}

base::Result<std::size_t> Socket::SendSome(std::span<const uint8_t> data) {
  if (fd_ < 0) return Fail("send: connection closed");
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is no error: the caller keeps the data and retries once the socket is
    // writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return std::unexpected(base::ErrnoError("send", errno));
  }
}

base::Result<std::size_t> Socket::Receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Fail("receive: connection closed");
  int n = pollOne(fd_, POLLIN, timeout);
  if (n < 0) return std::unexpected(base::ErrnoError("poll", errno));
  if (n == 0) return size_t{0};
  for (;;) {
    // buf must not be empty: recv into zero bytes returns 0, which is read below as the peer
    // closing.
    ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail("receive: connection closed by peer");
    if (errno == EINTR) continue;
    // poll can report data that is gone by the time recv runs; this looks like a timeout to the
    // caller.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return std::unexpected(base::ErrnoError("receive", errno));
  }
}

}  // namespace opcua
