// The point buffer: points that could not be delivered, kept on disk until a later delivery succeeds.
//
// One LMDB environment in one directory. Each point is one entry: the key is the lower-case hex SHA-1 of
// the point's signature (so an equal point replaces its twin), the value the point's compact JSON.
//
// This header is the buffer's contract for its users: with the store come the lock that gives its directory
// one owner (directory_lock.h), the read-only view for other processes (store_reader.h) and the space its
// files take (disk_usage.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "buffer/directory_lock.h"
#include "buffer/disk_usage.h"
#include "buffer/point.h"
#include "buffer/point_store.h"
#include "buffer/store_reader.h"
#include "log/logger.h"

struct MDB_env;

namespace buffer {

// The most points one listing returns; a larger buffer drains over several deliveries.
inline constexpr std::size_t kReadCap = 1000;

// "measurement|time|value with six decimals|tagkey|tagvalue|name=value,..." with the name=value texts in
// ascending byte order. Nothing is escaped.
std::string pointSignature(const IPoint& point);

// The entry key of a point: 40 lower-case hex digits of the SHA-1 of its signature.
std::string pointStorageKey(const IPoint& point);

struct StoreOptions {
  // The LMDB map starts at this size and doubles whenever a write finds it full, up to max_map_size, which
  // must fit a 32-bit address space. A full disk fails the write at any size.
  std::size_t initial_map_size = std::size_t{16} << 20;
  std::size_t max_map_size = std::size_t{1} << 30;
  // Makes and syncs the directory; nullptr: the real file system.
  base::Files* files = nullptr;
};

// Written into a buffer directory when the store met damage while the service ran; the next start then moves
// the directory aside (see broken_store.h). Holds the error's text.
inline constexpr const char* kDamageMarkName = "buffer.damaged";

// The LMDB store. Holds an exclusive lock on "buffer.lock" in its directory while open, so a second opener
// (another process, or another Store in this one) fails. Every write is one transaction that reaches the
// disk before it returns.
//
// Thread-safe: operations and Close are serialised inside, so Close may run on the main thread while a
// delivery is under way on another; operations after Close fail with "buffer store is closed".
class Store final : public PointStore {
 public:
  // Opens the store in `dir`, creating the directory and its missing parents with mode 0700. Once LMDB has
  // made its files, syncs `dir` and its parent, so that the store's names survive a power cut with the
  // first point saved (also when an earlier process made the directory and ended before it was synced).
  // Error: the directory cannot be made, another opener holds its lock, or LMDB cannot open its files.
  // Error kinds a caller acts on: kDamaged when the files are not a sound LMDB store of this version (not an
  // LMDB file, another version, damaged pages, a data file cut short); kPermissionDenied when the system
  // refuses a file; kNoSpace. The store logs on `log`, which must outlive it.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir, logging::Logger& log,
                                                   StoreOptions options = {});
  // The same in a directory the caller has locked; the store takes the lock over on success only.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir, DirectoryLock& lock,
                                                   logging::Logger& log, StoreOptions options = {});

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Up to kReadCap points with the lowest keys, in key order. A value that does not decode is logged
  // ("Error getting existing points: " and the error, at info level), left on disk and passed over; a
  // failure of the store itself ends the listing with what was read before it.
  std::vector<IPoint> GetExistingPoints() override;

  // Stores every point under its key in one transaction, synced to disk before success is returned.
  // Logs "Saving points to BufferDB"; on failure logs "Error saving points to BufferDB: " with the error
  // and returns it, with nothing of the list stored. An empty list is a no-op.
  base::Status SavePoints(std::span<const IPoint> points) override;

  // Removes a delivered batch. Only a batch that is the whole result of the last listing, which was
  // complete and under kReadCap, with no save since, drops every entry at once (FlushDB; success even if
  // that fails). Any other batch is deleted key by key in one transaction, all or nothing, and its error is
  // returned: entries the listing never reached stay. An empty list is a no-op.
  base::Status DeleteExistingPoints(std::span<const IPoint> points) override;

  // Removes every entry. A failure is logged ("Error flushing BufferDB: " and the error) and the entries stay.
  void FlushDB();

  // Closes the environment and releases the directory lock. Idempotent.
  void Close();

  // The number of entries. Error: the store is closed.
  base::Result<std::size_t> Count();

  // The time of the oldest buffered point (by its time text, "2025-06-30T08:15:00Z"); nullopt when nothing
  // is buffered, no time parses, or the store cannot be read. Kept up to date by saves; the first call
  // after a removal reads every entry once.
  std::optional<std::chrono::system_clock::time_point> OldestPointTime();

  // The current size of the LMDB map in bytes.
  std::size_t MapSize();

 private:
  Store(std::string dir, MDB_env* env, unsigned int dbi, DirectoryLock lock, logging::Logger& log,
        StoreOptions options, std::size_t map_size);
  // The error of a failed LMDB call; damage is logged once and marked in the directory (kDamageMarkName).
  base::Error failed(const char* op, int rc);

  struct WriteStep;
  template <class F>
  base::Status writeTxn(F&& step);
  bool growMap();
  void closeLocked();

  std::mutex mu_;
  std::string dir_;
  MDB_env* env_;  // null once closed
  unsigned int dbi_;
  DirectoryLock lock_;
  logging::Logger& log_;
  bool damage_marked_ = false;
  // OldestPointTime's answer while oldest_known_.
  bool oldest_known_ = false;
  std::optional<std::chrono::system_clock::time_point> oldest_;
  StoreOptions options_;
  std::size_t map_size_;
  // The last listing was complete (no failure) and returned fewer than kReadCap points, and nothing was
  // saved or deleted since: a batch of exactly listed_count_ points is then the whole store.
  bool drop_all_allowed_ = false;
  std::size_t listed_count_ = 0;
};

}  // namespace buffer
