// One TCP connection and its secure channel, without a thread of its own: the thread that owns it polls
// fd() for PollEvents(), calls OnReady() with what poll reported and Tick() when NextTimer() is due.
//
// Opening runs in steps (TCP connect to each address in turn, Hello/Acknowledge, OpenSecureChannel),
// each within kConnectTimeout, none blocking; once open, it renews the channel token when due and turns
// service requests into chunks and chunks into responses. Any error it returns means the link is broken
// and must be dropped.
//
// Not thread-safe: one thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "opcua/constants.h"
#include "opcua/secure_channel.h"
#include "opcua/security_policy.h"
#include "opcua/socket.h"

namespace opcua {

inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

class Link {
 public:
  struct Event {
    // kOpen: the channel is open (once); kResponse: the answer to a request, or the server's abort of it.
    enum class Kind { kOpen, kResponse };
    Kind kind;
    uint32_t request_id = 0;
    base::Result<Bytes> body;
  };

  Link(std::string endpoint_url, std::unique_ptr<SecurityPolicy> policy, base::Clock& clock);

  // Resolves the endpoint and starts connecting to its first address.
  // Error: the URL does not parse, the name is unknown, or no address can be tried.
  base::Status Start(std::chrono::steady_clock::time_point now);

  int fd() const { return socket_.fd(); }
  // POLLOUT while the TCP connect is under way, POLLIN afterwards.
  short PollEvents() const;
  // What poll reported for fd(): the events completed. Error: the link is broken.
  base::Result<std::vector<Event>> OnReady(short revents, std::chrono::steady_clock::time_point now);
  // Fails a step whose time ran out, renews the channel token when due. Error: the link is broken.
  base::Status Tick(std::chrono::steady_clock::time_point now);
  // The next time Tick has something to do; max() when nothing.
  std::chrono::steady_clock::time_point NextTimer() const;

  // Sends a service request (type NodeId + body) under `request_id`. Error: the request cannot be
  // encoded (it alone fails; broken() stays false), or sending failed (broken() is true).
  base::Status Send(uint32_t request_id, std::span<const uint8_t> body);

  // Sends CloseSecureChannel when the channel is open and closes the socket. Safe to call twice.
  void Close();

  bool open() const { return step_ == Step::kOpen; }
  bool broken() const { return broken_; }

 private:
  enum class Step { kIdle, kConnecting, kHello, kOpening, kOpen, kClosed };

  base::Status tryNextAddress(std::chrono::steady_clock::time_point now);
  base::Status sendRaw(std::span<const uint8_t> bytes);
  base::Status fail(base::Error e);

  std::string endpoint_url_;
  Endpoint endpoint_;
  base::Clock& clock_;
  SecureChannel channel_;
  Socket socket_;
  Step step_ = Step::kIdle;
  bool broken_ = false;
  std::vector<Address> addresses_;
  size_t next_address_ = 0;
  base::Error last_connect_error_{std::string(kConnectNoAddress)};
  std::chrono::steady_clock::time_point step_deadline_ = std::chrono::steady_clock::time_point::max();
  uint32_t ownId() { return kLinkRequestIds | ++own_ids_; }
  uint32_t own_ids_ = 0;
};

}  // namespace opcua
