// The session against a scripted server on loopback: the values each request carries, the
// authentication token copied byte for byte, and publishing with acknowledgements and Republish.
#include "opcua/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "opcua/codec/message.h"
#include "opcua/core/constants.h"
#include "opcua/crypto/rsa_policies.h"
#include "tests/fakes/channel_fixtures.h"
#include "tests/fakes/session_fixtures.h"

namespace opcua {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

// Answers the session's requests from a script; records every request body.
class ScriptedServer : public LoopbackPeer {
 public:
  // The thread starts while the members are being initialised. thread_ is declared last, so the
  // mutex, the queues and the flags that run() uses exist by then.
  ScriptedServer() : thread_([this] { run(); }) {}
  ~ScriptedServer() {
    // Has to come before the join, as run() leaves only when a read yields no further message
    // chunk.
    Shutdown();
    thread_.join();
  }

  // Publish responses handed out in order; a Publish that finds none is held.
  void AddPublish(NotificationMessage m) {
    // A Publish that was held is not answered later, so messages must be added before the client
    // asks for them; adding one wakes nobody.
    std::lock_guard l(m_);
    publishes_.push_back(std::move(m));
  }
  // The answer to every Browse and BrowseNext.
  void SetBrowseResults(std::vector<BrowseResult> results) {
    std::lock_guard l(m_);
    browse_results_ = std::move(results);
  }
  // From now on a Read is answered with a Bad status, and after it nothing more is answered.
  void FailReadsThenFallSilent() {
    std::lock_guard l(m_);
    fail_reads_ = true;
  }
  // Kept by sequence number, the key under which a RepublishRequest asks for it.
  void AddRepublish(NotificationMessage m) {
    std::lock_guard l(m_);
    republish_[m.sequence_number] = std::move(m);
  }
  // Bodies of the requests of type T received so far.
  template <class T>
  std::vector<Bytes> Requests() {
    // Hands out copies, so a test can look at them without the lock while the server thread adds
    // more.
    std::lock_guard l(m_);
    std::vector<Bytes> out;
    for (const Bytes& b : requests_) {
      base::Result<NodeId> type = PeekMessageType(b);
      if (type && *type == NodeId(0, T::kBinaryEncodingId)) out.push_back(b);
    }
    return out;
  }
  // Reads the leading type NodeId first only to move the decoder on to the body, which starts
  // right after it.
  template <class T>
  std::vector<T> Decoded() {
    std::vector<T> out;
    for (const Bytes& b : Requests<T>()) {
      Decoder d(b);
      NodeId type;
      T v;
      Decode(d, type);
      Decode(d, v);
      out.push_back(v);
    }
    return out;
  }
  // For requests that no client call waits for, such as a Publish. The count is tested before
  // waiting too, so requests that have already arrived are enough; false after 10 s without them.
  bool WaitForRequests(uint32_t type_id, size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 10s, [&] {
      size_t k = 0;
      for (const Bytes& b : requests_) {
        base::Result<NodeId> t = PeekMessageType(b);
        if (t && *t == NodeId(0, type_id)) ++k;
      }
      return k >= n;
    });
  }

 private:
  // Returns the reply, or nothing when the request is to stay unanswered; run() records it either
  // way. The lock is taken in separate scopes because m_ is not recursive and some cases below
  // take it themselves.
  std::optional<Bytes> answer(const Bytes& body) {
    base::Result<NodeId> type = PeekMessageType(body);
    const uint32_t* id = type ? type->numeric() : nullptr;
    if (id == nullptr) return std::nullopt;
    {
      std::lock_guard l(m_);
      // Tested before anything else, so after the one failed read even a CloseSession gets no
      // answer.
      if (silent_) return std::nullopt;
      if (fail_reads_ && *id == ReadRequest::kBinaryEncodingId) {
        silent_ = true;
        ReadResponse r;
        // The Bad status sits in the value while the service itself succeeds, so the client has to
        // look into the result to see the failure.
        r.results.push_back(DataValue{.status = kBadInternalError});
        return Respond(r);
      }
    }
    switch (*id) {
      case CreateSessionRequest::kBinaryEncodingId:
        return CreateSessionResponseWithEndpoints();
      case ActivateSessionRequest::kBinaryEncodingId:
        return Respond(ActivateSessionResponse{});
      case ReadRequest::kBinaryEncodingId: {
        ReadResponse r;
        // One empty value is enough both for the namespace array read by Connect and for
        // single-node reads.
        r.results.push_back(DataValue{});
        return Respond(r);
      }
      case CreateSubscriptionRequest::kBinaryEncodingId: {
        CreateSubscriptionResponse r;
        r.subscription_id = kSubscriptionId;
        return Respond(r);
      }
      case CreateMonitoredItemsRequest::kBinaryEncodingId: {
        CreateMonitoredItemsResponse r;
        // Always a single result, so this script fits subscriptions with exactly one item.
        r.results.push_back(MonitoredItemCreateResult{});
        return Respond(r);
      }
      case PublishRequest::kBinaryEncodingId: {
        std::lock_guard l(m_);
        if (publishes_.empty()) return std::nullopt;  // held
        PublishResponse r;
        r.subscription_id = kSubscriptionId;
        r.notification_message = publishes_.front();
        publishes_.pop_front();
        return Respond(r);
      }
      case RepublishRequest::kBinaryEncodingId: {
        Decoder d(body);
        NodeId t;
        RepublishRequest req;
        Decode(d, t);
        Decode(d, req);
        std::lock_guard l(m_);
        RepublishResponse r;
        // A number that was not added gives a default message, since operator[] inserts one.
        r.notification_message = republish_[req.retransmit_sequence_number];
        return Respond(r);
      }
      case BrowseRequest::kBinaryEncodingId: {
        std::lock_guard l(m_);
        BrowseResponse r;
        r.results = browse_results_;
        return Respond(r);
      }
      case BrowseNextRequest::kBinaryEncodingId: {
        std::lock_guard l(m_);
        BrowseNextResponse r;
        r.results = browse_results_;
        return Respond(r);
      }
      case CloseSessionRequest::kBinaryEncodingId:
        return Respond(CloseSessionResponse{});
      default:
        return std::nullopt;
    }
  }

  void run() {
    // Serves one connection. When it ends the thread is done, so a client that reconnects would
    // find no answers here.
    AcceptAndOpen();
    for (;;) {
      Bytes chunk = ReadChunk();
      // 24 bytes is the fixed front of a message chunk: 12 for the header with the channel id, 4
      // for the token id, 4 for the sequence number and 4 for the request id.
      if (chunk.size() < 24 || chunk[0] != 'M') return;  // closed, or CLO
      Bytes body = Body(chunk);
      // The request is recorded before the reply goes out. Once a client call has returned, its
      // request is therefore in the list, and tests can read it without waiting.
      std::optional<Bytes> reply = answer(body);
      {
        std::lock_guard l(m_);
        requests_.push_back(body);
        cv_.notify_all();
      }
      if (reply) Reply(RequestId(chunk), *reply);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Bytes> requests_;
  std::deque<NotificationMessage> publishes_;
  std::map<uint32_t, NotificationMessage> republish_;
  std::vector<BrowseResult> browse_results_;
  bool fail_reads_ = false;
  bool silent_ = false;
  std::thread thread_;
};

class SessionTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. When it passes, the create, activate
  // and namespace read exchanges have been recorded.
  void SetUp() override {
    ASSERT_TRUE(session_.Connect());
  }
  // The order matters: the session takes its URL from the server, and members are destroyed in
  // reverse, so the session closes while the server can still answer.
  ScriptedServer server_;
  logging::Logger log_;
  Session session_{SessionOptions{server_.url(), {}, kReconnectInterval}, base::RealClock(), log_};
};

TEST_F(SessionTest, SendsTheSessionValuesAndTheTokenAsTheServerWroteIt) {
  std::vector<CreateSessionRequest> create = server_.Decoded<CreateSessionRequest>();
  ASSERT_EQ(create.size(), 1u);
  const CreateSessionRequest& c = create[0];
  EXPECT_EQ(c.client_description.application_uri, "urn:ualink:client");
  EXPECT_EQ(c.client_description.product_uri, "urn:ualink");
  EXPECT_EQ(c.client_description.application_type, ApplicationType::kClient);
  EXPECT_FALSE(c.client_description.application_name.locale.has_value());
  EXPECT_TRUE(c.client_description.application_name.text.has_value());
  EXPECT_EQ(c.endpoint_url, server_.url());
  ASSERT_TRUE(c.session_name.has_value());
  // The prefix has 7 characters, so substr(7) leaves the number. The bound of 1.7e18 also pins the
  // unit: the same time in milliseconds would be about 1.7e12 and fail.
  EXPECT_EQ(c.session_name->rfind("ualink-", 0), 0u);
  EXPECT_GT(std::stoll(c.session_name->substr(7)), 1700000000LL * 1000000000LL);  // ns since 1970
  ASSERT_TRUE(c.client_nonce.has_value());
  EXPECT_EQ(c.client_nonce->size(), 32u);
  // The channel runs without security, so no certificate is sent, yet the nonce above still has
  // its 32 bytes.
  EXPECT_FALSE(c.client_certificate.has_value());
  EXPECT_EQ(c.requested_session_timeout, 120000.0);
  EXPECT_EQ(c.request_header.timeout_hint, 10000u);

  std::vector<ActivateSessionRequest> activate = server_.Decoded<ActivateSessionRequest>();
  ASSERT_EQ(activate.size(), 1u);
  EXPECT_EQ(activate[0].locale_ids, std::vector<String>{String("en-us")});
  base::Result<AnonymousIdentityToken> token =
      FromExtensionObject<AnonymousIdentityToken>(activate[0].user_identity_token);
  ASSERT_TRUE(token);
  // The id the server advertised for anonymous access over this channel (None, None), not the first one.
  EXPECT_EQ(token->policy_id, String("anonymous_none"));
  EXPECT_FALSE(activate[0].client_signature.algorithm.has_value());

  // After the type NodeId (4 bytes), every request carries the token byte for byte.
  for (const Bytes& b : server_.Requests<ActivateSessionRequest>()) {
    // The type takes the four-byte NodeId form: an encoding byte, a namespace byte and two for the
    // number. The request header follows, and its first field is the token.
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(kToken.size())), kToken);
  }
  std::vector<Bytes> reads = server_.Requests<ReadRequest>();
  ASSERT_EQ(reads.size(), 1u);  // the namespace array
  EXPECT_EQ(Bytes(reads[0].begin() + 4, reads[0].begin() + 4 + static_cast<std::ptrdiff_t>(kToken.size())), kToken);

  // Close joins the I/O thread, which waits for the CloseSession answer, so the request can be
  // read directly afterwards.
  session_.Close();
  std::vector<CloseSessionRequest> close = server_.Decoded<CloseSessionRequest>();
  ASSERT_EQ(close.size(), 1u);
  EXPECT_TRUE(close[0].delete_subscriptions);
}

TEST_F(SessionTest, SubscribesWithTheServiceValuesAndRepublishesAGap) {
  // Queued before Subscribe, so the first two Publish requests find an answer and the third is
  // held. The jump from 1 to 3 has to make the client fetch 2 before it delivers 3.
  server_.AddPublish(Changes(1, {1}));
  server_.AddPublish(Changes(3, {3}));  // 2 went missing
  server_.AddRepublish(Changes(2, {2}));

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto sub = session_.Subscribe(
      SubscriptionParams{}, {MonitoredItem{NodeId(3, std::string("x")), 101}},
      [&](Subscription&, const DataChangeMessage& msg) {
        // The callback runs on the subscription's own delivery thread, so the list is shared with
        // the test and needs the lock.
        std::lock_guard l(m);
        got.push_back(ToString(*msg.value.value));
        cv.notify_all();
      },
      {});
  ASSERT_TRUE(sub) << sub.error().text;
  {
    std::unique_lock l(m);
    // Three values in order show that the recovered message was delivered in its place, not after
    // the later one.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  }
  // The last values can reach the callback before the third Publish reaches the server, and that
  // request is read below.
  ASSERT_TRUE(server_.WaitForRequests(PublishRequest::kBinaryEncodingId, 3));

  CreateSubscriptionRequest cs = server_.Decoded<CreateSubscriptionRequest>().at(0);
  EXPECT_EQ(cs.requested_publishing_interval, 1000.0);
  // At an interval of 1000 ms, a keep-alive count of 3000 is 50 minutes and a lifetime count of
  // 10000 is 2 h 46 min 40 s. The standard wants the lifetime to be at least three times the
  // keep-alive count, here 9000.
  EXPECT_EQ(cs.requested_lifetime_count, 10000u);
  EXPECT_EQ(cs.requested_max_keep_alive_count, 3000u);
  EXPECT_EQ(cs.max_notifications_per_publish, 10000u);
  EXPECT_TRUE(cs.publishing_enabled);
  EXPECT_EQ(cs.priority, 0);

  CreateMonitoredItemsRequest mi = server_.Decoded<CreateMonitoredItemsRequest>().at(0);
  EXPECT_EQ(mi.subscription_id, kSubscriptionId);
  EXPECT_EQ(mi.timestamps_to_return, TimestampsToReturn::kBoth);
  ASSERT_EQ(mi.items_to_create.size(), 1u);
  const MonitoredItemCreateRequest& item = mi.items_to_create[0];
  // 13 is the Value attribute.
  EXPECT_EQ(item.item_to_monitor.attribute_id, 13u);
  EXPECT_FALSE(item.item_to_monitor.index_range.has_value());
  EXPECT_EQ(item.monitoring_mode, MonitoringMode::kReporting);
  EXPECT_EQ(item.requested_parameters.client_handle, 101u);
  // Zero asks the server for its fastest practical rate.
  EXPECT_EQ(item.requested_parameters.sampling_interval, 0.0);
  EXPECT_TRUE(item.requested_parameters.filter.IsNull());
  EXPECT_EQ(item.requested_parameters.queue_size, 10u);
  EXPECT_TRUE(item.requested_parameters.discard_oldest);

  std::vector<RepublishRequest> republish = server_.Decoded<RepublishRequest>();
  ASSERT_EQ(republish.size(), 1u);
  EXPECT_EQ(republish[0].subscription_id, kSubscriptionId);
  EXPECT_EQ(republish[0].retransmit_sequence_number, 2u);

  // Each Publish acknowledges what arrived since the one before.
  std::vector<PublishRequest> publish = server_.Decoded<PublishRequest>();
  auto acks = [](const PublishRequest& p) {
    std::vector<uint32_t> seqs;
    for (const SubscriptionAcknowledgement& a : p.subscription_acknowledgements) {
      EXPECT_EQ(a.subscription_id, kSubscriptionId);
      seqs.push_back(a.sequence_number);
    }
    return seqs;
  };
  // The first request goes out before anything has arrived. The second follows message 1; the
  // third covers 3 and also 2, which came by Republish.
  EXPECT_EQ(acks(publish[0]), std::vector<uint32_t>{});
  EXPECT_EQ(acks(publish[1]), std::vector<uint32_t>{1});
  EXPECT_EQ(acks(publish[2]), (std::vector<uint32_t>{2, 3}));
  // Ends the delivery thread while the list, the mutex and the condition variable its callback
  // refers to still exist; session_ is a fixture member and outlives them.
  session_.Close();
}

// A result with `n` references and a continuation point.
BrowseResult ResultWith(size_t n) {
  BrowseResult r;
  r.continuation_point = ByteString(std::vector<uint8_t>{7, 7});
  for (size_t i = 0; i < n; ++i) {
    ReferenceDescription d;
    d.node_id.node_id = NodeId(1, static_cast<uint32_t>(i));
    r.references.push_back(d);
  }
  return r;
}

TEST_F(SessionTest, BrowseAsksTheLimitAndRefusesAnswersBeyondIt) {
  BrowseDescription objects;
  objects.node_id = NodeId(0, 85);
  // Exactly as many references as the limit allows, to show that the bound is inclusive.
  server_.SetBrowseResults({ResultWith(2)});
  base::Result<std::vector<BrowseResult>> ok = session_.Browse({objects}, 2);
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].references.size(), 2u);
  std::vector<BrowseRequest> sent = server_.Decoded<BrowseRequest>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].requested_max_references_per_node, 2u);
  EXPECT_EQ(sent[0].nodes_to_browse, std::vector<BrowseDescription>{objects});

  // The script is unchanged, so the release is answered with one result of two references, which
  // the same check accepts for one point and a limit of 2.
  base::Result<std::vector<BrowseResult>> released = session_.BrowseNext({(*ok)[0].continuation_point}, true, 2);
  ASSERT_TRUE(released) << released.error().text;
  std::vector<BrowseNextRequest> next = server_.Decoded<BrowseNextRequest>();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].release_continuation_points);
  EXPECT_EQ(next[0].continuation_points, std::vector<ByteString>{ByteString(std::vector<uint8_t>{7, 7})});

  struct Case {
    std::vector<BrowseResult> answer;
    const char* error;
  };
  BrowseResult long_point;
  // One byte over the limit: 1024 + 1 = 1025, the number in the expected text.
  long_point.continuation_point = ByteString(std::vector<uint8_t>(kMaxContinuationPoint + 1, 1));
  const Case kCases[] = {
      {{ResultWith(3)}, "opcua: browse answered 3 references for a node, more than the 2 asked for"},
      {{ResultWith(1), ResultWith(1)}, "opcua: browse answered 2 results for 1 nodes"},
      {{}, "opcua: browse answered 0 results for 1 nodes"},
      {{long_point}, "opcua: browse continuation point of 1025 bytes, more than 1024"},
  };
  // Each bad answer is tried on both services. Both ask for one item with a limit of 2 and share
  // one check, so the text is the same and says "nodes" even for continuation points.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    server_.SetBrowseResults(c.answer);
    base::Result<std::vector<BrowseResult>> browsed = session_.Browse({objects}, 2);
    ASSERT_FALSE(browsed);
    EXPECT_EQ(browsed.error().text, c.error);
    base::Result<std::vector<BrowseResult>> next_again = session_.BrowseNext({ByteString(Bytes{1})}, false, 2);
    ASSERT_FALSE(next_again);
    EXPECT_EQ(next_again.error().text, c.error);
  }
}

TEST_F(SessionTest, RequestsFailAtOnceWhenTheSessionIsClosed) {
  session_.Close();
  // The bound of one second tells an immediate refusal from a request that waits out its timeout.
  auto before = std::chrono::steady_clock::now();
  base::Result<std::vector<DataValue>> r = session_.Read({NodeId(0, 2258u)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().opcua_status, kBadServerNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// A failed keep-alive read means the server is not answering: the session is given up at once, so the
// shutdown that follows sends no CloseSession and does not wait out its time-out (10 s).
TEST_F(SessionTest, AFailedKeepAliveGivesTheSessionUpSoThatCloseWaitsForNothing) {
  // Called after SetUp, whose own read of the namespace array had to succeed for Connect.
  server_.FailReadsThenFallSilent();
  // A promise can be set only once, so this handler relies on the failure being reported a single
  // time.
  std::promise<std::string> failed;
  session_.StartKeepAlive(100ms, [&failed](const std::string& text) { failed.set_value(text); });
  std::future<std::string> failure = failed.get_future();
  ASSERT_EQ(failure.wait_for(10s), std::future_status::ready);
  // The text is that of the status inside the value, not of a timeout: the failure is the answered
  // read, and the silence starts after it.
  EXPECT_EQ(failure.get(), StatusError(kBadInternalError).text);
  auto before = std::chrono::steady_clock::now();
  session_.Close();
  // A CloseSession to the silent server would take about 10 s to give up, so 5 s separates the two
  // paths with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(server_.Requests<CloseSessionRequest>().empty());
  // The I/O thread has ended, so the read is refused without reaching the server.
  EXPECT_FALSE(session_.Read({NodeId(0, 2258u)}));
}

// A server that takes the connection and never answers: Close ends the Connect under way at once instead
// of after the connect timeout.
TEST(SessionCloseTest, CancelsAConnectTheServerNeverAnswers) {
  LoopbackPeer silent;
  std::thread server([&] {
    silent.Accept();
    silent.ReadChunk();  // HEL; then nothing until the client goes
    // Returns when the client closes its side, which lets this thread end and be joined below.
    silent.ReadChunk();
  });
  logging::Logger log;
  Session session(SessionOptions{silent.url(), {}, kReconnectInterval}, base::RealClock(), log);
  std::promise<base::Status> connected;
  std::thread connecting([&] { connected.set_value(session.Connect()); });
  // Gives Connect time to get under way. A Close that came first would also make it fail, but by
  // refusing it at the start instead of cancelling it.
  std::this_thread::sleep_for(200ms);
  auto before = std::chrono::steady_clock::now();
  session.Close();
  auto result = connected.get_future();
  // Waits on the future with a limit, so that a Connect that was not cancelled shows as a failed
  // assertion and not as a hang.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // the connect timeout is 10 s
  EXPECT_FALSE(result.get());
  connecting.join();
  server.join();
}

TEST(AnonymousPolicyIdTest, TakesTheChannelsEndpointThenAnyThenEmpty) {
  const std::string none(kSecurityPolicyNoneUri), b256(kSecurityPolicyBasic256Sha256Uri);
  EndpointDescription user_only = Endpoint(none, MessageSecurityMode::kNone, "");
  user_only.user_identity_tokens.pop_back();
  struct Case {
    const char* name;
    std::vector<EndpointDescription> endpoints;
    std::string policy;
    SecurityMode mode;
    std::string want;
  };
  // An empty policy stands for None, as the first case shows. In the second, both endpoints share
  // the policy and only the mode picks "a_enc". In the third, the matching endpoint offers no
  // anonymous token, so the id of another endpoint, "a_sign", is taken. With no anonymous token
  // anywhere the result is empty.
  const Case kCases[] = {
      {"None channel",
       {Endpoint(b256, MessageSecurityMode::kSignAndEncrypt, "a_b256"), Endpoint(none, MessageSecurityMode::kNone, "a_none")},
       "", SecurityMode::kNone, "a_none"},
      {"secured channel",
       {Endpoint(b256, MessageSecurityMode::kSign, "a_sign"), Endpoint(b256, MessageSecurityMode::kSignAndEncrypt, "a_enc")},
       b256, SecurityMode::kSignAndEncrypt, "a_enc"},
      {"no endpoint of the channel's kind", {user_only, Endpoint(b256, MessageSecurityMode::kSign, "a_sign")}, none,
       SecurityMode::kNone, "a_sign"},
      {"no anonymous policy advertised", {user_only}, "", SecurityMode::kNone, ""},
      {"no endpoints", {}, "", SecurityMode::kNone, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnonymousPolicyId(c.endpoints, c.policy, c.mode), c.want);
  }
}

}  // namespace
}  // namespace opcua
