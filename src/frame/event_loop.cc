#include "frame/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace frame {
namespace {

using std::chrono::steady_clock;

// The poll(2) time-out until `due`: -1 for none, at least 0, rounded up so a wait never ends early.
int timeoutUntil(steady_clock::time_point due) {
  if (due == steady_clock::time_point::max()) return -1;
  const steady_clock::duration left = due - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

base::Result<std::unique_ptr<EventLoop>> EventLoop::Make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(base::ErrnoError("eventfd", errno));
  return std::unique_ptr<EventLoop>(new EventLoop(fd));
}

EventLoop::~EventLoop() { ::close(quit_fd_); }

void EventLoop::Add(Source& source) { sources_.push_back(&source); }

void EventLoop::Quit() {
  quit_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(quit_fd_, &one, sizeof one);
}

base::Status EventLoop::Run() {
  // When each source is next due: its last wait, counted from its return.
  std::vector<steady_clock::time_point> due(sources_.size(), steady_clock::time_point::min());
  std::vector<pollfd> fds;
  while (!quit_.load()) {
    const steady_clock::time_point now = steady_clock::now();
    fds.assign(1, pollfd{quit_fd_, POLLIN, 0});
    steady_clock::time_point next = steady_clock::time_point::max();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (due[i] <= now) {
        const std::chrono::milliseconds wait = sources_[i]->Run();
        if (quit_.load()) return {};
        due[i] = wait == kNoTimer ? steady_clock::time_point::max() : steady_clock::now() + wait;
      }
      next = std::min(next, due[i]);
      fds.push_back(pollfd{sources_[i]->Fd(), POLLIN, 0});  // a negative descriptor is left out by poll
    }
    if (::poll(fds.data(), fds.size(), timeoutUntil(next)) < 0 && errno != EINTR) {
      return std::unexpected(base::ErrnoError("poll", errno));
    }
    // A readable descriptor makes its source due now; one that reports an error too, so that the source
    // finds out by reading.
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (fds[i + 1].fd >= 0 && fds[i + 1].revents != 0) due[i] = steady_clock::time_point::min();
    }
  }
  return {};
}

}  // namespace frame
