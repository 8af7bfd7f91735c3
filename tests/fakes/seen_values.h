// The values a monitor handler saw, in order, as text; for tests that watch a node of the PLC.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/client.h"

namespace fakes {

class SeenValues {
 public:
  static constexpr std::chrono::seconds kWait{30};

  void Add(const opcua::DataChangeMessage& m) {
    std::lock_guard l(m_);
    values_.push_back(m.value.value ? opcua::ToString(*m.value.value) : "<nil>");
    cv_.notify_all();
  }
  // Each waits until its condition holds or 30 s pass, and returns all values seen.
  // The values end with `tail`.
  std::vector<std::string> WaitForTail(const std::vector<std::string>& tail) {
    return waitUntil([&] {
      return values_.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), values_.rbegin());
    });
  }
  // `value` was seen.
  std::vector<std::string> WaitForValue(const std::string& value) {
    return waitUntil([&] { return std::find(values_.begin(), values_.end(), value) != values_.end(); });
  }
  // `n` values were seen.
  std::vector<std::string> WaitFor(std::size_t n) {
    return waitUntil([&] { return values_.size() >= n; });
  }

 private:
  template <class Pred>
  std::vector<std::string> waitUntil(Pred done) {
    std::unique_lock l(m_);
    cv_.wait_for(l, kWait, done);
    return values_;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
};

}  // namespace fakes
