// The tool run by root over files that the service's user owns.
//
// Everything of the service (settings, node map, trust store, point buffer, status file) lies in directories
// that its user owns and may change at will: a link planted there would make root open, create or write
// whatever it points to. So the tool, when root runs it, opens what the operator named first, then becomes
// the service's user for good, before it looks at anything of the service: from then on it can do no more
// than the service itself could. Which user that is comes from the operator (an option or a variable, else
// the package's user), never from the owner of a directory: a directory of root's would otherwise leave the
// tool root among the service's files.
//
// All of it runs on the tool's only thread, before any other starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace ctl {

// The user the package makes and runs the service as.
inline constexpr const char* kPackageServiceUser = "korvi";
// Names the service's user for installations that run it as another one; the option --user wins over it.
inline constexpr const char* kServiceUserVariable = "KORVI_PUMPING_LOGGER_USER";

// The service's user as the user database names it, with the groups systemd gives the service (its
// primary group and the groups that list it as a member).
struct ServiceUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one among them
};

// Looks `name` up in the user database.
// Error: the user does not exist ("the service's user korvi does not exist; ..."), the lookup failed, or
// the user would be root: uid 0, primary group 0, or a member of the group root. The caller stops then,
// without touching anything of the service.
base::Result<ServiceUser> FindServiceUser(const std::string& name);

// The service's working directory, open (an O_PATH descriptor, closed by the caller or by Enter).
struct WorkingDir {
  int fd = -1;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// Opens `dir` ("." when empty), a directory the operator named: its path is followed as given.
// Error: "cannot change to <dir>: <reason>".
base::Result<WorkingDir> OpenWorkingDir(const std::string& dir);

// Who besides root and `user` may create, rename or remove entries in `dir`, and so plant links there that
// the tool, as `user`, would follow: its owner, its group by the mode bits, any user or group that its
// access control list lets write, and every user when it is world-writable ("every user", "group staff",
// "user 1001 by the directory's access control list"). Empty when nobody else may. The group of `user`
// (root:korvi 0770) counts as the user's own: its members may already change the service's files. Group
// root counts as root's. An access control list that cannot be read counts as one that others may write.
std::string OthersWhoMayWrite(const WorkingDir& dir, const ServiceUser& user);

// Refuses `dir` for the tool run by root as `user` when OthersWhoMayWrite names anyone.
// Error: "refusing to work as root in <dir>, which every user may write" (or the group or user that may).
base::Status CheckWorkingDir(const WorkingDir& dir, const std::string& shown_name, const ServiceUser& user);

// With `user` (root runs the tool): sets the supplementary groups to user.groups and the real, effective
// and saved group and user ids to the user's, and checks that no id of root is left and that root cannot be
// taken back. Without `user` the ids stay as they are. Then makes `dir` the current directory, with the
// rights the process now has, and closes it.
// Error: a step failed ("cannot become the service's user korvi (user 107, group 112): setresuid: ...",
// "cannot change to <dir>: Permission denied"); the caller must then stop without touching anything of the
// service.
base::Status Enter(WorkingDir& dir, const std::string& shown_name, const ServiceUser* user);

}  // namespace ctl
