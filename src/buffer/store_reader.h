// A read-only view of the point buffer, for a process other than its owner (the control tool).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "buffer/point.h"

struct MDB_env;

namespace buffer {

// A read-only view of the store in a directory that a running service may be writing at the same time.
// Takes no lock and creates nothing: LMDB's reader table keeps the writer from reusing the pages a
// listing reads, so each listing is one consistent snapshot. Not thread-safe.
class StoreReader {
 public:
  // Error: there is no store in `dir` (no data file), or LMDB cannot open it read-only.
  static base::Result<std::unique_ptr<StoreReader>> Open(const std::string& dir);
  ~StoreReader();
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // Calls `visit` for every entry in key order, all within one read transaction: the entry's key and its
  // point, or the decoding error of a value that is not a point. Error: the transaction failed.
  base::Status ForEach(const std::function<void(std::string_view key, const base::Result<IPoint>& point)>& visit);

  // The number of entries. Error: the transaction failed.
  base::Result<std::size_t> Count();

 private:
  StoreReader(MDB_env* env, unsigned int dbi) : env_(env), dbi_(dbi) {}
  template <class F>
  base::Status readTxn(F&& step);

  MDB_env* env_;
  unsigned int dbi_;
};

}  // namespace buffer
