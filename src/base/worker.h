// Work done on a thread only while there is some: the log file's upkeep, the error reports' posting.
//
// Wake asks for one more pass of the work. A thread starts when none runs and ends once no pass is asked
// for; a pass asked for while one runs merges into one more pass after it. The Worker owns its thread: one
// that has ended is joined when the next one starts or when the Worker is destroyed. The destruction waits
// for the pass under way and starts none after it, so the work may use the owner until then.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

class Worker {
 public:
  explicit Worker(std::function<void()> pass);
  // Starts no more passes, waits for the one under way and joins the thread. Not from within a pass.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks for a pass. Any thread, also from within a pass.
  void Wake();

  // Waits until no pass is asked for or under way.
  void WaitIdle();

 private:
  void run();

  std::function<void()> pass_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;    // with mu_
  bool running_ = false;  // with mu_: thread_ is started and has not yet ended its last pass
  bool ended_ = false;    // with mu_: the Worker is being destroyed
  std::jthread thread_;   // with mu_: the current or the last thread
};

}  // namespace base
