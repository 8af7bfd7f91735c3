#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/fakes/thread_count.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Passes asked for while one runs merge into one more; once idle, no thread is left.
TEST(Worker, RunsAPassPerWakeMergingThoseAskedForDuringOneAndLeavesNoThreadWhenIdle) {
  const std::size_t threads_before = fakes::ThreadCount();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> passes{0};
  Worker worker([&] {
    if (passes.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  worker.Wake();
  entered.get_future().wait();
  worker.Wake();
  worker.Wake();
  worker.Wake();
  release.set_value();
  worker.WaitIdle();
  EXPECT_EQ(passes.load(), 2);

  worker.Wake();  // a new thread for a new request
  worker.WaitIdle();
  EXPECT_EQ(passes.load(), 3);
  // The finished thread needs no join; it is gone soon after its last pass.
  for (int i = 0; i < 500 && fakes::ThreadCount() > threads_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fakes::ThreadCount(), threads_before);
}

// Destruction waits for the pass under way and starts none after it, so a pass may use its owner until then.
TEST(Worker, DestructionWaitsForThePassUnderWayAndStartsNoOther) {
  std::promise<void> entered;
  std::atomic<bool> pass_ended{false};
  std::atomic<int> passes{0};
  {
    auto worker = std::make_unique<Worker>([&] {
      if (passes.fetch_add(1) == 0) {
        entered.set_value();
        std::this_thread::sleep_for(200ms);
      }
      pass_ended = true;
    });
    worker->Wake();
    entered.get_future().wait();
    worker->Wake();  // asked for during the pass: dropped by the destruction
    worker.reset();
    EXPECT_TRUE(pass_ended.load());
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes.load(), 1);
}

// The Worker owns its thread: once it is destroyed, no thread of it is left, not even one about to end.
TEST(Worker, DestructionLeavesNoThreadBehind) {
  // A thread that is joined has run its thread-local destructors when the join returns; this one takes its
  // time over them, so a thread left to end on its own after the Worker (or after the next Wake) is caught.
  // Counting the process's threads cannot tell: a joined thread may still be listed for a moment.
  static std::atomic<int> ended{0};
  struct SlowExit {
    ~SlowExit() {
      std::this_thread::sleep_for(20ms);
      ended.fetch_add(1);
    }
  };
  for (int i = 0; i < 5; ++i) {
    ended = 0;
    {
      Worker worker([] { thread_local SlowExit slow; });
      worker.Wake();
      worker.WaitIdle();
      worker.Wake();  // the ended thread is joined as the next one starts
    }
    ASSERT_EQ(ended.load(), 2) << "round " << i;
  }
}

}  // namespace
}  // namespace base
