// Small text helpers. <format> is not available on our toolchain, so messages are built printf-style.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Leading and trailing blanks, tabs, line feeds, carriage returns, vertical tabs and form feeds removed.
std::string_view TrimSpace(std::string_view s);

// Text in double quotes with backslash escapes for quotes, backslashes and non-printable bytes,
// like a quoted string literal.
std::string Quote(std::string_view s);

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when s[0] starts none: a stray
// continuation byte, an overlong form, an encoded surrogate, a code point above U+10FFFF or a cut-off
// sequence.
inline std::size_t ValidUtf8Length(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char c = b[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && b[i] >= lo && b[i] <= hi;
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

// The cap on a value that comes from outside (a PLC's text, a server's reply or reason) in a log line.
inline constexpr std::size_t kLoggedValueCap = 4096;

// `text` unchanged when it has at most `max_bytes` bytes; otherwise its first `max_bytes` bytes, less a
// UTF-8 character that would be cut in two, followed by the mark "…(truncated, <n> bytes)" with the whole
// text's length, e.g. "abc…(truncated, 1048576 bytes)".
std::string Truncated(std::string_view text, std::size_t max_bytes);

}  // namespace base
