// One log entry and the three pluggable pieces of a Logger: formatter, output and hook.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace logging {

// Most severe first; an entry is written when its level is at least as severe as the logger's.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Extra key=value fields of one entry, written after msg in ascending byte order of the keys.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Entry {
  std::chrono::system_clock::time_point time;  // when the entry was made
  Level level = Level::kInfo;
  std::string message;
  Fields fields;  // in the caller's order; formatters sort them
};

// Turns an entry into one line (ending in a line feed). Must be callable from any thread.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// Where lines go. The Logger calls Write under its own lock, one line at a time.
class Output {
 public:
  virtual ~Output() = default;
  // Writes the whole line or fails with the reason.
  virtual base::Status Write(std::string_view line) = 0;
};

// Runs for each entry at one of its levels, before the line is written and outside the write lock,
// on the logging thread. A failure is reported on standard error and the entry goes on.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Fires(Level level) const = 0;
  virtual base::Status Fire(const Entry& entry) = 0;
};

}  // namespace logging
