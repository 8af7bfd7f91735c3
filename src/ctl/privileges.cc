#include "ctl/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/strings.h"

namespace ctl {
namespace {

// The ids of this process as the kernel holds them, and whether they are all `uid` and `gid` with no other
// group.
bool onlyIds(uid_t uid, gid_t gid) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return false;
  if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) return false;
  gid_t groups[2];
  int n = ::getgroups(2, groups);
  return n == 0 || (n == 1 && groups[0] == gid);
}

}  // namespace

base::Result<WorkingDir> OpenWorkingDir(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(base::ErrnoError("cannot change to " + path, err));
  }
  return WorkingDir{fd, st.st_uid, st.st_gid, st.st_mode};
}

base::Status EnterAsOwner(WorkingDir& dir, const std::string& shown_name) {
  auto fail = [&](base::Error e) -> base::Status {
    ::close(dir.fd);
    dir.fd = -1;
    return std::unexpected(std::move(e));
  };
  const std::string who = base::Sprintf("cannot become the owner of %s (user %u, group %u)", shown_name.c_str(),
                                        static_cast<unsigned>(dir.owner), static_cast<unsigned>(dir.group));
  if (::geteuid() == 0 && dir.owner == 0 && (dir.mode & S_IWOTH) != 0) {
    // Any user could plant links there (a storage/ of their own): nobody to become, so no work as root.
    return fail(base::Error{"refusing to work as root in " + shown_name + ", which every user may write"});
  }
  if (::geteuid() == 0 && dir.owner != 0) {
    if (dir.group == 0) return fail(base::Error{who + ": the group root is not given away"});
    // Groups first: only root may change them.
    if (::setgroups(1, &dir.group) != 0) return fail(base::ErrnoError(who + ": setgroups", errno));
    if (::setresgid(dir.group, dir.group, dir.group) != 0) return fail(base::ErrnoError(who + ": setresgid", errno));
    if (::setresuid(dir.owner, dir.owner, dir.owner) != 0) return fail(base::ErrnoError(who + ": setresuid", errno));
    if (!onlyIds(dir.owner, dir.group)) return fail(base::Error{who + ": an id of root is left"});
    if (::setuid(0) == 0 || ::seteuid(0) == 0) return fail(base::Error{who + ": root can be taken back"});
  }
  if (::fchdir(dir.fd) != 0) return fail(base::ErrnoError("cannot change to " + shown_name, errno));
  ::close(dir.fd);
  dir.fd = -1;
  return {};
}

}  // namespace ctl
