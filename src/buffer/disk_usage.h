// What a buffer directory takes on disk.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace buffer {

// Bytes the files of the buffer directory `dir` take on disk (allocated blocks, not apparent sizes).
// Error: the directory cannot be listed.
base::Result<std::uint64_t> DiskUsage(const std::string& dir);

}  // namespace buffer
