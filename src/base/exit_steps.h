// Work that must be done before the process ends on purpose (a fatal error, the settings-change exit):
// closing the PLC session while the PLC is still reachable, so that it does not hold one of the PLC's
// few session slots until it times out, and sending the error reports that explain the exit.
//
// The frame owns one ExitSteps for the life of the service and hands it to those that add steps (the
// service log's error reports, the Service's PLC session) and to those that end the process (the log's
// fatal path, the settings-change exit).
//
// Thread-safe. Steps may block; each runs on a thread of its own, so a step that waits for the thread
// that is ending the process only delays the exit up to the bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

inline constexpr std::chrono::milliseconds kExitStepsBound{2000};

class ExitSteps {
 public:
  ExitSteps() = default;
  ExitSteps(const ExitSteps&) = delete;
  ExitSteps& operator=(const ExitSteps&) = delete;

  // Adds a step; it runs at the exit, at the same time as every other step.
  void Add(std::function<void()> step);

  // Runs every step at once and returns when all have ended or `bound` has passed, whichever comes first;
  // steps still running are left behind (the caller ends the process) and need nothing of this object.
  // Only the first call runs the steps; a later or concurrent call waits up to `bound` for them too.
  void Run(std::chrono::milliseconds bound = kExitStepsBound);

 private:
  struct Running;  // the steps under way, shared with their threads

  std::mutex mutex_;
  std::vector<std::function<void()>> steps_;
  std::shared_ptr<Running> running_;  // set by the first Run
};

}  // namespace base
