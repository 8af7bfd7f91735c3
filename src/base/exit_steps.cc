#include "base/exit_steps.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Run {
  std::mutex mutex;
  std::condition_variable done;
  size_t running = 0;
};

struct Steps {
  std::mutex mutex;
  std::vector<std::function<void()>> steps;
  std::shared_ptr<Run> run;  // set by the first RunExitSteps
};

Steps& steps() {
  static Steps* s = new Steps();  // never destroyed: an exit may come from any thread at any time
  return *s;
}

}  // namespace

void AddExitStep(std::function<void()> step) {
  std::lock_guard l(steps().mutex);
  steps().steps.push_back(std::move(step));
}

void RunExitSteps(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::shared_ptr<Run> run;
  std::vector<std::function<void()>> to_start;
  {
    std::lock_guard l(steps().mutex);
    if (steps().run == nullptr) {
      steps().run = std::make_shared<Run>();
      to_start = steps().steps;
      steps().run->running = to_start.size();
    }
    run = steps().run;
  }
  for (std::function<void()>& step : to_start) {
    std::thread([run, step = std::move(step)] {
      step();
      std::lock_guard l(run->mutex);
      if (--run->running == 0) run->done.notify_all();
    }).detach();
  }
  std::unique_lock l(run->mutex);
  run->done.wait_until(l, deadline, [&] { return run->running == 0; });
}

void ResetExitStepsForTest() {
  std::lock_guard l(steps().mutex);
  steps().steps.clear();
  steps().run.reset();
}

}  // namespace base
