#include "base/exit_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

class ExitStepsTest : public ::testing::Test {
 protected:
  ExitSteps steps_;
};

TEST_F(ExitStepsTest, RunsEveryStepAtOnceAndOnlyOnce) {
  std::atomic<int> ran{0};
  // Two steps that each wait for the other: they finish only when they run at the same time.
  std::atomic<int> started{0};
  auto step = [&] {
    ++started;
    while (started < 2) std::this_thread::sleep_for(1ms);
    ++ran;
  };
  steps_.Add(step);
  steps_.Add(step);
  steps_.Run(10s);
  EXPECT_EQ(ran, 2);
  steps_.Run(10s);
  EXPECT_EQ(ran, 2);
}

TEST_F(ExitStepsTest, AStuckStepDelaysTheExitOnlyUpToTheBound) {
  std::atomic<bool> quick_ran{false};
  auto release = std::make_shared<std::atomic<bool>>(false);
  steps_.Add([release] {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  steps_.Add([&] { quick_ran = true; });
  auto before = std::chrono::steady_clock::now();
  steps_.Run(200ms);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(quick_ran);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  *release = true;
}

TEST_F(ExitStepsTest, ACallFromInsideAStepDoesNotDeadlock) {
  // A fatal error raised by a step itself runs the steps again; that call waits for the bound, no longer.
  std::atomic<bool> inner_returned{false};
  steps_.Add([&] {
    steps_.Run(100ms);
    inner_returned = true;
  });
  steps_.Run(10s);
  EXPECT_TRUE(inner_returned);
}

}  // namespace
}  // namespace base
