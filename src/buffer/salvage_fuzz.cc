// Fuzz target for the salvage reader: any input, taken as a store's data file, is walked without a crash
// or a sanitizer report, and what it gives stays within the limits it was given: once with the defaults,
// once with limits small enough that the input reaches them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "buffer/point_json.h"
#include "buffer/salvage.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "salvage fuzz: %s\n", what);
  std::abort();
}

void check(int fd, const buffer::SalvageLimits& limits) {
  base::Result<buffer::Salvaged> salvaged = buffer::SalvageDataFile(fd, limits);
  if (!salvaged) fail("a regular file was refused");
  std::size_t kept = 0;
  for (const buffer::IPoint& p : salvaged->points) {
    base::Result<std::string> line = buffer::EncodePoint(p);
    if (!line) fail("a salvaged point does not encode");
    kept += line->size() + 1 + buffer::kSalvageKeyCost;
  }
  if (kept > limits.max_bytes) fail("the points kept exceed the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file in memory: the reader takes a descriptor and seeks for holes, as on disk.
  static const int fd = ::memfd_create("salvage-fuzz", MFD_CLOEXEC);
  if (fd < 0) fail("no memfd");
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    fail("cannot write the memfd");
  }
  check(fd, buffer::SalvageLimits{});
  check(fd, buffer::SalvageLimits{.max_value = 512, .max_bytes = 2048});
  return 0;
}
