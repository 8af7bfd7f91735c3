#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/strings.h"

namespace base::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// How each byte is written inside a string: 0 as it is; 'u' as \u00xx; kMultiByte for a byte that starts
// (or breaks) a UTF-8 sequence, which is checked; any other character as a backslash and that character.
constexpr char kMultiByte = 1;
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';  // < > & so the text is safe inside HTML
  t['>'] = 'u';
  t['&'] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

// The length of the run of bytes at the start of `text` that a string holds as they are.
std::size_t plainPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && kEscapes[static_cast<unsigned char>(text[i])] == 0) ++i;
  return i;
}

// Appends `text` in double quotes with one growth of `out`: most strings need no escaping, and then this
// is all their writing costs.
void appendQuoted(std::string& out, std::string_view text) {
  const std::size_t old = out.size();
  const std::size_t size = old + text.size() + 2;
  // The size is ours, not the callback's second argument: g++ 12's library passes the grown capacity there.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p[old] = '"';
    std::memcpy(p + old + 1, text.data(), text.size());
    p[size - 1] = '"';
    return size;
  });
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  std::size_t i = plainPrefix(text);
  if (i == text.size()) return appendQuoted(out, text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < n) {
    const char how = kEscapes[s[i]];
    if (how == 0) {
      ++i;
      continue;
    }
    if (how == kMultiByte) {
      std::size_t len = ValidUtf8Length(text.substr(i));
      if (len == 0) {
        flush();
        out += "\\ufffd";
        run = ++i;
      } else if (len == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript.
        flush();
        out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
      } else {
        i += len;
      }
      continue;
    }
    flush();
    if (how == 'u') {
      out += "\\u00";
      out += kHexDigits[s[i] >> 4];
      out += kHexDigits[s[i] & 0xF];
    } else {
      out += '\\';
      out += how;
    }
    run = ++i;
  }
  flush();
  out += '"';
}

Status AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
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

Writer& Writer::Key(std::string_view key) {
  // Names are short and mostly need no escaping: then the comma, the quoted name and the colon go in with
  // one append, and the point encoding stays as fast as when its names were written as literals.
  char plain[40];
  std::size_t n = 0;
  if (key.size() <= sizeof plain - 4) {
    if (!first_) plain[n++] = ',';
    plain[n++] = '"';
    for (char c : key) {
      if (kEscapes[static_cast<unsigned char>(c)] != 0) {
        n = 0;
        break;
      }
      plain[n++] = c;
    }
  }
  if (n != 0) {
    plain[n++] = '"';
    plain[n++] = ':';
    out_.append(plain, n);
  } else {
    separate();
    AppendString(out_, key);
    out_ += ':';
  }
  first_ = true;
  return *this;
}

Writer& Writer::signedNumber(std::int64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::unsignedNumber(std::uint64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Status Writer::Number(double v) {
  const std::size_t mark = out_.size();
  const bool first = first_;
  separate();
  Status s = AppendNumber(out_, v);
  if (!s) {
    out_.resize(mark);
    first_ = first;
  }
  return s;
}

}  // namespace base::json
