#include "frame/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace frame {
namespace {

using namespace std::chrono_literals;

// Counts its calls; readable when the test writes its eventfd; asks to be called again after `wait`.
class Counter final : public EventLoop::Source {
 public:
  explicit Counter(std::chrono::milliseconds wait) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wait_(wait) {}
  ~Counter() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  std::chrono::milliseconds Run() override {
    uint64_t n = 0;
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
    ++calls;
    if (quit_after > 0 && calls >= quit_after) loop->Quit();
    return wait_;
  }
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
  }

  std::atomic<int> calls{0};
  int quit_after = 0;
  EventLoop* loop = nullptr;

 private:
  int fd_;
  std::chrono::milliseconds wait_;
};

std::unique_ptr<EventLoop> makeLoop() {
  base::Result<std::unique_ptr<EventLoop>> loop = EventLoop::Make();
  EXPECT_TRUE(loop.has_value());
  return loop ? std::move(*loop) : nullptr;
}

// A descriptor wakes its source at once, a source's wait brings it back on time, and a source can end the
// loop: all on the loop's own thread, with no thread of the loop's.
TEST(EventLoop, CallsASourceWhenItsDescriptorIsReadableAndWhenItsWaitIsOver) {
  std::unique_ptr<EventLoop> loop = makeLoop();
  Counter quiet(EventLoop::kNoTimer);
  Counter timed(10ms);
  timed.quit_after = 5;  // four waits of 10 ms
  timed.loop = loop.get();
  loop->Add(quiet);
  loop->Add(timed);
  quiet.Wake();
  ASSERT_TRUE(loop->Run().has_value());
  EXPECT_EQ(timed.calls.load(), 5);
  EXPECT_EQ(quiet.calls.load(), 1);  // once at the start, which read the wake-up; not again
}

TEST(EventLoop, QuitFromAnotherThreadEndsTheWaitAndBeforeRunCallsNothing) {
  std::unique_ptr<EventLoop> loop = makeLoop();
  Counter quiet(EventLoop::kNoTimer);
  loop->Add(quiet);
  std::thread quitter([&] {
    while (quiet.calls.load() == 0) std::this_thread::sleep_for(1ms);
    loop->Quit();
  });
  ASSERT_TRUE(loop->Run().has_value());  // returns only because of the quit
  quitter.join();
  EXPECT_EQ(quiet.calls.load(), 1);

  std::unique_ptr<EventLoop> quit_first = makeLoop();
  Counter never(EventLoop::kNoTimer);
  quit_first->Add(never);
  quit_first->Quit();
  ASSERT_TRUE(quit_first->Run().has_value());
  EXPECT_EQ(never.calls.load(), 0);
}

}  // namespace
}  // namespace frame
