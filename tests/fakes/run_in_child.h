// Runs a piece of a test in a forked child process, for code whose fault is a hang or a crash: the
// fault then fails one test with a readable answer instead of stopping the whole test binary.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace fakes {

// Calls `fn` in a child and returns the text it returned. A child that has not finished after
// `seconds` is killed; a child that ends otherwise than by returning gives a text saying how it
// ended ("child killed by signal 11 (Segmentation fault)"), which no caller expects.
// `fn` must not use gtest assertions: they would only fail in the child.
inline std::string RunInChild(const std::function<std::string()>& fn, unsigned seconds = 10) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    std::string out = fn();
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGALRM) return "child still running after " + std::to_string(seconds) + " s";
    return "child killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  if (WEXITSTATUS(status) != 0) return "child exited with status " + std::to_string(WEXITSTATUS(status));
  return out;
}

}  // namespace fakes
