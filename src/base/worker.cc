#include "base/worker.h"

#include <utility>

namespace base {

Worker::Worker(std::function<void()> pass) : pass_(std::move(pass)) {}

Worker::~Worker() {
  std::jthread last;
  {
    std::unique_lock lock(mu_);
    ended_ = true;
    asked_ = false;
    cv_.wait(lock, [this] { return !running_; });
    last = std::move(thread_);
  }
  // `last` has ended its last pass; its join waits only for its return.
}

void Worker::Wake() {
  std::jthread ended;  // a thread that has ended its last pass, joined on return
  std::lock_guard lock(mu_);
  if (ended_) return;
  asked_ = true;
  if (running_) return;  // the running thread takes it after its pass
  running_ = true;
  ended = std::move(thread_);
  thread_ = std::jthread([this] { run(); });
}

void Worker::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !asked_ && !running_; });
}

void Worker::run() {
  std::unique_lock lock(mu_);
  while (asked_ && !ended_) {
    asked_ = false;
    lock.unlock();
    pass_();
    lock.lock();
  }
  running_ = false;
  cv_.notify_all();
}

}  // namespace base
