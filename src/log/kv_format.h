// The key=value text line format shared by the service log and the settings logger.
//
// Plain form:    time="Mon, 30 Jun 2025 10:15:00 +0200" level=info msg="OPCUA connected" message=Korvi-API
// Terminal form: \e[36mINFO\e[0m[0003] OPCUA connected<padded to 44>  \e[36mmessage\e[0m=Korvi-API
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "log/entry.h"

namespace logging {

enum class TimeLayout {
  kRfc3339,   // 2025-06-30T10:15:00+02:00, or ...Z in UTC
  kRfc1123Z,  // Mon, 30 Jun 2025 10:15:00 +0200
};

// Formats entries in local time. Stateless apart from its options and the time it was made; thread-safe.
class KvFormatter final : public Formatter {
 public:
  struct Options {
    TimeLayout layout = TimeLayout::kRfc3339;
    // Coloured form with the seconds since the formatter was made instead of the time; only for a terminal.
    bool terminal = false;
    base::Clock* clock = nullptr;  // counts those seconds and must outlive the formatter; the real clock when null
  };
  KvFormatter() : KvFormatter(Options{}) {}
  explicit KvFormatter(Options options);

  std::string Format(const Entry& entry) const override;

 private:
  Options options_;
  base::Clock& clock_;
  std::chrono::steady_clock::time_point start_;
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelWord(Level level);

// `t` in local time in `layout`.
std::string FormatTime(std::chrono::system_clock::time_point t, TimeLayout layout);

// Appends `value` bare when it is empty or made only of ASCII letters, digits and - . _ / @ ^ +,
// otherwise in double quotes with backslash escapes (\" \\ \n \t ... \x00, printable non-ASCII kept).
void AppendValue(std::string& out, std::string_view value);

// Appends `text` with the escapes of AppendValue's quoted form for control characters, bytes that are not
// UTF-8 and invisible or line-breaking code points (\n, \x1b, \u202e, ...), double quotes and backslashes
// left as they are: text from outside made safe for a terminal, in output that does not quote it.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace logging
