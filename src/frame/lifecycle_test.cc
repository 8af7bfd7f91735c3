#include "frame/lifecycle.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

namespace frame {
namespace {

TEST(Lifecycle, ShutdownLineHasPrefixDateAndTimeInLocalTime) {
  ::setenv("TZ", "CET-1", 1);  // a fixed offset, no time zone data needed
  ::tzset();
  // 2025-01-02 03:04:05 UTC is 04:04:05 at UTC+1.
  EXPECT_EQ(ShutdownLine("Recieved terminate, graceful shutdown interrupt", 1735787045),
            "pumping-logger2025/01/02 04:04:05 Recieved terminate, graceful shutdown interrupt\n");
}

// The first request, from any thread, decides the status and ends the loop; its reason is written before.
TEST(ExitRequest, TheFirstRequestDecidesAndEndsTheLoop) {
  base::Result<std::unique_ptr<EventLoop>> loop = EventLoop::Make();
  ASSERT_TRUE(loop);
  ExitRequest exit;
  exit.Attach(**loop);
  std::string said;
  std::jthread other([&] { EXPECT_TRUE(exit.Ask(1, [&] { said += "lost;"; })); });
  ASSERT_TRUE((*loop)->Run());
  other.join();
  EXPECT_FALSE(exit.Ask(0, [&] { said += "changed;"; }));
  EXPECT_EQ(exit.Close(), 1);
  EXPECT_EQ(said, "lost;");
}

// A request before the loop runs ends it at once; after Close (the interrupt ended the loop) none counts.
TEST(ExitRequest, ARequestBeforeTheLoopEndsItAtOnceAndNoneCountsAfterClose) {
  base::Result<std::unique_ptr<EventLoop>> loop = EventLoop::Make();
  ASSERT_TRUE(loop);
  ExitRequest exit;
  EXPECT_TRUE(exit.Ask(0));
  exit.Attach(**loop);
  ASSERT_TRUE((*loop)->Run());
  EXPECT_EQ(exit.Close(), 0);

  ExitRequest interrupted;
  EXPECT_EQ(interrupted.Close(), std::nullopt);
  EXPECT_FALSE(interrupted.Ask(1));
  EXPECT_EQ(interrupted.Close(), std::nullopt);
}

}  // namespace
}  // namespace frame
