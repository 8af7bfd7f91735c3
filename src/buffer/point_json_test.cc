/*
 * Pins the exact text and the decoding rules of the point's JSON form, going through its public
 * functions alone. One sample point and its expected text anchor both directions. The other tests
 * mostly loop over tables of cases, with a SCOPED_TRACE that shows which case failed. Encoded text
 * is compared as whole strings, so a change in member order, escaping or number format fails here.
 * Decoding is checked by whole points, by single fields or, where it must fail, by the error text.
 */
#include "buffer/point_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace buffer {
namespace {

using Tags = std::map<std::string, std::string>;

// The tags are listed out of key order on purpose; the map sorts them, so the expected text begins
// with "destination" although "pumpstation" comes first here.
IPoint pumpingPoint() {
  return IPoint{"logPumping", "2025-06-30T08:15:00Z", 1500, "", "",
                Tags{{"pumpstation", "P1"}, {"source", "R1"}, {"destination", "R2"}}};
}

// Must match pumpingPoint() byte for byte, since it serves both as the expected output and as
// decoder input; change the two together.
constexpr const char* kPumpingJson =
    R"({"measurement":"logPumping","time":"2025-06-30T08:15:00Z","value":1500,"tagkey":"","tagvalue":"",)"
    R"("tags":{"destination":"R2","pumpstation":"P1","source":"R1"}})";

// Encodes a point that is expected to succeed. The streamed r.error() is evaluated only when the
// check fails, so it is not touched on success; after a failure the empty string lets the test go
// on to its own comparison.
std::string encode(const IPoint& p) {
  base::Result<std::string> r = EncodePoint(p);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  return r.value_or("");
}

// ----- Encoding

TEST(PointJsonEncodeTest, WritesAPumpingPointCompactInFieldOrder) {
  EXPECT_EQ(encode(pumpingPoint()), kPumpingJson);

  IPoint p = pumpingPoint();
  // Two elements are the least that shows the comma between objects, which writePoint leaves to
  // the writer.
  std::vector<IPoint> list{p, p};
  EXPECT_EQ(EncodePoints(list).value(), std::string("[") + kPumpingJson + "," + kPumpingJson + "]");
}

// An absent map and an empty one must give the same text, while "tagkey" and "tagvalue" stay even
// when empty.
TEST(PointJsonEncodeTest, LeavesOutEmptyMeasurementAndEmptyOrAbsentTags) {
  IPoint bare{"", "t", 1, "", "", std::nullopt};
  EXPECT_EQ(encode(bare), R"({"time":"t","value":1,"tagkey":"","tagvalue":""})");
  bare.Tags = Tags{};
  EXPECT_EQ(encode(bare), R"({"time":"t","value":1,"tagkey":"","tagvalue":""})");
}

// Strings compare as unsigned bytes, so "B" (0x42) precedes "a" (0x61) and "b" (0x62), and the
// two-byte key starting with 0xC3 comes last even where char is signed.
TEST(PointJsonEncodeTest, SortsTagsByKeyBytes) {
  IPoint p{"m", "t", 0, "", "", Tags{{"\xC3\xA9", "4"}, {"b", "3"}, {"a", "2"}, {"B", "1"}}};
  EXPECT_EQ(encode(p), "{\"measurement\":\"m\",\"time\":\"t\",\"value\":0,\"tagkey\":\"\",\"tagvalue\":\"\","
                       "\"tags\":{\"B\":\"1\",\"a\":\"2\",\"b\":\"3\",\"\xC3\xA9\":\"4\"}}");
}

TEST(PointJsonEncodeTest, WritesShortestRoundTripNumbers) {
  struct Case {
    double value;
    const char* want;
  };
  // The pairs around each limit fix where the notation changes: 1e20 is written out but 1e21 takes
  // an exponent, and 0.000001 is plain but a tenth of it becomes 1e-7. Digits beyond the shortest
  // form turn into zeros, as in 123456789012345680000.
  const Case kCases[] = {
      {1500, "1500"},
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {2147483647, "2147483647"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {0.0000001, "1e-7"},
      {0.00000015, "1.5e-7"},
      {-0.00000015, "-1.5e-7"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    IPoint p{"", "", c.value, "", "", std::nullopt};
    EXPECT_EQ(encode(p), std::string(R"({"time":"","value":)") + c.want + R"(,"tagkey":"","tagvalue":""})");
    // This comparison treats -0 and 0 as equal, so for the -0.0 case it is the text check above
    // that holds the sign.
    EXPECT_EQ(DecodePoint(encode(p)).value().Value, c.value);
  }
}

TEST(PointJsonEncodeTest, EscapesText) {
  struct Case {
    // A std::string rather than a C string, because one case is a single NUL byte.
    std::string text;
    const char* want;  // the quoted JSON text
  };
  const Case kCases[] = {
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1B", R"("\u001b")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},                           // é unchanged
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},           // a four-byte character unchanged
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},      // line and paragraph separators
      {"x\xFFy", R"("x\ufffdy")"},                            // a stray byte
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // a truncated sequence, byte by byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // an overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    IPoint p{"", "", 0, c.text, "", std::nullopt};
    EXPECT_EQ(encode(p), std::string(R"({"time":"","value":0,"tagkey":)") + c.want + R"(,"tagvalue":""})");
  }
}

TEST(PointJsonEncodeTest, FailsForNonFiniteValuesNamingThem) {
  struct Case {
    double value;
    const char* named;
  };
  const Case kCases[] = {{std::nan(""), "NaN"},
                         {std::numeric_limits<double>::infinity(), "+Inf"},
                         {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.named);
    IPoint bad = pumpingPoint();
    bad.Value = c.value;
    base::Result<std::string> one = EncodePoint(bad);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().text, std::string("json: unsupported value: ") + c.named);

    // The good point comes first, so text for it has already been written when the second one
    // fails; the list must still fail as a whole.
    std::vector<IPoint> list{pumpingPoint(), bad};
    EXPECT_FALSE(EncodePoints(list).has_value());

    // By the time the value is refused, the measurement and time have been appended after "keep";
    // AppendPoint has to cut the string back to its earlier length of 4.
    std::string out = "keep";
    EXPECT_FALSE(AppendPoint(out, bad).has_value());
    EXPECT_EQ(out, "keep");
  }
}

// ----- Decoding

TEST(PointJsonDecodeTest, ReadsAPumpingPointAndRoundTrips) {
  EXPECT_EQ(DecodePoint(kPumpingJson).value(), pumpingPoint());
  EXPECT_EQ(DecodePoint(std::string(" \t\r\n") + kPumpingJson + "\n ").value(), pumpingPoint());

  // Corner cases for the round trip: all fields empty, text that needs escaping, a tag with an
  // empty key and value, and the smallest positive double.
  const IPoint kOdd[] = {
      pumpingPoint(),
      IPoint{"", "", 0, "", "", std::nullopt},
      IPoint{"m<&>", "\x01\t\"\\\xE2\x80\xA8", -1.5e-300, "k\xC3\xA9", "v/", Tags{{"", ""}, {"\x7F", "\xF0\x9F\x98\x80"}}},
      IPoint{"m", "t", 4.9406564584124654e-324, "", "", Tags{{"a", "1"}}},
  };
  for (const IPoint& p : kOdd) {
    std::string once = encode(p);
    SCOPED_TRACE(once);
    base::Result<IPoint> back = DecodePoint(once);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    // Comparing the second encoding with the first also shows that the text is stable, not merely
    // readable.
    EXPECT_EQ(encode(*back), once);
  }
}

TEST(PointJsonDecodeTest, MatchesKeysExactlyThenIgnoringCase) {
  IPoint p = DecodePoint(R"({"MEASUREMENT":"m","Time":"t","vAlUe":2,"TagKey":"k","TAGVALUE":"v","Tags":{"A":"b"}})")
                 .value();
  // Folding applies to the point's own member keys only; the tag name "A" keeps its case.
  EXPECT_EQ(p, (IPoint{"m", "t", 2, "k", "v", Tags{{"A", "b"}}}));

  // The long s and the Kelvin sign fold to 's' and 'k'; other look-alikes do not match.
  p = DecodePoint("{\"mea\xC5\xBFurement\":\"m\",\"tag\xE2\x84\xAA" "ey\":\"k\",\"t\xC4\xB1me\":\"x\"}").value();
  EXPECT_EQ(p.Measurement, "m");
  EXPECT_EQ(p.TagKey, "k");
  // The third key holds a dotless i (bytes C4 B1), which equalFold accepts for no letter, so the
  // member counts as unknown and Time keeps its initial value.
  EXPECT_EQ(p.Time, "");

  // Escaped keys are compared after unescaping; a repeated key takes the later value.
  p = DecodePoint(R"({"\u0074ime":"a","time":"b","TIME":"c"})").value();
  EXPECT_EQ(p.Time, "c");
}

TEST(PointJsonDecodeTest, SkipsUnknownMembersOfAnyShape) {
  IPoint p = DecodePoint(R"({"unit":"l","time":"t","x":[1,{"y":[[],{}]},true,null,-0.5e3,"s"],"z":{}})").value();
  EXPECT_EQ(p, (IPoint{"", "t", 0, "", "", std::nullopt}));

  // Deep nesting inside an unknown member neither overflows the stack nor fails.
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"time":"t"})";
  // "time" follows the nested arrays, so reading it proves that skipping stopped at the right
  // bracket.
  EXPECT_EQ(DecodePoint(deep).value().Time, "t");
}

TEST(PointJsonDecodeTest, AppliesNullAndMergesRepeatedTags) {
  struct Case {
    const char* json;
    IPoint want;
  };
  // Null keeps an earlier text or number ("a" and 3 survive) but drops earlier tags, and as a
  // tag's value it gives an empty string. An empty "tags" object yields a present, empty map,
  // which the point's equality tells apart from an absent one. In the merge, "b" goes from "2" to
  // "3" while "a" stays.
  const Case kCases[] = {
      {R"({})", IPoint{}},
      {R"(null)", IPoint{}},
      {R"({"measurement":null,"time":null,"value":null,"tagkey":null,"tagvalue":null,"tags":null})", IPoint{}},
      {R"({"time":"a","time":null,"value":3,"value":null})", IPoint{"", "a", 3, "", "", std::nullopt}},
      {R"({"tags":{}})", IPoint{"", "", 0, "", "", Tags{}}},
      {R"({"tags":{"a":"1"},"tags":null})", IPoint{}},
      {R"({"tags":{"a":"1","b":"2"},"Tags":{"b":"3","c":"4"}})",
       IPoint{"", "", 0, "", "", Tags{{"a", "1"}, {"b", "3"}, {"c", "4"}}}},
      {R"({"tags":{"a":"1","a":"2","b":null}})", IPoint{"", "", 0, "", "", Tags{{"a", "2"}, {"b", ""}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    base::Result<IPoint> p = DecodePoint(c.json);
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_EQ(*p, c.want);
  }
}

TEST(PointJsonDecodeTest, UnescapesTextAndReplacesInvalidSequences) {
  struct Case {
    std::string json_text;  // the quoted JSON text
    std::string want;
  };
  const Case kCases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC3\xA9\x7F\"", "\xC3\xA9\x7F"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json_text);
    base::Result<IPoint> p = DecodePoint(R"({"tagvalue":)" + c.json_text + "}");
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_EQ(p->TagValue, c.want);
  }
}

TEST(PointJsonDecodeTest, ReadsNumbersToTheNearestDouble) {
  struct Case {
    const char* number;
    double want;
  };
  // Numbers too small for a double become a zero with their sign instead of an error. The long
  // fraction is about 1e-322 before its exponent applies, where a double has hardly any precision
  // left; rounding it first and scaling by 1e10 afterwards would miss 1e-312.
  const Case kCases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"1E2", 100},
      {"1.5e+3", 1500},
      {"0.1", 0.1},
      {"12345678901234567890", 12345678901234567890.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000001e10",
       1e-312},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.number);
    base::Result<IPoint> p = DecodePoint(std::string(R"({"value":)") + c.number + "}");
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_EQ(p->Value, c.want);
    // Needed besides the comparison above, since -0.0 == 0.0 holds and would hide a lost sign.
    EXPECT_EQ(std::signbit(p->Value), std::signbit(c.want));
  }
}

TEST(PointJsonDecodeTest, FailsAfterTheWholeTextForTheFirstTypeMismatch) {
  struct Case {
    const char* json;
    const char* want_error;
  };
  // Messages quote the key as the input spells it, hence "Measurement", and a number out of range
  // as it was written. With both "tagkey" and "tagvalue" wrong, only the first is reported.
  const Case kCases[] = {
      {R"({"time":5})", R"(json: cannot decode number into "time" (want string))"},
      {R"({"Measurement":true})", R"(json: cannot decode bool into "Measurement" (want string))"},
      {R"({"value":"5"})", R"(json: cannot decode string into "value" (want float64))"},
      {R"({"value":1e400})", R"(json: cannot decode number 1e400 into "value" (want float64): out of range)"},
      {R"({"value":-1.8e308})", R"(json: cannot decode number -1.8e308 into "value" (want float64): out of range)"},
      {R"({"tags":[]})", R"(json: cannot decode array into "tags" (want object of strings))"},
      {R"({"tags":{"a":1}})", R"(json: cannot decode number into "tags" member "a" (want string))"},
      {R"({"tagkey":{},"tagvalue":[1]})", R"(json: cannot decode object into "tagkey" (want string))"},
      {R"([1])", R"(json: cannot decode array into a point (want object))"},
      {R"("x")", R"(json: cannot decode string into a point (want object))"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    base::Result<IPoint> p = DecodePoint(c.json);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text, c.want_error);
  }
}

TEST(PointJsonDecodeTest, RejectsMalformedTextWithASyntaxError) {
  // Whole documents, not just values: some fail only after a complete object, such as a second
  // object or a stray 0xFF byte behind it, which the decoder's final End() check must catch.
  const std::string kCases[] = {
      "",
      "  ",
      "{",
      R"({"time":})",
      R"({"time":"t"} x)",
      R"({} {})",
      R"({"time":5,})",  // a syntax error wins over an earlier type mismatch
      R"({"value":01})",
      R"({"value":1.})",
      R"({"value":.5})",
      R"({"value":-})",
      R"({"value":+1})",
      R"({"value":1e})",
      R"({"value":NaN})",
      R"({'time':"t"})",
      R"({time:"t"})",
      R"({"time" "t"})",
      "{\"time\":\"a\x01\"}",
      R"({"time":"\x"})",
      R"({"time":"\u12G4"})",
      R"({"time":"\ud800\u12"})",
      R"({"time":"abc)",
      R"({"x":[1,]})",
      R"({"x":[1 2]})",
      R"({"x":{"a":1,}})",
      R"({"x":tru})",
      R"({"x":nul})",
      R"({"tags":{"a":"b",}})",
      "nul",
      std::string(100000, '['),
      "{\"x\":\"a\"}\xFF",
  };
  for (const std::string& c : kCases) {
    // Shortened because one case is 100000 brackets long.
    SCOPED_TRACE(c.substr(0, 40));
    base::Result<IPoint> p = DecodePoint(c);
    ASSERT_FALSE(p.has_value());
    // With position 0, rfind can match only at the start, so this tests for the prefix.
    EXPECT_EQ(p.error().text.rfind("json: ", 0), 0u);
    // Mismatch messages contain "cannot decode", so its absence shows that the syntax error was
    // reported, also for the input that has a mismatch before its trailing comma.
    EXPECT_EQ(p.error().text.find("cannot decode"), std::string::npos) << p.error().text;
  }
}

}  // namespace
}  // namespace buffer
