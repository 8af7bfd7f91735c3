// Work done on a thread only while there is some: the log file's upkeep, the error reports' posting.
//
// Wake asks for one more pass of the work. A thread starts when none runs and ends once no pass is asked
// for; a pass asked for while one runs merges into one more pass after it. The thread is detached: one that
// has ended needs nothing more, and one still running at the process's end leaves with it. The owner's
// destruction of the Worker waits for the pass under way and starts none after it, so the work may use the
// owner until then.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace base {

class Worker {
 public:
  explicit Worker(std::function<void()> pass);
  // Starts no more passes and waits for the one under way.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks for a pass. Any thread, also from within a pass.
  void Wake();

  // Waits until no pass is asked for or under way.
  void WaitIdle();

 private:
  // What the thread shares with the owner; the thread keeps it as long as it runs.
  struct State {
    std::function<void()> pass;
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;    // with mu
    bool running = false;  // with mu: a thread is started and has not yet ended its last pass
    bool ended = false;    // with mu: the Worker is being destroyed
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace base
