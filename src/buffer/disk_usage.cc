/*
 * Sums the allocated blocks of the regular files directly in one directory, leaving out
 * subdirectories and symbolic links.
 */
#include "buffer/disk_usage.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

namespace buffer {

base::Result<std::uint64_t> DiskUsage(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(base::ErrnoError("cannot list " + dir, errno));
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    std::string path = dir + "/" + e->d_name;
    // st_blocks counts 512-byte units: 8 blocks are 4096 bytes.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  ::closedir(d);
  return total;
}

}  // namespace buffer
