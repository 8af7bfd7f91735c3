// A point buffer that cannot be used must not stop the line. A store that is damaged (not an LMDB file,
// another LMDB version, damaged pages, a data file cut short, or damage met while the service ran) is moved
// aside whole to "<dir>.broken-<UTC time>" beside it, never deleted, and the service goes on with a fresh
// store; its points can be salvaged from there (salvage.h). A file of the wrong owner or mode is reported
// as that and left where it is: the service then runs without a buffer until someone fixes it. A full disk
// and a second instance holding the lock stay fatal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "buffer/point_store.h"
#include "buffer/store.h"

namespace buffer {

// "<dir>.broken-20261216T223000Z" for a store moved aside at `at`.
std::string BrokenStorePath(const std::string& dir, std::chrono::system_clock::time_point at);

// The stores moved aside from `dir`: its siblings named "<name of dir>.broken-*" that are directories,
// oldest first, as `files` lists them. Empty when there are none or the parent cannot be listed.
std::vector<std::string> BrokenStores(const std::string& dir, base::Files& files = base::RealFiles());

// How many points the store in `dir` may hold: "3 points" from the count its header keeps, else an
// estimate from the data file's size ("up to about 120 points (from its 32768-byte data file)").
std::string MayHold(const std::string& dir);

// Why this process cannot use the buffer directory `dir` or a file of its store, when the cause is an owner
// or mode: "<file> belongs to root, not to korvi: chown -h korvi:korvi <file>", "<file> has mode 0400, not
// readable and writable by its owner korvi: chmod u+rw <file>". The names are the real ones of the file's
// owner and of this process's user and group. nullopt when no such cause is found.
std::optional<std::string> AccessProblem(const std::string& dir);

// Reads the whole store in the locked directory `dir` (ReadWholeStore) in a child process, so that damage
// that crashes or loops the reader ends the child, not the caller; a child that runs past `limit` is
// ended. Error: kDamaged with the reason (also for a child that crashed or ran too long), or the reader's
// error of another kind (kPermissionDenied, ...).
base::Status CheckStore(const std::string& dir, std::chrono::seconds limit);

// A buffer that cannot be used: lists nothing, deletes nothing and refuses every save with `reason`, so that
// a point that cannot be posted is answered as not accepted.
class UnusableStore final : public PointStore {
 public:
  explicit UnusableStore(std::string reason) : reason_(std::move(reason)) {}
  std::vector<IPoint> GetExistingPoints() override { return {}; }
  base::Status SavePoints(std::span<const IPoint> points) override;
  base::Status DeleteExistingPoints(std::span<const IPoint>) override { return {}; }

 private:
  std::string reason_;
};

// The service's store, and what to report about it.
struct ServiceStore {
  std::unique_ptr<Store> store;           // null when no buffer can be used
  std::unique_ptr<UnusableStore> unusable;  // set when `store` is null
  std::string report;  // an error for the log, once; empty when the store opened as it was
  std::string moved_to;  // the directory the damaged store was moved to; empty when none was
};

// Opens the service's point buffer in `dir`, checking it first (CheckStore), at time `now`:
// - sound: the store;
// - damaged, or marked damaged while the service ran: the directory is moved aside (BrokenStorePath) and
//   a fresh store opened; `report` names both directories and how many points the old one may hold;
// - an owner or mode that keeps this process out (AccessProblem), or a move that fails: no store, an
//   UnusableStore, and `report` says why.
// The move aside (Files::Rename) and the fresh directory (Files::MakeDirectories) are synced through
// `files` before the fresh store is used.
// Error (for the caller to end on): the directory cannot be made or locked (a second instance), a full
// disk, and failures of other kinds. The store logs on `log`, which must outlive it; `files` must outlive
// it too.
base::Result<ServiceStore> OpenServiceStore(const std::string& dir, std::chrono::system_clock::time_point now,
                                            logging::Logger& log,
                                            std::chrono::seconds check_limit = std::chrono::minutes(5),
                                            base::Files& files = base::RealFiles());

}  // namespace buffer
