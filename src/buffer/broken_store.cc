#include "buffer/broken_store.h"

#include <fcntl.h>
#include <grp.h>
#include <lmdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/files.h"
#include "base/strings.h"
#include "buffer/whole_store_read.h"

namespace buffer {
namespace {

// The files of a store, besides its directory.
constexpr const char* kStoreFiles[] = {kLockFileName, "data.mdb", "lock.mdb", kDamageMarkName};

// Bytes one buffered point takes in a data file at the least, for an estimate from its size: a 40-byte
// key, some 150 bytes of JSON and the entry's header on a page.
constexpr std::uint64_t kMinBytesPerPoint = 200;

std::string withoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The directory that holds `path` ("." for a bare name).
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string userName(uid_t uid) {
  char buf[1024];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  char buf[1024];
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

base::Error damaged(std::string text) {
  base::Error e{std::move(text)};
  e.kind = base::ErrorKind::kDamaged;
  return e;
}

// What the child of CheckStore says: its exit status is the kind of its error, its output the text.
constexpr int kChildSound = 0;
constexpr int kChildDamaged = 10;
constexpr int kChildDenied = 11;
constexpr int kChildOther = 12;

}  // namespace

std::string BrokenStorePath(const std::string& dir, std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return withoutTrailingSlashes(dir) + ".broken-" + stamp;
}

std::vector<std::string> BrokenStores(const std::string& dir, base::Files& files) {
  const std::string path = withoutTrailingSlashes(dir);
  const std::string parent = parentOf(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".broken-";  // npos + 1 == 0
  std::vector<std::string> found;
  base::Result<std::vector<base::DirEntry>> entries = files.List(parent);
  if (!entries) return found;
  // In name order, which the UTC stamps make the order of time; a link is not a directory here.
  for (const base::DirEntry& e : *entries) {
    if (!e.name.starts_with(prefix) || e.type != base::DirEntry::Type::kDirectory) continue;
    found.push_back((parent == "/" ? "" : parent) + "/" + e.name);
  }
  return found;
}

std::string MayHold(const std::string& dir) {
  // The count in the store's header, when the header can be read: that reads no page of the tree.
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) == 0) {
    MDB_stat st;
    bool counted = mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, 0600) == 0 &&
                   mdb_env_stat(env, &st) == 0;
    mdb_env_close(env);
    if (counted) return base::Sprintf("%zu point%s", st.ms_entries, st.ms_entries == 1 ? "" : "s");
  }
  struct stat data;
  std::string data_path = dir + "/data.mdb";
  if (::stat(data_path.c_str(), &data) != 0) return "no points (it has no data file)";
  return base::Sprintf("up to about %llu points (from its %llu-byte data file)",
                       static_cast<unsigned long long>(static_cast<std::uint64_t>(data.st_size) / kMinBytesPerPoint),
                       static_cast<unsigned long long>(data.st_size));
}

std::optional<std::string> AccessProblem(const std::string& dir) {
  const uid_t me = ::geteuid();
  if (me == 0) return std::nullopt;  // owners and modes do not keep root out
  const std::string user = userName(me);
  const std::string owner = user + ":" + groupName(::getegid());
  std::vector<std::pair<std::string, bool>> paths = {{dir, true}};
  for (const char* name : kStoreFiles) paths.emplace_back(dir + "/" + name, false);
  for (const auto& [path, is_dir] : paths) {
    struct stat st;
    if ((is_dir ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) continue;
    if (st.st_uid != me) {
      return base::Sprintf("%s belongs to %s, not to %s: chown -h %s %s", path.c_str(), userName(st.st_uid).c_str(),
                           user.c_str(), owner.c_str(), path.c_str());
    }
    const mode_t needed = is_dir ? S_IRWXU : (S_IRUSR | S_IWUSR);
    if ((st.st_mode & needed) != needed) {
      return base::Sprintf("%s has mode %04o, not %s by its owner %s: chmod %s %s", path.c_str(),
                           static_cast<unsigned>(st.st_mode & 07777),
                           is_dir ? "readable, writable and searchable" : "readable and writable", user.c_str(),
                           is_dir ? "u+rwx" : "u+rw", path.c_str());
    }
  }
  return std::nullopt;
}

base::Status CheckStore(const std::string& dir, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(base::ErrnoError("pipe", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(base::ErrnoError("fork", err));
  }
  if (pid == 0) {
    ::close(out[0]);
    base::Status read = ReadWholeStore(dir);
    int code = kChildSound;
    if (!read) {
      code = read.error().kind == base::ErrorKind::kDamaged            ? kChildDamaged
             : read.error().kind == base::ErrorKind::kPermissionDenied ? kChildDenied
                                                                       : kChildOther;
      (void)base::WriteAll(out[1], read.error().text, "pipe");
    }
    ::_exit(code);
  }
  ::close(out[1]);
  std::string said;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child has ended
    if (said.size() < 4096) said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return std::unexpected(
        damaged(base::Sprintf("reading it took more than %lld s", static_cast<long long>(limit.count()))));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected(damaged(base::Sprintf("reading it ended with signal %d (%s)", WTERMSIG(status),
                                                 ::strsignal(WTERMSIG(status)))));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kChildOther;
  if (code == kChildSound) return {};
  base::Error e{said.empty() ? base::Sprintf("the check ended with status %d", code) : said};
  if (code == kChildDamaged) e.kind = base::ErrorKind::kDamaged;
  if (code == kChildDenied) e.kind = base::ErrorKind::kPermissionDenied;
  return std::unexpected(e);
}

base::Status UnusableStore::SavePoints(std::span<const IPoint> points) {
  if (points.empty()) return {};
  return base::Fail("the point buffer cannot be used: " + reason_);
}

base::Result<ServiceStore> OpenServiceStore(const std::string& given_dir, std::chrono::system_clock::time_point now,
                                            logging::Logger& log, std::chrono::seconds check_limit,
                                            base::Files& files) {
  const std::string dir = withoutTrailingSlashes(given_dir);
  ServiceStore out;
  auto unusable = [&](const std::string& cause) -> base::Result<ServiceStore> {
    std::string why = AccessProblem(dir).value_or(cause);
    out.report = "The point buffer in " + dir + " cannot be used: " + why +
                 ". Until it can, a point that cannot be delivered is refused (the PLC hears 40); restart the "
                 "service once it is fixed";
    out.unusable = std::make_unique<UnusableStore>(why);
    return std::move(out);
  };

  const StoreOptions options{.files = &files};
  base::Result<DirectoryLock> lock = DirectoryLock::Take(dir, &files);
  if (!lock) {
    if (lock.error().kind == base::ErrorKind::kPermissionDenied) return unusable(lock.error().text);
    return std::unexpected(lock.error());
  }

  // Damage met while the service ran, or found now.
  std::optional<std::string> damage;
  const std::string mark = dir + "/" + kDamageMarkName;
  struct stat st;
  if (::lstat(mark.c_str(), &st) == 0) {
    base::Result<std::string> said = files.ReadWhole(mark, 4096);
    damage = "damage met while the service ran: " +
             std::string(said ? base::TrimSpace(*said) : std::string_view("(the mark cannot be read)"));
  } else if (::lstat((dir + "/data.mdb").c_str(), &st) == 0) {
    base::Status checked = CheckStore(dir, check_limit);
    if (!checked && checked.error().kind == base::ErrorKind::kDamaged) damage = checked.error().text;
    if (!checked && checked.error().kind == base::ErrorKind::kPermissionDenied) return unusable(checked.error().text);
    // Other failures of the check (it could not run) leave the verdict to the opening below.
  }
  if (!damage) {
    base::Result<std::unique_ptr<Store>> opened = Store::Open(dir, *lock, log, options);
    if (opened) {
      out.store = std::move(*opened);
      return out;
    }
    if (opened.error().kind == base::ErrorKind::kPermissionDenied) return unusable(opened.error().text);
    if (opened.error().kind != base::ErrorKind::kDamaged) return std::unexpected(opened.error());
    damage = opened.error().text;
  }

  // Moved aside whole, under the lock, beside the original; a name taken already gets a number. The rename
  // is synced before the fresh store is made: after a power cut the damaged store must not be back under
  // the name that the fresh one's points were acknowledged in. A rename done whose sync failed (the disk
  // refuses to sync: nothing better can be done) goes on like one that was synced.
  std::string moved = BrokenStorePath(dir, now);
  for (int n = 2; ::lstat(moved.c_str(), &st) == 0; ++n) moved = BrokenStorePath(dir, now) + "-" + std::to_string(n);
  if (base::Status renamed = files.Rename(dir, moved); !renamed && renamed.error().step != base::FileStep::kClose) {
    // Its reason without the call and paths that Rename puts before it.
    const std::string& text = renamed.error().text;
    const std::string call = "rename " + dir + " " + moved + ": ";
    const std::string why = text.starts_with(call) ? text.substr(call.size()) : text;
    return unusable(base::Sprintf("it cannot be read (%s) and cannot be moved aside to %s: %s", damage->c_str(),
                                  moved.c_str(), why.c_str()));
  }
  *lock = DirectoryLock();

  base::Result<std::unique_ptr<Store>> fresh = Store::Open(dir, log, options);
  if (!fresh) return std::unexpected(fresh.error());
  out.store = std::move(*fresh);
  out.moved_to = moved;
  out.report = "The point buffer in " + dir + " cannot be read (" + *damage + "); it was moved aside to " + moved +
               ", which may hold " + MayHold(moved) +
               ", and the service goes on with an empty buffer. Salvage its points with: korvi-pumping-logger-ctl "
               "buffer export --store " + moved + " FILE";
  return out;
}

}  // namespace buffer
