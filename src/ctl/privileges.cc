#include "ctl/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/strings.h"

namespace ctl {
namespace {

// A POSIX access control list as the kernel stores it in the extended attribute "system.posix_acl_access":
// a 4-byte version (2), then 8-byte entries {tag, permissions, id}, all little-endian.
constexpr const char* kAclAttribute = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;

std::uint32_t littleEndian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// Whether the process holds exactly the ids of `user`: real, effective and saved, and its groups.
bool onlyIdsOf(const ServiceUser& user) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return false;
  if (ruid != user.uid || euid != user.uid || suid != user.uid) return false;
  if (rgid != user.gid || egid != user.gid || sgid != user.gid) return false;
  int n = ::getgroups(0, nullptr);
  if (n < 0) return false;
  std::vector<gid_t> held(static_cast<std::size_t>(n));
  if (n > 0 && ::getgroups(n, held.data()) != n) return false;
  std::vector<gid_t> want = user.groups;
  std::sort(held.begin(), held.end());
  std::sort(want.begin(), want.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  return held == want;
}

}  // namespace

base::Result<ServiceUser> FindServiceUser(const std::string& name) {
  const std::string refused = "refusing to work as root: the service's user " + name;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (err != 0 && err != ENOENT && err != ESRCH && err != EBADF && err != EPERM) {
      return std::unexpected(base::ErrnoError("cannot look up the service's user " + name, err));
    }
    return base::Fail(refused + " does not exist; name the user the service runs as with --user NAME or " +
                      kServiceUserVariable);
  }
  ServiceUser user{pw.pw_name, pw.pw_uid, pw.pw_gid, {}};
  if (user.uid == 0) return base::Fail(refused + " is root (user id 0)");
  if (user.gid == 0) return base::Fail(refused + " has the group root");
  // The groups that systemd gives the service too (it starts it with the user's supplementary groups).
  int n = 32;
  for (int tries = 0; tries < 4; ++tries) {
    user.groups.resize(static_cast<std::size_t>(n));
    int got = n;
    if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &got) >= 0) {
      user.groups.resize(static_cast<std::size_t>(got));
      break;
    }
    n = std::max(got, n * 2);
    if (tries == 3) return base::Fail("cannot look up the groups of the service's user " + name);
  }
  if (std::find(user.groups.begin(), user.groups.end(), gid_t{0}) != user.groups.end()) {
    return base::Fail(refused + " is a member of the group root");
  }
  return user;
}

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

std::string OthersWhoMayWrite(const WorkingDir& dir, const ServiceUser& user) {
  auto own_uid = [&](uid_t uid) { return uid == 0 || uid == user.uid; };
  auto own_gid = [&](gid_t gid) { return gid == 0 || gid == user.gid; };
  if ((dir.mode & S_IWOTH) != 0) return "every user";
  if (!own_uid(dir.owner)) return "its owner " + userName(dir.owner);

  // The list is read through the descriptor's name in /proc, the only way to an O_PATH descriptor's
  // attributes; it is the directory opened, whatever happened to its path since.
  const std::string self = "/proc/self/fd/" + std::to_string(dir.fd);
  unsigned char acl[4 + 8 * 64];
  ssize_t size = ::getxattr(self.c_str(), kAclAttribute, acl, sizeof acl);
  if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) {
    // No list: the group bits are the group's.
    if ((dir.mode & S_IWGRP) != 0 && !own_gid(dir.group)) return "group " + groupName(dir.group);
    return "";
  }
  if (size < 4 || (size - 4) % 8 != 0 || littleEndian(acl, 4) != kAclVersion) {
    return "whoever its access control list names (it cannot be read)";
  }
  // With a list the group bits are its mask, which bounds what named users and groups and the owning group
  // may do.
  const bool mask_lets_write = (dir.mode & S_IWGRP) != 0;
  for (ssize_t at = 4; at < size; at += 8) {
    const std::uint16_t tag = static_cast<std::uint16_t>(littleEndian(acl + at, 2));
    const std::uint16_t perm = static_cast<std::uint16_t>(littleEndian(acl + at + 2, 2));
    const std::uint32_t id = littleEndian(acl + at + 4, 4);
    if ((perm & kAclWrite) == 0) continue;
    if (tag == kAclOther) return "every user";
    if (!mask_lets_write || tag == kAclMask) continue;
    if (tag == kAclUser && !own_uid(id)) return "user " + userName(id) + " by its access control list";
    if (tag == kAclGroup && !own_gid(id)) return "group " + groupName(id) + " by its access control list";
    if (tag == kAclGroupObj && !own_gid(dir.group)) return "group " + groupName(dir.group);
  }
  return "";
}

base::Status CheckWorkingDir(const WorkingDir& dir, const std::string& shown_name, const ServiceUser& user) {
  std::string others = OthersWhoMayWrite(dir, user);
  if (others.empty()) return {};
  // They could plant links there (a storage/ of their own) that the tool would follow as the service's user.
  return base::Fail("refusing to work as root in " + shown_name + ", which " + others + " may write");
}

base::Status Enter(WorkingDir& dir, const std::string& shown_name, const ServiceUser* user) {
  auto fail = [&](base::Error e) -> base::Status {
    ::close(dir.fd);
    dir.fd = -1;
    return std::unexpected(std::move(e));
  };
  if (user != nullptr) {
    const std::string who = base::Sprintf("cannot become the service's user %s (user %u, group %u)", user->name.c_str(),
                                          static_cast<unsigned>(user->uid), static_cast<unsigned>(user->gid));
    // Groups first: only root may change them.
    if (::setgroups(user->groups.size(), user->groups.data()) != 0) {
      return fail(base::ErrnoError(who + ": setgroups", errno));
    }
    if (::setresgid(user->gid, user->gid, user->gid) != 0) return fail(base::ErrnoError(who + ": setresgid", errno));
    if (::setresuid(user->uid, user->uid, user->uid) != 0) return fail(base::ErrnoError(who + ": setresuid", errno));
    if (!onlyIdsOf(*user)) return fail(base::Error{who + ": an id of root is left"});
    if (::setuid(0) == 0 || ::seteuid(0) == 0) return fail(base::Error{who + ": root can be taken back"});
  }
  if (::fchdir(dir.fd) != 0) return fail(base::ErrnoError("cannot change to " + shown_name, errno));
  ::close(dir.fd);
  dir.fd = -1;
  return {};
}

}  // namespace ctl
