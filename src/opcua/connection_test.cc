/*
 * Runs a real client connection against a scripted peer on the loopback interface and checks how
 * calls end: with an answer, at their timeout, or because the connection broke. The peer lives on
 * its own thread, opens the channel and then follows the script a test gives it. Promises pass
 * signals between the test, the script and the I/O thread. A last test needs no peer and checks
 * the error for a port where nobody listens.
 */
#include "opcua/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <algorithm>
#include <future>
#include <thread>

#include "opcua/channel_fixtures.h"

namespace opcua {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

// A loopback peer on a thread of its own: opens the channel, then runs `script`.
class ScriptedServer : public LoopbackPeer {
 public:
  // The thread starts here and uses the base class at once, which works because bases are
  // constructed before members.
  explicit ScriptedServer(std::function<void(ScriptedServer&)> script)
      : thread_([this, script = std::move(script)] {
          AcceptAndOpen();
          script(*this);
        }) {}
  // Joins before the base class is destroyed, so a script must be able to finish by the time its
  // test ends.
  ~ScriptedServer() { thread_.join(); }

  // Answers a request with its own body.
  void Echo(const Bytes& request) { Reply(RequestId(request), Body(request)); }

 private:
  std::thread thread_;
};

TEST(Connection, MatchesResponsesByRequestIdAndFailsTheUnansweredAtItsTimeout) {
  std::promise<void> done;
  ScriptedServer server([&](ScriptedServer& s) {
    std::vector<Bytes> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(s.ReadChunk());
    std::reverse(requests.begin(), requests.end());  // answers in the other order
    for (const Bytes& r : requests) {
      // The last byte of the chunk is the last body byte, since policy None adds neither padding
      // nor signature.
      if (r.back() != 0xFF) s.Echo(r);  // 0xFF is never answered
    }
    done.get_future().wait();
  });
  auto c = Connection::Open(server.url(), NewSecurityPolicyNone(), base::RealClock(), {});
  ASSERT_TRUE(c) << c.error().text;
  base::Result<Bytes> a, b, n;
  {
    // The script answers only after reading three requests, so the calls must overlap. The threads
    // join at the end of the block, before the results are read.
    std::jthread first([&] { a = (*c)->Call(Bytes(1, 1), 5s); });
    std::jthread second([&] { b = (*c)->Call(Bytes(1, 2), 5s); });
    std::jthread never([&] { n = (*c)->Call(Bytes(1, 0xFF), 300ms); });
  }
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(*a, Bytes{1});
  EXPECT_EQ(*b, Bytes{2});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().opcua_status, kBadTimeout);
  // Lets the script return, as the server's destructor waits for it.
  done.set_value();
  (*c)->Close();
}

TEST(Connection, ClosesOnMalformedInputAndFailsWaitingAndLaterCalls) {
  ScriptedServer server([](ScriptedServer& s) {
    s.ReadChunk();
    // The size field says 12 and 12 bytes are sent, so only the message type is wrong.
    s.Send(B().s("XYZF").u32(12).u32(0).done());
  });
  std::promise<std::string> closed;
  auto c = Connection::Open(server.url(), NewSecurityPolicyNone(), base::RealClock(),
                            [&](const base::Error& e) { closed.set_value(e.text); });
  ASSERT_TRUE(c) << c.error().text;
  base::Result<Bytes> r = (*c)->Call(Bytes{1}, 5s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("connection closed"), std::string::npos) << r.error().text;
  auto cause = closed.get_future();
  // The callback runs on the I/O thread and may come after the call has already failed, hence the
  // wait.
  ASSERT_EQ(cause.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cause.get().empty());
  EXPECT_TRUE((*c)->closed());
  auto before = std::chrono::steady_clock::now();
  r = (*c)->Call(Bytes{2}, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().opcua_status, kBadSecureChannelClosed);
  // A call on a closed connection must fail at once and not use up its 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(Connection, OpenFailsWhenNothingListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // a port with no listener
  auto c = Connection::Open("opc.tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), NewSecurityPolicyNone(),
                            base::RealClock(), {});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text.find("refused"), std::string::npos) << c.error().text;
}

}  // namespace
}  // namespace opcua
