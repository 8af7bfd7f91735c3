/*
 * Gives another process read access to the buffer through LMDB's read-only mode. Open probes the
 * environment once and hands over the environment and database handle; the destructor closes the
 * environment. ForEach and Count pass a lambda to readTxn, which begins a fresh transaction per
 * call, so each call sees the latest committed state. Errors come back as results naming the LMDB
 * call that failed.
 */
#include "buffer/store_reader.h"

#include <errno.h>
#include <lmdb.h>
#include <sys/stat.h>

#include "buffer/lmdb_errors.h"
#include "buffer/point_json.h"

namespace buffer {

base::Result<std::unique_ptr<StoreReader>> StoreReader::Open(const std::string& dir) {
  struct stat st;
  std::string data_path = dir + "/data.mdb";
  if (::stat(data_path.c_str(), &st) != 0) {
    return std::unexpected(base::ErrnoError("no point buffer in " + dir, errno));
  }
  MDB_env* env = nullptr;
  // Captures env by reference, so it closes whatever handle exists at the moment of failure; LMDB
  // requires the close even after a failed mdb_env_open.
  auto fail = [&](const char* op, int rc) -> base::Result<std::unique_ptr<StoreReader>> {
    if (env) mdb_env_close(env);
    return std::unexpected(base::Wrap("cannot open buffer in " + dir, LmdbError(op, rc)));
  };
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    // A failed create leaves no handle to close, so null makes fail skip the close.
    env = nullptr;
    return fail("mdb_env_create", rc);
  }
  // The map size of a read-only environment follows the data file's, whatever the writer set.
  if ((rc = mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOTLS, 0600)) != 0) return fail("mdb_env_open", rc);
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0) return fail("mdb_txn_begin", rc);
  MDB_dbi dbi = 0;
  // The null name selects LMDB's main database. Its handle stays valid for the environment's life,
  // so aborting the transaction does not lose it.
  rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_abort(txn);
  if (rc != 0) return fail("mdb_dbi_open", rc);
  return std::unique_ptr<StoreReader>(new StoreReader(env, dbi));
}

StoreReader::~StoreReader() { mdb_env_close(env_); }

// Runs `step(txn)` in a read transaction. A writer that grew the map since this view opened makes
// LMDB refuse the transaction once; the view then takes the new size and tries again.
template <class F>
base::Status StoreReader::readTxn(F&& step) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    // Size 0 adopts the size recorded in the data file. LMDB allows this call only while this
    // process has no transaction active on the environment.
    mdb_env_set_mapsize(env_, 0);
    rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != 0) return std::unexpected(LmdbError("mdb_txn_begin", rc));
  base::Status done = step(txn);
  mdb_txn_abort(txn);
  return done;
}

base::Status StoreReader::ForEach(
    const std::function<void(std::string_view key, const base::Result<IPoint>& point)>& visit) {
  return readTxn([&](MDB_txn* txn) -> base::Status {
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn, dbi_, &cursor); rc != 0) return std::unexpected(LmdbError("mdb_cursor_open", rc));
    MDB_val key, value;
    int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
    // The key view points into the map and dies with the transaction, so visit must copy what it
    // keeps. An empty store yields MDB_NOTFOUND at once, which counts as success below.
    while (rc == 0) {
      visit(std::string_view(static_cast<const char*>(key.mv_data), key.mv_size),
            DecodePoint(std::string_view(static_cast<const char*>(value.mv_data), value.mv_size)));
      rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return std::unexpected(LmdbError("mdb_cursor_get", rc));
    return {};
  });
}

base::Result<std::size_t> StoreReader::Count() {
  std::size_t entries = 0;
  base::Status counted = readTxn([&](MDB_txn* txn) -> base::Status {
    MDB_stat st;
    if (int rc = mdb_stat(txn, dbi_, &st); rc != 0) return std::unexpected(LmdbError("mdb_stat", rc));
    entries = st.ms_entries;
    return {};
  });
  if (!counted) return std::unexpected(counted.error());
  return entries;
}

}  // namespace buffer
