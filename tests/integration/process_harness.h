// Runs the real service binary in a sandbox: a private mount namespace in which /etc, /var/lib and
// /var/log are overlays whose changes live on a tmpfs, so a test sees the machine's files but
// nothing it does reaches them, and nothing leaks from one sandbox to another. Needs root (CI and
// developers run as root); Sandbox::Available() says whether it can be used, so a test can skip.
//
// Use:
//   harness::Sandbox box;                             // ASSERT_TRUE(box.ok()) << box.error();
//   std::string wd = box.MakeWorkDir();               // a fresh host directory, seen as is inside
//   auto p = box.Start({.working_dir = wd, .env = {{"TEST_MODE", "true"}}});
//   ASSERT_TRUE(p->WaitForStdout("created in", 10s));
//   ASSERT_TRUE(p->WaitUntilCatching(SIGINT, 10s));   // the service handles SIGINT from here on
//   p->Signal(SIGINT);
//   auto exit = p->Wait(20s);                          // exit->code == 0
//   std::string etc = box.ReadFile("/etc/korvi-gateway/korvi-pumping-logger-config.yaml");
//
// Files inside the sandbox are reached through /proc/<holder>/root, where <holder> is a small
// process that keeps the namespace alive until the Sandbox is destroyed. Run() runs any command in
// the sandbox (chmod, mount -o remount,ro ...). Everything here is for the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

// The service binary of this build.
std::string ServiceBinary();

struct ExitStatus {
  int code = -1;    // exit status, or -1 when ended by a signal
  int signal = 0;   // the ending signal, or 0
};

struct StartOptions {
  std::string binary = ServiceBinary();
  std::vector<std::string> args;
  std::string working_dir;  // a host path; the sandbox sees the host's directories outside the overlays
  // The whole environment of the process besides PATH=/usr/local/bin:/usr/bin:/bin and the sanitizer options
  // (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS) the test itself runs with.
  std::vector<std::pair<std::string, std::string>> env;
};

// A started process. Its standard output and error are collected. Destroying it kills it (SIGKILL)
// if it still runs.
class Process {
 public:
  ~Process();
  pid_t pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // True once `text` appears in the stream, false after `timeout`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

  // True once the process has a handler for `sig` (from /proc/<pid>/status).
  bool WaitUntilCatching(int sig, std::chrono::milliseconds timeout) const;
  bool Signal(int sig) const;
  // The exit status, or nullopt when it still runs after `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

 private:
  friend class Sandbox;
  Process(pid_t pid, int out_fd, int err_fd);
  bool waitFor(std::string Process::*stream, const std::string& text, std::chrono::milliseconds timeout) const;
  void pump(int fd, std::string Process::*stream);
  // With KORVI_SANITIZER_REPORTS set (scripts/test-sanitizers.sh), copies a standard error that holds a
  // sanitizer report into that directory, so that the run fails even when the test did not.
  void keepSanitizerReport() const;

  pid_t pid_;
  std::optional<ExitStatus> exit_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::thread out_thread_;
  std::thread err_thread_;
};

class Sandbox {
 public:
  // Makes the namespace and its overlays; check ok().
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // False when the sandbox could not be made; error() says why.
  bool ok() const { return holder_ > 0; }
  const std::string& error() const { return error_; }
  // Whether this machine lets us make sandboxes at all (root, mount namespaces, overlayfs).
  static bool Available();

  // A new empty directory on the host, removed with the sandbox.
  std::string MakeWorkDir();

  // `inside` (an absolute path as the sandbox sees it) as a host path under /proc/<holder>/root.
  std::string HostPath(const std::string& inside) const;
  std::optional<std::string> ReadFile(const std::string& inside) const;
  bool WriteFile(const std::string& inside, const std::string& content, int mode = 0644) const;
  bool Exists(const std::string& inside) const;
  // Permission bits (e.g. 0600), or -1 when the file cannot be examined.
  int Mode(const std::string& inside) const;

  std::unique_ptr<Process> Start(const StartOptions& options) const;
  // Runs a command (argv[0] found on PATH) in the sandbox and returns its exit status.
  ExitStatus Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  pid_t holder_ = -1;
  int release_fd_ = -1;  // closing it ends the holder
  std::string tmpfs_dir_;
  std::vector<std::string> work_dirs_;
  std::string error_;
};

}  // namespace harness
