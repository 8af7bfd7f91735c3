// Time comes in through this interface, so timers, pauses and retries are tested without sleeping.
#pragma once

#include <chrono>
#include <stop_token>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point NowUtc() = 0;     // for timestamps
  virtual std::chrono::steady_clock::time_point NowSteady() = 0;  // for timers and timeouts
  // Sleeps `d`. Returns false if `stop` was requested before `d` elapsed.
  virtual bool SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) = 0;
};

// The real clock. Thread-safe.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point NowUtc() override;
  std::chrono::steady_clock::time_point NowSteady() override;
  bool SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) override;
};

// The process-wide real clock.
Clock& RealClock();

}  // namespace base
