// One TCP connection and its secure channel, without a thread of its own: the thread that owns it polls
// fd() for PollEvents(), calls OnReady() with what poll reported and Tick() when NextTimer() is due
// (WaitOnLink below does one such turn).
//
// Opening runs in steps (name lookup, TCP connect to each address in turn, Hello/Acknowledge,
// OpenSecureChannel), each of the last three within kConnectTimeout. None of its calls blocks: a host
// name is looked up on a short-lived helper thread whose answer the owner polls on fd(), and outgoing
// chunks wait in a queue that is written as the socket takes them (POLLOUT). Once open, it renews the
// channel token when due and turns service requests into chunks and chunks into responses. Any error it
// returns means the link is broken and must be dropped.
//
// Not thread-safe: one thread owns it. The lookup's helper thread shares nothing with it but the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
// Queued chunks that the socket takes no byte of for this long break the link ("send: timed out").
inline constexpr std::chrono::milliseconds kSendTimeout{10000};
// Service requests queued behind a stalled socket beyond this many bytes fail alone: far above what the
// service sends (kilobytes a request), small beside the gateway's memory. A request always goes out
// when nothing waits before it, whatever its size.
inline constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

// Looks up the addresses of an endpoint, as ResolveEndpoint does; may wait. Runs on a helper thread.
using Resolver = std::function<base::Result<std::vector<Address>>(const Endpoint&)>;

class Link {
 public:
  struct Event {
    // kOpen: the channel is open (once); kResponse: the answer to a request, or the server's abort of it.
    enum class Kind { kOpen, kResponse };
    Kind kind;
    uint32_t request_id = 0;
    base::Result<Bytes> body;
  };

  // `resolve` looks up a host name (a numeric address needs none); tests give one that waits or fails.
  Link(std::string endpoint_url, std::unique_ptr<SecurityPolicy> policy, base::Clock& clock,
       Resolver resolve = ResolveEndpoint);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts connecting to the endpoint's first address, or, for a host name, starts its lookup on a helper
  // thread; the connect follows in OnReady once fd() reports the answer. The lookup has no time limit
  // of its own (the system resolver's apply); Close and the destructor never wait for it.
  // Error: the URL does not parse, no address can be tried, or no descriptor is left for the lookup.
  base::Status Start(std::chrono::steady_clock::time_point now);

  // What to poll: the lookup's descriptor while the name is being looked up, the socket afterwards; -1
  // once closed.
  int fd() const;
  // POLLIN for the lookup; POLLOUT while the TCP connect is under way; POLLIN afterwards, with POLLOUT
  // while chunks wait to be written.
  short PollEvents() const;
  // What poll reported for fd(): the events completed. Error: the link is broken (the name is unknown,
  // "lookup host: ...", or "dial tcp host:port: ..." when no address connects, among others).
  base::Result<std::vector<Event>> OnReady(short revents, std::chrono::steady_clock::time_point now);
  // Fails a step whose time ran out and a queue that made no progress for kSendTimeout ("send: timed
  // out"), renews the channel token when due. Error: the link is broken.
  base::Status Tick(std::chrono::steady_clock::time_point now);
  // The next time Tick has something to do; max() when nothing.
  std::chrono::steady_clock::time_point NextTimer() const;

  // Queues a service request (type NodeId + body) under `request_id` and writes what the socket takes at
  // once; the rest goes out from OnReady. Error: the request cannot be encoded, or over kMaxQueuedBytes
  // wait already (BadTcpNotEnoughResources) (it alone fails; broken() stays false), or writing failed
  // (broken() is true).
  base::Status Send(uint32_t request_id, std::span<const uint8_t> body);

  // Queues CloseSecureChannel when the channel is open, writes what the socket takes at once and closes
  // the socket; what it did not take is dropped. Safe to call twice.
  void Close();

  bool open() const { return step_ == Step::kOpen; }
  bool broken() const { return broken_; }

 private:
  enum class Step { kIdle, kResolving, kConnecting, kHello, kOpening, kOpen, kClosed };
  struct Lookup;

  base::Status tryNextAddress(std::chrono::steady_clock::time_point now);
  base::Status lookedUp(std::chrono::steady_clock::time_point now);
  // Queues `chunk` behind those waiting and writes what the socket takes.
  base::Status sendRaw(Bytes chunk, std::chrono::steady_clock::time_point now);
  base::Status flush(std::chrono::steady_clock::time_point now);
  // Closes the socket, drops the lookup and the queue: the link is closed.
  void shut();
  base::Status fail(base::Error e);

  std::string endpoint_url_;
  Endpoint endpoint_;
  base::Clock& clock_;
  Resolver resolve_;
  SecureChannel channel_;
  Socket socket_;
  std::shared_ptr<Lookup> lookup_;  // while kResolving; shared with the helper thread
  Step step_ = Step::kIdle;
  bool broken_ = false;
  std::vector<Address> addresses_;
  size_t next_address_ = 0;
  base::Error last_connect_error_{std::string(kConnectNoAddress)};
  std::chrono::steady_clock::time_point step_deadline_ = std::chrono::steady_clock::time_point::max();
  std::deque<Bytes> out_;  // chunks not yet written whole, in order
  size_t out_written_ = 0;  // bytes of out_.front() already written
  size_t out_bytes_ = 0;    // bytes in out_ not yet written
  std::chrono::steady_clock::time_point send_deadline_ = std::chrono::steady_clock::time_point::max();
  uint32_t ownId() { return kLinkRequestIds | ++own_ids_; }
  uint32_t own_ids_ = 0;
};

// One wait of the loop that owns `link` (null: none): polls its fd() for its PollEvents() and `wake_fd`
// (-1: none; drained when readable) until `until` or the link's NextTimer(), whichever comes first, at
// most a minute, then hands what poll reported to the link. It does not call Tick. The events
// completed; none when the time ran out or only `wake_fd` woke it. Error: the link is broken.
base::Result<std::vector<Link::Event>> WaitOnLink(Link* link, int wake_fd, std::chrono::steady_clock::time_point until,
                                                  base::Clock& clock);

}  // namespace opcua
