/*
 * Builds MakeDirectories and Rename out of the virtual Stat, MakeDirectory, Move and
 * SyncDirectory, so that each implementation of Files gets the same order of syncs.
 */
#include "base/files.h"

#include <cerrno>

namespace base {

// "/a/b/" loses its last slash and gives "/a"; "//" shrinks to "/" and stays the root.
std::string DirectoryOf(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status Files::MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return std::unexpected(ErrnoError("mkdir", ENOENT));
  if (Result<FileInfo> info = Stat(dir); info && info->directory) return {};
  std::string deepest_made;
  // Each prefix that ends before a '/', then the whole path.
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    // "a/./b" gives "a", "a/." and "a/./b"; the middle one names a directory already there and is
    // skipped.
    const std::string part = dir.substr(0, pos);
    if (!part.ends_with('/') && !part.ends_with("/.") && !part.ends_with("/..") && part != "." && part != "..") {
      Status made = MakeDirectory(part, mode);
      if (made) {
        // The new entry lives in the parent: synced before anything is made or written inside it.
        if (Status synced = SyncDirectory(DirectoryOf(part)); !synced) return synced;
        deepest_made = part;
      } else if (made.error().kind != ErrorKind::kAlreadyExists) {
        return made;
      }
    }
    if (pos == std::string::npos) break;
  }
  // The loop synced only parents, so the last directory made has not been synced itself.
  if (!deepest_made.empty()) {
    if (Status synced = SyncDirectory(deepest_made); !synced) return synced;
  }
  // The loop accepts kAlreadyExists without asking what has the name, so a plain file at `dir` is
  // found out here.
  Result<FileInfo> info = Stat(dir);
  if (!info) return std::unexpected(ErrnoError("mkdir " + dir, ENOENT));
  if (!info->directory) return std::unexpected(ErrnoError("mkdir " + dir, ENOTDIR));
  return {};
}

Status Files::Rename(const std::string& from, const std::string& to) {
  if (Status moved = Move(from, to); !moved) return moved;
  const std::string to_dir = DirectoryOf(to);
  const std::string from_dir = DirectoryOf(from);
  Status synced = SyncDirectory(to_dir);
  // The new name is synced first, before the removal of the old one is forced to disk.
  if (synced && from_dir != to_dir) synced = SyncDirectory(from_dir);
  if (!synced) {
    Error e = synced.error();
    e.step = FileStep::kClose;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace base
