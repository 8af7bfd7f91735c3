#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace base {

std::chrono::system_clock::time_point SystemClock::NowUtc() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::NowSteady() { return std::chrono::steady_clock::now(); }

bool SystemClock::SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so wait_for's own result cannot tell a stop from the time running out.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace base
