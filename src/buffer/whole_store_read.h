// A read of every page of a closed store, which meets the damage that a listing would meet later.
#pragma once

#include <string>

#include "base/error.h"

namespace buffer {

// Reads every page of the store in `dir` that its entries and its free list use. The caller holds the
// directory's lock. Error: kDamaged when the files are not a sound store (see Store::Open), or the system's
// error. Damage that LMDB does not detect can end the calling process (SIGSEGV, SIGBUS) or keep it
// busy: run it in a process of its own (CheckStore in broken_store.h).
base::Status ReadWholeStore(const std::string& dir);

}  // namespace buffer
