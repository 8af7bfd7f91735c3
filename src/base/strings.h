// Small text helpers. <format> is not available on our toolchain, so messages are built printf-style.
#pragma once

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

}  // namespace base
