/*
 * Judges the system clock from a time comparison and a directory's contents, without reading the
 * clock itself.
 */
#include "base/clock_check.h"

namespace base {

bool ClockPlausible(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point built) {
  return now >= built;
}

std::optional<bool> ClockSynchronized(Files& files, const std::string& dir) {
  if (files.Stat(dir + "/synchronized")) return true;
  Result<FileInfo> state = files.Stat(dir);
  // A failed Stat or a non-directory falls through to none.
  if (state && state->directory) return false;
  return std::nullopt;
}

}  // namespace base
