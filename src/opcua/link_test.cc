// The link against a scripted server on loopback, polled by the test as the session's I/O thread does.
#include "opcua/link.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <future>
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

// Polls `link` (real time, at most 10 s) until `done` holds or it fails; the events seen.
base::Result<std::vector<Link::Event>> pump(Link& link, const std::function<bool(const std::vector<Link::Event>&)>& done) {
  std::vector<Link::Event> seen;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done(seen) && std::chrono::steady_clock::now() < until) {
    pollfd p{link.fd(), link.PollEvents(), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    base::Result<std::vector<Link::Event>> events = link.OnReady(p.revents, std::chrono::steady_clock::now());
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

}  // namespace
}  // namespace opcua
