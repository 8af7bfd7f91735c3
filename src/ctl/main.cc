// korvi-pumping-logger-ctl: commissions and inspects the korvi-pumping-logger service on this gateway.
// Reads the service's settings, node map, trust store and point buffer with the service's own code, as the
// service's user when root runs it (ctl/privileges.h).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl/browse.h"
#include "ctl/buffer_commands.h"
#include "ctl/check.h"
#include "ctl/service_defaults.h"
#include "ctl/privileges.h"
#include "log/logger.h"

namespace {

constexpr const char* kProgram = "korvi-pumping-logger-ctl";
// The service's working directory under the package; the tool starts there when it exists, so that
// relative paths (settings, node map, buffer, client certificate) mean what they mean to the service.
constexpr const char* kServiceWorkingDir = "/var/lib/korvi-pumping-logger";

constexpr const char* kUsage =
    "Usage: korvi-pumping-logger-ctl [-C DIR] COMMAND [OPTIONS]\n"
    "\n"
    "Commission and inspect the korvi-pumping-logger service.\n"
    "\n"
    "Commands:\n"
    "  check [--json]          try the settings, the PLC, the node ids, the API and the buffer\n"
    "  browse [NODE] [--depth N] [--json]\n"
    "                          the PLC's address space below NODE (default i=85, the Objects folder)\n"
    "  status [--json]         whether the service runs, and what waits in the point buffer\n"
    "  buffer list [--json]    one line per buffered point\n"
    "  buffer export FILE      the buffered points as JSON lines, as the API receives them (- for stdout)\n"
    "  buffer export --store DIR FILE\n"
    "                          salvage what can be read from a buffer moved aside as damaged\n"
    "                          (at most 64 MiB of points are read and written)\n"
    "  buffer purge [--yes]    remove every buffered point (only while the service is stopped)\n"
    "\n"
    "Options:\n"
    "  -C, --directory DIR     work as the service in DIR (default: " "/var/lib/korvi-pumping-logger"
    " when it exists,\n"
    "                          else the current directory)\n"
    "  -u, --user NAME         run by root, work as the service's user NAME (default: $KORVI_PUMPING_LOGGER_USER,\n"
    "                          else korvi); root itself is refused\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "Exit status: 0 success (check: every check passed), 1 failure, 2 usage error or a refused\n"
    "service's user.\n"
    "See korvi-pumping-logger-ctl(1).\n";

int usageError(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, msg.c_str(), kProgram);
  return 2;
}

// Runs `command` in a child process while this one, still as it started, keeps the export file `file` that
// it made in the current directory (`fd`) and waits: when the child ends without reporting the export
// complete (the flag `command` sets), the file is removed here, where the operator made it: the child, as the
// service's user, could not remove it from the operator's directory. `child_fd` (the working directory) is
// the child's alone. Interrupts reach the child; this process stays to clean up after it. Returns the
// child's exit status (128 + the signal that ended it).
int guardExport(const std::string& file, int fd, int child_fd, const std::function<int(bool&)>& command) {
  struct stat made {};
  const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int done[2] = {-1, -1};
  auto removeFile = [&]() {
    struct stat named {};
    bool removed = here >= 0 && ::fstatat(here, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                   named.st_dev == made.st_dev && named.st_ino == made.st_ino &&
                   ::unlinkat(here, file.c_str(), 0) == 0;
    if (removed) {
      std::fprintf(stderr, "%s: the export did not complete; %s was removed\n", kProgram, file.c_str());
    } else {
      std::fprintf(stderr, "%s: the export in %s is incomplete; remove it before exporting again\n", kProgram,
                   file.c_str());
    }
  };
  if (here < 0 || ::fstat(fd, &made) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s: %s\n", kProgram, base::ErrnoError("cannot start the export", errno).text.c_str());
    ::close(fd);
    ::close(child_fd);
    removeFile();
    if (here >= 0) ::close(here);
    return 1;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(here);
    ::close(done[0]);
    bool written = false;
    int status = command(written);
    if (written && ::write(done[1], "1", 1) != 1) status = 1;
    return status;
  }
  const int fork_error = errno;
  ::close(done[1]);
  ::close(fd);
  ::close(child_fd);
  int status = 0;
  if (child < 0) {
    std::fprintf(stderr, "%s: %s\n", kProgram,
                 base::ErrnoError("cannot start the export: fork", fork_error).text.c_str());
    status = 1 << 8;  // exit status 1
  } else {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  char byte;
  if (::read(done[0], &byte, 1) != 1) removeFile();
  ::close(done[0]);
  ::close(here);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int run(int argc, char** argv, logging::Logger& log) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  bool dir_given = false;
  std::optional<std::string> user_name;  // --user
  std::vector<std::string> words;
  bool json = false, yes = false;
  std::optional<std::string> store;  // buffer export --store DIR
  std::optional<std::string> depth;  // browse --depth N
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("%s %s\n", kProgram, KORVI_VERSION);
      return 0;
    } else if (a == "-C" || a == "--directory") {
      if (i + 1 >= args.size()) return usageError("option '" + a + "' requires an argument");
      dir = args[++i];
      dir_given = true;
    } else if (a.rfind("--directory=", 0) == 0) {
      dir = a.substr(12);
      dir_given = true;
    } else if (a == "-u" || a == "--user") {
      if (i + 1 >= args.size()) return usageError("option '" + a + "' requires an argument");
      user_name = args[++i];
    } else if (a.rfind("--user=", 0) == 0) {
      user_name = a.substr(7);
    } else if (a == "--store") {
      if (i + 1 >= args.size()) return usageError("option '" + a + "' requires an argument");
      store = args[++i];
    } else if (a.rfind("--store=", 0) == 0) {
      store = a.substr(8);
    } else if (a == "--depth") {
      if (i + 1 >= args.size()) return usageError("option '" + a + "' requires an argument");
      depth = args[++i];
    } else if (a.rfind("--depth=", 0) == 0) {
      depth = a.substr(8);
    } else if (a == "--json") {
      json = true;
    } else if (a == "-y" || a == "--yes") {
      yes = true;
    } else if (a == "-") {
      words.push_back(a);
    } else if (a == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (!a.empty() && a[0] == '-') {
      return usageError("unrecognized option '" + a + "'");
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usageError("missing command");

  // Which options each command takes.
  const std::string& cmd = words[0];
  auto only = [&](bool json_ok, bool yes_ok, std::size_t n_words) -> int {
    if (json && !json_ok) return usageError("option '--json' does not apply to '" + cmd + "'");
    if (yes && !yes_ok) return usageError("option '--yes' does not apply to '" + cmd + "'");
    if (words.size() > n_words) return usageError("unexpected argument '" + words[n_words] + "'");
    if (words.size() < n_words) return usageError("missing argument for '" + cmd + "'");
    return 0;
  };
  enum class Cmd { kCheck, kBrowse, kStatus, kList, kExport, kPurge } which;
  int bad = 0;
  if (store && !(cmd == "buffer" && words.size() >= 2 && words[1] == "export")) {
    return usageError("option '--store' applies only to 'buffer export'");
  }
  if (store && store->empty()) return usageError("option '--store' requires a directory");
  if (user_name && user_name->empty()) return usageError("option '--user' requires a user name");
  if (depth && cmd != "browse") return usageError("option '--depth' applies only to 'browse'");
  ctl::BrowseOptions browse;
  if (depth) {
    int n = -1;
    auto [end, ec] = std::from_chars(depth->data(), depth->data() + depth->size(), n);
    if (ec != std::errc() || end != depth->data() + depth->size() || n < 0 || n > ctl::kMaxBrowseDepth) {
      return usageError("option '--depth' takes a number from 0 to " + std::to_string(ctl::kMaxBrowseDepth));
    }
    browse.depth = n;
  }
  if (cmd == "check") {
    which = Cmd::kCheck, bad = only(true, false, 1);
  } else if (cmd == "browse") {
    which = Cmd::kBrowse, bad = only(true, false, words.size() >= 2 ? 2 : 1);
    if (words.size() >= 2) browse.node = words[1];
    browse.json = json;
  } else if (cmd == "status") {
    which = Cmd::kStatus, bad = only(true, false, 1);
  } else if (cmd == "buffer") {
    if (words.size() < 2) return usageError("missing buffer command (list, export or purge)");
    const std::string& sub = words[1];
    if (sub == "list") {
      which = Cmd::kList, bad = only(true, false, 2);
    } else if (sub == "export") {
      which = Cmd::kExport, bad = only(false, false, 3);
    } else if (sub == "purge") {
      which = Cmd::kPurge, bad = only(false, true, 2);
    } else {
      return usageError("unknown buffer command '" + sub + "'");
    }
  } else {
    return usageError("unknown command '" + cmd + "'");
  }
  if (bad) return bad;

  // What systemd gives the service; read while the tool may still be root, whose file it is.
  ctl::ApplyServiceDefaults();
  // Run by root, the tool works as the service's user, named by the operator: never root, never whoever
  // owns a directory (ctl/privileges.h). Nothing is created before the user and the working directory
  // pass.
  std::optional<ctl::ServiceUser> user;
  if (::geteuid() == 0) {
    if (!user_name) {
      const char* from_env = ::getenv(ctl::kServiceUserVariable);
      user_name = from_env != nullptr && *from_env != '\0' ? from_env : ctl::kPackageServiceUser;
    }
    base::Result<ctl::ServiceUser> found = ctl::FindServiceUser(*user_name);
    if (!found) {
      std::fprintf(stderr, "%s: %s\n", kProgram, found.error().text.c_str());
      return 2;
    }
    user = std::move(*found);
  }
  if (!dir_given && ::access(kServiceWorkingDir, X_OK) == 0) dir = kServiceWorkingDir;
  const std::string shown_dir = dir.empty() ? "." : dir;
  base::Result<ctl::WorkingDir> working_dir = ctl::OpenWorkingDir(dir);
  base::Status usable = working_dir && user ? ctl::CheckWorkingDir(*working_dir, shown_dir, *user) : base::Status{};
  if (!working_dir || !usable) {
    if (working_dir) ::close(working_dir->fd);
    std::fprintf(stderr, "%s: %s\n", kProgram, (working_dir ? usable.error() : working_dir.error()).text.c_str());
    return 1;
  }
  // What the operator named is opened as the operator, relative to where the tool started; then the tool
  // becomes the service's user for good, before it touches anything of the service: in a child process when
  // it exports into a file, so that a failed export leaves no file behind (guardExport).
  int export_fd = -1;
  if (which == Cmd::kExport && words[2] != "-") {
    base::Result<int> created = ctl::CreateExportFile(words[2]);
    if (!created) {
      ::close(working_dir->fd);
      std::fprintf(stderr, "%s: %s\n", kProgram, created.error().text.c_str());
      return 1;
    }
    export_fd = *created;
  }
  // The command, as the service's user in the working directory; `written` tells a complete export file.
  auto command = [&](bool& written) -> int {
    base::Status entered = ctl::Enter(*working_dir, shown_dir, user ? &*user : nullptr);
    if (!entered) {
      if (export_fd >= 0) ::close(export_fd);
      std::fprintf(stderr, "%s: %s\n", kProgram, entered.error().text.c_str());
      return 1;
    }
    switch (which) {
      case Cmd::kCheck: return ctl::Check(json, log);
      case Cmd::kBrowse: return ctl::Browse(browse, log);
      case Cmd::kStatus: return ctl::Status(json);
      case Cmd::kList: return ctl::BufferList(json);
      case Cmd::kExport:
        return store ? ctl::SalvageExport(*store, words[2], export_fd, written)
                     : ctl::BufferExport(words[2], export_fd, written);
      case Cmd::kPurge: return ctl::BufferPurge(yes, log);
    }
    return 1;
  };
  if (export_fd >= 0) return guardExport(words[2], export_fd, working_dir->fd, command);
  bool no_file = false;
  return command(no_file);
}

}  // namespace

int main(int argc, char** argv) {
  // The libraries log what they do for the service's log file; the tool says it in its own words. Never
  // destroyed: the OPC UA session's threads may still log on it until the process ends.
  logging::Logger log;
  log.SetOutputs({});
  int status = run(argc, argv, log);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);  // the OPC UA session's threads end with the process
}
