// The main thread's one wait: the descriptors of the settings watch and the interrupt, and the times at
// which the reporter looks at the service's health, in one poll(2).
//
// Each source is called on the loop's thread when its descriptor is readable or its time has come, and
// says how long the loop may wait before calling it again. A source's own clock decides that wait; the
// loop counts it on the real clock from the moment the source returned.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"

namespace frame {

class EventLoop {
 public:
  // Something the loop looks after.
  class Source {
   public:
    virtual ~Source() = default;
    // The descriptor whose readability calls Run; -1 for none (also once the source has nothing more to
    // read). Asked before every wait.
    virtual int Fd() const = 0;
    // Reads what the descriptor holds and does what is due. Returns the longest wait before the next call
    // when the descriptor stays quiet; kNoTimer when only the descriptor matters.
    virtual std::chrono::milliseconds Run() = 0;
  };
  static constexpr std::chrono::milliseconds kNoTimer = std::chrono::milliseconds::max();

  // Error: no descriptor for Quit can be made.
  static base::Result<std::unique_ptr<EventLoop>> Make();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Before Run, on the thread that runs the loop. The source outlives the loop's run.
  void Add(Source& source);

  // Calls every source once, then waits and calls them as their descriptors and times say, until Quit.
  // Error: the wait itself failed (poll).
  base::Status Run();

  // Ends Run after the source being called, if any, has returned. Any thread, also before Run (which
  // then calls no source); safe to call twice.
  void Quit();

 private:
  explicit EventLoop(int quit_fd) : quit_fd_(quit_fd) {}

  int quit_fd_;  // an eventfd
  std::atomic<bool> quit_{false};
  std::vector<Source*> sources_;
};

}  // namespace frame
