#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The service's retry pauses sleep on this clock; a shutdown must not wait for them to run out.
TEST(SystemClock, SleepEndsEarlyOnlyWhenStopIsRequested) {
  SystemClock clock;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.SleepFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(clock.SleepFor(1h, already.get_token()));

  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    later.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.SleepFor(1h, later.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10min);  // generous: only "not the whole hour"
}

}  // namespace
}  // namespace base
