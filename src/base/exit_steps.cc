#include "base/exit_steps.h"

#include <condition_variable>
#include <thread>

namespace base {

struct ExitSteps::Running {
  std::mutex mutex;
  std::condition_variable done;
  size_t left = 0;
};

void ExitSteps::Add(std::function<void()> step) {
  std::lock_guard l(mutex_);
  steps_.push_back(std::move(step));
}

void ExitSteps::Run(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::shared_ptr<Running> running;
  std::vector<std::function<void()>> to_start;
  {
    std::lock_guard l(mutex_);
    if (running_ == nullptr) {
      running_ = std::make_shared<Running>();
      to_start = steps_;
      running_->left = to_start.size();
    }
    running = running_;
  }
  // Detached on purpose: the process ends after the bound whether a step has returned or not.
  for (std::function<void()>& step : to_start) {
    std::thread([running, step = std::move(step)] {
      step();
      std::lock_guard l(running->mutex);
      if (--running->left == 0) running->done.notify_all();
    }).detach();
  }
  std::unique_lock l(running->mutex);
  running->done.wait_until(l, deadline, [&] { return running->left == 0; });
}

}  // namespace base
