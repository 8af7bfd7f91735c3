// The link against a scripted server on loopback, polled by the test as the session's I/O thread does.
#include "opcua/link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "tests/fakes/channel_fixtures.h"
#include "tests/fakes/fake_clock.h"

namespace opcua {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

// A loopback peer on a thread of its own: accepts, then runs `script`.
class ScriptedServer : public LoopbackPeer {
 public:
  explicit ScriptedServer(std::function<void(ScriptedServer&)> script)
      : thread_([this, script = std::move(script)] { script(*this); }) {}
  ~ScriptedServer() { thread_.join(); }

 private:
  std::thread thread_;
};

// Polls `link` with WaitOnLink, as the session's I/O thread does, until `done` holds or it fails (at most
// 10 s of real time); the events seen. Timers are not run.
base::Result<std::vector<Link::Event>> pump(Link& link, const std::function<bool(const std::vector<Link::Event>&)>& done,
                                            base::Clock& clock = base::RealClock()) {
  std::vector<Link::Event> seen;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done(seen) && std::chrono::steady_clock::now() < until) {
    base::Result<std::vector<Link::Event>> events = WaitOnLink(&link, -1, clock.NowSteady() + 100ms, clock);
    if (!events) return std::unexpected(events.error());
    for (Link::Event& e : *events) seen.push_back(std::move(e));
  }
  return seen;
}

bool opened(const std::vector<Link::Event>& events) {
  return std::any_of(events.begin(), events.end(), [](const Link::Event& e) { return e.kind == Link::Event::Kind::kOpen; });
}

TEST(Link, OpensTheChannelAndMatchesResponsesByRequestId) {
  ScriptedServer server([](ScriptedServer& s) {
    s.AcceptAndOpen();
    std::vector<Bytes> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(s.ReadChunk());
    std::reverse(requests.begin(), requests.end());  // answers in the other order
    for (const Bytes& r : requests) s.Reply(LoopbackPeer::RequestId(r), LoopbackPeer::Body(r));
    s.ReadChunk();  // CLO
  });
  Link link(server.url(), NewSecurityPolicyNone(), base::RealClock());
  ASSERT_TRUE(link.Start(std::chrono::steady_clock::now()));
  base::Result<std::vector<Link::Event>> open = pump(link, opened);
  ASSERT_TRUE(open) << open.error().text;
  ASSERT_TRUE(link.open());
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(link.Send(id, Bytes{static_cast<uint8_t>(id)}));
  base::Result<std::vector<Link::Event>> answers = pump(link, [](const auto& e) { return e.size() == 3; });
  ASSERT_TRUE(answers) << answers.error().text;
  ASSERT_EQ(answers->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Link::Event& e = (*answers)[i];
    EXPECT_EQ(e.request_id, 3 - i);
    ASSERT_TRUE(e.body);
    EXPECT_EQ(*e.body, Bytes{static_cast<uint8_t>(3 - i)});
  }
  link.Close();
}

TEST(Link, BreaksOnMalformedInput) {
  ScriptedServer server([](ScriptedServer& s) {
    s.AcceptAndOpen();
    s.Send(B().s("XYZF").u32(12).u32(0).done());
  });
  Link link(server.url(), NewSecurityPolicyNone(), base::RealClock());
  ASSERT_TRUE(link.Start(std::chrono::steady_clock::now()));
  base::Result<std::vector<Link::Event>> r = pump(link, [](const auto&) { return false; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(link.broken());
  EXPECT_FALSE(r.error().text.empty());
}

TEST(Link, FailsWhenNothingListens) {
  std::string url;
  {
    LoopbackPeer closed;  // a port whose listener is gone
    url = closed.url();
  }
  Link link(url, NewSecurityPolicyNone(), base::RealClock());
  base::Status started = link.Start(std::chrono::steady_clock::now());
  base::Result<std::vector<Link::Event>> r =
      started ? pump(link, [](const auto&) { return false; }) : std::unexpected(started.error());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("dial tcp 127.0.0.1:", 0), 0u) << r.error().text;
  EXPECT_NE(r.error().text.find("refused"), std::string::npos) << r.error().text;
}

// Each opening step has 10 s: an unanswered Hello fails the link at that time, not before.
TEST(Link, AnUnansweredHelloFailsAfterTheConnectTimeout) {
  std::promise<void> done;
  ScriptedServer server([&](ScriptedServer& s) {
    s.Accept();
    s.ReadChunk();  // HEL, never answered
    done.get_future().wait();
  });
  fakes::FakeClock clock;
  Link link(server.url(), NewSecurityPolicyNone(), clock);
  ASSERT_TRUE(link.Start(clock.NowSteady()));
  pollfd p{link.fd(), link.PollEvents(), 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_TRUE(link.OnReady(p.revents, clock.NowSteady()));  // connected: Hello sent
  EXPECT_EQ(link.NextTimer(), clock.NowSteady() + kConnectTimeout);
  clock.Advance(kConnectTimeout - 1ms);
  EXPECT_TRUE(link.Tick(clock.NowSteady()));
  clock.Advance(1ms);
  base::Status late = link.Tick(clock.NowSteady());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().opcua_status, kBadTimeout);
  done.set_value();
}

// Shrinks the link's socket buffer, so that a peer that stops reading stalls it after a few hundred KB.
void shrinkSendBuffer(const Link& link) {
  int size = 4096;
  ASSERT_EQ(::setsockopt(link.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

// A request body of `size` bytes, all `id`.
Bytes bodyOf(uint32_t id, size_t size = 65536) { return Bytes(size, static_cast<uint8_t>(id)); }

// Sends requests 1, 2, ... until the socket stops taking bytes and some wait in the queue: the id of the
// last one sent.
uint32_t fillUntilQueued(Link& link) {
  uint32_t id = 0;
  while ((link.PollEvents() & POLLOUT) == 0 && id < 1000) {
    ++id;
    base::Status sent = link.Send(id, bodyOf(id));
    EXPECT_TRUE(sent) << sent.error().text;
    if (!sent) break;
  }
  EXPECT_NE(link.PollEvents() & POLLOUT, 0);
  return id;
}

// A peer that stops reading fills the queue without blocking Send; the link keeps its timers, refuses
// requests beyond the cap alone, and breaks after kSendTimeout without progress.
TEST(Link, AStalledPeerQueuesSendsUntilTheSendTimeoutBreaksTheLink) {
  std::promise<void> release;
  ScriptedServer server([released = release.get_future().share()](ScriptedServer& s) {
    s.AcceptAndOpen();
    released.wait_for(30s);  // reads nothing more
  });
  fakes::FakeClock clock;
  Link link(server.url(), NewSecurityPolicyNone(), clock);
  ASSERT_TRUE(link.Start(clock.NowSteady()));
  base::Result<std::vector<Link::Event>> open = pump(link, opened, clock);
  ASSERT_TRUE(open) << open.error().text;
  ASSERT_TRUE(link.open());
  shrinkSendBuffer(link);

  uint32_t id = fillUntilQueued(link);
  EXPECT_EQ(link.NextTimer(), clock.NowSteady() + kSendTimeout);
  base::Status refused;
  while (refused && id < 1000) {
    ++id;
    refused = link.Send(id, bodyOf(id));
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().opcua_status, kBadTcpNotEnoughResources) << refused.error().text;
  EXPECT_FALSE(link.broken());
  EXPECT_GE(id * 65536, kMaxQueuedBytes);

  clock.Advance(kSendTimeout - 1ms);
  EXPECT_TRUE(link.Tick(clock.NowSteady()));
  clock.Advance(1ms);
  base::Status late = link.Tick(clock.NowSteady());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "send: timed out");
  EXPECT_TRUE(link.broken());
  release.set_value();
}

// Chunks queued behind a stalled socket go out whole and in order once the peer reads again.
TEST(Link, QueuedChunksGoOutInOrderWhenThePeerReadsAgain) {
  std::promise<void> release;
  std::promise<std::vector<uint32_t>> seen;  // the request id of each chunk, in the order received
  std::promise<bool> intact;  // chunk bodies hold only their request id's byte, sequence numbers follow on
  ScriptedServer server([&, released = release.get_future().share()](ScriptedServer& s) {
    s.AcceptAndOpen();
    released.wait_for(30s);
    std::vector<uint32_t> ids;
    bool all_intact = true;
    uint32_t last_seq = 0;
    for (Bytes chunk = s.ReadChunk(); !chunk.empty(); chunk = s.ReadChunk()) {
      uint32_t id = LoopbackPeer::RequestId(chunk);
      if (ids.empty() || ids.back() != id) ids.push_back(id);  // a chunk out of place repeats an id
      uint32_t seq = U32At(chunk, 16);
      all_intact = all_intact && (last_seq == 0 || seq == last_seq + 1);
      last_seq = seq;
      Bytes body = LoopbackPeer::Body(chunk);
      all_intact = all_intact && std::all_of(body.begin(), body.end(), [&](uint8_t b) { return b == uint8_t(id); });
      if (chunk[3] == 'F' && id == 1000) {
        s.Reply(id, Bytes{1});
        break;
      }
    }
    seen.set_value(ids);
    intact.set_value(all_intact);
  });
  Link link(server.url(), NewSecurityPolicyNone(), base::RealClock());
  ASSERT_TRUE(link.Start(std::chrono::steady_clock::now()));
  ASSERT_TRUE(pump(link, opened));
  shrinkSendBuffer(link);
  uint32_t last = fillUntilQueued(link);
  ASSERT_TRUE(link.Send(1000, bodyOf(1000)));
  release.set_value();

  base::Result<std::vector<Link::Event>> answer = pump(link, [](const auto& e) { return !e.empty(); });
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ(answer->front().request_id, 1000u);
  std::vector<uint32_t> want;
  for (uint32_t id = 1; id <= last; ++id) want.push_back(id);
  want.push_back(1000);
  EXPECT_EQ(seen.get_future().get(), want);
  EXPECT_TRUE(intact.get_future().get());
  EXPECT_EQ(link.PollEvents() & POLLOUT, 0);
  EXPECT_GT(link.NextTimer(), std::chrono::steady_clock::now() + kSendTimeout);  // no send bound left
  link.Close();
}

// What the injected resolver saw and when it may answer; shared with the lookup's helper thread, which
// may outlive the test's link.
struct ResolverScript {
  std::promise<std::thread::id> ran_on;
  std::shared_future<void> may_answer;
  std::promise<void> answered;
  base::Result<std::vector<Address>> answer;
};

Resolver scripted(const std::shared_ptr<ResolverScript>& script) {
  return [script](const Endpoint& e) -> base::Result<std::vector<Address>> {
    EXPECT_EQ(e.host, "plc.test");
    script->ran_on.set_value(std::this_thread::get_id());
    if (script->may_answer.valid()) script->may_answer.wait_for(30s);
    base::Result<std::vector<Address>> answer = script->answer;
    script->answered.set_value();
    return answer;
  };
}

// A host name is looked up off the owner's thread; the answer comes in through fd() and the link connects
// to it.
TEST(Link, LooksUpANameOnAHelperThreadAndConnectsToTheAnswer) {
  ScriptedServer server([](ScriptedServer& s) {
    s.AcceptAndOpen();
    s.ReadChunk();  // CLO
  });
  auto script = std::make_shared<ResolverScript>();
  base::Result<Endpoint> loopback = ParseEndpoint(server.url());
  ASSERT_TRUE(loopback);
  script->answer = *NumericAddresses(*loopback);
  Link link("opc.tcp://plc.test:" + loopback->port, NewSecurityPolicyNone(), base::RealClock(), scripted(script));
  ASSERT_TRUE(link.Start(std::chrono::steady_clock::now()));
  EXPECT_EQ(link.PollEvents(), POLLIN);
  base::Result<std::vector<Link::Event>> open = pump(link, opened);
  ASSERT_TRUE(open) << open.error().text;
  EXPECT_TRUE(link.open());
  EXPECT_NE(script->ran_on.get_future().get(), std::this_thread::get_id());
  link.Close();
}

TEST(Link, AFailedLookupBreaksTheLinkWithItsError) {
  auto script = std::make_shared<ResolverScript>();
  script->answer = base::Fail("lookup plc.test: Name or service not known");
  Link link("opc.tcp://plc.test:4840", NewSecurityPolicyNone(), base::RealClock(), scripted(script));
  ASSERT_TRUE(link.Start(std::chrono::steady_clock::now()));
  base::Result<std::vector<Link::Event>> r = pump(link, [](const auto&) { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "lookup plc.test: Name or service not known");
  EXPECT_TRUE(link.broken());
}

// Closing and dropping a link whose lookup hangs waits for nothing; the lookup ends later on its own.
TEST(Link, ClosesWithoutWaitingForALookupUnderWay) {
  auto script = std::make_shared<ResolverScript>();
  std::promise<void> answer;
  script->may_answer = answer.get_future().share();
  script->answer = base::Fail("lookup plc.test: late");
  std::future<void> answered = script->answered.get_future();
  {
    Link link("opc.tcp://plc.test:4840", NewSecurityPolicyNone(), base::RealClock(), scripted(script));
    ASSERT_TRUE(link.Start(std::chrono::steady_clock::now()));
    script->ran_on.get_future().wait();  // the lookup is under way
    link.Close();
    EXPECT_EQ(link.fd(), -1);
    EXPECT_EQ(link.NextTimer(), std::chrono::steady_clock::time_point::max());
  }
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
  answer.set_value();
  EXPECT_EQ(answered.wait_for(30s), std::future_status::ready);
}

// A resolver for several links that counts its calls and holds each answer until released.
struct CountingResolver {
  std::atomic<int> calls{0};
  std::atomic<int> answered{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};  // calls under way at one time, at the most
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  base::Result<std::vector<Address>> answer = base::Fail("lookup plc.test: not set");  // set before release

  // Waits (10 s at most) until `n` calls have answered.
  bool WaitAnswered(int n) {
    for (int i = 0; i < 10000 && answered < n; ++i) std::this_thread::sleep_for(1ms);
    return answered >= n;
  }
};

Resolver counting(const std::shared_ptr<CountingResolver>& r) {
  return [r](const Endpoint&) -> base::Result<std::vector<Address>> {
    ++r->calls;
    int now_running = ++r->running;
    for (int most = r->most_running; most < now_running && !r->most_running.compare_exchange_weak(most, now_running);) {
    }
    r->released.wait_for(30s);
    base::Result<std::vector<Address>> answer = r->answer;
    --r->running;
    ++r->answered;
    return answer;
  };
}

// A lookup that does not answer breaks its link after kLookupTimeout on the link's clock, not before.
TEST(Link, ALookupWithoutAnAnswerBreaksTheLinkAfterTheLookupTimeout) {
  auto resolver = std::make_shared<CountingResolver>();
  NameLookup lookups(counting(resolver));
  fakes::FakeClock clock;
  Link link("opc.tcp://plc.test:4840", NewSecurityPolicyNone(), clock, lookups);
  ASSERT_TRUE(link.Start(clock.NowSteady()));
  EXPECT_EQ(link.NextTimer(), clock.NowSteady() + kLookupTimeout);
  clock.Advance(kLookupTimeout - 1ms);
  EXPECT_TRUE(link.Tick(clock.NowSteady()));
  clock.Advance(1ms);
  base::Status late = link.Tick(clock.NowSteady());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "lookup plc.test: timed out");
  EXPECT_TRUE(link.broken());
  EXPECT_EQ(link.fd(), -1);
  resolver->release.set_value();
  EXPECT_TRUE(resolver->WaitAnswered(1));
}

// The next link after one whose lookup hung waits for that same lookup: one helper thread, however
// often the owner tries again, and its answer connects the link that is waiting when it comes.
TEST(Link, ANewLinkTakesOverTheLookupStillUnderWay) {
  ScriptedServer server([](ScriptedServer& s) {
    s.AcceptAndOpen();
    s.ReadChunk();  // CLO
  });
  base::Result<Endpoint> loopback = ParseEndpoint(server.url());
  ASSERT_TRUE(loopback);
  const std::string url = "opc.tcp://plc.test:" + loopback->port;
  auto resolver = std::make_shared<CountingResolver>();
  NameLookup lookups(counting(resolver));
  fakes::FakeClock clock;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Link given_up(url, NewSecurityPolicyNone(), clock, lookups);
    ASSERT_TRUE(given_up.Start(clock.NowSteady()));
    clock.Advance(kLookupTimeout);
    ASSERT_FALSE(given_up.Tick(clock.NowSteady()));
    clock.Advance(5s);  // the session's pause before it tries again
  }
  Link link(url, NewSecurityPolicyNone(), clock, lookups);
  ASSERT_TRUE(link.Start(clock.NowSteady()));
  EXPECT_EQ(link.NextTimer(), clock.NowSteady() + kLookupTimeout);  // its own time, from its start
  resolver->answer = *NumericAddresses(*loopback);
  resolver->release.set_value();
  base::Result<std::vector<Link::Event>> open = pump(link, opened, clock);
  ASSERT_TRUE(open) << open.error().text;
  EXPECT_TRUE(link.open());
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_EQ(resolver->most_running, 1);
  link.Close();
}

// An answer that came in after its link gave up serves the next link while it is recent; an older one
// is dropped and the name looked up again.
TEST(Link, ALateAnswerServesTheNextLinkWhileItIsRecent) {
  struct Case {
    std::chrono::milliseconds next_start;  // after the first lookup began
    int want_calls;
  };
  for (const Case& c : {Case{kLookupTimeout + 5s, 1}, Case{kLookupReuse, 2}}) {
    SCOPED_TRACE(c.next_start.count());
    ScriptedServer server([](ScriptedServer& s) {
      s.AcceptAndOpen();
      s.ReadChunk();  // CLO
    });
    base::Result<Endpoint> loopback = ParseEndpoint(server.url());
    ASSERT_TRUE(loopback);
    const std::string url = "opc.tcp://plc.test:" + loopback->port;
    auto resolver = std::make_shared<CountingResolver>();
    resolver->answer = *NumericAddresses(*loopback);
    NameLookup lookups(counting(resolver));
    fakes::FakeClock clock;
    {
      Link given_up(url, NewSecurityPolicyNone(), clock, lookups);
      ASSERT_TRUE(given_up.Start(clock.NowSteady()));
      clock.Advance(kLookupTimeout);
      ASSERT_FALSE(given_up.Tick(clock.NowSteady()));
    }
    resolver->release.set_value();
    ASSERT_TRUE(resolver->WaitAnswered(1));
    clock.Advance(c.next_start - kLookupTimeout);
    Link link(url, NewSecurityPolicyNone(), clock, lookups);
    ASSERT_TRUE(link.Start(clock.NowSteady()));
    base::Result<std::vector<Link::Event>> open = pump(link, opened, clock);
    ASSERT_TRUE(open) << open.error().text;
    EXPECT_TRUE(link.open());
    EXPECT_EQ(resolver->calls, c.want_calls);
    link.Close();
  }
}

// A link to another endpoint waits for the lookup under way to end before it starts its own.
TEST(Link, ALinkToAnotherEndpointWaitsForTheLookupUnderWay) {
  ScriptedServer server([](ScriptedServer& s) {
    s.AcceptAndOpen();
    s.ReadChunk();  // CLO
  });
  base::Result<Endpoint> loopback = ParseEndpoint(server.url());
  ASSERT_TRUE(loopback);
  auto resolver = std::make_shared<CountingResolver>();
  NameLookup lookups(counting(resolver));
  fakes::FakeClock clock;
  {
    Link given_up("opc.tcp://old.test:4840", NewSecurityPolicyNone(), clock, lookups);
    ASSERT_TRUE(given_up.Start(clock.NowSteady()));
  }
  Link link("opc.tcp://plc.test:" + loopback->port, NewSecurityPolicyNone(), clock, lookups);
  ASSERT_TRUE(link.Start(clock.NowSteady()));
  resolver->answer = *NumericAddresses(*loopback);
  resolver->release.set_value();
  base::Result<std::vector<Link::Event>> open = pump(link, opened, clock);
  ASSERT_TRUE(open) << open.error().text;
  EXPECT_TRUE(link.open());
  EXPECT_EQ(resolver->calls, 2);
  EXPECT_EQ(resolver->most_running, 1);
  link.Close();
}

}  // namespace
}  // namespace opcua
