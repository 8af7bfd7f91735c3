/*
 * Pins the binary encoding of the built-in types to exact bytes and the text form of node ids and
 * variants to exact strings. The hex strings follow the wire layout, with blanks grouping the
 * fields, and integers are little-endian, so 631 (0x0277) reads 7702. Byte checks run beside
 * encode-decode round trips, because a mistake made alike in encoder and decoder would pass a
 * round trip unnoticed. Malformed, truncated and too deeply nested input must come back as an
 * error result.
 */
#include "opcua/codec/types.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/fakes/hex_bytes.h"

namespace opcua {
namespace {

using testing::Concat;
using testing::Hex;

// Needs operator== on T, which the codec types default, so a field added to a struct is compared
// here without further work. ASSERT_TRUE leaves just this helper when decoding fails, which keeps
// the dereference below from running on an error while the calling test goes on.
template <class T>
void ExpectRoundTrip(const T& v) {
  std::vector<uint8_t> bytes = EncodeToBytes(v);
  base::Result<T> back = DecodeFromBytes<T>(bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, v);
}

// The four-byte form has one byte for the namespace and two for the id, so 255 and 65535 are the
// last values that fit. One more in either, as in ns 256 or id 65536, moves to the numeric form
// with a 16-bit namespace and a 32-bit id.
TEST(NodeIdTest, EncoderPicksTheSmallestNumericForm) {
  struct Case {
    NodeId id;
    const char* hex;
  } cases[] = {
      {NodeId(0, 255), "00 ff"},                     // two-byte: ns 0, id <= 255
      {NodeId(0, 631), "01 00 7702"},                // four-byte: ReadRequest
      {NodeId(255, 65535), "01 ff ffff"},            // four-byte at its limits
      {NodeId(256, 1), "02 0001 01000000"},          // numeric: ns > 255
      {NodeId(0, 65536), "02 0000 00000100"},        // numeric: id > 65535
      {NodeId(1, 0xFFFFFFFF), "02 0100 ffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(EncodeToBytes(c.id), Hex(c.hex));
    ExpectRoundTrip(c.id);
  }
}

TEST(NodeIdTest, StringGuidAndOpaqueForms) {
  // ns=3;s="LogPumpingData"."amount": form 03, ns UInt16, String with the quotes.
  NodeId amount(3, std::string("\"LogPumpingData\".\"amount\""));
  // The length 0x19 is 25: 16 for the first quoted name, 1 for the dot and 8 for the second. The
  // quotes are part of the identifier and count as bytes.
  EXPECT_EQ(EncodeToBytes(amount),
            Concat({Hex("03 0300 19000000"), testing::Bytes("\"LogPumpingData\".\"amount\"")}));
  NodeId guid(2, *ParseGuid("72962b91-fa75-4ae6-8d28-b404dc7daf63"));
  // The first three groups of a guid are little-endian integers, so 72962b91 becomes 912b9672 and
  // 4ae6 becomes e64a; the last eight bytes keep the order of the text.
  EXPECT_EQ(EncodeToBytes(guid), Hex("04 0200 912b9672 75fa e64a 8d28b404dc7daf63"));
  NodeId opaque(1, std::vector<uint8_t>{0xde, 0xad});
  EXPECT_EQ(EncodeToBytes(opaque), Hex("05 0100 02000000 dead"));
  for (const NodeId& id : {amount, guid, opaque}) ExpectRoundTrip(id);

  // A server may send a wider form than needed: numeric 2258 in the four-byte and numeric forms.
  EXPECT_EQ(*DecodeFromBytes<NodeId>(Hex("02 0000 d2080000")), NodeId(0, 2258));
}

// In turn: a form past 05, the last one known; a four-byte form that ends before its id; a string
// that claims 5 bytes but has 2; the ExpandedNodeId flag 0x40 on a plain node id, which is also
// too short for form 02; and no input at all.
TEST(NodeIdTest, MalformedBinaryFormsAreErrors) {
  for (const char* hex : {"06 0000", "01 00", "03 0300 05000000 6162", "42 00 00", ""}) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DecodeFromBytes<NodeId>(Hex(hex)));
  }
}

TEST(NodeIdTest, TextForm) {
  struct Case {
    const char* text;
    NodeId want;
    const char* printed;  // nullptr: same as text
  } cases[] = {
      {"i=2258", NodeId(0, 2258), nullptr},
      {"ns=0;i=2258", NodeId(0, 2258), "i=2258"},
      {"ns=3;s=\"LogPumpingData\".\"requestStatus\"", NodeId(3, std::string("\"LogPumpingData\".\"requestStatus\"")),
       nullptr},
      {"ns=2;s=a;b=c", NodeId(2, std::string("a;b=c")), nullptr},  // the rest is verbatim
      {"ns=65535;i=4294967295", NodeId(65535, 0xFFFFFFFFu), nullptr},
      {"ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", NodeId(1, *ParseGuid("72962b91-fa75-4ae6-8d28-b404dc7daf63")),
       "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {"ns=4;b=3q2+7w==", NodeId(4, std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}), nullptr},
  };
  // Parsing and printing are checked together. The printed text is the canonical one: "ns=0;" is
  // dropped and guid digits become lower case, so it can differ from what was parsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<NodeId> id = ParseNodeId(c.text);
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(*id, c.want);
    EXPECT_EQ(ToString(*id), c.printed ? c.printed : c.text);
  }

  // The numeric limits fail by one: 4294967296 is past uint32 and 65536 past uint16. Signs,
  // trailing characters, empty identifiers and an upper-case type letter are refused too, as is
  // base64 of the wrong length or padding.
  for (const char* bad : {"", "2258", "i=", "i=-1", "i=+1", "i=4294967296", "i=12a", "ns=65536;i=1", "ns=;i=1",
                          "ns=1", "ns=1;", "nsu=urn:x;i=1", "svr=1;ns=1;i=1", "ns=1;x=1", "s=", "ns=1;g=1234",
                          "b=abc", "b=", "ns=1;b=a===", "I=5"}) {
    SCOPED_TRACE(bad);
    base::Result<NodeId> id = ParseNodeId(bad);
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().text.find("invalid node id"), std::string::npos);
  }
}

// The flags share the first byte with the node id form: 0x80 for the URI and 0x40 for the server
// index, added to form 00, give c0. The URI comes before the server index, and both follow the
// node id.
TEST(TypesTest, ExpandedNodeIdFlags) {
  ExpandedNodeId plain{NodeId(0, 85), std::nullopt, 0};
  EXPECT_EQ(EncodeToBytes(plain), Hex("00 55"));
  ExpandedNodeId full{NodeId(0, 85), std::string("urn:x"), 7};
  EXPECT_EQ(EncodeToBytes(full), Hex("c0 55 05000000 75726e3a78 07000000"));
  ExpectRoundTrip(plain);
  ExpectRoundTrip(full);
}

// Null and empty strings must stay apart. A null locale or text clears its mask bit (01 or 02) and
// writes nothing, while an empty one sets the bit and writes length 0. A QualifiedName has no
// mask, so its null name has to survive as a null String.
TEST(TypesTest, TextAndNameTypes) {
  EXPECT_EQ(EncodeToBytes(LocalizedText{}), Hex("00"));
  EXPECT_EQ(EncodeToBytes(LocalizedText{std::nullopt, std::string("hi")}), Hex("02 02000000 6869"));
  EXPECT_EQ(EncodeToBytes(LocalizedText{std::string("en"), std::string("")}), Hex("03 02000000 656e 00000000"));
  EXPECT_EQ(EncodeToBytes(QualifiedName{2, std::string("x")}), Hex("0200 01000000 78"));
  ExpectRoundTrip(LocalizedText{std::string("en"), std::string("")});
  ExpectRoundTrip(QualifiedName{65535, std::nullopt});
}

// A null object still takes three bytes, two for the null node id and one for the encoding, which
// is the minimum MinWireSize states. The body is carried as opaque bytes behind its length; the
// four ff bytes here come back unchanged.
TEST(TypesTest, ExtensionObject) {
  EXPECT_EQ(EncodeToBytes(ExtensionObject{}), Hex("00 00 00"));
  ExtensionObject eo{NodeId(0, 321), ExtensionObject::Encoding::kBinary, {0xff, 0xff, 0xff, 0xff}};
  EXPECT_EQ(EncodeToBytes(eo), Hex("01 00 4101 01 04000000 ffffffff"));
  ExpectRoundTrip(eo);
  EXPECT_FALSE(DecodeFromBytes<ExtensionObject>(Hex("00 00 03")));               // unknown encoding
  EXPECT_FALSE(DecodeFromBytes<ExtensionObject>(Hex("00 00 01 08000000 0102")));  // short body
}

// The first byte of a scalar is its BuiltinType number, with no array bit. Negative DateTime ticks
// keep their exact value on the wire, but their text stops at the start of 1601, so text cannot be
// used to restore a value. Status codes print as decimal: 0x80340000 is 2150891520.
TEST(VariantTest, ScalarFixtures) {
  struct Case {
    Variant v;
    const char* hex;
    const char* text;
  } cases[] = {
      {Variant(), "00", "<nil>"},
      {Variant::Scalar<BuiltinType::kUInt16>(20), "05 1400", "20"},
      {Variant::Scalar<BuiltinType::kBoolean>(true), "01 01", "true"},
      {Variant::Scalar<BuiltinType::kInt32>(-1), "06 ffffffff", "-1"},
      {Variant::Scalar<BuiltinType::kString>(std::string("abc")), "0c 03000000 616263", "abc"},
      {Variant::Scalar<BuiltinType::kStatusCode>(0x80340000), "13 00003480", "2150891520"},
      {Variant::Scalar<BuiltinType::kXmlElement>(std::string("<a/>")), "10 04000000 3c612f3e", "<a/>"},
      {Variant::Scalar<BuiltinType::kNodeId>(NodeId(0, 2258)), "11 01 00 d208", "i=2258"},
      {Variant::Scalar<BuiltinType::kDateTime>(DateTime{DateTime::kUnixEpochTicks}), "0d 00803ed5deb19d01",
       "1970-01-01T00:00:00.0000000Z"},
      {Variant::Scalar<BuiltinType::kDateTime>(DateTime{-5}), "0d fbffffffffffffff", "1601-01-01T00:00:00.0000000Z"},
      // Beyond what the system clock can hold: still a valid wire value (found by the fuzzer).
      {Variant::Scalar<BuiltinType::kDateTime>(DateTime{std::numeric_limits<int64_t>::max()}), "0d ffffffffffffff7f",
       "30828-09-14T02:48:05.4775807Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(EncodeToBytes(c.v), Hex(c.hex));
    ExpectRoundTrip(c.v);
    EXPECT_EQ(ToString(c.v), c.text);
  }
  // Get does not convert between types: a UInt16 asked for as Int32 yields nullptr, even though 20
  // would fit.
  Variant v = *DecodeFromBytes<Variant>(Hex("05 1400"));
  ASSERT_NE(v.Get<BuiltinType::kUInt16>(), nullptr);
  EXPECT_EQ(*v.Get<BuiltinType::kUInt16>(), 20);
  EXPECT_EQ(v.Get<BuiltinType::kInt32>(), nullptr);
}

// A server's string of any length shows in log lines up to the cap, with a mark.
TEST(VariantTest, TextForLogLinesIsCapped) {
  // Text of exactly 4096 bytes is at the cap and gets no mark. The mark starts with the three
  // UTF-8 bytes of an ellipsis and gives the full length, not the length kept.
  std::string exact(4096, 's');
  EXPECT_EQ(ToString(Variant::Scalar<BuiltinType::kString>(exact)), exact);
  EXPECT_EQ(ToString(Variant::Scalar<BuiltinType::kString>(std::string(1048576, 's'))),
            std::string(4096, 's') + "\xE2\x80\xA6(truncated, 1048576 bytes)");
  // The full text is 100000 digits, 99999 blanks and 2 brackets, which makes 200001 bytes.
  std::string array_text = ToString(Variant::Array<BuiltinType::kUInt32>(std::vector<uint32_t>(100000, 7)));
  EXPECT_EQ(array_text.substr(0, 8), "[7 7 7 7");
  EXPECT_TRUE(array_text.ends_with("\xE2\x80\xA6(truncated, 200001 bytes)")) << array_text.substr(4090);
}

// Bit 0x80 marks an array and 0x40 dimensions, so a Byte matrix (type 3) starts with c3. The
// dimensions follow the elements as a counted Int32 array, here 2 then 3, whose product is the
// element count 6. An empty array keeps its type and stays distinct from a null variant.
TEST(VariantTest, ArraysWithAndWithoutDimensions) {
  Variant arr = Variant::Array<BuiltinType::kUInt32>({1, 2});
  EXPECT_EQ(EncodeToBytes(arr), Hex("87 02000000 01000000 02000000"));
  EXPECT_EQ(ToString(arr), "[1 2]");
  Variant matrix = Variant::Array<BuiltinType::kByte>({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(EncodeToBytes(matrix), Hex("c3 06000000 010203040506 02000000 02000000 03000000"));
  Variant empty = Variant::Array<BuiltinType::kString>({});
  EXPECT_EQ(EncodeToBytes(empty), Hex("8c 00000000"));
  Variant nested = Variant::Array<BuiltinType::kVariant>({Variant::Scalar<BuiltinType::kDouble>(1.5), Variant()});
  Variant bools = Variant::Array<BuiltinType::kBoolean>({true, false});
  Variant values = Variant::Array<BuiltinType::kDataValue>({DataValue{Variant::Scalar<BuiltinType::kSByte>(-1)}});
  for (const Variant& v : {arr, matrix, empty, nested, bools, values}) ExpectRoundTrip(v);
}

// 1a is 26, one past kDiagnosticInfo. The count 0x7fffffff has four bytes behind it, so it has to
// be refused rather than trusted as a size. The dimensions -1 and 0 multiply to 0, which matches
// the empty array, so the product check cannot catch them and the sign needs a check of its own.
TEST(VariantTest, MalformedVariantsAreErrors) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"type id beyond the built-in types", "1a 00"},
      {"dimensions without array", "45 1400"},
      {"array longer than the input", "87 ffffff7f 01000000"},
      {"dimensions that do not multiply to the length", "c3 02000000 0102 01000000 03000000"},
      {"negative dimension", "c3 00000000 02000000 ffffffff 00000000"},
      {"truncated scalar", "06 0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeFromBytes<Variant>(Hex(c.hex)));
  }
}

TEST(VariantTest, NestingIsBounded) {
  // Variant arrays of one Variant each, 40 deep, then a null variant.
  std::vector<uint8_t> bytes;
  // 98 is the array bit 0x80 plus 24 for Variant, followed by a count of 1. Five bytes per level
  // are enough to make the decoder recurse once more, so 201 bytes would reach 40 levels without a
  // limit.
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> level = Hex("98 01000000");
    bytes.insert(bytes.end(), level.begin(), level.end());
  }
  bytes.push_back(0);
  base::Result<Variant> r = DecodeFromBytes<Variant>(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().opcua_status, 0x80080000u);
  // The same bytes decode under a higher limit, which proves that depth alone caused the error
  // above and not a flaw in the input.
  DecodeLimits deep;
  deep.max_depth = 64;
  EXPECT_TRUE(DecodeFromBytes<Variant>(bytes, deep));
}

TEST(DataValueTest, MaskAndWireOrder) {
  // Only a value: UInt16 20, as the service writes it.
  DataValue only_value{Variant::Scalar<BuiltinType::kUInt16>(20)};
  EXPECT_EQ(EncodeToBytes(only_value), Hex("01 05 1400"));
  EXPECT_EQ(only_value.StatusOrGood(), kGood);

  // All fields: source picoseconds come before the server time stamp on the wire.
  DataValue all;
  all.value = Variant::Scalar<BuiltinType::kByte>(7);
  all.status = 0x80340000;
  all.source_timestamp = DateTime{1};
  all.source_picoseconds = 2;
  all.server_timestamp = DateTime{3};
  all.server_picoseconds = 4;
  // The mask 3f has all six bits set. Its bits do not follow the wire order: the server time stamp
  // is 0x08 and source picoseconds 0x10, yet the picoseconds are written first. The distinct
  // values 1 to 4 make a swap visible.
  EXPECT_EQ(EncodeToBytes(all), Hex("3f 03 07 00003480 0100000000000000 0200 0300000000000000 0400"));
  ExpectRoundTrip(all);
  ExpectRoundTrip(DataValue{});
  EXPECT_FALSE(DecodeFromBytes<DataValue>(Hex("02 0000")));  // status cut short
}

TEST(DiagnosticInfoTest, LocaleBeforeLocalizedTextAndInnerRecursion) {
  DiagnosticInfo inner;
  inner.inner_status_code = 0x80000000;
  DiagnosticInfo info;
  info.symbolic_id = 1;
  info.localized_text = 2;
  info.locale = 3;
  info.additional_info = std::string("x");
  info.inner.push_back(inner);
  // The mask 5d is 01 symbolic id, 04 localized text, 08 locale, 10 additional info and 40 inner.
  // Locale (3) is written ahead of localized text (2) although its bit is higher. The inner info
  // follows last with its own mask, 20 for the status code.
  EXPECT_EQ(EncodeToBytes(info), Hex("5d 01000000 03000000 02000000 01000000 78 20 00000080"));
  ExpectRoundTrip(info);

  // Each 40 byte announces nothing but another inner info and the final 0 ends the chain, so the
  // input is complete and the depth limit is what has to refuse it.
  std::vector<uint8_t> deep(100, 0x40);  // 100 nested inner infos
  deep.push_back(0);
  EXPECT_FALSE(DecodeFromBytes<DiagnosticInfo>(deep));
}

}  // namespace
}  // namespace opcua
