/*
 * Formats, trims, quotes and shortens text for messages. Quote and Truncated call Sprintf for
 * their numeric parts, and Truncated steps through its text with ValidUtf8Length. No state is kept
 * between calls.
 */
#include "base/strings.h"

#include <cstdarg>
#include <cstdio>

namespace base {

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the writing pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // A formatting error (negative) gives an empty string, just as empty output does.
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up don't compare as below 0x20 and UTF-8 passes through
  // unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Truncated(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t keep = 0;  // whole characters (or single invalid bytes) within max_bytes
  while (keep < max_bytes) {
    std::size_t len = ValidUtf8Length(text.substr(keep));
    // An invalid byte counts as one, so the loop always advances.
    if (len == 0) len = 1;
    if (keep + len > max_bytes) break;
    keep += len;
  }
  std::string out(text.substr(0, keep));
  out += Sprintf("\xE2\x80\xA6(truncated, %zu bytes)", text.size());  // "…"
  return out;
}

}  // namespace base
