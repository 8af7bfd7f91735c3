// One TCP connection with an open secure channel, and the I/O thread that owns it.
//
// Threads: Open() runs on the caller's thread until the channel is open, then starts the I/O thread,
// which alone touches the socket and the SecureChannel core afterwards: it sends queued requests,
// matches responses by request id (the server holds Publish requests, so answers come out of order),
// fails requests whose time is up, renews the channel token, and closes on any error. Call() and
// Close() may be used from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "opcua/codec/status.h"
#include "opcua/secure_channel.h"
#include "opcua/security_policy.h"
#include "opcua/socket.h"

namespace opcua {

inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

class Connection {
 public:
  // Called once on the I/O thread when the connection ends by itself (not after Close()), with the cause.
  using ClosedFn = std::function<void(const base::Error&)>;

  // Connects, exchanges Hello/Acknowledge and opens the secure channel, within kConnectTimeout per step.
  // Error: the server cannot be reached, sends ERR, or refuses the channel.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& endpoint_url,
                                                        std::unique_ptr<SecurityPolicy> policy, base::Clock& clock,
                                                        ClosedFn on_closed);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `request` (type NodeId + body) and waits for the response body (type NodeId + body).
  // `timeout` nullopt waits until the response comes or the connection ends.
  // Error: BadTimeout when the time is up, BadSecureChannelClosed when the connection is or becomes closed.
  base::Result<Bytes> Call(Bytes request, std::optional<std::chrono::milliseconds> timeout);

  // Sends CloseSecureChannel, closes the socket, fails waiting calls and joins the I/O thread.
  // Safe to call twice; must not be called on the I/O thread.
  void Close();

  bool closed() const { return closed_.load(); }

 private:
  struct Pending {
    std::promise<base::Result<Bytes>> promise;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  struct Outgoing {
    Bytes request;
    std::shared_ptr<Pending> pending;
  };

  Connection(Socket socket, std::unique_ptr<SecureChannel> channel, base::Clock& clock, ClosedFn on_closed,
             uint32_t next_request_id);
  void run(std::stop_token stop);
  base::Status step(std::chrono::steady_clock::time_point now);
  base::Status sendQueued(std::chrono::steady_clock::time_point now);
  void failAll(const base::Error& e);
  void wake();

  Socket socket_;
  std::unique_ptr<SecureChannel> channel_;
  base::Clock& clock_;
  ClosedFn on_closed_;
  int wake_fd_ = -1;

  std::mutex mutex_;                // guards queue_ and closing_
  std::deque<Outgoing> queue_;
  bool closing_ = false;
  std::atomic<bool> closed_{false};

  // I/O thread only.
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  uint32_t next_request_id_;
  uint32_t renew_request_id_ = 0;

  std::jthread thread_;
};

}  // namespace opcua
