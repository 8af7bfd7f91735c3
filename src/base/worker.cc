#include "base/worker.h"

#include <thread>

namespace base {

Worker::Worker(std::function<void()> pass) : state_(std::make_shared<State>()) { state_->pass = std::move(pass); }

Worker::~Worker() {
  std::unique_lock lock(state_->mu);
  state_->ended = true;
  state_->asked = false;
  state_->cv.wait(lock, [this] { return !state_->running; });
}

void Worker::Wake() {
  std::lock_guard lock(state_->mu);
  if (state_->ended) return;
  state_->asked = true;
  if (state_->running) return;  // the running thread takes it after its pass
  state_->running = true;
  std::thread([state = state_] { run(state); }).detach();
}

void Worker::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return !state_->asked && !state_->running; });
}

void Worker::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (state->asked && !state->ended) {
    state->asked = false;
    lock.unlock();
    state->pass();
    lock.lock();
  }
  // From here on only the shared state is touched: the owner may be gone once `running` is false.
  state->running = false;
  state->cv.notify_all();
}

}  // namespace base
