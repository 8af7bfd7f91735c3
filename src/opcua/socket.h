// TCP connection to an OPC UA server, and the endpoint text "opc.tcp://host:port[/path]".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "base/error.h"
#include "opcua/core/constants.h"

namespace opcua {

struct Endpoint {
  std::string host;
  std::string port;  // "4840" when the text names none
};

// Splits "opc.tcp://host:port/path" (host may be "[v6]"). Error: another scheme, or no host.
base::Result<Endpoint> ParseEndpoint(std::string_view url);

// One resolved address to connect to.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  int socktype = 0;
  int protocol = 0;
};

// The addresses of `endpoint`, in the resolver's order. May wait on the network for a host name.
// Error: the name is unknown ("lookup host: ...").
base::Result<std::vector<Address>> ResolveEndpoint(const Endpoint& endpoint);
// The address of `endpoint` when its host is a numeric IPv4 or IPv6 address, found without a lookup and
// without waiting; nullopt when the host is a name.
std::optional<std::vector<Address>> NumericAddresses(const Endpoint& endpoint);

// "dial tcp host:port: <why the last address failed>", the error of a connection that found no address
// to connect to (kConnectTimedOut or kConnectNoAddress when none answered).
base::Error DialError(const Endpoint& endpoint, const base::Error& last);

// One connected TCP socket (close-on-exec, no Nagle). Move-only; closes on destruction.
// Not thread-safe: one thread owns it (the connection's I/O thread once the channel is open).
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves and connects, trying each address in turn, within `timeout` per address.
  // Error: name unknown, refused, unreachable or timed out, with the reason.
  static base::Result<Socket> Connect(const Endpoint& endpoint, std::chrono::milliseconds timeout);

  // Starts a connect to `address` without waiting: the socket becomes writable when it is done, and
  // ConnectResult() then tells how it went. Error: no socket, or the connect failed at once.
  static base::Result<Socket> StartConnect(const Address& address);
  // The outcome of a started connect once the socket is writable. Error: refused, unreachable, ...
  base::Status ConnectResult() const;

  // Writes what fits of `data` now, without waiting: the bytes written, 0 when there is no room.
  // Error: the peer closed the connection, or a socket error.
  base::Result<std::size_t> SendSome(std::span<const uint8_t> data);

  // Reads what is there into `buf`, waiting up to `timeout`: 0 bytes means the time ran out.
  // Error: the peer closed the connection, or a socket error.
  base::Result<std::size_t> Receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout);

  // Half-closes for writing and closes; safe to call twice.
  void Close();

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace opcua
