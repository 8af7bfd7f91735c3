#include "buffer/salvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "buffer/point_json.h"

namespace buffer {
namespace {

// LMDB's page format on this machine: a page number of pointer size, then 16-bit pad, flags, lower and
// upper bounds, then the 16-bit offsets of the entries. A leaf entry: 16-bit low and high halves of the
// value's size, flags, key size, then the key and the value (or, for a large value, the number of the first
// of its overflow pages, whose content starts after a page header).
constexpr std::size_t kPageHeader = sizeof(std::size_t) + 8;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kMetaPage = 0x08;
constexpr uint16_t kLeaf2Page = 0x20;
constexpr uint16_t kSubPage = 0x40;
constexpr uint16_t kBigValue = 0x01;
constexpr std::size_t kNodeHeader = 8;
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr std::size_t kKeySize = 40;

template <class T>
T at(const std::string& page, std::size_t offset) {
  T v;
  std::memcpy(&v, page.data() + offset, sizeof v);
  return v;
}

bool isHexKey(std::string_view key) {
  if (key.size() != kKeySize) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool readAt(int fd, std::string& buf, std::size_t size, uint64_t offset) {
  buf.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The page size the store was written with, from the first meta page that is intact; else this system's.
std::size_t pageSize(int fd) {
  std::string meta;
  // The meta page: magic, version, map address, map size, then the free list's record, whose first field
  // holds the page size.
  const std::size_t psize_at = kPageHeader + 8 + sizeof(void*) + sizeof(std::size_t);
  for (uint64_t offset : {uint64_t{0}, uint64_t{4096}, uint64_t{8192}, uint64_t{16384}, uint64_t{65536}}) {
    if (!readAt(fd, meta, psize_at + 4, offset)) break;
    if (!(at<uint16_t>(meta, sizeof(std::size_t) + 2) & kMetaPage) || at<uint32_t>(meta, kPageHeader) != kMagic) continue;
    uint32_t psize = at<uint32_t>(meta, psize_at);
    if (psize >= 512 && psize <= 65536 && (psize & (psize - 1)) == 0) return psize;
  }
  long system = ::sysconf(_SC_PAGESIZE);
  return system > 0 ? static_cast<std::size_t>(system) : 4096;
}

}  // namespace

base::Result<Salvaged> SalvagePoints(const std::string& dir) {
  const std::string path = dir + "/data.mdb";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + path, errno, base::FileStep::kOpen));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(base::ErrnoError("read " + path, err, base::FileStep::kRead));
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  const std::size_t psize = pageSize(fd);

  // key -> the point of a copy that decodes, or nullopt while only damaged copies were met
  std::map<std::string, std::optional<IPoint>> entries;
  std::string page, big;
  for (uint64_t pgno = 0; (pgno + 1) * psize <= file_size; ++pgno) {
    if (!readAt(fd, page, psize, pgno * psize)) break;
    const uint64_t own = at<std::size_t>(page, 0);
    const uint16_t flags = at<uint16_t>(page, sizeof(std::size_t) + 2);
    const uint16_t lower = at<uint16_t>(page, sizeof(std::size_t) + 4);
    const uint16_t upper = at<uint16_t>(page, sizeof(std::size_t) + 6);
    if (own != pgno || !(flags & kLeafPage) || (flags & (kMetaPage | kLeaf2Page | kSubPage))) continue;
    if (lower < kPageHeader || lower > upper || upper > psize) continue;
    for (std::size_t i = 0; i < (lower - kPageHeader) / 2; ++i) {
      const std::size_t node = at<uint16_t>(page, kPageHeader + 2 * i);
      if (node < upper || node + kNodeHeader > psize) continue;
      const uint32_t value_size = at<uint16_t>(page, node) | (uint32_t{at<uint16_t>(page, node + 2)} << 16);
      const uint16_t node_flags = at<uint16_t>(page, node + 4);
      const std::size_t key_size = at<uint16_t>(page, node + 6);
      if (node + kNodeHeader + key_size > psize) continue;
      std::string key = page.substr(node + kNodeHeader, key_size);
      if (!isHexKey(key)) continue;  // not one of ours: the free list's entries, or garbage
      std::string_view value;
      const std::size_t value_at = node + kNodeHeader + key_size;
      if (node_flags & kBigValue) {
        if (value_at + sizeof(std::size_t) > psize) continue;
        const uint64_t first = at<std::size_t>(page, value_at);
        if (first * psize + kPageHeader + value_size > file_size || !readAt(fd, big, value_size, first * psize + kPageHeader)) {
          entries.try_emplace(key);
          continue;
        }
        value = big;
      } else {
        if (value_at + value_size > psize) {
          entries.try_emplace(key);
          continue;
        }
        value = std::string_view(page).substr(value_at, value_size);
      }
      std::optional<IPoint>& slot = entries[key];
      if (slot) continue;
      base::Result<IPoint> point = DecodePoint(value);
      if (point) slot = std::move(*point);
    }
  }
  ::close(fd);

  Salvaged out;
  for (auto& [key, point] : entries) {
    if (point) {
      out.points.push_back(std::move(*point));
    } else {
      ++out.undecodable;
    }
  }
  return out;
}

}  // namespace buffer
