#include "buffer/directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace buffer {

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<DirectoryLock> DirectoryLock::Take(const std::string& dir, base::Files* given) {
  if (dir.empty()) return base::Fail("empty buffer directory path");
  base::Files& files = given ? *given : base::RealFiles();
  // Owner-only: the buffered points are the plant's records.
  if (base::Status made = files.MakeDirectories(dir, 0700); !made) {
    return std::unexpected(base::Wrap("cannot create buffer directory", made.error()));
  }
  // LMDB lets several processes share an environment; the buffer must have one owner, so the directory is
  // locked for as long as the store is open. flock conflicts between open file descriptions, so this also
  // stops a second Store in the same process (which LMDB forbids).
  std::string lock_path = dir + "/" + kLockFileName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(base::ErrnoError("cannot open " + lock_path, errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) {
      return base::Fail("cannot lock buffer directory " + dir + ": another process is using it");
    }
    return std::unexpected(base::ErrnoError("cannot lock buffer directory " + dir, err));
  }
  DirectoryLock lock;
  lock.fd_ = lock_fd;
  return lock;
}

base::Result<std::optional<int>> LockHolder(const std::string& dir) {
  struct stat st;
  std::string lock_path = dir + "/" + kLockFileName;
  if (::stat(lock_path.c_str(), &st) != 0) return std::optional<int>();
  base::Result<std::string> table = base::RealFiles().ReadWhole("/proc/locks");
  if (!table) return std::unexpected(base::Wrap("cannot read /proc/locks", table.error()));
  std::istringstream locks(*table);
  // Lines look like "3: FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF"; waiters carry "->" after the
  // number and hold nothing. The device is the one of the file system that holds the inode: on an
  // overlay it is the lower file system's, not the one stat reports, so the inode number decides when
  // the devices differ.
  std::optional<int> by_inode;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, mode, access, pid_text, id;
    in >> number >> kind;
    if (kind != "FLOCK") continue;
    in >> mode >> access >> pid_text >> id;
    unsigned int major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (inode != static_cast<unsigned long long>(st.st_ino)) continue;
    int pid = std::atoi(pid_text.c_str());
    if (pid < 0) pid = 0;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev)) return std::optional<int>(pid);
    if (!by_inode) by_inode = pid;
  }
  return by_inode;
}

}  // namespace buffer
