// One TCP connection and its secure channel, without a thread of its own: the thread that owns it polls
// fd() for PollEvents(), calls OnReady() with what poll reported and Tick() when NextTimer() is due
// (WaitOnLink below does one such turn).
//
// Opening runs in steps (name lookup, TCP connect to each address in turn, Hello/Acknowledge,
// OpenSecureChannel), the first within kLookupTimeout, each of the last three within kConnectTimeout.
// None of its calls blocks: a host name is looked up on a helper thread (see NameLookup) whose answer the
// owner polls on fd(), and outgoing chunks wait in a queue that is written as the socket takes them
// (POLLOUT). Once open, it renews the channel token when due and turns service requests into chunks and
// chunks into responses. Any error it returns means the link is broken and must be dropped.
//
// Not thread-safe: one thread owns it. The lookup's helper thread shares nothing with it but the answer.
// The times are on the owner's clock (the one handed to the constructor, passed in as `now`).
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
#include "opcua/core/constants.h"
#include "opcua/core/secure_channel.h"
#include "opcua/crypto/security_policy.h"
#include "opcua/socket.h"

namespace opcua {

inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
// A name lookup without an answer for this long breaks the link ("lookup <host>: timed out").
inline constexpr std::chrono::milliseconds kLookupTimeout{30000};
// An answer that came in after its link gave up serves a later link if its lookup began less than this
// long before that link started; an older one is dropped and the name looked up again.
inline constexpr std::chrono::milliseconds kLookupReuse{60000};
// Queued chunks that the socket takes no byte of for this long break the link ("send: timed out").
inline constexpr std::chrono::milliseconds kSendTimeout{10000};
// Service requests queued behind a stalled socket beyond this many bytes fail alone: far above what the
// service sends (kilobytes a request), small beside the gateway's memory. A request always goes out
// when nothing waits before it, whatever its size.
inline constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

// Looks up the addresses of an endpoint, as ResolveEndpoint does; may wait. Runs on a helper thread.
using Resolver = std::function<base::Result<std::vector<Address>>(const Endpoint&)>;

// The name lookups of the successive links of one owner (a session's I/O thread makes a link for each
// connect attempt): at most one is under way at a time. A system resolver cannot be cancelled, so a link
// that gives up on its lookup (its time ran out, or it was closed) leaves it running on its helper thread.
// The next link takes it over: it waits for that same answer under its own kLookupTimeout rather than
// starting a second thread beside a resolver that hangs, and uses an answer that came in meanwhile (see
// kLookupReuse). A link to another endpoint waits for the running lookup to end, then starts its own.
// Not thread-safe: the owner's thread uses it through its links; it must outlive them. A helper thread
// shares only its own lookup's answer and may outlive this object.
class NameLookup {
 public:
  explicit NameLookup(Resolver resolve = ResolveEndpoint);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

 private:
  friend class Link;
  struct Pending;

  // The lookup that a link looking up `endpoint` from `now` on waits for: the one under way (whatever its
  // endpoint), a recent answer nobody took, or a new one on a helper thread.
  // Error: no descriptor is left for a new one.
  base::Result<std::shared_ptr<Pending>> join(const Endpoint& endpoint, std::chrono::steady_clock::time_point now);
  // `pending`'s answer was taken: it serves no other link.
  void taken(const std::shared_ptr<Pending>& pending);

  Resolver resolve_;
  std::shared_ptr<Pending> current_;  // the last lookup started, until its answer is taken or dropped
};

class Link {
 public:
  struct Event {
    // kOpen: the channel is open (once); kResponse: the answer to a request, or the server's abort of it.
    enum class Kind { kOpen, kResponse };
    Kind kind;
    uint32_t request_id = 0;
    base::Result<Bytes> body;
  };

  // `lookups` looks up a host name (a numeric address needs none); it must outlive the link.
  Link(std::string endpoint_url, std::unique_ptr<SecurityPolicy> policy, base::Clock& clock, NameLookup& lookups);
  // A link with lookups of its own, made with `resolve`; tests give one that waits or fails.
  Link(std::string endpoint_url, std::unique_ptr<SecurityPolicy> policy, base::Clock& clock,
       Resolver resolve = ResolveEndpoint);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts connecting to the endpoint's first address, or, for a host name, starts its lookup (or takes
  // over one under way, see NameLookup); the connect follows in OnReady once fd() reports the answer.
  // Tick breaks the link when the answer has not come within kLookupTimeout; Close and the destructor
  // never wait for it.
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
  // Fails a step whose time ran out ("lookup <host>: timed out" for the name lookup) and a queue that
  // made no progress for kSendTimeout ("send: timed out"), renews the channel token when due.
  // Error: the link is broken.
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

  base::Status tryNextAddress(std::chrono::steady_clock::time_point now);
  // Waits for the lookup that lookups_ gives for the endpoint. Error: none can be started.
  base::Status waitForLookup(std::chrono::steady_clock::time_point now);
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
  std::unique_ptr<NameLookup> own_lookups_;  // when made with a resolver
  NameLookup& lookups_;
  SecureChannel channel_;
  Socket socket_;
  std::shared_ptr<NameLookup::Pending> lookup_;  // while kResolving; shared with lookups_ and the helper thread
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
