// Salvage of a point buffer that LMDB can no longer read (a store moved aside, see broken_store.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "buffer/point.h"

namespace buffer {

struct Salvaged {
  std::vector<IPoint> points;   // every entry that decodes, once each, in key order
  std::size_t undecodable = 0;  // entries whose value is damaged or not a point
};

// Reads the data file of the store in `dir` page by page, without LMDB and without trusting its tree:
// every page that still says it is a leaf at its own place gives up the entries it holds, each one checked
// against the page's bounds, so damaged pages elsewhere (the first ones included) lose only their own
// entries. Old copies of pages that LMDB had freed are read too, so the result may hold points that were
// delivered and removed before the store broke. Opens the file read-only and never through a link.
// Error: the data file cannot be opened or read.
base::Result<Salvaged> SalvagePoints(const std::string& dir);

}  // namespace buffer
