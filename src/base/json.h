// The service's one JSON reader and writer: the point form, the judging of the cloud API's reply, the
// error-report envelope, the status file and the control tool's reports all go through it.
//
// Writing appends to a std::string: strings are escaped by one table so the text is also safe inside HTML
// and JavaScript, and bytes that are not valid UTF-8 become U+FFFD, so the output is always valid JSON;
// numbers take the shortest decimal form that reads back as the same double. Writer lays out objects and
// arrays (compact, no white space) with those two.
//
// Reading is a pull reader over one text with a nesting-depth and a size limit. It checks the syntax of
// everything it passes, skipped values included, without recursion, and reports the first syntax error with
// its offset. It is not thread-safe; the free functions are.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base::json {

// Appends `text` as a JSON string in double quotes: `"` and `\` with a backslash; 0x08, 0x0C, 0x0A, 0x0D
// and 0x09 as \b \f \n \r \t; other bytes below 0x20 and `<`, `>`, `&` as \u00xx (lower-case hex); U+2028
// and U+2029 as \u2028 and \u2029; every byte that is not part of a valid UTF-8 sequence as \ufffd;
// everything else (other non-ASCII characters, DEL, `/`) unchanged.
void AppendString(std::string& out, std::string_view text);

// Appends `v` in the shortest decimal form that reads back as the same double: plain notation for 0 and
// 1e-6 <= |v| < 1e21 (1500, 0.5, no decimal point for whole numbers), otherwise exponent notation with a
// signed exponent without leading zeros (1e+21, 1.5e-7).
// Error "json: unsupported value: NaN" (or +Inf, -Inf); `out` is left as it was.
Status AppendNumber(std::string& out, double v);

// Appends compact JSON to a string it does not own, placing the commas between members and elements:
//
//   std::string out;
//   json::Writer w(out);
//   w.BeginObject().Key("pid").Number(pid).Key("ready").Bool(true).EndObject();  // {"pid":42,"ready":true}
//
// It holds no buffer and no stack, so it allocates nothing beyond what `out` grows by, and it does not check
// the nesting: a Key belongs inside an object, each Begin needs its End. One writer writes one value; for
// several in a row (JSON lines) take one writer for each. Not thread-safe; `out` must outlive it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject() { return open('{'); }
  Writer& EndObject() { return close('}'); }
  Writer& BeginArray() { return open('['); }
  Writer& EndArray() { return close(']'); }
  // The member's name, escaped as String escapes; its value comes next.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text) {
    separate();
    AppendString(out_, text);
    return *this;
  }
  // Integers in plain decimal ("-42", "18446744073709551615").
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& Number(T v) {
    if constexpr (std::is_signed_v<T>) {
      return signedNumber(v);
    } else {
      return unsignedNumber(v);
    }
  }
  // As AppendNumber. Error for NaN and the infinities; `out` is then left as it was.
  Status Number(double v);
  Writer& Bool(bool v) { return Raw(v ? "true" : "false"); }
  Writer& Null() { return Raw("null"); }
  // `json`, which must be one JSON value, as it is.
  Writer& Raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
  }

 private:
  Writer& open(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
    return *this;
  }
  Writer& close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  Writer& signedNumber(std::int64_t v);
  Writer& unsignedNumber(std::uint64_t v);
  // The comma before a value or key that follows another in the same container.
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;  // nothing written yet at this place: the start, after '{', '[' or a key
};

// The nearest double to a well-formed JSON number (as ReadNumber gives it); numbers too small for a double
// become zero of the same sign. nullopt when its magnitude is beyond the double range.
std::optional<double> NumberValue(std::string_view number);

enum class Kind { kString, kNumber, kObject, kArray, kBool, kNull };

// "string", "number", "object", "array", "bool", "null".
const char* KindName(Kind kind);

struct Limits {
  std::size_t max_depth = 10000;  // containers open at once; one more is a syntax error
  std::size_t max_size = std::numeric_limits<std::size_t>::max();  // bytes of the whole text
};

// Reads one text front to back. Every reading call returns false after a syntax error, which error() then
// holds: "json: unexpected end of input", or "json: invalid character 'x' <where> at offset <n>" (a byte
// that is not printable ASCII shown as "byte 0xff"), or "json: text of <n> bytes exceeds the limit of <m>
// bytes". After a false the reader must not be used further.
//
//   Reader r(text);
//   if (!r.Begin() || !r.ReadObject([&](const std::string& key) { return r.SkipValue(); }) || !r.End()) ...
class Reader {
 public:
  explicit Reader(std::string_view text, Limits limits = {});

  // Starts reading: false when the text is longer than the size limit or holds only white space.
  bool Begin();
  // False unless only white space is left ("after top-level value").
  bool End();

  // The kind of the value at the cursor, from its first byte. A byte that starts no value reads as kNumber,
  // whose reading then fails. The reading calls below leave the cursor on the next value when one is due.
  Kind Peek() const;

  bool ReadNull();
  bool ReadBool(bool& value);
  // A string, unescaped into `out` (when not null) by the JSON rules; \u escapes of surrogate pairs are
  // joined, and an unpaired surrogate or a byte that is not valid UTF-8 becomes U+FFFD.
  bool ReadString(std::string* out);
  // A number checked against the JSON grammar; `text` is its text (see NumberValue).
  bool ReadNumber(std::string_view& text);
  // One value of any kind, containers included.
  bool SkipValue();

  // The object at the cursor: calls member(const std::string& key) with the cursor at each member's
  // value; `member` must read or skip that value and return what that returned.
  template <class F>
  bool ReadObject(F&& member);
  // The array at the cursor: calls element(std::size_t index) with the cursor at each element, likewise.
  template <class F>
  bool ReadArray(F&& element);

  const Error& error() const { return error_; }

 private:
  void skipSpace();
  bool fail(const char* where);
  bool literal(std::string_view word);
  bool enter();             // '{' or '[' at the cursor: counts the depth
  bool memberKey(std::string* key);
  bool valueAfterSpace(const char* where);  // white space skipped; false at the end
  // After an element or member: true and *more when ',' follows, true and !*more when `close` does.
  bool afterElement(char close, bool* more);

  const char* begin_;
  const char* p_;
  const char* end_;
  Limits limits_;
  std::size_t depth_ = 0;
  std::string open_;  // closing brackets of the containers SkipValue is inside
  Error error_;
};

template <class F>
bool Reader::ReadObject(F&& member) {
  if (!enter()) return false;
  skipSpace();
  if (p_ != end_ && *p_ == '}') {
    ++p_;
    --depth_;
    return true;
  }
  std::string key;
  for (bool more = true; more;) {
    key.clear();
    if (!memberKey(&key) || !valueAfterSpace("looking for beginning of value")) return false;
    if (!member(static_cast<const std::string&>(key))) return false;
    if (!afterElement('}', &more)) return false;
  }
  --depth_;
  return true;
}

template <class F>
bool Reader::ReadArray(F&& element) {
  if (!enter()) return false;
  skipSpace();
  if (p_ != end_ && *p_ == ']') {
    ++p_;
    --depth_;
    return true;
  }
  std::size_t index = 0;
  for (bool more = true; more; ++index) {
    if (!valueAfterSpace("looking for beginning of value")) return false;
    if (!element(index)) return false;
    if (!afterElement(']', &more)) return false;
  }
  --depth_;
  return true;
}

}  // namespace base::json
