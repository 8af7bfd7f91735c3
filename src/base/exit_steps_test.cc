#include "base/exit_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

class ExitStepsTest : public ::testing::Test {
 protected:
  ExitSteps steps_;
};

// On the caller's thread, in order, each with what is left of the bound; the second call runs nothing.
TEST_F(ExitStepsTest, RunsTheStepsInOrderOnTheCallingThreadWithTheTimeLeftAndOnlyOnce) {
  std::string order;
  std::chrono::milliseconds second_left{-1};
  const std::thread::id caller = std::this_thread::get_id();
  steps_.Add([&](std::chrono::milliseconds left) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_LE(left, 10s);
    order += "1";
    std::this_thread::sleep_for(100ms);
  });
  steps_.Add([&](std::chrono::milliseconds left) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    second_left = left;
    order += "2";
  });
  steps_.Run(10s);
  EXPECT_EQ(order, "12");
  EXPECT_LE(second_left, 9900ms);
  EXPECT_GT(second_left, 0ms);
  steps_.Run(10s);
  EXPECT_EQ(order, "12");
}

TEST_F(ExitStepsTest, AStepPastTheBoundIsGivenNoTime) {
  std::chrono::milliseconds left{-1};
  steps_.Add([](std::chrono::milliseconds) { std::this_thread::sleep_for(60ms); });
  steps_.Add([&](std::chrono::milliseconds l) { left = l; });
  steps_.Run(20ms);
  EXPECT_EQ(left, 0ms);
}

// A fatal entry written by a step runs the steps again: that call returns at once. A fatal entry on
// another thread meanwhile waits for the steps, so that its exit does not cut them short.
TEST_F(ExitStepsTest, ACallFromAStepReturnsAtOnceAndOneFromAnotherThreadWaitsForTheSteps) {
  std::atomic<bool> inner_returned{false};
  std::atomic<bool> steps_ended{false};
  std::atomic<bool> other_returned_early{false};
  std::jthread other;
  steps_.Add([&](std::chrono::milliseconds) {
    steps_.Run(10s);
    inner_returned = true;
    other = std::jthread([&] {
      steps_.Run(10s);
      other_returned_early = !steps_ended;
    });
    std::this_thread::sleep_for(100ms);
    steps_ended = true;
  });
  steps_.Run(10s);
  other.join();
  EXPECT_TRUE(inner_returned);
  EXPECT_FALSE(other_returned_early);
}

}  // namespace
}  // namespace base
