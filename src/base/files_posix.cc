#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace base {
namespace {

std::unexpected<Error> fail(std::string_view call, const std::string& path, int errnum, FileStep step) {
  return std::unexpected(ErrnoError(std::string(call) + " " + path, errnum, step));
}

std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `tmp` anew for writing with `mode`; a leftover at that name, or a link planted there, is removed
// first (the link itself, not what it points to). Returns the descriptor, or -1 with errno set.
int createTemp(const std::string& tmp, mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), flags, mode);
  }
  return fd;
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

Status PosixFiles::WriteDurably(const std::string& path, std::string_view data, mode_t mode,
                                bool keep_existing_mode) {
  bool exact_mode = false;
  if (struct stat st {}; keep_existing_mode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    exact_mode = true;  // the umask does not apply to a mode that is kept
  }
  const std::string tmp = path + ".tmp";
  int fd = createTemp(tmp, mode);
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
  if (written && ::fsync(fd) != 0) written = fail("fsync", tmp, errno, FileStep::kWrite);
  if (!written) {
    ::close(fd);
    return abandon(written.error());
  }
  if (::close(fd) != 0) return abandon(ErrnoError("close " + tmp, errno, FileStep::kClose));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(ErrnoError("rename " + tmp + " " + path, errno, FileStep::kWrite));
  }
  if (Status synced = SyncDirectory(dirOf(path)); !synced) {
    Error e = synced.error();
    e.step = FileStep::kClose;
    return std::unexpected(std::move(e));
  }
  return {};
}

Status PosixFiles::MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return std::unexpected(ErrnoError("mkdir", ENOENT));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Each prefix that ends before a '/', then the whole path.
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (!part.ends_with('/') && !part.ends_with("/.") && !part.ends_with("/..") && part != "." && part != "..") {
      while (::mkdir(part.c_str(), mode) != 0) {
        if (errno == EINTR) continue;
        if (errno == EEXIST) break;
        return fail("mkdir", part, errno, FileStep::kNone);
      }
    }
    if (pos == std::string::npos) break;
  }
  if (::stat(dir.c_str(), &st) != 0) return fail("mkdir", dir, errno, FileStep::kNone);
  if (!S_ISDIR(st.st_mode)) return fail("mkdir", dir, ENOTDIR, FileStep::kNone);
  return {};
}

Status PosixFiles::SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open", dir, errno, FileStep::kOpen);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail("fsync", dir, err, FileStep::kWrite);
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

Status PosixFiles::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from + " " + to, errno, FileStep::kNone);
  return {};
}

Files& RealFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace base
