#include "buffer/whole_store_read.h"

#include <lmdb.h>

#include <cstddef>

#include "buffer/lmdb_errors.h"

namespace buffer {

base::Status ReadWholeStore(const std::string& dir) {
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  auto fail = [&](const base::Error& e) -> base::Status {
    if (txn) mdb_txn_abort(txn);
    if (env) mdb_env_close(env);
    return std::unexpected(e);
  };
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    env = nullptr;
    return fail(LmdbError("mdb_env_create", rc));
  }
  // Without the lock file: the caller holds the directory lock, so no writer runs, and a damaged lock file
  // is no concern of the data's.
  if ((rc = mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, 0600)) != 0) {
    return fail(LmdbError("mdb_env_open", rc));
  }
  if (base::Status whole = CheckDataLength(env, dir); !whole) return fail(whole.error());
  if ((rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0) return fail(LmdbError("mdb_txn_begin", rc));
  MDB_dbi main_dbi = 0;
  if ((rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi)) != 0) return fail(LmdbError("mdb_dbi_open", rc));
  // The free list too: the next write would read it.
  constexpr MDB_dbi kFreeDbi = 0;
  for (MDB_dbi dbi : {kFreeDbi, main_dbi}) {
    MDB_stat st;
    if ((rc = mdb_stat(txn, dbi, &st)) != 0) return fail(LmdbError("mdb_stat", rc));
    MDB_cursor* cursor = nullptr;
    if ((rc = mdb_cursor_open(txn, dbi, &cursor)) != 0) return fail(LmdbError("mdb_cursor_open", rc));
    MDB_val key, value;
    std::size_t seen = 0;
    volatile unsigned char sum = 0;  // touches every value, so that a page that cannot be read shows here
    for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      // A damaged page can make a cursor wander without end, or yield keys no entry of ours has.
      if (++seen > st.ms_entries || (dbi == main_dbi && key.mv_size != 40)) {
        rc = MDB_CORRUPTED;
        break;
      }
      for (std::size_t i = 0; i < value.mv_size; i += 512) sum = sum ^ static_cast<const unsigned char*>(value.mv_data)[i];
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return fail(LmdbError("mdb_cursor_get", rc));
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return {};
}

}  // namespace buffer
