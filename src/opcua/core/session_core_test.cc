// The session core fed by hand: service bodies in, actions out, time moved by the test. No socket, no
// thread (each test checks that the process has no more threads at its end than at its start), no log.
#include "opcua/core/session_core.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/session_fixtures.h"
#include "tests/fakes/thread_count.h"

namespace opcua {
namespace {

using namespace fixtures;
using std::chrono::milliseconds;
using Core = SessionCore;

// The token of the session made after the server lost the first one.
const Bytes kNewToken = {0x02, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};
constexpr milliseconds kRequestLimit = kRequestTimeout + kRequestTimeoutGrace;
constexpr StatusCode kBadTooManyOperations = 0x80100000;
constexpr StatusCode kBadIdentityTokenInvalid = 0x80200000;
constexpr uint64_t kKey = 7;  // the caller's key of the test's subscription

template <class T>
Bytes refuse(StatusCode status) {
  T r;
  r.response_header.service_result = status;
  return EncodeMessage(r);
}

// The type name of a request body, for comparing sequences.
std::string typeOf(const Bytes& body) {
  base::Result<NodeId> t = PeekMessageType(body);
  const uint32_t* id = t ? t->numeric() : nullptr;
  switch (id ? *id : 0) {
    case CreateSessionRequest::kBinaryEncodingId: return "CreateSession";
    case ActivateSessionRequest::kBinaryEncodingId: return "ActivateSession";
    case ReadRequest::kBinaryEncodingId: return "Read";
    case CreateSubscriptionRequest::kBinaryEncodingId: return "CreateSubscription";
    case CreateMonitoredItemsRequest::kBinaryEncodingId: return "CreateMonitoredItems";
    case TransferSubscriptionsRequest::kBinaryEncodingId: return "TransferSubscriptions";
    case PublishRequest::kBinaryEncodingId: return "Publish";
    case RepublishRequest::kBinaryEncodingId: return "Republish";
    case CloseSessionRequest::kBinaryEncodingId: return "CloseSession";
    case WriteRequest::kBinaryEncodingId: return "Write";
    default: return "?";
  }
}

template <class T>
T decode(const Bytes& body) {
  Decoder d(body);
  NodeId type;
  T v;
  Decode(d, type);
  Decode(d, v);
  EXPECT_TRUE(d.ok());
  return v;
}

// The bytes of the authentication token right after the four-byte type NodeId.
Bytes tokenOf(const Bytes& body, size_t size) {
  return Bytes(body.begin() + 4, body.begin() + 4 + static_cast<std::ptrdiff_t>(size));
}

class CoreTest : public ::testing::Test {
 public:
  // The core runs on its caller's thread alone: it holds nothing that runs one.
  void TearDown() override { EXPECT_EQ(fakes::ThreadCount(), threads_at_start_); }

  // Steps the core takes since the last look, in order.
  void Drain() {
    for (Core::Action& a : core_->TakeActions()) {
      if (std::holds_alternative<Core::OpenChannel>(a)) log_.push_back("open");
      if (std::holds_alternative<Core::CloseChannel>(a)) log_.push_back("close");
      if (auto* s = std::get_if<Core::Send>(&a)) {
        log_.push_back(typeOf(s->body));
        sent_.push_back(*s);
      }
      if (auto* c = std::get_if<Core::Complete>(&a)) completions_.push_back(*c);
      if (auto* d = std::get_if<Core::Deliver>(&a)) {
        EXPECT_EQ(d->subscription, kKey);
        if (d->result.error) {
          log_.push_back("error: " + d->result.error->text);
        } else {
          for (const ExtensionObject& o : d->result.notifications) {
            base::Result<Notification> n = DecodeNotification(o);
            EXPECT_TRUE(n);
            for (const MonitoredItemNotification& m : std::get<DataChangeNotification>(*n).monitored_items) {
              log_.push_back("deliver " + ToString(*m.value.value));
            }
          }
        }
      }
      if (auto* k = std::get_if<Core::KeepAliveFailed>(&a)) log_.push_back("keep-alive failed: " + k->text);
      if (auto* i = std::get_if<Core::SetSubscriptionId>(&a)) ids_[i->subscription] = i->id;
      if (auto* l = std::get_if<Core::LogDebug>(&a)) debug_.push_back(l->text);
    }
  }
  std::vector<std::string> Log() {
    Drain();
    return std::exchange(log_, {});
  }
  const std::vector<Core::Complete>& Completions() {
    Drain();
    return completions_;
  }
  // The last request sent; fails the test when it is not of `type`.
  Core::Send Last(const std::string& type) {
    Drain();
    EXPECT_FALSE(sent_.empty());
    if (sent_.empty()) return {};
    EXPECT_EQ(typeOf(sent_.back().body), type);
    return sent_.back();
  }
  void Answer(const std::string& type, const Bytes& response) { core_->Response(Last(type).request_id, response, now()); }
  void Lose() { core_->ChannelLost(base::Error{"receive: connection closed by peer"}, now()); }
  void Advance(milliseconds d) {
    clock_.Advance(d);
    core_->Tick(now());
  }
  std::chrono::steady_clock::time_point now() { return clock_.NowSteady(); }
  std::unique_ptr<Core> NewCore() {
    return std::make_unique<Core>(SessionOptions{"opc.tcp://127.0.0.1:4840", {}, kReconnectInterval}, clock_);
  }

  // Connect, CreateSession, ActivateSession and the namespace array, all answered.
  void MakeActive() {
    core_->Connect(1, now());
    core_->ChannelOpen(now());
    Answer("CreateSession", CreateSessionResponseWithEndpoints());
    Answer("ActivateSession", Respond(ActivateSessionResponse{}));
    ReadResponse r;
    r.results.push_back(DataValue{});
    Answer("Read", Respond(r));
    ASSERT_EQ(core_->state(), Core::State::kActive);
    Log();
  }
  // MakeActive, then one subscription with one item, made.
  void MakeSubscribed() {
    MakeActive();
    core_->Subscribe(2, kKey, {{NodeId(3, std::string("x")), 101}}, SubscriptionParams{}, now());
    CreateSubscriptionResponse cs;
    cs.subscription_id = kSubscriptionId;
    Answer("CreateSubscription", Respond(cs));
    CreateMonitoredItemsResponse mi;
    mi.results.push_back(MonitoredItemCreateResult{});
    Answer("CreateMonitoredItems", Respond(mi));
    ASSERT_EQ(Log(), (std::vector<std::string>{"CreateSubscription", "CreateMonitoredItems", "Publish"}));
    EXPECT_EQ(ids_.at(kKey), kSubscriptionId);
  }
  // MakeSubscribed, then the channel is lost; on the new one the server no longer knows the session and
  // makes a new one (kNewToken), whose ActivateSession is out.
  void ReconnectToANewSession() {
    MakeSubscribed();
    Lose();
    core_->Tick(now());
    core_->ChannelOpen(now());
    Answer("ActivateSession", refuse<ActivateSessionResponse>(kBadSessionIdInvalid));
    Answer("CreateSession", CreateSessionResponseWithEndpoints(kNewToken));
  }
  void AnswerPublish(const NotificationMessage& m) {
    PublishResponse r;
    r.subscription_id = kSubscriptionId;
    r.notification_message = m;
    Answer("Publish", Respond(r));
  }
  std::vector<uint32_t> Acks(const Core::Send& publish) {
    std::vector<uint32_t> seqs;
    for (const SubscriptionAcknowledgement& a : decode<PublishRequest>(publish.body).subscription_acknowledgements) {
      seqs.push_back(a.sequence_number);
    }
    return seqs;
  }

  std::size_t threads_at_start_ = fakes::ThreadCount();
  fakes::FakeClock clock_;
  std::unique_ptr<Core> core_ = NewCore();
  std::vector<std::string> log_;
  std::vector<std::string> debug_;  // LogDebug texts
  std::map<uint64_t, uint32_t> ids_;  // the last SetSubscriptionId of each key
  std::vector<Core::Send> sent_;
  std::vector<Core::Complete> completions_;
};

TEST_F(CoreTest, ConnectsStepByStepAndPutsTheServersTokenIntoEveryRequest) {
  core_->Connect(1, now());
  EXPECT_EQ(core_->state(), Core::State::kConnecting);
  EXPECT_EQ(Log(), std::vector<std::string>{"open"});
  core_->ChannelOpen(now());
  Bytes create = Last("CreateSession").body;
  EXPECT_EQ(tokenOf(create, 2), (Bytes{0x00, 0x00}));  // no session yet: the null token
  Answer("CreateSession", CreateSessionResponseWithEndpoints());
  Core::Send activate = Last("ActivateSession");
  EXPECT_EQ(tokenOf(activate.body, kToken.size()), kToken);
  EXPECT_EQ(decode<ActivateSessionRequest>(activate.body).request_header.request_handle, 2u);
  core_->Response(activate.request_id, Respond(ActivateSessionResponse{}), now());
  ReadRequest ns = decode<ReadRequest>(Last("Read").body);
  ASSERT_EQ(ns.nodes_to_read.size(), 1u);
  EXPECT_EQ(ns.nodes_to_read[0].node_id, NodeId(0, 2255u));
  EXPECT_TRUE(Completions().empty());  // Connect completes only with the session usable
  ReadResponse r;
  r.results.push_back(DataValue{});
  Answer("Read", Respond(r));
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].call, 1u);
  EXPECT_TRUE(Completions()[0].result);
  EXPECT_EQ(core_->state(), Core::State::kActive);

  // A caller's request, encoded with a null token, goes out with the session's token and a fresh handle.
  WriteRequest w;
  w.nodes_to_write.push_back(WriteValue{});
  core_->Call(7, EncodeMessage(w), kRequestLimit, now());
  Core::Send sent = Last("Write");
  EXPECT_EQ(tokenOf(sent.body, kToken.size()), kToken);
  WriteRequest got = decode<WriteRequest>(sent.body);
  EXPECT_EQ(got.request_header.request_handle, 4u);
  EXPECT_EQ(got.nodes_to_write.size(), 1u);
}

TEST_F(CoreTest, AFailedConnectStepClosesTheChannelAndReportsTheError) {
  struct Case {
    const char* name;
    std::function<void(CoreTest&)> fail;
    std::string want;
  };
  const Case kCases[] = {
      {"channel refused",
       [](CoreTest& t) { t.core_->ChannelLost(base::Error{"dial tcp 127.0.0.1:4840: connect: Connection refused"}, t.now()); },
       "dial tcp 127.0.0.1:4840: connect: Connection refused"},
      {"no session slot",
       [](CoreTest& t) {
         t.core_->ChannelOpen(t.now());
         t.Answer("CreateSession", refuse<CreateSessionResponse>(kBadTooManySessions));
       },
       "create session: " + StatusError(kBadTooManySessions).text},
      {"no answer",
       [](CoreTest& t) {
         t.core_->ChannelOpen(t.now());
         t.Advance(kRequestLimit);
       },
       "create session: " + StatusError(kBadTimeout).text},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    completions_.clear();
    core_->Connect(1, now());
    Log();
    c.fail(*this);
    std::vector<std::string> log = Log();
    ASSERT_EQ(Completions().size(), 1u);
    ASSERT_FALSE(Completions()[0].result);
    EXPECT_EQ(Completions()[0].result.error().text, c.want);
    EXPECT_EQ(core_->state(), Core::State::kIdle);  // ready for the next attempt
    EXPECT_EQ(core_->NextTimer(), std::chrono::steady_clock::time_point::max());
    if (std::string(c.name) != "channel refused") {
      EXPECT_EQ(log.back(), "close");
    }
  }
}

// A session the server made and the connect gives up is closed on the server (CloseSession with the
// session's token, deleting subscriptions) before the channel; the connect then reports the step's
// error, whatever the CloseSession brought, and the next Connect starts afresh.
TEST_F(CoreTest, ASessionGivenUpWhileConnectingIsClosedOnTheServerBeforeTheChannel) {
  enum class CloseAnswer { kGood, kRefused, kNone, kChannelLost };
  struct Case {
    const char* name;
    std::function<void(CoreTest&)> fail;  // from the CreateSession answered on
    CloseAnswer close_answer;
    std::string want;
  };
  const Case kCases[] = {
      {"wrong password",
       [](CoreTest& t) { t.Answer("ActivateSession", refuse<ActivateSessionResponse>(kBadUserAccessDenied)); },
       CloseAnswer::kGood, "activate session: " + StatusError(kBadUserAccessDenied).text},
      {"activation not answered", [](CoreTest& t) { t.Advance(kRequestLimit); }, CloseAnswer::kNone,
       "activate session: " + StatusError(kBadTimeout).text},
      {"identity token refused, and the close too",
       [](CoreTest& t) { t.Answer("ActivateSession", refuse<ActivateSessionResponse>(kBadIdentityTokenInvalid)); },
       CloseAnswer::kRefused, "activate session: " + StatusError(kBadIdentityTokenInvalid).text},
      {"namespace array not read, channel gone during the close",
       [](CoreTest& t) {
         t.Answer("ActivateSession", Respond(ActivateSessionResponse{}));
         t.Answer("Read", refuse<ReadResponse>(kBadTooManyOperations));
       },
       CloseAnswer::kChannelLost, "read namespace array: " + StatusError(kBadTooManyOperations).text},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    core_ = NewCore();
    completions_.clear();
    core_->Connect(1, now());
    core_->ChannelOpen(now());
    Answer("CreateSession", CreateSessionResponseWithEndpoints());
    Log();
    c.fail(*this);
    std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "CloseSession");
    Core::Send close = Last("CloseSession");
    EXPECT_EQ(tokenOf(close.body, kToken.size()), kToken);
    EXPECT_TRUE(decode<CloseSessionRequest>(close.body).delete_subscriptions);
    EXPECT_TRUE(Completions().empty());  // the connect waits for the session to be closed
    EXPECT_EQ(core_->NextTimer(), now() + kRequestLimit);  // bounded by the request time-out

    switch (c.close_answer) {
      case CloseAnswer::kGood: core_->Response(close.request_id, Respond(CloseSessionResponse{}), now()); break;
      case CloseAnswer::kRefused:
        core_->Response(close.request_id, refuse<CloseSessionResponse>(kBadSessionIdInvalid), now());
        break;
      case CloseAnswer::kNone: Advance(kRequestLimit); break;
      case CloseAnswer::kChannelLost: Lose(); break;
    }
    if (c.close_answer != CloseAnswer::kChannelLost) {
      EXPECT_EQ(Log(), std::vector<std::string>{"close"});
    }
    ASSERT_EQ(Completions().size(), 1u);
    ASSERT_FALSE(Completions()[0].result);
    EXPECT_EQ(Completions()[0].result.error().text, c.want);
    EXPECT_EQ(core_->state(), Core::State::kIdle);

    // The next attempt makes a new session: no token of the old one.
    core_->Connect(2, now());
    core_->ChannelOpen(now());
    EXPECT_EQ(tokenOf(Last("CreateSession").body, 2), (Bytes{0x00, 0x00}));
  }
}

// A user token the client cannot make fails the connect after CreateSession: that session is closed too.
TEST_F(CoreTest, AnActivationTheClientCannotMakeClosesTheCreatedSession) {
  core_ = std::make_unique<Core>(
      SessionOptions{.endpoint_url = "opc.tcp://127.0.0.1:4840",
                     .user = UserNameIdentity{"plcuser", "secret", "username",
                                              "http://opcfoundation.org/UA/SecurityPolicy#Unknown"}},
      clock_);
  core_->Connect(1, now());
  core_->ChannelOpen(now());
  Answer("CreateSession", CreateSessionResponseWithEndpoints());
  EXPECT_EQ(Log(), (std::vector<std::string>{"open", "CreateSession", "CloseSession"}));
  Answer("CloseSession", Respond(CloseSessionResponse{}));
  EXPECT_EQ(Log(), std::vector<std::string>{"close"});
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].result.error().text,
            "activate session: opcua: the user token policy http://opcfoundation.org/UA/SecurityPolicy#Unknown is "
            "not supported");
}

// Close during a connect: the Connect fails at once; a session being made on the open channel is closed
// on the server before the channel (one whose CreateSession is out, once that is answered).
TEST_F(CoreTest, CloseDuringAConnectClosesTheSessionBeingMade) {
  struct Case {
    const char* name;
    std::function<void(CoreTest&)> until;  // the connect's progress when Close comes
    std::function<void(CoreTest&)> after;  // the server's answers after it
    std::vector<std::string> want;         // from Close on
    std::string want_error;
  };
  const std::string closed = "opcua: the session was closed";
  const Case kCases[] = {
      {"channel not open yet", [](CoreTest&) {}, [](CoreTest&) {}, {"close"}, closed},
      {"CreateSession out",
       [](CoreTest& t) { t.core_->ChannelOpen(t.now()); },
       [](CoreTest& t) {
         t.Answer("CreateSession", CreateSessionResponseWithEndpoints());
         t.Answer("CloseSession", Respond(CloseSessionResponse{}));
       },
       {"CloseSession", "close"}, closed},
      {"CreateSession out and refused",
       [](CoreTest& t) { t.core_->ChannelOpen(t.now()); },
       [](CoreTest& t) { t.Answer("CreateSession", refuse<CreateSessionResponse>(kBadTooManySessions)); },
       {"close"}, closed},
      {"ActivateSession out",
       [](CoreTest& t) {
         t.core_->ChannelOpen(t.now());
         t.Answer("CreateSession", CreateSessionResponseWithEndpoints());
       },
       [](CoreTest& t) {
         Core::Send activate = t.sent_.at(t.sent_.size() - 2);  // the one before CloseSession
         t.core_->Response(activate.request_id, Respond(ActivateSessionResponse{}), t.now());  // too late: ignored
         t.Advance(kRequestLimit);  // CloseSession unanswered
       },
       {"CloseSession", "close"}, closed},
      {"closing a refused session already",
       [](CoreTest& t) {
         t.core_->ChannelOpen(t.now());
         t.Answer("CreateSession", CreateSessionResponseWithEndpoints());
         t.Answer("ActivateSession", refuse<ActivateSessionResponse>(kBadUserAccessDenied));
       },
       [](CoreTest& t) { t.Answer("CloseSession", Respond(CloseSessionResponse{})); },  // sent before Close
       {"close"}, "activate session: " + StatusError(kBadUserAccessDenied).text},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    core_ = NewCore();
    completions_.clear();
    core_->Connect(1, now());
    c.until(*this);
    Log();
    core_->Close(now());
    ASSERT_EQ(Completions().size(), 1u);  // at once
    EXPECT_EQ(Completions()[0].result.error().text, c.want_error);
    c.after(*this);
    std::vector<std::string> log = Log();
    EXPECT_EQ(log, c.want);
    EXPECT_EQ(core_->state(), Core::State::kClosed);
    core_->Call(2, EncodeMessage(ReadRequest{}), kRequestLimit, now());
    EXPECT_EQ(Completions().back().result.error().opcua_status, kBadServerNotConnected);
  }
}

TEST_F(CoreTest, ARequestFailsAtItsTimeoutAndTheSessionGoesOn) {
  MakeActive();
  core_->Call(5, EncodeMessage(ReadRequest{}), kRequestLimit, now());
  EXPECT_EQ(core_->NextTimer(), now() + kRequestLimit);
  Advance(kRequestLimit - milliseconds(1));
  EXPECT_TRUE(Completions().empty() || Completions().back().call != 5);
  Drain();
  size_t before = Completions().size();
  Advance(milliseconds(1));
  Drain();
  ASSERT_EQ(Completions().size(), before + 1);
  EXPECT_EQ(Completions().back().result.error().opcua_status, kBadTimeout);
  EXPECT_EQ(core_->state(), Core::State::kActive);
}

// After a lost channel: a new one at once, then every 5 s; the session re-activated, else a new one with
// the subscriptions transferred, else made again.
TEST_F(CoreTest, ReconnectsReactivatingThenTransferringThenRecreating) {
  struct Case {
    const char* name;
    bool reactivates;
    StatusCode transfer;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"re-activated", true, kGood, {"ActivateSession", "Publish"}},
      {"transferred",
       false,
       kGood,
       {"ActivateSession", "CreateSession", "ActivateSession", "TransferSubscriptions", "Publish"}},
      {"made again",
       false,
       kBadSubscriptionIdInvalid,
       {"ActivateSession", "CreateSession", "ActivateSession", "TransferSubscriptions", "CreateSubscription",
        "CreateMonitoredItems", "Publish"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    core_ = NewCore();
    sent_.clear();
    completions_.clear();
    debug_.clear();
    MakeSubscribed();

    core_->Call(9, EncodeMessage(ReadRequest{}), kRequestLimit, now());
    Log();
    Lose();
    EXPECT_EQ(core_->state(), Core::State::kReconnecting);
    ASSERT_FALSE(Completions().empty());
    EXPECT_EQ(Completions().back().call, 9u);
    EXPECT_EQ(Completions().back().result.error().text, "connection closed: receive: connection closed by peer");
    core_->Tick(now());
    EXPECT_EQ(Log(), std::vector<std::string>{"open"});  // the first attempt at once
    core_->ChannelLost(base::Error{"dial tcp: connect: Connection refused"}, now());
    Advance(kReconnectInterval - milliseconds(1));
    EXPECT_EQ(Log(), std::vector<std::string>{});
    Advance(milliseconds(1));
    EXPECT_EQ(Log(), std::vector<std::string>{"open"});  // then every 5 s
    // Requests made while reconnecting fail at once.
    core_->Call(10, EncodeMessage(ReadRequest{}), kRequestLimit, now());
    EXPECT_EQ(Completions().back().result.error().opcua_status, kBadServerNotConnected);

    core_->ChannelOpen(now());
    Core::Send activate = Last("ActivateSession");
    EXPECT_EQ(tokenOf(activate.body, kToken.size()), kToken);  // the same session first
    if (c.reactivates) {
      Answer("ActivateSession", Respond(ActivateSessionResponse{}));
    } else {
      Answer("ActivateSession", refuse<ActivateSessionResponse>(kBadSessionIdInvalid));
      EXPECT_EQ(tokenOf(Last("CreateSession").body, 2), (Bytes{0x00, 0x00}));
      Answer("CreateSession", CreateSessionResponseWithEndpoints(kNewToken));
      Answer("ActivateSession", Respond(ActivateSessionResponse{}));
      Core::Send transfer = Last("TransferSubscriptions");
      EXPECT_EQ(tokenOf(transfer.body, kNewToken.size()), kNewToken);
      TransferSubscriptionsRequest t = decode<TransferSubscriptionsRequest>(transfer.body);
      EXPECT_EQ(t.subscription_ids, std::vector<uint32_t>{kSubscriptionId});
      EXPECT_TRUE(t.send_initial_values);
      TransferSubscriptionsResponse tr;
      tr.results.push_back(TransferResult{c.transfer, {}});
      core_->Response(transfer.request_id, Respond(tr), now());
      if (c.transfer != kGood) {
        CreateSubscriptionResponse cs;
        cs.subscription_id = 43;
        Answer("CreateSubscription", Respond(cs));
        CreateMonitoredItemsRequest items = decode<CreateMonitoredItemsRequest>(Last("CreateMonitoredItems").body);
        EXPECT_EQ(items.subscription_id, 43u);
        EXPECT_EQ(items.items_to_create.at(0).requested_parameters.client_handle, 101u);
        CreateMonitoredItemsResponse mi;
        mi.results.push_back(MonitoredItemCreateResult{});
        Answer("CreateMonitoredItems", Respond(mi));
        EXPECT_EQ(ids_.at(kKey), 43u);
      }
    }
    std::vector<std::string> log = Log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - c.want.size()));
    EXPECT_EQ(log, c.want);
    EXPECT_EQ(core_->state(), Core::State::kActive);
    // The steps worth a debug line come back for the caller to log; the core logs nothing itself.
    std::vector<std::string> want_debug = {"opcua: connection lost: receive: connection closed by peer",
                                           "opcua: reconnect: dial tcp: connect: Connection refused"};
    if (!c.reactivates) {
      want_debug.push_back("opcua: session not re-activated, creating a new one: activate session: " +
                           StatusError(kBadSessionIdInvalid).text);
    }
    EXPECT_EQ(debug_, want_debug);
  }
}

// A renewed client certificate: the server ties the session to the old one, so the channel opened with the
// new one gets a new session, announced with the new certificate, and the subscriptions move over to it.
TEST_F(CoreTest, ARenewedClientCertificateMakesANewSessionOnTheNextChannel) {
  MakeSubscribed();
  const Bytes renewed = {0x30, 0x03, 0x01, 0x02, 0x03};
  core_->UseClientCertificate(nullptr, Bytes{});  // the same certificate: nothing changes
  Lose();
  core_->Tick(now());
  core_->ChannelOpen(now());
  Answer("ActivateSession", Respond(ActivateSessionResponse{}));
  Log();

  Lose();
  core_->Tick(now());
  core_->UseClientCertificate(nullptr, renewed);
  core_->ChannelOpen(now());
  CreateSessionRequest create = decode<CreateSessionRequest>(Last("CreateSession").body);
  EXPECT_EQ(create.client_certificate, renewed);
  Answer("CreateSession", CreateSessionResponseWithEndpoints(kNewToken));
  Answer("ActivateSession", Respond(ActivateSessionResponse{}));
  TransferSubscriptionsResponse tr;
  tr.results.push_back(TransferResult{kGood, {}});
  Answer("TransferSubscriptions", Respond(tr));
  EXPECT_EQ(Log(), (std::vector<std::string>{"open", "CreateSession", "ActivateSession", "TransferSubscriptions",
                                             "Publish"}));
  EXPECT_EQ(core_->state(), Core::State::kActive);
}

// Dropping the channel on purpose waits for a keep-alive read under way (its failure would end the process)
// and gives the new channel a full period before the next read.
TEST_F(CoreTest, AReconnectOnPurposeSparesTheKeepAlive) {
  MakeActive();
  constexpr milliseconds kPeriod{25000};
  core_->StartKeepAlive(kPeriod, now());
  Advance(kPeriod);
  Last("Read");
  EXPECT_FALSE(core_->Reconnect(base::Error{"renewed"}, now()));
  EXPECT_EQ(core_->state(), Core::State::kActive);
  ReadResponse good;
  good.results.push_back(DataValue{});
  Answer("Read", Respond(good));
  Log();

  Advance(kPeriod - milliseconds(10));
  EXPECT_TRUE(core_->Reconnect(base::Error{"renewed"}, now()));
  core_->Tick(now());
  EXPECT_EQ(Log(), std::vector<std::string>{"open"});
  Advance(kPeriod - milliseconds(1));  // still reconnecting: no read, no failure
  EXPECT_EQ(Log(), std::vector<std::string>{});
  core_->ChannelOpen(now());
  Answer("ActivateSession", Respond(ActivateSessionResponse{}));
  Advance(milliseconds(1));
  EXPECT_EQ(Log(), (std::vector<std::string>{"ActivateSession", "Read"}));
}

// A subscription made again after a failed restore: the next attempt finds the session and must still
// make the subscription that the server no longer has.
TEST_F(CoreTest, ASubscriptionNotRestoredIsMadeAgainOnTheNextAttempt) {
  ReconnectToANewSession();
  Answer("ActivateSession", Respond(ActivateSessionResponse{}));
  TransferSubscriptionsResponse tr;
  tr.results.push_back(TransferResult{kBadSubscriptionIdInvalid, {}});
  Answer("TransferSubscriptions", Respond(tr));
  Answer("CreateSubscription", refuse<CreateSubscriptionResponse>(kBadTooManySubscriptions));
  EXPECT_EQ(Log().back(), "close");
  Advance(kReconnectInterval);
  core_->ChannelOpen(now());
  Answer("ActivateSession", Respond(ActivateSessionResponse{}));  // the new session lives on
  EXPECT_EQ(Log(), (std::vector<std::string>{"open", "ActivateSession", "CreateSubscription"}));
  EXPECT_EQ(core_->state(), Core::State::kReconnecting);
}

// Reconnecting: the server lost the session, and the new one it makes is refused activation. The new
// session is closed on the server before the channel, the next attempt comes 5 s after that and makes
// a new session instead of activating the refused one; a Close while the new one is activated closes it.
TEST_F(CoreTest, ANewSessionRefusedWhileReconnectingIsClosedBeforeTheNextAttempt) {
  ReconnectToANewSession();
  Answer("ActivateSession", refuse<ActivateSessionResponse>(kBadUserAccessDenied));
  Core::Send close = Last("CloseSession");
  EXPECT_EQ(tokenOf(close.body, kNewToken.size()), kNewToken);
  EXPECT_EQ(core_->NextTimer(), now() + kRequestLimit);  // no retry before the CloseSession is done
  Advance(milliseconds(200));
  core_->Response(close.request_id, Respond(CloseSessionResponse{}), now());
  EXPECT_EQ(Log(), (std::vector<std::string>{"open", "ActivateSession", "CreateSession", "ActivateSession",
                                             "CloseSession", "close"}));
  EXPECT_EQ(core_->state(), Core::State::kReconnecting);
  Advance(kReconnectInterval - milliseconds(1));
  EXPECT_EQ(Log(), std::vector<std::string>{});
  Advance(milliseconds(1));
  core_->ChannelOpen(now());
  EXPECT_EQ(Log(), (std::vector<std::string>{"open", "CreateSession"}));

  // Close with the new session's activation out: it is closed on the server.
  Answer("CreateSession", CreateSessionResponseWithEndpoints(kToken));
  Last("ActivateSession");
  core_->Close(now());
  close = Last("CloseSession");
  EXPECT_EQ(tokenOf(close.body, kToken.size()), kToken);
  core_->Response(close.request_id, Respond(CloseSessionResponse{}), now());
  EXPECT_EQ(Log().back(), "close");
  EXPECT_EQ(core_->state(), Core::State::kClosed);
}

TEST_F(CoreTest, PublishesOneAtATimeAcknowledgingAndRetryingAfterRefusals) {
  MakeSubscribed();
  EXPECT_EQ(Acks(Last("Publish")), std::vector<uint32_t>{});
  AnswerPublish(Changes(1, {1}));
  EXPECT_EQ(Log(), (std::vector<std::string>{"deliver 1", "Publish"}));
  EXPECT_EQ(Acks(Last("Publish")), std::vector<uint32_t>{1});

  struct Case {
    StatusCode status;
    milliseconds pause;
  };
  const Case kCases[] = {{kBadTimeout, milliseconds(0)},
                         {kBadTooManyPublishRequests, milliseconds(1000)},
                         {kBadNoSubscription, milliseconds(1000)},
                         {kBadInternalError, milliseconds(200)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(StatusError(c.status).text);
    std::vector<uint32_t> acks = Acks(Last("Publish"));
    Answer("Publish", refuse<PublishResponse>(c.status));
    if (c.pause > milliseconds(0)) {
      Advance(c.pause - milliseconds(1));
      EXPECT_EQ(Log(), std::vector<std::string>{});
      Advance(milliseconds(1));
    }
    EXPECT_EQ(Log(), std::vector<std::string>{"Publish"});
    // A refused Publish gives its acknowledgements to the next one.
    if (c.status != kBadTimeout) {
      EXPECT_EQ(Acks(Last("Publish")), acks);
    }
  }
}

// A gap is filled by Republish before the message that showed it; an outage in the middle of that ends
// with the same requests on the re-activated session.
TEST_F(CoreTest, AnOutageDuringARepublishResumesItOnTheReactivatedSession) {
  MakeSubscribed();
  AnswerPublish(Changes(1, {1}));
  AnswerPublish(Changes(4, {4}));  // 2 and 3 went missing
  EXPECT_EQ(Log(), (std::vector<std::string>{"deliver 1", "Publish", "Republish"}));
  EXPECT_EQ(decode<RepublishRequest>(Last("Republish").body).retransmit_sequence_number, 2u);
  RepublishResponse two;
  two.notification_message = Changes(2, {2});
  Answer("Republish", Respond(two));
  EXPECT_EQ(Log(), (std::vector<std::string>{"deliver 2", "Republish"}));

  Lose();  // while Republish 3 is out
  core_->Tick(now());
  core_->ChannelOpen(now());
  Answer("ActivateSession", Respond(ActivateSessionResponse{}));
  EXPECT_EQ(Log(), (std::vector<std::string>{"open", "ActivateSession", "Republish"}));
  RepublishRequest again = decode<RepublishRequest>(Last("Republish").body);
  EXPECT_EQ(again.subscription_id, kSubscriptionId);
  EXPECT_EQ(again.retransmit_sequence_number, 3u);
  RepublishResponse three;
  three.notification_message = Changes(3, {3});
  Answer("Republish", Respond(three));
  EXPECT_EQ(Log(), (std::vector<std::string>{"deliver 3", "deliver 4", "Publish"}));
  // The server had 1 acknowledged with the Publish that brought 4; the rest goes with the next one.
  EXPECT_EQ(Acks(Last("Publish")), (std::vector<uint32_t>{2, 3, 4}));
}

TEST_F(CoreTest, AGapTheServerCannotFillIsReportedAndTheRestDelivered) {
  MakeSubscribed();
  AnswerPublish(Changes(1, {1}));
  AnswerPublish(Changes(3, {3}));
  Answer("Republish", refuse<RepublishResponse>(kBadMessageNotAvailable));
  EXPECT_EQ(Log(), (std::vector<std::string>{"deliver 1", "Publish", "Republish",
                                             "error: opcua: notification 2 lost: " +
                                                 StatusError(kBadMessageNotAvailable).text,
                                             "deliver 3", "Publish"}));
  AnswerPublish(Changes(3, {3}));  // sent twice: delivered once
  EXPECT_EQ(Log(), std::vector<std::string>{"Publish"});
}

TEST_F(CoreTest, KeepAliveReadsEveryPeriodAndReportsTheFirstFailureOnly) {
  MakeActive();
  constexpr milliseconds kPeriod{25000};
  core_->StartKeepAlive(kPeriod, now());
  Advance(kPeriod - milliseconds(1));
  EXPECT_EQ(Log(), std::vector<std::string>{});
  Advance(milliseconds(1));
  ReadRequest read = decode<ReadRequest>(Last("Read").body);
  EXPECT_EQ(read.nodes_to_read.at(0).node_id, NodeId(0, 2258u));
  EXPECT_TRUE(core_->keep_alive_pending());
  Advance(milliseconds(300));  // the answer takes its time; the next read is a period after it
  ReadResponse good;
  good.results.push_back(DataValue{});
  Answer("Read", Respond(good));
  EXPECT_FALSE(core_->keep_alive_pending());
  Log();
  EXPECT_EQ(core_->NextTimer(), now() + kPeriod);
  Advance(kPeriod);
  Last("Read");
  Advance(kRequestLimit);  // no answer
  EXPECT_EQ(Log(), (std::vector<std::string>{"Read", "keep-alive failed: " + StatusError(kBadTimeout).text}));
  Advance(kPeriod * 3);
  EXPECT_EQ(Log(), std::vector<std::string>{});  // no read after the failure
}

TEST_F(CoreTest, KeepAliveFailsDuringAnOutageAndNotAfterStop) {
  MakeActive();
  core_->StartKeepAlive(milliseconds(25000), now());
  Lose();
  Advance(milliseconds(25000));
  std::vector<std::string> log = Log();
  EXPECT_EQ(log.back(), "keep-alive failed: " + StatusError(kBadServerNotConnected).text);

  core_ = NewCore();
  MakeActive();
  core_->StartKeepAlive(milliseconds(25000), now());
  core_->StopKeepAlive();
  Advance(milliseconds(60000));
  EXPECT_EQ(Log(), std::vector<std::string>{});
}

// After a failed keep-alive read the server is not answering: the session is given up at once, without a
// CloseSession that would wait out its time-out. During an outage it closes as Close does.
TEST_F(CoreTest, AbandonGivesAnActiveSessionUpWithoutCloseSession) {
  MakeSubscribed();
  core_->Call(8, EncodeMessage(ReadRequest{}), kRequestLimit, now());
  Log();
  core_->Abandon(now());
  EXPECT_EQ(core_->state(), Core::State::kClosed);
  EXPECT_EQ(Log(), std::vector<std::string>{"close"});
  ASSERT_FALSE(Completions().empty());
  EXPECT_EQ(Completions().back().call, 8u);
  EXPECT_EQ(Completions().back().result.error().opcua_status, kBadSecureChannelClosed);
  Advance(kRequestLimit * 2);
  EXPECT_EQ(Log(), std::vector<std::string>{});

  core_ = NewCore();
  MakeActive();
  Lose();
  Log();
  core_->Abandon(now());
  EXPECT_EQ(core_->state(), Core::State::kClosed);
}

TEST_F(CoreTest, CloseEndsTheSessionOnTheServerThenTheChannel) {
  MakeSubscribed();
  core_->Call(8, EncodeMessage(ReadRequest{}), kRequestLimit, now());
  core_->Close(now());
  EXPECT_EQ(core_->state(), Core::State::kClosing);
  Core::Send close = Last("CloseSession");
  EXPECT_TRUE(decode<CloseSessionRequest>(close.body).delete_subscriptions);
  EXPECT_EQ(tokenOf(close.body, kToken.size()), kToken);
  core_->Response(close.request_id, Respond(CloseSessionResponse{}), now());
  EXPECT_EQ(Log().back(), "close");
  EXPECT_EQ(core_->state(), Core::State::kClosed);
  ASSERT_FALSE(Completions().empty());
  EXPECT_EQ(Completions().back().call, 8u);
  EXPECT_EQ(Completions().back().result.error().opcua_status, kBadSecureChannelClosed);
}

// An exit on purpose waits for a PLC that does not answer the close only up to its bound, not the request
// time-out; a request already out is cut to the bound too.
TEST_F(CoreTest, ACloseWithABoundGivesUpOnTheServerAtTheBound) {
  MakeSubscribed();
  core_->Call(8, EncodeMessage(ReadRequest{}), kRequestLimit, now());
  core_->Close(now(), milliseconds(2000));
  (void)Last("CloseSession");
  Advance(milliseconds(1999));
  EXPECT_EQ(core_->state(), Core::State::kClosing);
  Advance(milliseconds(1));
  EXPECT_EQ(core_->state(), Core::State::kClosed);
  ASSERT_FALSE(Completions().empty());
  EXPECT_EQ(Completions().back().call, 8u);
  EXPECT_FALSE(Completions().back().result.has_value());
}

}  // namespace
}  // namespace opcua
