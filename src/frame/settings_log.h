// The settings logger: a logger of the settings and node map code, separate from the shared service
// log (which is set up only after the settings are known).
//
// It writes to standard error only, at info level, in the key=value line format with an RFC 3339
// timestamp (time="2025-06-30T10:15:00+02:00" level=info msg="..."), or in the coloured terminal form
// when standard error is a terminal. It has no log file and reports nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace frame {

class SettingsLogger {
 public:
  // Receives each finished line (ending in a line feed).
  using Sink = std::function<void(std::string_view line)>;

  // Standard error, terminal form when it is a terminal.
  SettingsLogger();
  // Plain form to `sink`; for tests. Fatal entries still end the process.
  explicit SettingsLogger(Sink sink);

  void Info(std::string_view msg);
  void Warning(std::string_view msg);
  void Error(std::string_view msg);
  // Writes the entry, then ends the process at once with status 1.
  [[noreturn]] void Fatal(std::string_view msg);

 private:
  enum class Level { kFatal, kError, kWarning, kInfo };
  void write(Level level, std::string_view msg);

  Sink sink_;
  bool terminal_ = false;
};

// The process-wide settings logger on standard error.
SettingsLogger& SettingsLog();

}  // namespace frame
