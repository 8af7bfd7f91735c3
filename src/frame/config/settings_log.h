// The settings logger: a logger of the settings and node map code, separate from the shared service
// log (which is set up only after the settings are known). The frame makes one for the service's life and
// hands it to the code that loads the settings and the node map, and to the settings watch.
//
// It is a logging::Logger of its own: standard error only, info level, the key=value line format with
// an RFC 3339 timestamp (terminal form when standard error is a terminal), no log file, no reports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace frame {

class SettingsLogger {
 public:
  // Receives each finished line (ending in a line feed).
  using Sink = std::function<void(std::string_view line)>;

  // Standard error.
  SettingsLogger();
  // Plain form to `sink`; for tests. Fatal entries still end the process.
  explicit SettingsLogger(Sink sink);

  void Info(std::string_view msg) { logger_->Info(std::string(msg)); }
  void Warning(std::string_view msg) { logger_->Warning(std::string(msg)); }
  void Error(std::string_view msg) { logger_->Error(std::string(msg)); }
  // Writes the entry, then ends the process at once with status 1.
  [[noreturn]] void Fatal(std::string_view msg) { logger_->Fatal(std::string(msg)); }

 private:
  std::unique_ptr<logging::Logger> logger_;
};

}  // namespace frame
