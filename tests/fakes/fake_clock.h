// A clock for tests: time moves only when the code under test sleeps or the test calls Advance.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace fakes {

class FakeClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point NowUtc() override {
    std::lock_guard l(m_);
    return utc_;
  }
  std::chrono::steady_clock::time_point NowSteady() override {
    std::lock_guard l(m_);
    return steady_;
  }
  // Records the pause and advances both clocks by it at once. Returns false when `stop` was requested.
  bool SleepFor(std::chrono::milliseconds d, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    std::lock_guard l(m_);
    sleeps_.push_back(d);
    utc_ += d;
    steady_ += d;
    return true;
  }

  void Advance(std::chrono::milliseconds d) {
    std::lock_guard l(m_);
    utc_ += d;
    steady_ += d;
  }
  void SetUtc(std::chrono::system_clock::time_point t) {
    std::lock_guard l(m_);
    utc_ = t;
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard l(m_);
    return sleeps_;
  }

 private:
  std::mutex m_;
  std::chrono::system_clock::time_point utc_{std::chrono::sys_days{std::chrono::year{2025} / 6 / 30} +
                                             std::chrono::hours{8} + std::chrono::minutes{15}};
  std::chrono::steady_clock::time_point steady_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace fakes
