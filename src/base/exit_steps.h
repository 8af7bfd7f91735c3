// Work that must be done before the process ends in place on a fatal log entry: sending the queued error
// reports, the fatal one among them, so that the reason the service ended reaches its operators.
//
// frame::Run owns one ExitSteps for the life of the service; the service log adds its reports' flush to it
// and runs it before a fatal entry ends the process, and frame::Run runs it before it ends the process
// with a status other than the interrupt's.
//
// Thread-safe. The steps run on the thread that calls Run, one after another; ExitSteps starts no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace base {

inline constexpr std::chrono::milliseconds kExitStepsBound{2000};

class ExitSteps {
 public:
  // A step is given the time left of the bound (zero once it has passed) and returns within it.
  using Step = std::function<void(std::chrono::milliseconds left)>;

  ExitSteps() = default;
  ExitSteps(const ExitSteps&) = delete;
  ExitSteps& operator=(const ExitSteps&) = delete;

  // Adds a step; it runs at the exit after the steps added before it.
  void Add(Step step);

  // Runs every step in order on the calling thread, each with the time left of `bound`, and returns when
  // the last has returned. Only the first call runs the steps: a call from within a step returns at once
  // (a fatal entry written by a step), a call on another thread waits until the steps have ended, at most
  // for `bound`.
  void Run(std::chrono::milliseconds bound = kExitStepsBound);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Step> steps_;                  // with mutex_
  std::optional<std::thread::id> runner_;    // with mutex_: the thread of the first Run
  bool ended_ = false;                       // with mutex_: the first Run has run every step
};

}  // namespace base
