/*
 * Runs the service under test as child processes inside a private mount namespace, so that what it
 * writes under the overlaid system directories never reaches the machine. A forked holder process
 * sets up the namespace and then only keeps it alive; files in it are reached through the holder's
 * /proc entry, and each started process joins it just before exec. Two threads per process collect
 * its output into strings that waiting tests search under one mutex. A sandbox has to be set up
 * successfully before anything can be started in it, and it ends when its release pipe is closed.
 */
#include "process_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace harness {
namespace {

namespace fs = std::filesystem;

// The service's own directories are removed from the sandbox's view, so a test starts clean even
// when the machine has them.
constexpr const char* kServiceDirs[] = {"/etc/korvi-gateway", "/var/lib/korvi-gateway",
                                        "/var/log/korvi-pumping-logger"};
// These are the parents of kServiceDirs, so removing a service directory is recorded in the
// overlay and not on the machine. Entries must be absolute: the constructor drops the first
// character to build a directory name.
constexpr const char* kOverlaid[] = {"/etc", "/var/lib", "/var/log"};
// Taken over from the test's own environment: in a sanitizer build the service reports where the tests do.
constexpr const char* kPassedOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
// How sanitizer reports begin when they go to standard error. UBSan's always do in an ASan+UBSan build: gcc's
// runtime ignores its log_path there.
constexpr const char* kReportMarks[] = {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                        "WARNING: ThreadSanitizer"};

// Sent as raw bytes from the holder to the constructor; step is also the index into kSteps there.
struct SetupReport {
  int step;  // 0: ready
  int err;
};

// The pointers refer into the strings of v, so v must stay alive and unchanged until exec. The
// closing null is what execvpe takes as the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In a forked child: becomes a process of the sandbox with the given standard streams.
[[noreturn]] void execInSandbox(int ns_fd, const std::string& dir, int out_fd, int err_fd, char** argv,
                                char** envp) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setns(ns_fd, CLONE_NEWNS) != 0) _exit(126);
  // Comes after setns, which moves the working directory to the root of the joined namespace; the
  // path is thus resolved inside the sandbox.
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
  // The copies made by dup2 lose close-on-exec while the original pipe ends keep it, so after exec
  // the program holds the pipes only as its standard streams.
  if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
  // The signal mask and ignored signals survive exec. Despite its name the set is empty, so
  // nothing stays blocked, and the loop below undoes any SIG_IGN taken over from the test.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
  execvpe(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

std::string ServiceBinary() {
  if (const char* env = std::getenv("KORVI_SERVICE_BINARY"); env != nullptr && *env != '\0') return env;
#ifdef KORVI_SERVICE_BINARY
  return KORVI_SERVICE_BINARY;
#else
  // A bare name is searched for on PATH by execvpe.
  return "korvi-pumping-logger";
#endif
}

// ---- Process ----

Process::Process(pid_t pid, int out_fd, int err_fd) : pid_(pid) {
  // Each thread owns its descriptor and closes it. Reading both pipes at once keeps the child from
  // blocking on a full one while the other is being read.
  out_thread_ = std::thread([this, out_fd] { pump(out_fd, &Process::out_); });
  err_thread_ = std::thread([this, err_fd] { pump(err_fd, &Process::err_); });
}

Process::~Process() {
  // Once exit_ is set the pid has been reaped and may belong to another process, so it must not be
  // killed. Otherwise the kill has to precede the joins, because the readers stop only when the
  // write ends are closed.
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  keepSanitizerReport();
}

// Runs after both readers are joined, which is why err_ is read without the mutex. One matching
// mark is enough to save the whole stream.
void Process::keepSanitizerReport() const {
  const char* dir = std::getenv("KORVI_SANITIZER_REPORTS");
  if (dir == nullptr || *dir == '\0') return;
  for (const char* mark : kReportMarks) {
    if (err_.find(mark) == std::string::npos) continue;
    std::ofstream(std::string(dir) + "/service-stderr." + std::to_string(pid_)) << err_;
    return;
  }
}

void Process::pump(int fd, std::string Process::*stream) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Held only for the append, not during the blocking read, so the getters and waiters can get
    // in between chunks.
    std::lock_guard lock(mu_);
    (this->*stream).append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Searches everything collected since the start, so text that arrived before the call counts at
// once, also when it was split over several reads.
bool Process::waitFor(std::string Process::*stream, const std::string& text,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return (this->*stream).find(text) != std::string::npos; });
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(&Process::out_, text, timeout);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(&Process::err_, text, timeout);
}

// Lets a test hold back a signal until the handler is installed; sent earlier, it would have its
// default effect.
bool Process::WaitUntilCatching(int sig, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string path = "/proc/" + std::to_string(pid_) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // The mask is hexadecimal with signal n at bit n - 1: SIGTERM is 15, so its bit is 1 << 14,
      // or 0x4000.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Process::Signal(int sig) const { return !exit_ && kill(pid_, sig) == 0; }

// Polls without blocking and checks at least once, even with a zero timeout. The status is kept
// because a pid can be reaped only once; nullopt means the process still runs and Wait may be
// called again.
std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitStatus e;
      if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
      exit_ = e;
      // All output is in once both pipes are closed.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Sandbox ----

bool Sandbox::Available() { return geteuid() == 0; }

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/korvi-sandbox-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  tmpfs_dir_ = tmpl;

  // Everything the child needs is prepared before fork: it only makes system calls.
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> overlays;  // target, options
  for (const char* target : kOverlaid) {
    std::string base = tmpfs_dir_ + "/" + std::string(target + 1);
    // Flattens the part after tmpfs_dir_ but keeps the slash that joins them: for /var/lib,
    // <tmpfs_dir_>/var/lib becomes <tmpfs_dir_>/var_lib, so no intermediate directory is needed.
    for (auto& c : base) {
      if (c == '/' && &c > &base[tmpfs_dir_.size()]) c = '_';
    }
    // The parent comes first because mkdir makes one level only. Overlayfs needs upper and work on
    // the same filesystem, here the tmpfs.
    dirs.push_back(base);
    dirs.push_back(base + "/upper");
    dirs.push_back(base + "/work");
    overlays.emplace_back(target, "lowerdir=" + std::string(target) + ",upperdir=" + base + "/upper,workdir=" + base +
                                      "/work");
  }

  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // If the child kept this write end, its own read below would never see end of file and it
    // would not exit.
    close(release[1]);
    auto fail = [&](int step) {
      SetupReport r{step, errno};
      [[maybe_unused]] ssize_t n = write(ready[1], &r, sizeof r);
      _exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0) fail(1);
    // Without this, mounts made here could propagate back to the machine where / is a shared
    // mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
    if (mount("tmpfs", tmpfs_dir_.c_str(), "tmpfs", 0, "mode=0755") != 0) fail(3);
    for (const auto& d : dirs) {
      if (mkdir(d.c_str(), 0755) != 0) fail(4);
    }
    for (const auto& [target, options] : overlays) {
      // The target is its own lower layer: the machine's files stay visible, while changes go to
      // the upper directory in the tmpfs.
      if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) fail(5);
    }
    SetupReport r{0, 0};
    [[maybe_unused]] ssize_t n = write(ready[1], &r, sizeof r);
    char b;
    // Nothing is ever written to this pipe. The read returns 0 when the last write end closes; an
    // interrupted read gives -1 and is repeated.
    while (read(release[0], &b, 1) != 0) {
    }
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before reporting makes the read return 0
  // instead of hanging; step then stays -1 and the error names "start".
  close(ready[1]);
  close(release[0]);
  SetupReport r{-1, 0};
  ssize_t n = read(ready[0], &r, sizeof r);
  close(ready[0]);
  if (n != static_cast<ssize_t>(sizeof r) || r.step != 0) {
    static constexpr const char* kSteps[] = {"", "unshare", "make / private", "mount tmpfs", "mkdir", "mount overlay"};
    error_ = std::string("sandbox set-up failed at ") + (r.step > 0 && r.step < 6 ? kSteps[r.step] : "start") +
             ": " + std::strerror(r.err);
    close(release[1]);
    waitpid(pid, nullptr, 0);
    rmdir(tmpfs_dir_.c_str());
    return;
  }
  holder_ = pid;
  release_fd_ = release[1];
  // HostPath needs holder_, so this can only follow its assignment.
  for (const char* dir : kServiceDirs) {
    std::error_code ec;
    fs::remove_all(HostPath(dir), ec);
  }
}

Sandbox::~Sandbox() {
  if (holder_ > 0) {
    // Closing the pipe ends the holder. The tmpfs was mounted only in its namespace, so the
    // directory seen here is still empty and rmdir suffices.
    close(release_fd_);
    waitpid(holder_, nullptr, 0);
  }
  if (!tmpfs_dir_.empty()) rmdir(tmpfs_dir_.c_str());
  for (const auto& d : work_dirs_) {
    std::error_code ec;
    fs::remove_all(d, ec);
  }
}

// Made in the machine's /tmp, which is not overlaid, so the same path works inside and outside the
// sandbox. The destructor removes it.
std::string Sandbox::MakeWorkDir() {
  char tmpl[] = "/tmp/korvi-work-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  work_dirs_.push_back(tmpl);
  return tmpl;
}

// The holder's root link shows the filesystem as its mount namespace sees it. The path is appended
// as is and must begin with a slash.
std::string Sandbox::HostPath(const std::string& inside) const {
  return "/proc/" + std::to_string(holder_) + "/root" + inside;
}

std::optional<std::string> Sandbox::ReadFile(const std::string& inside) const {
  std::ifstream in(HostPath(inside), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode applies only when the file is created, and the umask reduces it; an existing file keeps
// its own. A short write counts as failure.
bool Sandbox::WriteFile(const std::string& inside, const std::string& content, int mode) const {
  std::string path = HostPath(inside);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

bool Sandbox::Exists(const std::string& inside) const {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link exists too.
  return lstat(HostPath(inside).c_str(), &st) == 0;
}

int Sandbox::Mode(const std::string& inside) const {
  struct stat st{};
  if (stat(HostPath(inside).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::unique_ptr<Process> Sandbox::Start(const StartOptions& options) const {
  if (holder_ <= 0) return nullptr;
  std::vector<std::string> argv = {options.binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : kPassedOn) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  // Built before fork, since the reader threads of other processes may hold the allocator's lock
  // at that moment and the child could not allocate.
  std::vector<char*> c_argv = cStrings(argv);
  std::vector<char*> c_env = cStrings(env);
  std::string ns_path = "/proc/" + std::to_string(holder_) + "/ns/mnt";
  int ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return nullptr;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = fork();
  if (pid == 0) execInSandbox(ns_fd, options.working_dir, out[1], err[1], c_argv.data(), c_env.data());
  close(ns_fd);
  // The parent must drop its write ends, or the reader threads would never see end of file.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(pid, out[0], err[0]));
}

ExitStatus Sandbox::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  StartOptions options;
  options.binary = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  std::unique_ptr<Process> p = Start(options);
  if (!p) return {};
  // On a time-out the process is killed when p goes out of scope, and the caller gets a default
  // ExitStatus, the same as when the start failed.
  std::optional<ExitStatus> e = p->Wait(timeout);
  return e ? *e : ExitStatus{};
}

}  // namespace harness
