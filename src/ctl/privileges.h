// The tool run by root over files that the service's user owns.
//
// Everything of the service (settings, node map, trust store, point buffer, status file) lies in directories
// that its user owns and may change at will: a link planted there would make root open, create or write
// whatever it points to. So the tool, when root runs it, opens what the operator named first, then becomes
// the owner of the service's working directory for good, before it looks at anything of the service: from
// then on it can do no more than the service itself could.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace ctl {

// The service's working directory, open (an O_PATH descriptor, closed by the caller or by EnterAsOwner).
struct WorkingDir {
  int fd = -1;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// Opens `dir` ("." when empty), a directory the operator named: its path is followed as given.
// Error: "cannot change to <dir>: <reason>".
base::Result<WorkingDir> OpenWorkingDir(const std::string& dir);

// When the process runs as root and `dir` belongs to another user: drops every supplementary group but the
// directory's group, sets the real, effective and saved group and user ids to the directory's group and
// owner, and checks that no id of root is left and that root cannot be taken back. Otherwise (not root,
// or root's own directory) the ids stay as they are. Then makes `dir` the current directory and closes it.
// Error: a step failed ("cannot become the owner of <dir> (user 107, group 112): setresuid: ..."), the
// directory's group is root while its owner is not, or root would work in a directory that every user may
// write; the caller must then stop without touching anything of the service.
base::Status EnterAsOwner(WorkingDir& dir, const std::string& shown_name);

}  // namespace ctl
