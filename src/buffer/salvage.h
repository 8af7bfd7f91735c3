// Salvage of a point buffer that LMDB can no longer read (a store moved aside, see broken_store.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "buffer/point.h"

namespace buffer {

// What one salvage may read, hold and hand out. A point's JSON is a few hundred bytes; a damaged or
// crafted file may claim far more, or name one value under many keys.
struct SalvageLimits {
  // A larger value is not read: its entry counts as undecodable.
  std::size_t max_value = std::size_t{64} << 10;
  // The walk stops once it would spend more: each key met is charged kSalvageKeyCost, each value read and
  // decoded its size, each point kept the length of its JSON line with the newline.
  std::size_t max_bytes = std::size_t{64} << 20;
};
// What a key held by the salvage is charged against max_bytes: about what it takes in memory.
inline constexpr std::size_t kSalvageKeyCost = 128;

struct Salvaged {
  std::vector<IPoint> points;   // every entry that decodes, once each, in key order
  std::size_t undecodable = 0;  // entries whose value is damaged, too large, or not a point
  bool cut_short = false;       // the walk stopped at max_bytes: pages after that were not read
};

// Reads the data file of the store in `dir` page by page, without LMDB and without trusting its tree:
// every page that still says it is a leaf at its own place gives up the entries it holds, each one checked
// against the page's and the file's bounds, so damaged pages elsewhere (the first ones included) lose
// only their own entries. Old copies of pages that LMDB had freed are read too, so the result may hold
// points that were delivered and removed before the store broke. A key met again is not read again, a
// large value is read once however many keys name it (it gives its point once), holes of a sparse file
// are skipped, and everything read, held and handed out stays within `limits`. Opens the file read-only
// and never through a link.
// Error: the data file cannot be opened, or is not a regular file.
base::Result<Salvaged> SalvagePoints(const std::string& dir, const SalvageLimits& limits = {});

// The same over the open data file `fd`, which stays the caller's; it is only read, with pread.
// Error: `fd` is not a regular file.
base::Result<Salvaged> SalvageDataFile(int fd, const SalvageLimits& limits = {});

}  // namespace buffer
