/*
 * Pins the OPC UA TCP transport to exact bytes: messages are encoded or written out in hex, then
 * compared or parsed, and broken variants must be refused. Numbers on the wire are little-endian,
 * so "1c000000" is 28, and the size field counts the whole message including its 8-byte header.
 * The later tests follow a received chunk: ChunkReader cuts the byte stream into chunks,
 * ParseSecureChunk splits one into headers and payload, and MessageAssembler joins bodies by
 * request id.
 */
#include "opcua/core/transport.h"

#include <gtest/gtest.h>

#include "opcua/codec/status.h"
#include "tests/fakes/hex_bytes.h"

namespace opcua {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;

// The size 48 is the 8-byte header, five 4-byte numbers, the 4-byte url length and the 16 bytes of
// the url.
TEST(TransportTest, HelloCarriesTheServiceValues) {
  HelloMessage hello;
  hello.endpoint_url = "opc.tcp://h:4840";
  base::Result<std::vector<uint8_t>> bytes = EncodeHello(hello);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Concat({Hex("48454c 46"      // "HEL", final chunk
                                "30000000"       // message size 48
                                "00000000"       // protocol version 0
                                "ffff0000"       // receive buffer 65535
                                "ffff0000"       // send buffer 65535
                                "00000000"       // max message size: no limit
                                "00000000"       // max chunk count: no limit
                                "10000000"),     // url length 16
                            Bytes("opc.tcp://h:4840")}));
  EXPECT_EQ(*DecodeHello(*bytes), hello);

  // Brackets the url limit: 4095 bytes still encode, one more makes EncodeHello fail.
  hello.endpoint_url.assign(4095, 'x');
  EXPECT_TRUE(EncodeHello(hello));
  hello.endpoint_url.push_back('x');
  EXPECT_FALSE(EncodeHello(hello));
}

TEST(TransportTest, AcknowledgeAndError) {
  // Size 28 is the header plus five numbers. "00000001" reads as 0x01000000 = 16777216 and
  // "00010000" as 0x100 = 256.
  std::vector<uint8_t> ack = Hex("41434b46 1c000000 00000000 ffff0000 ffff0000 00000001 00010000");
  base::Result<AcknowledgeMessage> a = DecodeAcknowledge(ack);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(*a, (AcknowledgeMessage{0, 65535, 65535, 16777216, 256}));
  EXPECT_EQ(EncodeAcknowledge(*a), ack);

  // What each entry breaks: ff1f0000 is 8191, one under the smallest buffer; the second declares
  // 29 bytes and has 29, one more than the five fields fill; the third is a message of another
  // type; the last declares 28 bytes but ends after 12.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"buffer below 8192", Hex("41434b46 1c000000 00000000 ff1f0000 ffff0000 00000000 00000000")},
      {"size field disagrees", Hex("41434b46 1d000000 00000000 ffff0000 ffff0000 00000000 00000000 00")},
      {"an ERR in its place", EncodeError({kBadTcpInternalError, std::string("x")})},
      {"cut short", Hex("41434b46 1c000000 00000000")},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeAcknowledge(c.bytes));
  }

  // Size 27 is the 8-byte header, the 4-byte status, the 4-byte length and 11 bytes of reason;
  // "00008280" is status 0x80820000.
  std::vector<uint8_t> err = Concat({Hex("45525246 1b000000 00008280 0b000000"), Bytes("bad request")});
  base::Result<ErrorMessage> e = DecodeError(err);
  ASSERT_TRUE(e) << e.error().text;
  base::Error as_error = ErrorMessageToError(*e);
  EXPECT_EQ(as_error.opcua_status, kBadTcpInternalError);
  EXPECT_EQ(as_error.text, "server sent error: An internal error occurred. StatusBadTcpInternalError (0x80820000): "
                           "bad request");
}

TEST(TransportTest, ChunkReaderFindsChunksInAnySplit) {
  std::vector<uint8_t> ack = EncodeAcknowledge({0, 65535, 65535, 0, 0});
  std::vector<uint8_t> msg = Concat({Hex("4d534743 14000000 01000000 02000000"), Hex("aabbccdd")});
  std::vector<uint8_t> stream = Concat({ack, msg});
  // The stream is 28 + 20 = 48 bytes. Piece 1 splits inside every field, and piece 48 delivers
  // both chunks in a single Append.
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    ChunkReader reader;
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < stream.size(); i += piece) {
      // The last piece may be shorter: with pieces of 5 the tenth holds only 3 bytes, hence the
      // min.
      reader.Append(std::span(stream).subspan(i, std::min(piece, stream.size() - i)));
      // One Append can complete more than one chunk, so Next is called until it has nothing more
      // to give.
      for (;;) {
        auto next = reader.Next();
        ASSERT_TRUE(next) << next.error().text;
        // A result without a value is a broken stream; a result holding an empty optional only
        // means that more bytes are needed.
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], ack);
    EXPECT_EQ(got[1], msg);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Each case supplies just the 8 header bytes, so the refusal has to come from the header, without
// waiting for a body. The size 4 is less than the header itself, and "00000100" is 65536, one over
// the 65535 a chunk may have by default.
TEST(TransportTest, ChunkReaderRefusesMalformedHeadersForGood) {
  struct Case {
    const char* name;
    const char* hex;
    StatusCode status;
  } cases[] = {
      {"unknown message type", "58595a46 10000000", kBadTcpMessageTypeInvalid},
      {"unknown chunk type", "4d534758 10000000", kBadTcpMessageTypeInvalid},
      {"intermediate ACK", "41434b43 1c000000", kBadTcpMessageTypeInvalid},
      {"size below the header", "4d534746 04000000", kBadTcpMessageTypeInvalid},
      {"over the chunk limit", "4d534746 00000100", kBadTcpMessageTooLarge},
      {"hostile size", "4d534746 ffffffff", kBadTcpMessageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader reader;
    reader.Append(Hex(c.hex));
    auto next = reader.Next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().opcua_status, c.status);
    // Even a valid Acknowledge cannot revive the reader, since after a bad header nothing tells
    // where the next chunk begins.
    reader.Append(EncodeAcknowledge({0, 65535, 65535, 0, 0}));
    EXPECT_FALSE(reader.Next());  // failed for good: the stream is out of step
  }
  // The limit follows the Acknowledge.
  ChunkReader reader(65535);
  reader.set_max_chunk_size(8192);
  // "01200000" is 8193, one over the lowered limit but within the 65535 the reader was built with,
  // so the refusal must come from the new limit.
  reader.Append(Hex("4d534746 01200000"));
  EXPECT_FALSE(reader.Next());
}

TEST(TransportTest, SecureChunkHeaders) {
  // OPN under policy None: channel 0, the None URI, null certificate and thumbprint.
  AsymmetricSecurityHeader none{std::string("http://opcfoundation.org/UA/SecurityPolicy#None"), std::nullopt,
                                std::nullopt};
  std::vector<uint8_t> opn = BeginSecureChunk(MessageType::kOpen, ChunkType::kFinal, 0, none);
  Encoder e;
  Encode(e, SequenceHeader{1, 1});
  opn.insert(opn.end(), e.bytes().begin(), e.bytes().end());
  // The size covers the sequence header as well, so it is patched in after the last append: 8 + 4
  // + 4 + 47 + 4 + 4 + 8 = 79.
  PatchMessageSize(opn);
  EXPECT_EQ(opn, Concat({Hex("4f504e46 4f000000"  // "OPN", final, size 79
                             "00000000"           // secure channel id 0
                             "2f000000"),         // policy uri, 47 bytes
                         Bytes("http://opcfoundation.org/UA/SecurityPolicy#None"),
                         Hex("ffffffff ffffffff"  // sender certificate, thumbprint: null
                             "01000000 01000000")}));  // sequence number, request id
  base::Result<SecureChunk> parsed = ParseSecureChunk(opn);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(std::get<AsymmetricSecurityHeader>(parsed->security), none);
  // The sequence header is left at the front of the payload; these 8 bytes are nothing else.
  EXPECT_EQ(parsed->payload.size(), 8u);

  // Size 24 is the header, channel 7 and token 3, then the 8-byte sequence header with number 5
  // and request id 9.
  std::vector<uint8_t> msg = Hex("4d534743 18000000 07000000 03000000 05000000 09000000");
  parsed = ParseSecureChunk(msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.chunk_type, ChunkType::kIntermediate);
  EXPECT_EQ(parsed->secure_channel_id, 7u);
  EXPECT_EQ(std::get<SymmetricSecurityHeader>(parsed->security).token_id, 3u);
  Decoder d(parsed->payload);
  SequenceHeader seq;
  Decode(d, seq);
  EXPECT_EQ(seq, (SequenceHeader{5, 9}));

  EXPECT_FALSE(ParseSecureChunk(EncodeAcknowledge({0, 65535, 65535, 0, 0})));     // not a secure chunk
  EXPECT_FALSE(ParseSecureChunk(std::span(msg).first(msg.size() - 1)));          // size field disagrees
  EXPECT_FALSE(ParseSecureChunk(Hex("4f504e46 14000000 00000000 ffffff7f 0000")));  // uri past the end
}

// In the RSA case 6992 bytes remain after the headers. They hold 27 whole cipher blocks, which
// carry 27 * 214 = 5778 plain bytes and leave a body of 5513.
TEST(TransportTest, MaxBodySizePerChunk) {
  // None: 16 bytes of headers, 8 of sequence header.
  EXPECT_EQ(MaxBodySize(65535, 16, 1, 1, 0), 65511u);
  // AES-256 with a 32-byte HMAC, both inside the encrypted blocks with the padding byte:
  // 16 * floor((65535 - 16) / 16) - 8 - 32 - 1; one byte more would make a 65536-byte chunk.
  EXPECT_EQ(MaxBodySize(65535, 16, 16, 16, 32), 65463u);
  // RSA-2048 OAEP: 214-byte plain blocks become 256-byte cipher blocks.
  EXPECT_EQ(MaxBodySize(8192, 1200, 214, 256, 256), 214u * ((8192 - 1200) / 256) - 8 - 256 - 1);
  // Headers longer than the chunk give 0, not a negative difference wrapped to a huge size.
  EXPECT_EQ(MaxBodySize(100, 200, 1, 1, 0), 0u);
}

TEST(TransportTest, AssemblerJoinsChunksByRequestId) {
  MessageAssembler a;
  // A chunk that does not finish its message succeeds with an empty optional.
  EXPECT_EQ(*a.Add(ChunkType::kIntermediate, 7, Hex("0102")), std::nullopt);
  auto single = a.Add(ChunkType::kFinal, 8, Hex("ff"));  // another request in between
  ASSERT_TRUE(single && *single);
  EXPECT_EQ((*single)->request_id, 8u);
  EXPECT_EQ(*a.Add(ChunkType::kIntermediate, 7, Hex("03")), std::nullopt);
  auto done = a.Add(ChunkType::kFinal, 7, Hex("04"));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->body, Hex("01020304"));
  EXPECT_EQ(a.pending(), 0u);

  // Abort: the partial message is dropped and its reason reported.
  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 9, Hex("01")));
  // An abort body is a status and a length-prefixed reason: "0000b980" is 0x80B90000, followed by
  // 4 bytes of text.
  auto aborted = a.Add(ChunkType::kAbort, 9, Concat({Hex("0000b980 04000000"), Bytes("big!")}));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().opcua_status, kBadResponseTooLarge);
  EXPECT_NE(aborted.error().text.find("StatusBadResponseTooLarge (0x80B90000): big!"), std::string::npos);
  EXPECT_EQ(a.pending(), 0u);
}

TEST(TransportTest, AssemblerLimits) {
  MessageAssembler::Limits limits;
  limits.max_message_size = 4;
  limits.max_chunk_count = 3;
  limits.max_pending_messages = 2;
  MessageAssembler a(limits);

  // Four bytes are exactly the limit. The next line shows that the limit also binds a message that
  // arrives in one chunk.
  EXPECT_TRUE(a.Add(ChunkType::kFinal, 1, Hex("01020304")));
  EXPECT_EQ(a.Add(ChunkType::kFinal, 1, Hex("0102030405")).error().opcua_status, kBadResponseTooLarge);

  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 2, Hex("0102")));
  // 2 + 3 bytes pass the limit of 4, and the failure also drops the 2 bytes already held.
  EXPECT_EQ(a.Add(ChunkType::kIntermediate, 2, Hex("030405")).error().opcua_status, kBadResponseTooLarge);
  EXPECT_EQ(a.pending(), 0u);

  // Empty chunks add no bytes, so only the chunk count can stop the fourth one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 3, {}));
  EXPECT_EQ(a.Add(ChunkType::kFinal, 3, {}).error().opcua_status, kBadEncodingLimitsExceeded);

  // Request 3 must have given up its place when it failed, or request 5 would already be the third
  // pending message.
  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 4, {}));
  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 5, {}));
  EXPECT_FALSE(a.Add(ChunkType::kIntermediate, 6, {}));
}

TEST(TransportTest, AssemblerBoundsTheBytesOfAllPartialMessagesTogether) {
  MessageAssembler::Limits limits;
  limits.max_message_size = 4;
  limits.max_pending_bytes = 6;
  MessageAssembler a(limits);
  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 1, Hex("010203")));
  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 2, Hex("0102")));
  // Each message is under its own limit, but together they would hold 7 bytes.
  auto over = a.Add(ChunkType::kIntermediate, 3, Hex("0102"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().opcua_status, kBadEncodingLimitsExceeded);
  // Bytes come free as messages complete, abort or fail.
  ASSERT_TRUE(a.Add(ChunkType::kFinal, 1, Hex("04")));
  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 3, Hex("010203")));
  EXPECT_FALSE(a.Add(ChunkType::kAbort, 2, Hex("0000b980 00000000")));
  ASSERT_TRUE(a.Add(ChunkType::kIntermediate, 4, Hex("010203")));
  EXPECT_EQ(a.pending(), 2u);
}

}  // namespace
}  // namespace opcua
