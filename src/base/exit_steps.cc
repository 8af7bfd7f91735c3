/*
 * Runs the added steps once against a single deadline; mutex_ guards the list and the run's state
 * but is free while steps run, so a step may itself call Add or Run.
 */
#include "base/exit_steps.h"

#include <algorithm>

namespace base {

void ExitSteps::Add(Step step) {
  std::lock_guard l(mutex_);
  steps_.push_back(std::move(step));
}

void ExitSteps::Run(std::chrono::milliseconds bound) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + bound;
  std::vector<Step> steps;
  {
    std::unique_lock l(mutex_);
    if (runner_) {
      if (*runner_ != std::this_thread::get_id()) done_.wait_until(l, deadline, [this] { return ended_; });
      return;
    }
    runner_ = std::this_thread::get_id();
    // Copied under the lock: a step added after this point is not run.
    steps = steps_;
  }
  for (const Step& step : steps) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    step(std::max(left, std::chrono::milliseconds::zero()));
  }
  std::lock_guard l(mutex_);
  ended_ = true;
  done_.notify_all();
}

}  // namespace base
