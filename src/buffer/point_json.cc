#include "buffer/point_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/strings.h"

namespace buffer {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence starting at s[0] (n bytes available), or 0 when s[0] starts none:
// a stray continuation byte, an overlong form, an encoded surrogate, a code point above U+10FFFF or a
// truncated sequence.
std::size_t validUtf8Length(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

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

// ---------------------------------------------------------------------------------------------------------
// Encoding

// True for the ASCII bytes that are written as they are.
constexpr bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < n) {
    unsigned char c = s[i];
    if (isPlainAscii(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control bytes, and < > & so the text is safe inside HTML
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
      }
      run = ++i;
      continue;
    }
    std::size_t len = validUtf8Length(s + i, n - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush();
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

// The shortest decimal text that reads back as `v`: plain notation for 0 and 1e-6 <= |v| < 1e21,
// otherwise exponent notation with a signed exponent without leading zeros (1e+21, 1.5e-7).
base::Status appendNumber(std::string& out, double v) {
  if (std::isnan(v)) return base::Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return base::Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits come from to_chars in scientific form, "-d.ddde-07"; the layout is ours, because
  // to_chars' plain form writes every digit of large whole numbers (123456789012345683968, not ...680000).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  double magnitude = std::fabs(v);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    if (exp < 0) {  // 0.000ddd
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (exp + 1 >= n) {  // ddd000
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
    } else {  // dd.ddd
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    }
    return {};
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += exp_negative ? "e-" : "e+";
  char exp_text[8];
  auto e = std::to_chars(exp_text, exp_text + sizeof exp_text, exp_negative ? -exp : exp);
  out.append(exp_text, e.ptr);
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Decoding

enum class Field { kNone, kMeasurement, kTime, kValue, kTagKey, kTagValue, kTags };

struct FieldName {
  std::string_view key;
  Field field;
};
constexpr FieldName kFields[] = {
    {"measurement", Field::kMeasurement}, {"time", Field::kTime},         {"value", Field::kValue},
    {"tagkey", Field::kTagKey},           {"tagvalue", Field::kTagValue}, {"tags", Field::kTags},
};

// Whether `key` equals the lower-case ASCII `name` when the case of letters is ignored. Besides ASCII case,
// U+017F (long s) folds to 's' and U+212A (Kelvin sign) to 'k', as in Unicode simple case folding.
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Field matchField(std::string_view key) {
  for (const FieldName& f : kFields) {
    if (key == f.key) return f.field;
  }
  for (const FieldName& f : kFields) {
    if (equalFold(key, f.key)) return f.field;
  }
  return Field::kNone;
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  base::Result<IPoint> Run() {
    IPoint point;
    skipSpace();
    if (p_ == end_) return base::Fail("json: unexpected end of input");
    bool ok;
    if (*p_ == '{') {
      ok = decodePoint(point);
    } else if (*p_ == 'n') {
      ok = literal("null");  // a null document leaves the point as it is
    } else {
      const char* kind = kindAt();
      ok = skipValue();
      if (ok) noteMismatch(base::Sprintf("json: cannot decode %s into a point (want object)", kind));
    }
    if (!ok) return std::unexpected(syntax_);
    skipSpace();
    if (p_ != end_) {
      syntaxError("after top-level value");
      return std::unexpected(syntax_);
    }
    if (mismatch_) return std::unexpected(*mismatch_);
    return point;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool syntaxError(const char* context) {
    if (p_ == end_) {
      syntax_ = base::Error{"json: unexpected end of input"};
    } else {
      unsigned char c = static_cast<unsigned char>(*p_);
      std::string shown = c >= 0x20 && c < 0x7F ? base::Sprintf("'%c'", c) : base::Sprintf("byte 0x%02x", c);
      syntax_ = base::Error{base::Sprintf("json: invalid character %s %s at offset %zu", shown.c_str(), context,
                                          static_cast<std::size_t>(p_ - begin_))};
    }
    return false;
  }

  bool expect(char c, const char* context) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return syntaxError(context);
    ++p_;
    return true;
  }

  void noteMismatch(std::string text) {
    if (!mismatch_) mismatch_ = base::Error{std::move(text)};
  }

  // The JSON kind of the value starting at p_ (which is not at the end).
  const char* kindAt() const {
    switch (*p_) {
      case '"': return "string";
      case '{': return "object";
      case '[': return "array";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      // Point at the first byte that differs.
      std::size_t i = 0;
      while (p_ + i < end_ && i < word.size() && p_[i] == word[i]) ++i;
      p_ += i;
      return syntaxError("in literal");
    }
    p_ += word.size();
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u" at p_. Returns -1 (and p_ at the bad byte) when malformed.
  int32_t readHex4() {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ == end_) return -1;
      int h = hexValue(*p_);
      if (h < 0) return -1;
      v = v * 16 + h;
      ++p_;
    }
    return v;
  }

  // Parses the string starting at the '"' at p_, unescaping into `out` unless it is null.
  bool parseString(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
             *p_ != '"' && *p_ != '\\') {
        ++p_;
      }
      if (out) out->append(run, p_);
      if (p_ == end_) return syntaxError("in string literal");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return syntaxError("in string literal");
      if (c >= 0x80) {
        std::size_t len =
            validUtf8Length(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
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
      if (p_ == end_) return syntaxError("in string escape code");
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
          --p_;
          return syntaxError("in string escape code");
      }
      if (simple) {
        if (out) *out += simple;
        continue;
      }
      int32_t cp = readHex4();
      if (cp < 0) return syntaxError("in \\u hexadecimal character escape");
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate pairs only with an immediately following escaped low surrogate; otherwise it
        // becomes U+FFFD and whatever follows is read on its own.
        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const char* save = p_;
          p_ += 2;
          int32_t lo = readHex4();
          if (lo >= 0xDC00 && lo < 0xE000) {
            if (out) appendUtf8(*out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                         (static_cast<uint32_t>(lo) - 0xDC00));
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

  // Checks the number at p_ against the JSON grammar and returns its text.
  bool parseNumber(std::string_view& text) {
    const char* start = p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != d;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return syntaxError("in numeric literal");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return syntaxError("in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return syntaxError("after decimal point in numeric literal");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return syntaxError("in exponent of numeric literal");
    }
    text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Skips one value of any kind, checking its syntax. Iterative, so deep nesting cannot exhaust the stack.
  bool skipValue() {
    std::vector<char> open;  // the closing bracket of each container entered
    for (;;) {
      // Here a value is expected.
      skipSpace();
      if (p_ == end_) return syntaxError("looking for beginning of value");
      bool value_done = true;
      switch (*p_) {
        case '{':
          ++p_;
          skipSpace();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
          } else {
            if (!memberKey(nullptr)) return false;
            open.push_back('}');
            value_done = false;
          }
          break;
        case '[':
          ++p_;
          skipSpace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
          } else {
            open.push_back(']');
            value_done = false;
          }
          break;
        case '"':
          if (!parseString(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          std::string_view unused;
          if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return syntaxError("looking for beginning of value");
          if (!parseNumber(unused)) return false;
        }
      }
      if (!value_done) continue;
      // After a value: close containers until one continues with another element.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (p_ == end_) return syntaxError("after value");
        char c = *p_;
        if (c == open.back()) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (c != ',') return syntaxError(open.back() == '}' ? "after object key:value pair" : "after array element");
        ++p_;
        if (open.back() == '}' && !memberKey(nullptr)) return false;
        break;
      }
    }
  }

  // Reads `"key" :` (white space allowed around), leaving p_ where the member's value starts.
  bool memberKey(std::string* key) {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return syntaxError("looking for beginning of object key string");
    if (!parseString(key)) return false;
    return expect(':', "after object key");
  }

  // Walks the members of an object at p_ ('{'), calling member(key) with p_ at each value.
  template <class F>
  bool forEachMember(F&& member) {
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      key.clear();
      if (!memberKey(&key)) return false;
      skipSpace();
      if (p_ == end_) return syntaxError("looking for beginning of value");
      if (!member(key)) return false;
      skipSpace();
      if (p_ == end_) return syntaxError("after object key:value pair");
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return syntaxError("after object key:value pair");
      ++p_;
    }
  }

  bool decodeText(std::string& field, const std::string& key) {
    if (*p_ == '"') {
      std::string value;
      if (!parseString(&value)) return false;
      field = std::move(value);
      return true;
    }
    if (*p_ == 'n') return literal("null");
    noteMismatch(base::Sprintf("json: cannot decode %s into \"%s\" (want string)", kindAt(), key.c_str()));
    return skipValue();
  }

  bool decodeValue(double& field, const std::string& key) {
    if (*p_ == 'n') return literal("null");
    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) {
      noteMismatch(base::Sprintf("json: cannot decode %s into \"%s\" (want float64)", kindAt(), key.c_str()));
      return skipValue();
    }
    std::string_view text;
    if (!parseNumber(text)) return false;
    std::optional<double> v = toDouble(text);
    if (!v) {
      noteMismatch(base::Sprintf("json: cannot decode number %.*s into \"%s\" (want float64): out of range",
                                 static_cast<int>(text.size()), text.data(), key.c_str()));
      return true;
    }
    field = *v;
    return true;
  }

  bool decodeTags(std::optional<std::map<std::string, std::string>>& tags, const std::string& key) {
    if (*p_ == 'n') {
      if (!literal("null")) return false;
      tags.reset();
      return true;
    }
    if (*p_ != '{') {
      noteMismatch(base::Sprintf("json: cannot decode %s into \"%s\" (want object of strings)", kindAt(),
                                 key.c_str()));
      return skipValue();
    }
    if (!tags) tags.emplace();
    return forEachMember([&](const std::string& name) {
      if (*p_ == '"') {
        std::string value;
        if (!parseString(&value)) return false;
        (*tags)[name] = std::move(value);
        return true;
      }
      if (*p_ == 'n') {
        // The member's fresh text value, which null leaves empty.
        if (!literal("null")) return false;
        (*tags)[name].clear();
        return true;
      }
      noteMismatch(base::Sprintf("json: cannot decode %s into \"%s\" member \"%s\" (want string)", kindAt(),
                                 key.c_str(), name.c_str()));
      return skipValue();
    });
  }

  bool decodePoint(IPoint& point) {
    return forEachMember([&](const std::string& key) {
      switch (matchField(key)) {
        case Field::kMeasurement: return decodeText(point.Measurement, key);
        case Field::kTime: return decodeText(point.Time, key);
        case Field::kValue: return decodeValue(point.Value, key);
        case Field::kTagKey: return decodeText(point.TagKey, key);
        case Field::kTagValue: return decodeText(point.TagValue, key);
        case Field::kTags: return decodeTags(point.Tags, key);
        case Field::kNone: break;
      }
      return skipValue();
    });
  }

  // The nearest double to a well-formed JSON number; nullopt when its magnitude is beyond the double range.
  // Numbers too small for a double become zero of the same sign.
  static std::optional<double> toDouble(std::string_view text) {
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc()) return v;
    // Out of range: find which way, from the position of the first significant digit.
    bool negative = text.front() == '-';
    std::size_t i = negative ? 1 : 0;
    int64_t order = 0;  // decimal exponent of the first significant digit, before the explicit exponent
    bool found = false;
    int64_t int_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (!found && text[i] != '0') {
        found = true;
        order = -int_digits;  // adjusted below once the integer part's length is known
      }
      ++int_digits;
      ++i;
    }
    if (found) order += int_digits - 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      int64_t pos = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++pos;
        if (!found && text[i] != '0') {
          found = true;
          order = -pos;
        }
        ++i;
      }
    }
    if (!found) return negative ? -0.0 : 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool exp_negative = text[i] == '-';
      if (text[i] == '+' || text[i] == '-') ++i;
      int64_t exp = 0;
      while (i < text.size()) {
        if (exp < 1000000000) exp = exp * 10 + (text[i] - '0');
        ++i;
      }
      order += exp_negative ? -exp : exp;
    }
    if (order >= 0) return std::nullopt;  // at least 1, so it overflowed
    // Underflow: the nearest double may still be a subnormal one that from_chars declined to give.
    std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
    return v;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  base::Error syntax_;
  std::optional<base::Error> mismatch_;
};

}  // namespace

base::Status AppendPoint(std::string& out, const IPoint& point) {
  const std::size_t mark = out.size();
  out += '{';
  if (!point.Measurement.empty()) {
    out += "\"measurement\":";
    appendString(out, point.Measurement);
    out += ',';
  }
  out += "\"time\":";
  appendString(out, point.Time);
  out += ",\"value\":";
  if (base::Status s = appendNumber(out, point.Value); !s) {
    out.resize(mark);
    return s;
  }
  out += ",\"tagkey\":";
  appendString(out, point.TagKey);
  out += ",\"tagvalue\":";
  appendString(out, point.TagValue);
  if (point.Tags && !point.Tags->empty()) {
    out += ",\"tags\":{";
    bool first = true;
    for (const auto& [key, value] : *point.Tags) {  // std::map orders keys by their bytes
      if (!first) out += ',';
      first = false;
      appendString(out, key);
      out += ':';
      appendString(out, value);
    }
    out += '}';
  }
  out += '}';
  return {};
}

base::Result<std::string> EncodePoint(const IPoint& point) {
  std::string out;
  out.reserve(192);
  if (base::Status s = AppendPoint(out, point); !s) return std::unexpected(s.error());
  return out;
}

base::Result<std::string> EncodePoints(std::span<const IPoint> points) {
  std::string out;
  out.reserve(2 + points.size() * 192);
  out += '[';
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    if (base::Status s = AppendPoint(out, points[i]); !s) return std::unexpected(s.error());
  }
  out += ']';
  return out;
}

base::Result<IPoint> DecodePoint(std::string_view json) { return Decoder(json).Run(); }

}  // namespace buffer
