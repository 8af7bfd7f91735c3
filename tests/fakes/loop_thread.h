// The main loop for tests: runs an EventLoop with the given sources on a thread of its own, until
// destroyed (before the sources are).
#pragma once

#include <initializer_list>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "frame/event_loop.h"

namespace fakes {

class LoopThread {
 public:
  explicit LoopThread(std::initializer_list<frame::EventLoop::Source*> sources) {
    base::Result<std::unique_ptr<frame::EventLoop>> loop = frame::EventLoop::Make();
    EXPECT_TRUE(loop.has_value());
    if (!loop) return;
    loop_ = std::move(*loop);
    for (frame::EventLoop::Source* s : sources) {
      if (s != nullptr) loop_->Add(*s);
    }
    thread_ = std::thread([this] {
      base::Status ran = loop_->Run();
      EXPECT_TRUE(ran.has_value()) << ran.error().text;
    });
  }
  ~LoopThread() {
    if (loop_ != nullptr) loop_->Quit();
    if (thread_.joinable()) thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  std::unique_ptr<frame::EventLoop> loop_;
  std::thread thread_;
};

}  // namespace fakes
