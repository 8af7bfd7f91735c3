// The lock that gives a buffer directory one owner: an exclusive flock on "buffer.lock" in it, and who
// holds it, as the kernel's lock table shows.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace buffer {

// The lock file in a buffer directory.
inline constexpr const char* kLockFileName = "buffer.lock";

// The exclusive lock on "buffer.lock" in a buffer directory, held while the object lives. Movable.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  ~DirectoryLock();

  // Makes `dir` and its missing parents (mode 0700; Files::MakeDirectories syncs each new entry before the
  // lock file is made in it) and locks it. Error: the directory cannot be made
  // ("cannot create buffer directory: ..."), the lock file cannot be opened (kind kPermissionDenied when
  // the system refuses it), or another opener holds the lock ("cannot lock buffer directory <dir>: another
  // process is using it").
  static base::Result<DirectoryLock> Take(const std::string& dir, base::Files* files = nullptr);

 private:
  int fd_ = -1;
};

// Which process holds the lock of the buffer directory `dir`, learnt from the kernel's lock table
// (/proc/locks) without touching the lock: the holder's process id (0 when this process cannot see it),
// or nullopt when no process holds it or there is no lock file. Error: /proc/locks cannot be read.
base::Result<std::optional<int>> LockHolder(const std::string& dir);

}  // namespace buffer
