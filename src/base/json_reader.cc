/*
 * Moves one cursor, p_, through a text and checks the JSON grammar on the way, and turns number
 * texts into doubles. Begin comes first: it skips leading white space and makes sure that a byte
 * is there, because Peek and the reading calls look at *p_ without testing for the end. A call
 * that fails leaves p_ at the offending byte, from which fail builds the message. ReadObject,
 * ReadArray and SkipValue share enter, memberKey and afterElement, so they count the same depth
 * and report the same errors.
 */
#include "base/json.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/strings.h"

namespace base::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Expects a code point up to 0x10FFFF that is no surrogate; ReadString sorts those out before.
// U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// from_chars reports overflow and underflow by the same code, so after a failure the digits are
// scanned again for the decimal order of magnitude, whose sign tells the two apart. The text must
// be a number ReadNumber accepted: the scan relies on its grammar and does not check it.
std::optional<double> NumberValue(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc()) return v;
  // Out of range: find which way, from the position of the first significant digit.
  bool negative = text.front() == '-';
  std::size_t i = negative ? 1 : 0;
  int64_t order = 0;  // decimal exponent of the first significant digit, before the explicit exponent
  bool found = false;
  int64_t int_digits = 0;
  while (i < text.size() && isDigit(text[i])) {
    if (!found && text[i] != '0') {
      found = true;
      order = -int_digits;  // adjusted below once the integer part's length is known
    }
    ++int_digits;
    ++i;
  }
  // 1500 has its first significant digit at index 0 of 4, so the order is 0 + 4 - 1 = 3.
  if (found) order += int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t pos = 0;
    while (i < text.size() && isDigit(text[i])) {
      ++pos;
      if (!found && text[i] != '0') {
        found = true;
        // In 0.004 the first significant digit is the third after the point, which gives -3.
        order = -pos;
      }
      ++i;
    }
  }
  // With no digit but zeros the exponent does not matter.
  if (!found) return negative ? -0.0 : 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    // Reading text[i] needs no bounds test, since the grammar puts a sign or a digit after the
    // 'e'.
    bool exp_negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    int64_t exp = 0;
    while (i < text.size()) {
      // Digits stop counting once the exponent has reached 10^9, so it stays below 10^10 and a
      // long one cannot overflow the integer.
      if (exp < 1000000000) exp = exp * 10 + (text[i] - '0');
      ++i;
    }
    order += exp_negative ? -exp : exp;
  }
  if (order >= 0) return std::nullopt;  // at least 1, so it overflowed
  // Underflow: the nearest double may still be a subnormal one that from_chars declined to give.
  std::string copy(text);
  // strtod needs a terminating zero, which a view does not promise, hence the copy. -1e-400 comes
  // out as -0.0.
  return std::strtod(copy.c_str(), nullptr);
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kBool: return "bool";
    case Kind::kNull: return "null";
  }
  return "number";
}

// Keeps pointers into the text and no copy, so the text must outlive the reader.
Reader::Reader(std::string_view text, Limits limits)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

bool Reader::Begin() {
  const std::size_t size = static_cast<std::size_t>(end_ - begin_);
  if (size > limits_.max_size) {
    error_ = Error{Sprintf("json: text of %zu bytes exceeds the limit of %zu bytes", size, limits_.max_size)};
    return false;
  }
  return valueAfterSpace("looking for beginning of value");
}

bool Reader::End() {
  skipSpace();
  return p_ == end_ || fail("after top-level value");
}

// Needs a byte at the cursor, which Begin ensures, as ReadObject and ReadArray do before each
// callback.
Kind Reader::Peek() const {
  switch (*p_) {
    case '"': return Kind::kString;
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

void Reader::skipSpace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

bool Reader::valueAfterSpace(const char* where) {
  skipSpace();
  return p_ != end_ || fail(where);
}

// Takes the position from p_, so callers must put the cursor on the offending byte first. At the
// end of the text `where` is dropped. The result is always false, so that callers can return it
// directly.
bool Reader::fail(const char* where) {
  if (p_ == end_) {
    error_ = Error{"json: unexpected end of input"};
  } else {
    unsigned char c = static_cast<unsigned char>(*p_);
    std::string shown = c >= 0x20 && c < 0x7F ? Sprintf("'%c'", c) : Sprintf("byte 0x%02x", c);
    error_ = Error{Sprintf("json: invalid character %s %s at offset %zu", shown.c_str(), where,
                           static_cast<std::size_t>(p_ - begin_))};
  }
  return false;
}

bool Reader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    // Point at the first byte that differs.
    std::size_t i = 0;
    while (p_ + i < end_ && i < word.size() && p_[i] == word[i]) ++i;
    // For "trux" this moves to offset 3, the 'x'; for "tru" it reaches the end, which fail reports
    // as such.
    p_ += i;
    return fail("in literal");
  }
  p_ += word.size();
  return true;
}

bool Reader::ReadNull() { return literal("null"); }

bool Reader::ReadBool(bool& value) {
  value = *p_ == 't';
  return literal(value ? "true" : "false");
}

// The limit is tested before the cursor moves, so the error names the bracket that was one too
// many. Whoever reads the closing bracket must lower depth_ again.
bool Reader::enter() {
  if (depth_ >= limits_.max_depth) return fail("exceeded max depth");
  ++depth_;
  ++p_;
  return true;
}

// The cursor must be on the opening quote, which is passed unchecked. Text is appended to `out`
// without clearing it; a null `out` gets the same syntax checks.
bool Reader::ReadString(std::string* out) {
  ++p_;
  for (;;) {
    const char* run = p_;
    while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
           *p_ != '"' && *p_ != '\\') {
      ++p_;
    }
    if (out) out->append(run, p_);
    if (p_ == end_) return fail("in string literal");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("in string literal");
    if (c >= 0x80) {
      std::size_t len = ValidUtf8Length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      // One byte is passed for each U+FFFD, so a cut-off E2 82 before the closing quote gives two
      // of them.
      if (len == 0) {
        if (out) out->append(kReplacement);
        ++p_;
      } else {
        if (out) out->append(p_, len);
        p_ += len;
      }
      continue;
    }
    // A backslash escape.
    ++p_;
    if (p_ == end_) return fail("in string escape code");
    char e = *p_++;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        // Steps back so that the error names the unknown letter and not the byte after it.
        --p_;
        return fail("in string escape code");
    }
    if (simple) {
      if (out) *out += simple;
      continue;
    }
    // Four hex digits; -1 (with p_ at the bad byte) when malformed.
    auto hex4 = [&]() -> int32_t {
      int32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        if (p_ == end_) return -1;
        int h = hexValue(*p_);
        if (h < 0) return -1;
        v = v * 16 + h;
        ++p_;
      }
      return v;
    };
    int32_t cp = hex4();
    if (cp < 0) return fail("in \\u hexadecimal character escape");
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs only with an immediately following escaped low surrogate; otherwise it
      // becomes U+FFFD and whatever follows is read on its own.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        int32_t lo = hex4();
        if (lo >= 0xDC00 && lo < 0xE000) {
          if (out) {
            appendUtf8(*out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                 (static_cast<uint32_t>(lo) - 0xDC00));
          }
          continue;
        }
        p_ = save;
      }
      if (out) out->append(kReplacement);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      if (out) out->append(kReplacement);
    } else if (out) {
      appendUtf8(*out, static_cast<uint32_t>(cp));
    }
  }
}

// Sets `text` only on success, to a view into the reader's own text.
bool Reader::ReadNumber(std::string_view& text) {
  const char* start = p_;
  if (*p_ != '-' && !isDigit(*p_)) return fail("looking for beginning of value");
  auto digits = [&] {
    const char* d = p_;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return p_ != d;
  };
  if (*p_ == '-') ++p_;
  if (p_ == end_) return fail("in numeric literal");
  // Nothing but a point or an exponent may extend a leading 0. "01" therefore reads as 0, and the
  // next call rejects the '1'.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    digits();
  } else {
    return fail("in numeric literal");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!digits()) return fail("after decimal point in numeric literal");
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return fail("in exponent of numeric literal");
  }
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// Leaves the cursor just behind the colon; white space before the value is the caller's to skip.
bool Reader::memberKey(std::string* key) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') return fail("looking for beginning of object key string");
  if (!ReadString(key)) return false;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return fail("after object key");
  ++p_;
  return true;
}

// Passes the comma or bracket but leaves depth_ alone. A comma with no value after it, as in
// "[1,]", is caught when the next value is looked for.
bool Reader::afterElement(char close, bool* more) {
  skipSpace();
  const char* where = close == '}' ? "after object key:value pair" : "after array element";
  if (p_ == end_) return fail(where);
  if (*p_ == close) {
    ++p_;
    *more = false;
    return true;
  }
  if (*p_ != ',') return fail(where);
  ++p_;
  *more = true;
  return true;
}

bool Reader::SkipValue() {
  // Iterative: the brackets of the containers entered here are kept in open_, so deep nesting cannot
  // exhaust the stack.
  const std::size_t base = open_.size();
  for (;;) {
    // Here a value is expected.
    if (!valueAfterSpace("looking for beginning of value")) return false;
    bool value_done = true;
    std::string_view unused;
    switch (*p_) {
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        if (!enter()) return false;
        skipSpace();
        if (p_ != end_ && *p_ == close) {
          ++p_;
          // An empty container never enters open_, so its depth is given back here.
          --depth_;
        } else {
          // Reading the first key here, and later ones after each comma, lets the loop start at a
          // value in objects and arrays alike.
          if (close == '}' && !memberKey(nullptr)) return false;
          open_ += close;
          value_done = false;
        }
        break;
      }
      case '"':
        if (!ReadString(nullptr)) return false;
        break;
      case 't':
      case 'f': {
        bool unused_bool;
        if (!ReadBool(unused_bool)) return false;
        break;
      }
      case 'n':
        if (!ReadNull()) return false;
        break;
      default:
        if (!ReadNumber(unused)) return false;
    }
    if (!value_done) continue;
    // After a value: close containers until one continues with another element.
    for (;;) {
      // In "[1,{}]" the comma after 1 leads back to the outer loop, {} closes at once, and the ']'
      // then empties open_, which ends the call here.
      if (open_.size() == base) return true;
      bool more = false;
      if (!afterElement(open_.back(), &more)) return false;
      if (more) {
        if (open_.back() == '}' && !memberKey(nullptr)) return false;
        break;
      }
      open_.pop_back();
      --depth_;
    }
  }
}

}  // namespace base::json
