/*
 * Checks the JSON writer and reader against tables of exact texts. The helpers asJson, number and
 * walk turn a result or an error into one string, so that a table row needs only an input and the
 * text wanted. Writing comes first: escapes, number forms, the commas Writer places, and values
 * that must read back unchanged. The reader's tests then cover number conversion, syntax errors
 * with their offsets, surrogates and the depth and size limits, in part with both the structured
 * calls and SkipValue, which must agree.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace base::json {
namespace {

std::string asJson(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

// Gives the error text in place of a number on failure, so one table holds both the values that
// can be written and those that cannot.
std::string number(double v) {
  std::string out;
  Status s = AppendNumber(out, v);
  return s ? out : s.error().text;
}

TEST(JsonWriteTest, EscapesStringsByOneTableAndReplacesInvalidUtf8) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain / text~\x7F", "\"plain / text~\x7F\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA6", "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA6\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                      // cut off at the end
      {"\xE2\x82" "x", R"("\ufffd\ufffdx")"},       // cut off in the middle
      {"\xC0\xAF\xED\xA0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // overlong, encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},            // above U+10FFFF
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(asJson(c.text), c.want);
  }
}

TEST(JsonWriteTest, WritesShortestRoundTripNumbersPlainOrWithExponent) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows lie on both sides of the change of notation: 1e-6 is plain and 1e-7 is not, and a
  // 21-digit number is plain while 1e21 is not. 123456789012345683968 ends in zeros because its
  // first 17 digits already identify the double.
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1500, "1500"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {2147483647, "2147483647"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {123456789012345683968.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(number(c.v), c.want);
  }
  // Starts with text in place, to show that a failure keeps what was there before.
  std::string out = "[";
  EXPECT_FALSE(AppendNumber(out, std::nan("")));
  EXPECT_EQ(out, "[");  // nothing written on error
}

TEST(JsonWriteTest, StringsAndNumbersReadBackUnchanged) {
  // The first string passes through the short escapes, a control byte, the HTML characters, U+2028
  // and a plain two-byte character; the second is one long run without escapes.
  for (std::string text : {std::string("a\"b\\c\n\x01<>&\xE2\x80\xA8 \xC3\xA9"), std::string(3000, 'x')}) {
    std::string json = asJson(text);
    Reader r(json);
    std::string back;
    ASSERT_TRUE(r.Begin() && r.ReadString(&back) && r.End()) << r.error().text;
    EXPECT_EQ(back, text);
  }
  // -9007199254740993 lies just beyond the whole numbers a double holds exactly and is rounded to
  // ...992 before the test sees it; 4.9e-324 is the smallest subnormal and is written as 5e-324.
  // The comparison is therefore between doubles, not texts.
  for (double v : {0.1, 1e21, 1.5e-7, 123.456, -9007199254740993.0, 4.9e-324}) {
    std::string json = number(v);
    Reader r(json);
    std::string_view text;
    ASSERT_TRUE(r.Begin() && r.ReadNumber(text) && r.End()) << r.error().text;
    EXPECT_EQ(NumberValue(text), v) << json;
  }
}

TEST(JsonWriterTest, LaysOutObjectsAndArraysWithCommasOnlyBetweenValues) {
  const std::string long_name(40, 'n');  // longer than the names written in one piece
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    std::string want;
  };
  const Case kCases[] = {
      {"empty object", [](Writer& w) { w.BeginObject().EndObject(); }, "{}"},
      {"empty array", [](Writer& w) { w.BeginArray().EndArray(); }, "[]"},
      {"scalar alone", [](Writer& w) { w.String("x"); }, R"("x")"},
      {"members",
       [](Writer& w) { w.BeginObject().Key("a").Number(1).Key("b").Bool(false).Key("c").Null().EndObject(); },
       R"({"a":1,"b":false,"c":null})"},
      {"nesting: commas after a closed container, none after a key or an opening",
       [](Writer& w) {
         // Each End clears first_, so the next bracket gets a comma; each Begin sets it, so the
         // first key or element gets none.
         w.BeginArray().BeginObject().EndObject().BeginArray().EndArray().BeginObject().Key("k").BeginArray();
         w.Bool(true).String("s").EndArray().Key("o").BeginObject().Key("i").Number(2).EndObject().EndObject();
         w.Number(3).EndArray();
       },
       R"([{},[],{"k":[true,"s"],"o":{"i":2}},3])"},
      {"names escaped as strings",
       [](Writer& w) { w.BeginObject().Key("").Number(0).Key("a\"<\n\xFF").Number(1).EndObject(); },
       R"({"":0,"a\"\u003c\n\ufffd":1})"},
      {"long names", [&](Writer& w) { w.BeginObject().Key(long_name).Number(1).Key(long_name).Number(2).EndObject(); },
       "{\"" + long_name + "\":1,\"" + long_name + "\":2}"},
      {"integers at their limits",
       [](Writer& w) {
         // The smallest int64_t has no positive counterpart in its type, and the largest uint64_t
         // does not fit the signed path, so both ends would show a wrong conversion.
         w.BeginArray().Number(std::numeric_limits<int64_t>::min()).Number(std::numeric_limits<int64_t>::max());
         w.Number(std::numeric_limits<uint64_t>::max()).Number(-1L).Number(std::size_t{0}).EndArray();
       },
       "[-9223372036854775808,9223372036854775807,18446744073709551615,-1,0]"},
      {"doubles as AppendNumber writes them",
       [](Writer& w) {
         w.BeginArray();
         // Number for a double returns a Status instead of the writer, so it ends the chain and
         // its result is checked on its own.
         EXPECT_TRUE(w.Number(1500.0));
         EXPECT_TRUE(w.Number(1.5e-7));
         w.EndArray();
       },
       "[1500,1.5e-7]"},
      {"a double that is not finite writes nothing, not even its comma",
       [](Writer& w) {
         w.BeginArray().Number(1);
         // The refused value stands between 1 and 2: a comma written too early would give "[1,,2".
         EXPECT_FALSE(w.Number(std::numeric_limits<double>::infinity()));
         w.Number(2).BeginObject().Key("v");
         // A refused value leaves the key waiting, so the 0.5 that follows still becomes its value
         // without a comma.
         EXPECT_EQ(w.Number(std::nan("")).error().text, "json: unsupported value: NaN");
         EXPECT_TRUE(w.Number(0.5));
         w.EndObject().EndArray();
       },
       R"([1,2,{"v":0.5}])"},
      {"raw values as they are", [](Writer& w) { w.BeginObject().Key("n").Raw("12").Key("t").Raw("true").EndObject(); },
       R"({"n":12,"t":true})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix ";  // the writer appends
    // A new writer takes its place as the first one whatever `out` already holds, so no comma
    // follows the prefix.
    Writer w(out);
    c.write(w);
    EXPECT_EQ(out, "prefix " + c.want);
  }
}

TEST(JsonNumberValueTest, GivesTheNearestDoubleOrNothingBeyondTheRange) {
  EXPECT_EQ(NumberValue("1E2"), 100);
  EXPECT_EQ(NumberValue("4.9e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(NumberValue("1e-400"), 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(*NumberValue("-1e-400")));
  // The fraction and the exponent would each fit a double alone; together they are too small.
  EXPECT_EQ(NumberValue("0.00000000000000000000000000000000000000000000000000000000000001e-300"), 0.0);
  EXPECT_EQ(NumberValue("1e400"), std::nullopt);
  // Just above the largest double, which is about 1.797e308.
  EXPECT_EQ(NumberValue("-1.8e308"), std::nullopt);
  // The exponent alone is in range; the long integer part pushes the value beyond it.
  EXPECT_EQ(NumberValue("100000000000000000000000000000000000000000000e300"), std::nullopt);
}

// Walks any text with the structured calls, collecting what it meets, as a consumer would.
struct Walk {
  // True only when the text was read to its end, with nothing but white space after the value.
  bool ok = false;
  // What was met up to the end or the first error.
  std::string seen;
  std::string error;
};

// Notes objects as {key:value}, array elements as index=value, strings as s(...), numbers as
// n(...) with their original text, and the rest as T, F and N. [1,{"a":true}] gives
// "[0=n(1)1={a:T}]".
Walk walk(std::string_view text, Limits limits = {}) {
  Reader r(text, limits);
  Walk w;
  // A std::function rather than a plain lambda, because the callbacks inside must call it by name
  // for nested values.
  std::function<bool()> value = [&]() -> bool {
    switch (r.Peek()) {
      case Kind::kObject:
        w.seen += '{';
        // The closing brace is added only after ReadObject succeeded; the comma operator then
        // makes the whole expression true. Arrays below do the same.
        return r.ReadObject([&](const std::string& key) {
          w.seen += key + ':';
          return value();
        }) && (w.seen += '}', true);
      case Kind::kArray:
        w.seen += '[';
        return r.ReadArray([&](std::size_t index) {
          w.seen += std::to_string(index) + '=';
          return value();
        }) && (w.seen += ']', true);
      case Kind::kString: {
        std::string s;
        if (!r.ReadString(&s)) return false;
        w.seen += "s(" + s + ")";
        return true;
      }
      case Kind::kBool: {
        bool b;
        if (!r.ReadBool(b)) return false;
        w.seen += b ? "T" : "F";
        return true;
      }
      case Kind::kNull:
        w.seen += "N";
        return r.ReadNull();
      case Kind::kNumber: {
        std::string_view n;
        if (!r.ReadNumber(n)) return false;
        w.seen += "n(" + std::string(n) + ")";
        return true;
      }
    }
    return false;
  };
  // Begin must come first, since value() starts with Peek, which needs a byte at the cursor.
  w.ok = r.Begin() && value() && r.End();
  if (!w.ok) w.error = r.error().text;
  return w;
}

TEST(JsonReaderTest, WalksObjectsArraysAndScalars) {
  // White space stands before, inside and after the value, and one key is an escaped surrogate
  // pair, which shows that keys are unescaped like other strings.
  Walk w = walk(R"( {"a" : [1, -2.5e+3, true, false, null, "x\u00e9"], "b":{}, "c":[], "\ud83d\ude00":{"d":0}} )");
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(w.seen, "{a:[0=n(1)1=n(-2.5e+3)2=T3=F4=N5=s(x\xC3\xA9)]b:{}c:[]\xF0\x9F\x98\x80:{d:n(0)}}");
}

TEST(JsonReaderTest, ReportsTheFirstSyntaxErrorWithWhereAndOffset) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Offsets count bytes from 0: in {"a":1} x the object fills 0 to 6 and the space 7, so the 'x'
  // is at 8. Texts that end too early name no offset.
  const Case kCases[] = {
      {"", "json: unexpected end of input"},
      {" \t\r\n", "json: unexpected end of input"},
      {"{", "json: unexpected end of input"},
      {"[1,", "json: unexpected end of input"},
      {R"({"a":1} x)", "json: invalid character 'x' after top-level value at offset 8"},
      {R"({"a":})", "json: invalid character '}' looking for beginning of value at offset 5"},
      {R"({"a":1,})", "json: invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({a:1})", "json: invalid character 'a' looking for beginning of object key string at offset 1"},
      {R"({"a" 1})", "json: invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {"tru", "json: unexpected end of input"},
      {"trux", "json: invalid character 'x' in literal at offset 3"},
      {"nul", "json: unexpected end of input"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"1.", "json: unexpected end of input"},
      {"1.x", "json: invalid character 'x' after decimal point in numeric literal at offset 2"},
      {"-x", "json: invalid character 'x' in numeric literal at offset 1"},
      {"1e+", "json: unexpected end of input"},
      {"+1", "json: invalid character '+' looking for beginning of value at offset 0"},
      {"\"a\x01\"", "json: invalid character byte 0x01 in string literal at offset 2"},
      {R"("\x")", "json: invalid character 'x' in string escape code at offset 2"},
      {R"("\u12G4")", "json: invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {"\"abc", "json: unexpected end of input"},
      {"\"a\"\xFF", "json: invalid character byte 0xff after top-level value at offset 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Walk w = walk(c.text);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, c.want);
    // SkipValue checks the same syntax with the same message.
    Reader r(c.text);
    // A second reader starts from the beginning, because one that has returned false must not be
    // used again.
    EXPECT_FALSE(r.Begin() && r.SkipValue() && r.End());
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(JsonReaderTest, UnescapesAndReplacesInvalidSequences) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case kCases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000\u00E9")", std::string("\0\xC3\xA9", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"a\xFF" "b\xE2\x82\"", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Reader r(c.json);
    std::string out;
    ASSERT_TRUE(r.Begin() && r.ReadString(&out) && r.End()) << r.error().text;
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonReaderTest, RefusesNestingBeyondTheDepthLimit) {
  // Alternates arrays and objects from the outside in and closes them in reverse: a depth of 3
  // around 1 gives [{"k":[1]}].
  auto nested = [](std::size_t depth, const char* inner) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? R"({"k":)" : "[";
    s += inner;
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  // The default limit: 10000 containers open at once, empty ones included.
  for (const char* inner : {"1", "[]", "{}"}) {
    SCOPED_TRACE(inner);
    // An inner [] or {} is itself a container, so 9999 around it reach the limit of 10000, while a
    // 1 needs all 10000 around it.
    std::string inside = std::string(inner) == "1" ? nested(10000, "1") : nested(9999, inner);
    Reader ok(inside);
    EXPECT_TRUE(ok.Begin() && ok.SkipValue() && ok.End()) << ok.error().text;
    std::string beyond = std::string(inner) == "1" ? nested(10001, "1") : nested(10000, inner);
    Reader deep(beyond);
    EXPECT_FALSE(deep.Begin() && deep.SkipValue());
    EXPECT_NE(deep.error().text.find("exceeded max depth"), std::string::npos) << deep.error().text;
  }
  // The structured calls count towards the same limit as SkipValue.
  Walk three = walk(R"({"a":[{"b":1}]})", Limits{.max_depth = 3});
  EXPECT_TRUE(three.ok) << three.error;
  // The inner [] would be the fourth container open at once, so even an empty one is refused.
  Walk four = walk(R"({"a":[{"b":[]}]})", Limits{.max_depth = 3});
  EXPECT_EQ(four.error, "json: invalid character '[' exceeded max depth at offset 11");
  // ReadArray holds one level and SkipValue adds three, which uses up the limit of 4; the bracket
  // at offset 12 would be the fifth.
  Reader skip(R"([{"a":[{"b":[]}]}])", Limits{.max_depth = 4});
  EXPECT_FALSE(skip.Begin() && skip.ReadArray([&](std::size_t) { return skip.SkipValue(); }));
  EXPECT_EQ(skip.error().text, "json: invalid character '[' exceeded max depth at offset 12");
  // A million unclosed brackets cost no stack.
  const std::string brackets(1000000, '[');
  // The limit lies above the number of brackets, so it is the end of the text and not the depth
  // that stops the reader.
  Reader open(brackets, Limits{.max_depth = 2000000});
  EXPECT_FALSE(open.Begin() && open.SkipValue());
  EXPECT_EQ(open.error().text, "json: unexpected end of input");
}

TEST(JsonReaderTest, RefusesTextBeyondTheSizeLimit) {
  Reader fits("[1, 2]", Limits{.max_size = 6});
  EXPECT_TRUE(fits.Begin() && fits.SkipValue() && fits.End());
  // The trailing space counts as the seventh byte, and Begin refuses the text before reading any
  // of it.
  Reader big("[1, 2] ", Limits{.max_size = 6});
  EXPECT_FALSE(big.Begin());
  EXPECT_EQ(big.error().text, "json: text of 7 bytes exceeds the limit of 6 bytes");
}

TEST(JsonReaderTest, StopsAtTheFirstFalseOfAConsumer) {
  Reader r(R"({"a":1,"b":2})");
  std::vector<std::string> keys;
  EXPECT_FALSE(r.Begin() && r.ReadObject([&](const std::string& key) {
    keys.push_back(key);
    std::string_view n;
    // The value is read before the callback gives false for "a", so the stop comes from the
    // callback and not from the syntax; "b" must never be reported.
    return r.ReadNumber(n) && key != "a";
  }));
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace base::json
