#include "opcua/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "opcua/channel_fixtures.h"

namespace opcua {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

// A one-connection server on loopback that opens the channel with fixtures, then runs `script`.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(ScriptedServer&)> script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 1);
    thread_ = std::thread([this] {
      fd_ = ::accept(listen_, nullptr, nullptr);
      ReadChunk();  // HEL
      Send(Ack());
      Bytes opn = ReadChunk();
      Send(OpnResponse(1, RequestId(opn), 7, 600000));
      script_(*this);
    });
  }
  ~ScriptedServer() {
    thread_.join();
    ::close(fd_);
    ::close(listen_);
  }

  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

  Bytes ReadChunk() {
    Bytes head = readN(8);
    if (head.size() < 8) return {};
    uint32_t size = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
    Bytes rest = readN(size - 8);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  void Send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Answers a MSG request with its own body, under the next sequence number.
  void Echo(const Bytes& request) { Send(Msg('F', ++seq_, RequestId(request), Bytes(request.begin() + 24, request.end()))); }

  static uint32_t RequestId(const Bytes& chunk) {
    size_t at = 20;  // MSG: after header, channel id, token id and sequence number
    if (chunk[0] == 'O') {
      // OPN: header, channel id, policy URI, two null ByteStrings, sequence number.
      uint32_t uri = chunk[12] | chunk[13] << 8 | chunk[14] << 16 | static_cast<uint32_t>(chunk[15]) << 24;
      at = 16 + uri + 8 + 4;
    }
    return chunk[at] | chunk[at + 1] << 8 | chunk[at + 2] << 16 | static_cast<uint32_t>(chunk[at + 3]) << 24;
  }

 private:
  Bytes readN(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
    return b;
  }

  std::function<void(ScriptedServer&)> script_;
  int listen_ = -1;
  int fd_ = -1;
  int port_ = 0;
  uint32_t seq_ = 1;
  std::thread thread_;
};

TEST(Connection, MatchesResponsesByRequestIdAndFailsTheUnansweredAtItsTimeout) {
  std::promise<void> done;
  ScriptedServer server([&](ScriptedServer& s) {
    std::vector<Bytes> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(s.ReadChunk());
    std::reverse(requests.begin(), requests.end());  // answers in the other order
    for (const Bytes& r : requests) {
      if (r.back() != 0xFF) s.Echo(r);  // 0xFF is never answered
    }
    done.get_future().wait();
  });
  auto c = Connection::Open(server.url(), NewSecurityPolicyNone(), base::RealClock(), {});
  ASSERT_TRUE(c) << c.error().text;
  base::Result<Bytes> a, b, n;
  {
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
  done.set_value();
  (*c)->Close();
}

TEST(Connection, ClosesOnMalformedInputAndFailsWaitingAndLaterCalls) {
  ScriptedServer server([](ScriptedServer& s) {
    s.ReadChunk();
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
  ASSERT_EQ(cause.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cause.get().empty());
  EXPECT_TRUE((*c)->closed());
  auto before = std::chrono::steady_clock::now();
  r = (*c)->Call(Bytes{2}, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().opcua_status, kBadSecureChannelClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(Connection, OpenFailsWhenNothingListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
