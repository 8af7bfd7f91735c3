/*
 * Plays the server to a SecureChannel under the None policy and checks what comes back: encoded
 * bytes, events or an error. Both the bytes and the time are passed in, so chunks can be cut
 * anywhere and a token can age without waiting. The order of the handshake matters: the
 * acknowledgement, then OpenRequest(), then the open response, after which messages may flow. Each
 * direction counts its own sequence numbers and the opening takes number 1 in both, so after
 * Open() both go on with 2.
 */
#include "opcua/core/secure_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/channel_fixtures.h"

namespace opcua {
namespace {

using std::chrono::milliseconds;
using Kind = SecureChannel::Event::Kind;

using namespace fixtures;

const std::string kUrl = "opc.tcp://127.0.0.1:4840";

class SecureChannelTest : public ::testing::Test {
 protected:
  SecureChannel channel_{NewSecurityPolicyNone(), kUrl};
  std::chrono::steady_clock::time_point now_{};

  base::Result<std::vector<SecureChannel::Event>> Feed(const Bytes& b) { return channel_.Receive(b, now_); }

  // Leaves the channel open with token 7, whose 600000 ms count from now_. A fatal failure in here
  // returns from Open() alone; the calling test still runs on.
  void Open() {
    ASSERT_TRUE(Feed(Ack()));
    ASSERT_TRUE(channel_.OpenRequest(1, DateTime{}));
    auto events = Feed(OpnResponse(1, 1, 7, 600000));
    ASSERT_TRUE(events) << events.error().text;
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].kind, Kind::kOpened);
  }
  // Makes the channel await an answer to `request_id`, as after sending that request.
  void Await(uint32_t request_id) { ASSERT_TRUE(channel_.EncodeMessage(request_id, Bytes{0})); }
};

// The two 65535s are the receive and send buffer sizes. The zeros before the URL are the limits on
// message size and chunk count, where 0 means no limit.
TEST_F(SecureChannelTest, HelloCarriesOurBufferSizesAndTheUrl) {
  EXPECT_EQ(channel_.Hello(), B().s("HELF").u32(0).u32(0).u32(65535).u32(65535).u32(0).u32(0).str(kUrl).done());
}

TEST_F(SecureChannelTest, OpenRequestIsAnUnsecuredIssueInOneChunk) {
  ASSERT_TRUE(Feed(Ack()));
  base::Result<Bytes> opn = channel_.OpenRequest(1, DateTime{});
  ASSERT_TRUE(opn);
  // Header, channel id 0, policy URI, null certificate and thumbprint, sequence 1, request 1.
  Bytes head = B().s("OPNF").u32(static_cast<uint32_t>(opn->size())).u32(0).str(kNoneUri).u32(0xFFFFFFFF)
                   .u32(0xFFFFFFFF).u32(1).u32(1).b;
  // Guards the slices below, which would run past the end of a message shorter than the expected
  // head.
  ASSERT_GT(opn->size(), head.size());
  EXPECT_EQ(Bytes(opn->begin(), opn->begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  base::Result<OpenSecureChannelRequest> req =
      DecodeMessage<OpenSecureChannelRequest>(std::span<const uint8_t>(*opn).subspan(head.size()));
  ASSERT_TRUE(req) << req.error().text;
  EXPECT_EQ(req->request_type, SecurityTokenRequestType::kIssue);
  EXPECT_EQ(req->security_mode, MessageSecurityMode::kNone);
  // One hour is only what the client asks for; renewal goes by the lifetime in the server's
  // answer, such as the 600000 ms of the other tests.
  EXPECT_EQ(req->requested_lifetime, 3600000u);
  EXPECT_FALSE(req->client_nonce.has_value());
}

TEST_F(SecureChannelTest, MessagesTakeConsecutiveSequenceNumbersAndTheToken) {
  Open();
  Bytes body = {1, 0, 0x77, 2, 0xAA};
  // Two rounds show the step: the first chunk must carry sequence number 2 and request 10, the
  // second 3 and 11.
  for (uint32_t i = 0; i < 2; ++i) {
    base::Result<std::vector<Bytes>> chunks = channel_.EncodeMessage(10 + i, body);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 1u);
    // OPN took sequence number 1.
    EXPECT_EQ((*chunks)[0], B().s("MSGF").u32(0).u32(5).u32(7).u32(2 + i).u32(10 + i).raw(body).done());
  }
}

TEST_F(SecureChannelTest, LargeRequestsAreSplitToTheServersBufferSize) {
  ASSERT_TRUE(Feed(Ack(/*recv=*/8192)));
  ASSERT_TRUE(channel_.OpenRequest(1, DateTime{}));
  ASSERT_TRUE(Feed(OpnResponse(1, 1, 7, 600000)));
  // A chunk of 8192 bytes has room for 8168 bytes of body after its 24 bytes of headers, so two
  // hold 16336 and 20000 need a third.
  Bytes body(20000, 0x5A);
  base::Result<std::vector<Bytes>> chunks = channel_.EncodeMessage(3, body);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  Bytes joined;
  for (size_t i = 0; i < chunks->size(); ++i) {
    const Bytes& c = (*chunks)[i];
    EXPECT_LE(c.size(), 8192u);
    EXPECT_EQ(c[3], i + 1 == chunks->size() ? 'F' : 'C');
    joined.insert(joined.end(), c.begin() + 24, c.end());
  }
  EXPECT_EQ(joined, body);
}

TEST_F(SecureChannelTest, ReassemblesChunksFedInAnySplit) {
  Open();
  Await(9);
  Bytes stream = Msg('C', 2, 9, {1, 2, 3});
  Bytes last = Msg('F', 3, 9, {4, 5});
  stream.insert(stream.end(), last.begin(), last.end());
  std::vector<SecureChannel::Event> got;
  // Single bytes also cut inside the headers, so a call that completes no chunk must keep what it
  // got and still succeed.
  for (uint8_t byte : stream) {  // one byte at a time
    auto events = Feed(Bytes{byte});
    ASSERT_TRUE(events) << events.error().text;
    got.insert(got.end(), events->begin(), events->end());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::kResponse);
  EXPECT_EQ(got[0].request_id, 9u);
  EXPECT_EQ(got[0].body, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(SecureChannelTest, RefusesWhatBreaksTheStream) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;  // part of the error text
  };
  // Number 2 is used up before each case, so 3 is next. The two unawaited requests use 3 to get
  // past the sequence check, while the channel and token cases reuse 2 and must still be refused
  // for their ids. The unsent request comes as a 'C' chunk: it is refused at once, not at its last
  // chunk. The oversized chunk is refused on its 8 bytes of header alone.
  const Case kCases[] = {
      {"sequence gap", Msg('F', 4, 9, {1}), "sequence"},
      {"request never sent", Msg('C', 3, 99, {1}), "response to request 99, which is not awaited"},
      {"request answered already", Msg('F', 3, 8, {1}), "response to request 8, which is not awaited"},
      {"unknown channel", B().s("MSGF").u32(0).u32(6).u32(7).u32(2).u32(9).done(), "channel"},
      {"unknown token", B().s("MSGF").u32(0).u32(5).u32(8).u32(2).u32(9).done(), "token"},
      {"oversized chunk", B().s("MSGF").u32(70000).b, "exceeds the limit"},
      {"size below header", B().s("MSGF").u32(4).b, "too short"},
      {"unknown type", B().s("XYZF").u32(8).b, "type"},
      {"server error",
       B().s("ERRF").u32(0).u32(0x80AE0000).str("closing").done(),
       "The network connection has been closed. StatusBadConnectionClosed (0x80AE0000): closing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case, so that one refusal cannot influence the next.
    SecureChannel channel(NewSecurityPolicyNone(), kUrl);
    ASSERT_TRUE(channel.Receive(Ack(), now_));
    ASSERT_TRUE(channel.OpenRequest(1, DateTime{}));
    ASSERT_TRUE(channel.Receive(OpnResponse(1, 1, 7, 600000), now_));
    ASSERT_TRUE(channel.EncodeMessage(9, Bytes{0}));
    ASSERT_TRUE(channel.EncodeMessage(8, Bytes{0}));
    ASSERT_TRUE(channel.Receive(Msg('F', 2, 8, {1}), now_));  // request 8 answered, 9 awaited
    auto events = channel.Receive(c.bytes, now_);
    ASSERT_FALSE(events);
    EXPECT_NE(events.error().text.find(c.want), std::string::npos) << events.error().text;
  }
}

TEST_F(SecureChannelTest, AnAbortedResponseFailsThatRequestAlone) {
  Open();
  Await(9);
  Await(10);
  auto events = Feed(Msg('C', 2, 9, {1, 2}));
  ASSERT_TRUE(events);
  // The body of an abort chunk is a status and a reason instead of data. It takes a sequence
  // number like other chunks, hence 4 for the answer to request 10 below.
  events = Feed(Msg('A', 3, 9, B().u32(0x80B90000).str("too big").b));
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, Kind::kFailed);
  EXPECT_EQ((*events)[0].request_id, 9u);
  ASSERT_TRUE((*events)[0].error);
  EXPECT_EQ((*events)[0].error->opcua_status, 0x80B90000u);
  EXPECT_NE((*events)[0].error->text.find("too big"), std::string::npos);
  events = Feed(Msg('F', 4, 10, {7}));  // the channel goes on
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].body, Bytes{7});
}

TEST_F(SecureChannelTest, RefusedOpenReportsTheServiceFault) {
  ASSERT_TRUE(Feed(Ack()));
  ASSERT_TRUE(channel_.OpenRequest(1, DateTime{}));
  ServiceFault fault;
  fault.response_header.service_result = 0x80130000;
  Bytes opn = B().s("OPNF").u32(0).u32(0).str(kNoneUri).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(1).u32(1)
                  .raw(EncodeMessage(fault)).done();
  auto events = Feed(opn);
  // Without a token there is no channel to go on with, so the fault fails the whole Receive()
  // instead of becoming a kFailed event.
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().opcua_status, 0x80130000u);
}

TEST_F(SecureChannelTest, RenewsAtThreeQuartersOfTheLifetimeAndSwitchesToken) {
  Open();
  // Three quarters of 600000 ms is 450000 ms; one millisecond earlier must not yet be due.
  EXPECT_FALSE(channel_.RenewDue(now_ + milliseconds(449999)));
  EXPECT_TRUE(channel_.RenewDue(now_ + milliseconds(450000)));

  now_ += milliseconds(450000);
  base::Result<Bytes> renew = channel_.OpenRequest(2, DateTime{});
  ASSERT_TRUE(renew);
  EXPECT_EQ(Bytes(renew->begin() + 8, renew->begin() + 12), B().u32(5).b);  // the channel's id
  EXPECT_FALSE(channel_.RenewDue(now_ + milliseconds(1)));  // one renewal at a time
  auto opened = Feed(OpnResponse(2, 2, 8, 600000));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(channel_.token_id(), 8u);
  // New messages use the new token; answers under the old one are still accepted.
  base::Result<std::vector<Bytes>> chunks = channel_.EncodeMessage(3, Bytes{1});
  ASSERT_TRUE(chunks);
  EXPECT_EQ(Bytes((*chunks)[0].begin() + 12, (*chunks)[0].begin() + 16), B().u32(8).b);
  // Sequence number 3 follows the renewal's 2: a new token does not restart the count.
  EXPECT_TRUE(Feed(Msg('F', 3, 3, {1})));
  // The new token's lifetime counts from the renewal at 450000 ms, not from the first opening.
  EXPECT_FALSE(channel_.RenewDue(now_ + milliseconds(449999)));
  EXPECT_TRUE(channel_.RenewDue(now_ + milliseconds(450000)));
}

}  // namespace
}  // namespace opcua
