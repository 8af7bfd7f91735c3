#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"

namespace base {
namespace {

std::unexpected<Error> fail(std::string_view call, const std::string& path, int errnum, FileStep step) {
  return std::unexpected(ErrnoError(std::string(call) + " " + path, errnum, step));
}

constexpr const char* kTempInfix = ".tmp-";
constexpr std::size_t kTempHexDigits = 16;

// 16 hex digits that another user cannot guess: from the kernel's random source when it is ready (never
// waiting for it at boot), else from a mix of what this process alone knows at this moment. A guess only
// costs another try, as the temporary file is created with O_EXCL.
std::string randomHex() {
  unsigned char bytes[kTempHexDigits / 2];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    timespec mono{}, real{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_REALTIME, &real);
    uint64_t x = static_cast<uint64_t>(mono.tv_nsec) ^ (static_cast<uint64_t>(mono.tv_sec) << 30) ^
                 (static_cast<uint64_t>(real.tv_nsec) << 17) ^ (static_cast<uint64_t>(::getpid()) << 40) ^
                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ reinterpret_cast<uintptr_t>(&x);
    for (unsigned char& b : bytes) {  // splitmix64's finaliser spreads every input bit over the output
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      b = static_cast<unsigned char>(z ^ (z >> 31));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Whether `name` is a temporary file of Replace for the file named `base` in the same directory.
bool isTempOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(kTempInfix)) return false;
  name.remove_prefix(std::strlen(kTempInfix));
  return name.size() == kTempHexDigits &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A new temporary file for `path`, created with `mode` and locked (see removeLeftovers); its name goes to
// `tmp`. Returns the descriptor, or -1 with errno set. Never opens what is already there.
int createTemp(const std::string& path, mode_t mode, std::string& tmp) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = path + kTempInfix + randomHex();
    fd = ::open(tmp.c_str(), flags, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return -1;
  struct stat st {};
  const int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EEXIST : 0;
  if (err != 0) {  // O_EXCL made it, so only a file system that is not what it claims gets here
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  // Held until the file is renamed and closed: another writer's cleanup passes a file in use over. Never
  // waited for: the file is new, so only such a cleanup can hold it for a moment.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

// Removes the temporary files of `path` that a writer left when it died between making and renaming one:
// regular files named as createTemp names them whose lock no one holds. Opens nothing but such regular
// files, without following a link or waiting; what cannot be opened, locked or removed stays.
void removeLeftovers(Files& files, const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const std::string base = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  Result<std::vector<DirEntry>> entries = files.List(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.type != DirEntry::Type::kRegular || !isTempOf(e.name, base)) continue;
    const std::string leftover = (dir == "/" ? "" : dir) + "/" + e.name;
    int fd = ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(leftover.c_str());
    }
    ::close(fd);
  }
}

// Gives the file `tmp` the name `path` only when that name is free, in one step: a rename that replaces
// nothing, or where the file system cannot do that, a second link that the name already taken refuses
// (`tmp` is then left for the caller to remove).
Status placeNew(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    if (errno == EEXIST) return fail("open", path, EEXIST, FileStep::kOpen);
    return fail("rename", tmp + " " + path, errno, FileStep::kWrite);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return fail("open", path, EEXIST, FileStep::kOpen);
    return fail("link", tmp + " " + path, errno, FileStep::kWrite);
  }
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write " + std::string(what), errno, FileStep::kWrite));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<FileInfo> PosixFiles::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat", path, errno, FileStep::kNone);
  return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<uint32_t>(st.st_mode & 07777),
                  static_cast<uint64_t>(st.st_size)};
}

Result<std::string> PosixFiles::ReadWhole(const std::string& path, std::size_t max_size) {
  // Without waiting for a writer (a FIFO) or a device; neither is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open", path, errno, FileStep::kOpen);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail("fstat", path, err, FileStep::kOpen);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail("read", path, EISDIR, FileStep::kRead);  // as read(2) says it
    return std::unexpected(Error{path + ": not a regular file", 0, false, ErrorKind::kOther, FileStep::kOpen});
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("read", path, err, FileStep::kRead);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_size) {
      ::close(fd);
      return std::unexpected(Error{path + ": file too large", 0, false, ErrorKind::kTooLarge, FileStep::kRead});
    }
  }
  ::close(fd);
  return out;
}

Status PosixFiles::Write(const std::string& path, std::string_view data, WriteMode how, mode_t mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == WriteMode::kCreateNew ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return fail("open", path, errno, FileStep::kOpen);
  Status written = WriteAll(fd, data, path);
  if (written && ::fsync(fd) != 0) written = fail("fsync", path, errno, FileStep::kWrite);
  if (!written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return fail("close", path, errno, FileStep::kClose);
  return {};
}

Status PosixFiles::Replace(const std::string& path, std::string_view data, const ReplaceOptions& how) {
  mode_t mode = how.mode;
  bool exact_mode = how.exact_mode;
  if (struct stat st {}; how.keep_existing_mode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    exact_mode = true;  // the umask does not apply to a mode that is kept
  }
  // A name taken already is refused before anything is written (placeNew refuses one taken meanwhile).
  if (struct stat st {}; how.create_only && ::lstat(path.c_str(), &st) == 0) {
    return fail("open", path, EEXIST, FileStep::kOpen);
  }
  std::string tmp;
  int fd = createTemp(path, mode, tmp);
  if (fd < 0) return fail("open", tmp, errno, FileStep::kOpen);
  auto abandon = [&](Error e) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (exact_mode && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return abandon(ErrnoError("chmod " + tmp, err, FileStep::kWrite));
  }
  Status written = WriteAll(fd, data, tmp);
  if (written && how.sync && ::fsync(fd) != 0) written = fail("fsync", tmp, errno, FileStep::kWrite);
  if (!written) {
    ::close(fd);
    return abandon(written.error());
  }
  // Renamed while still open, so that its lock holds until it has its final name.
  if (how.create_only) {
    if (Status placed = placeNew(tmp, path); !placed) {
      ::close(fd);
      return abandon(placed.error());
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    return abandon(ErrnoError("rename " + tmp + " " + path, err, FileStep::kWrite));
  }
  if (::close(fd) != 0) return fail("close", path, errno, FileStep::kClose);
  removeLeftovers(*this, path);
  if (!how.sync) return {};
  if (Status synced = SyncDirectory(DirectoryOf(path)); !synced) {
    Error e = synced.error();
    e.step = FileStep::kClose;
    return std::unexpected(std::move(e));
  }
  return {};
}

Status PosixFiles::MakeDirectory(const std::string& dir, mode_t mode) {
  while (::mkdir(dir.c_str(), mode) != 0) {
    if (errno != EINTR) return fail("mkdir", dir, errno, FileStep::kNone);
  }
  return {};
}

Status PosixFiles::SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("open", dir, errno, FileStep::kOpen);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail("fsync", dir, err, FileStep::kWrite);
  return {};
}

Status PosixFiles::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail("unlink", path, errno, FileStep::kNone);
  return {};
}

Result<std::vector<DirEntry>> PosixFiles::List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail("opendir", dir, errno, FileStep::kOpen);
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {  // file systems that do not say it in the entry
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    DirEntry::Type t = type == DT_REG   ? DirEntry::Type::kRegular
                       : type == DT_DIR ? DirEntry::Type::kDirectory
                       : type == DT_LNK ? DirEntry::Type::kLink
                                        : DirEntry::Type::kOther;
    out.push_back({std::move(name), t});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status PosixFiles::Move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from + " " + to, errno, FileStep::kNone);
  return {};
}

Files& RealFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace base
