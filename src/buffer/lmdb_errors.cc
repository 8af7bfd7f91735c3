/*
 * Turns LMDB return codes into the program's errors and compares a data file's length with its
 * page count; both report damage as kDamaged.
 */
#include "buffer/lmdb_errors.h"

#include <errno.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <cstdint>

#include "base/strings.h"

namespace buffer {
namespace {

bool isDamage(int rc) {
  return rc == MDB_INVALID || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_VERSION_MISMATCH ||
         rc == MDB_INCOMPATIBLE;
}

}  // namespace

base::Error LmdbError(const char* op, int rc) {
  base::Error e{base::Sprintf("%s: %s", op, mdb_strerror(rc))};
  // LMDB's own codes are negative, errno values positive; a negative code outside isDamage, such
  // as MDB_MAP_FULL, keeps the default kind.
  if (isDamage(rc)) {
    e.kind = base::ErrorKind::kDamaged;
  } else if (rc > 0) {
    e.kind = base::KindOfErrno(rc);  // LMDB passes the system's errno values on
  }
  return e;
}

base::Status CheckDataLength(MDB_env* env, const std::string& dir) {
  MDB_envinfo info;
  MDB_stat st;
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &st) != 0) return {};
  struct stat file;
  std::string data_path = dir + "/data.mdb";
  if (::stat(data_path.c_str(), &file) != 0) return std::unexpected(base::ErrnoError("stat " + data_path, errno));
  // Page numbers start at 0: last page 9 with 4096-byte pages needs 40960 bytes. Touching a mapped
  // page past the file's end raises SIGBUS, not an LMDB error.
  const std::uint64_t needed = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  if (static_cast<std::uint64_t>(file.st_size) >= needed) return {};
  base::Error e{base::Sprintf("%s holds %llu bytes but its pages reach %llu: the file was cut short",
                              data_path.c_str(), static_cast<unsigned long long>(file.st_size),
                              static_cast<unsigned long long>(needed))};
  e.kind = base::ErrorKind::kDamaged;
  return std::unexpected(e);
}

}  // namespace buffer
