/*
 * Checks the wire form of the primitive types against literal hex, so an encoder and a decoder
 * that share the same mistake cannot agree their way past the tests. Other cases feed the decoder
 * truncated, oversized or over-budget input and look at the status it reports, and exercise the
 * text form of Guid and the clock conversions of DateTime. Most decoding goes through
 * DecodeFromBytes, which also rejects left-over bytes; a bare Decoder is used where several values
 * share one buffer or the read position matters.
 */
#include "opcua/codec/binary.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/fakes/hex_bytes.h"

namespace opcua {
namespace {

using testing::Hex;

TEST(BinaryTest, IntegersAndFloatsAreLittleEndian) {
  Encoder e;
  Encode(e, true);
  Encode(e, int8_t{-2});
  Encode(e, uint16_t{0x1234});
  Encode(e, int32_t{-1});
  Encode(e, uint32_t{0xA1B2C3D4});
  Encode(e, int64_t{std::numeric_limits<int64_t>::min()});
  Encode(e, uint64_t{std::numeric_limits<uint64_t>::max()});
  Encode(e, 1.0f);
  Encode(e, -2.5);
  // -2 is fe in two's complement. 1.0f has the bits 0x3f800000 and -2.5 has 0xc004000000000000, so
  // their significant bytes come last.
  EXPECT_EQ(e.bytes(), Hex("01 fe 34 12 ffffffff d4c3b2a1 0000000000000080 ffffffffffffffff"
                           " 0000803f 00000000000004c0"));

  Decoder d(e.bytes());
  bool b;
  int8_t i8;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  float f;
  double g;
  // The bytes carry no type tags, so the reads must repeat the order of the writes; the comma
  // operator guarantees that order.
  Decode(d, b), Decode(d, i8), Decode(d, u16), Decode(d, i32), Decode(d, u32);
  Decode(d, i64), Decode(d, u64), Decode(d, f), Decode(d, g);
  // Finish() also fails on left-over bytes, so this shows that the nine reads used exactly the 40
  // bytes written.
  ASSERT_TRUE(d.Finish());
  EXPECT_TRUE(b);
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i32, -1);
  EXPECT_EQ(u32, 0xA1B2C3D4u);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(g, -2.5);
}

TEST(BinaryTest, StringsKeepNullApartFromEmpty) {
  struct Case {
    String value;
    const char* hex;
  } cases[] = {
      {std::nullopt, "ffffffff"},
      {std::string(), "00000000"},
      {std::string("ab"), "02000000 6162"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(EncodeToBytes(c.value), Hex(c.hex));
    base::Result<String> back = DecodeFromBytes<String>(Hex(c.hex));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_EQ(EncodeToBytes(ByteString()), Hex("ffffffff"));
  EXPECT_EQ(*DecodeFromBytes<ByteString>(Hex("03000000 010203")), ToByteString("\x01\x02\x03"));
}

TEST(BinaryTest, MalformedInputGivesDecodingErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"truncated length", Hex("0200")},
      {"string shorter than its length", Hex("05000000 6162")},
      {"negative length other than -1", Hex("feffffff")},
      {"hostile length", Hex("ffffff7f 00")},
      {"left over byte", Hex("00000000 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<String> r = DecodeFromBytes<String>(c.bytes);
    ASSERT_FALSE(r);
    // The length 0x7fffffff exceeds both the single byte that follows and the default 32 MiB
    // budget. Expecting 0x80070000 for it means the check against the input decides first, as a
    // budget failure has its own code. The last case holds a valid empty string and fails only in
    // Finish().
    EXPECT_EQ(r.error().opcua_status, 0x80070000u);
  }
}

// A count can be refused for two reasons: 1000 elements of 4 bytes need 4000 bytes where 8 are
// left, while 256 one-byte elements fit the input but cost more than a budget of 100.
TEST(BinaryTest, ArrayLengthsAreBoundedByInputAndBudget) {
  // 1000 UInt32 announced, 8 bytes follow: refused before allocating.
  EXPECT_FALSE(DecodeFromBytes<std::vector<uint32_t>>(Hex("e8030000 0000000000000000")));
  // Null array decodes as empty.
  EXPECT_EQ(DecodeFromBytes<std::vector<uint32_t>>(Hex("ffffffff"))->size(), 0u);

  // Within the input but beyond the allocation budget.
  std::vector<uint8_t> many = Hex("00010000");  // 256 bytes
  many.resize(4 + 256);
  DecodeLimits tight;
  tight.allocation_budget = 100;
  base::Result<std::vector<uint8_t>> r = DecodeFromBytes<std::vector<uint8_t>>(many, tight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().opcua_status, 0x80080000u);
  // The same bytes pass under the default budget, so the refusal above came from the limit and not
  // from their form.
  EXPECT_TRUE(DecodeFromBytes<std::vector<uint8_t>>(many));
}

TEST(BinaryTest, FirstFailureIsStickyAndReadsNothingMore) {
  // The Decoder keeps a span of its input, so the bytes need a named vector that outlives it.
  std::vector<uint8_t> bytes = Hex("0100");
  Decoder d(bytes);
  EXPECT_EQ(d.Fixed<uint32_t>(), 0u);
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(d.Fixed<uint8_t>(), 0u);  // the two bytes are still there but not read
  EXPECT_EQ(d.position(), 0u);
  EXPECT_NE(d.status().error().text.find("at byte 0"), std::string::npos);
}

TEST(BinaryTest, DateTimeConvertsAtEpochsAndLimits) {
  using namespace std::chrono;
  // 1970-01-01 and 2024-01-02T03:04:05.1234567Z.
  EXPECT_EQ(DateTime::FromTimePoint(system_clock::time_point{}).ticks, DateTime::kUnixEpochTicks);
  // 123456 us plus 700 ns are 1234567 ticks of 100 ns. Nothing is truncated, so the round trip
  // below can demand equality.
  system_clock::time_point t = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + microseconds(123456) + nanoseconds(700);
  DateTime dt = DateTime::FromTimePoint(t);
  EXPECT_EQ(dt.ticks, 133486382451234567LL);
  EXPECT_EQ(dt.ToTimePoint(), t);
  EXPECT_EQ(EncodeToBytes(dt), Hex("07 97 5b 58 28 3d da 01"));

  // 0 and negative ticks read as 1601 (clamped to the clock), far future clamps too.
  // The clock reaches back to 1677 only, so every time point has ticks; its limits survive a round trip.
  EXPECT_EQ(DateTime::FromTimePoint(system_clock::time_point::min()).ToTimePoint(), system_clock::time_point::min());
  EXPECT_EQ(DateTime{0}.ToTimePoint(), DateTime{-5}.ToTimePoint());
  EXPECT_EQ(DateTime{std::numeric_limits<int64_t>::max()}.ToTimePoint(), system_clock::time_point::max());
}

TEST(BinaryTest, GuidEncodesFirstFieldsLittleEndian) {
  base::Result<Guid> g = ParseGuid("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  ASSERT_TRUE(g);
  // The first three fields are reversed within themselves, e.g. FA75 becomes 75 fa, while the last
  // eight bytes keep their text order.
  EXPECT_EQ(EncodeToBytes(*g), Hex("912b9672 75fa e64a 8d28b404dc7daf63"));
  EXPECT_EQ(GuidToString(*g), "72962b91-fa75-4ae6-8d28-b404dc7daf63");
  // The last two texts have the right length of 36 and fail on one character each: a G that is not
  // a hex digit and an underscore in place of the last hyphen.
  for (const char* bad : {"", "72962B91FA754AE68D28B404DC7DAF63", "72962B91-FA75-4AE6-8D28-B404DC7DAF6G",
                          "72962B91-FA75-4AE6-8D28_B404DC7DAF63"}) {
    EXPECT_FALSE(ParseGuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace opcua
