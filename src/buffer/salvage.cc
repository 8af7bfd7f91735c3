#include "buffer/salvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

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
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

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

// Reads `size` bytes at `offset`, which the caller has checked to lie within the file (so within off_t).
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
std::size_t pageSize(int fd, uint64_t file_size) {
  std::string meta;
  // The meta page: magic, version, map address, map size, then the free list's record, whose first field
  // holds the page size.
  const std::size_t psize_at = kPageHeader + 8 + sizeof(void*) + sizeof(std::size_t);
  for (uint64_t offset : {uint64_t{0}, uint64_t{4096}, uint64_t{8192}, uint64_t{16384}, uint64_t{65536}}) {
    if (offset + psize_at + 4 > file_size || !readAt(fd, meta, psize_at + 4, offset)) break;
    if (!(at<uint16_t>(meta, sizeof(std::size_t) + 2) & kMetaPage) || at<uint32_t>(meta, kPageHeader) != kMagic) continue;
    uint32_t psize = at<uint32_t>(meta, psize_at);
    if (psize >= 512 && psize <= 65536 && (psize & (psize - 1)) == 0) return psize;
  }
  long system = ::sysconf(_SC_PAGESIZE);
  return system > 0 ? static_cast<std::size_t>(system) : 4096;
}

// One walk over a data file. Offsets and page numbers are 64-bit whatever size_t is, and every offset
// taken from the file is checked against the file's size before anything is computed from it.
class Walk {
 public:
  Walk(int fd, uint64_t file_size, std::size_t psize, const SalvageLimits& limits)
      : fd_(fd), psize_(psize), pages_(file_size / psize), limits_(limits) {}

  void Run() {
    std::string page;
    uint64_t data_end = 0;  // where the stretch of data that holds the page being read ends
    for (uint64_t pgno = 0; pgno < pages_ && !cut_short_; ++pgno) {
      if (pgno * psize_ >= data_end) {
        // Past the stretch of data: find the next one. Holes read as zeros, which hold no page.
        const off_t data = ::lseek(fd_, static_cast<off_t>(pgno * psize_), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // nothing but holes up to the end
        if (data < 0) {
          data_end = pages_ * psize_;  // a file system that cannot tell: everything is data
        } else {
          pgno = static_cast<uint64_t>(data) / psize_;
          const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
          data_end = hole < 0 ? pages_ * psize_ : static_cast<uint64_t>(hole);
          if (pgno >= pages_) break;
        }
      }
      if (!readAt(fd_, page, psize_, pgno * psize_)) break;
      leaf(pgno, page);
    }
  }

  Salvaged Result() {
    Salvaged out;
    out.cut_short = cut_short_;
    for (auto& [key, index] : entries_) {
      if (index == kNone) {
        ++out.undecodable;
      } else {
        out.points.push_back(std::move(points_[index]));
      }
    }
    return out;
  }

 private:
  // Takes `n` bytes out of the budget; false (and the walk ends) when they are not there.
  bool spend(std::size_t n) {
    if (n > limits_.max_bytes - spent_) {
      cut_short_ = true;
      return false;
    }
    spent_ += n;
    return true;
  }

  // The slot of `key`, made (and charged) when new; null when the budget is spent.
  std::size_t* slot(std::string_view key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) return &it->second;
    if (!spend(kSalvageKeyCost)) return nullptr;
    return &entries_.emplace(std::string(key), kNone).first->second;
  }

  // Decodes `value` into `slot` when it is a point and the budget allows.
  void decode(std::size_t& slot, std::string_view value) {
    if (!spend(value.size())) return;
    base::Result<IPoint> point = DecodePoint(value);
    if (!point) return;
    base::Result<std::string> line = EncodePoint(*point);
    if (!line || !spend(line->size() + 1)) return;
    slot = points_.size();
    points_.push_back(std::move(*point));
  }

  // Gives up the entries of `page` when it is a leaf at its own place.
  void leaf(uint64_t pgno, const std::string& page) {
    const uint64_t own = at<std::size_t>(page, 0);
    const uint16_t flags = at<uint16_t>(page, sizeof(std::size_t) + 2);
    const uint16_t lower = at<uint16_t>(page, sizeof(std::size_t) + 4);
    const uint16_t upper = at<uint16_t>(page, sizeof(std::size_t) + 6);
    if (own != pgno || !(flags & kLeafPage) || (flags & (kMetaPage | kLeaf2Page | kSubPage))) return;
    if (lower < kPageHeader || lower > upper || upper > psize_) return;
    for (std::size_t i = 0; i < (lower - kPageHeader) / 2 && !cut_short_; ++i) {
      const std::size_t node = at<uint16_t>(page, kPageHeader + 2 * i);
      if (node < upper || node + kNodeHeader > psize_) continue;
      const uint32_t value_size = at<uint16_t>(page, node) | (uint32_t{at<uint16_t>(page, node + 2)} << 16);
      const uint16_t node_flags = at<uint16_t>(page, node + 4);
      const std::size_t key_size = at<uint16_t>(page, node + 6);
      const std::size_t value_at = node + kNodeHeader + key_size;  // below 2^17: no wrap in 32 bits
      if (value_at > psize_) continue;
      const std::string_view key = std::string_view(page).substr(node + kNodeHeader, key_size);
      if (!isHexKey(key)) continue;  // not one of ours: the free list's entries, or garbage

      std::size_t* s = slot(key);
      if (s == nullptr) return;
      if (*s != kNone) continue;  // a copy of this key gave its point already: nothing more is read
      if (value_size > limits_.max_value) continue;  // not a point, whatever it holds
      if (node_flags & kBigValue) {
        if (value_at + sizeof(std::size_t) > psize_) continue;
        big(*s, at<std::size_t>(page, value_at), value_size);
      } else if (value_at + uint64_t{value_size} <= psize_) {
        decode(*s, std::string_view(page).substr(value_at, value_size));
      }
    }
  }

  // The value of `size` bytes in the overflow pages from `first` on, read and decoded once per run.
  void big(std::size_t& slot, uint64_t first, uint32_t size) {
    if (first >= pages_ || kPageHeader + uint64_t{size} > (pages_ - first) * psize_) return;
    // Read before: its point went to the key that met it first, or it was damaged.
    if (!runs_.insert({first, size}).second) return;
    std::string value;
    if (!readAt(fd_, value, size, first * psize_ + kPageHeader)) return;
    decode(slot, value);
  }

  int fd_;
  uint64_t psize_;
  uint64_t pages_;
  SalvageLimits limits_;
  std::size_t spent_ = 0;
  bool cut_short_ = false;
  std::map<std::string, std::size_t, std::less<>> entries_;  // key -> its point in points_, or kNone
  std::vector<IPoint> points_;
  std::set<std::pair<uint64_t, uint32_t>> runs_;  // overflow runs read: first page and size
};

// Salvages the open data file `fd`, called `name` in errors.
base::Result<Salvaged> salvage(int fd, const std::string& name, const SalvageLimits& limits) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(base::ErrnoError("read " + name, errno, base::FileStep::kRead));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::ErrnoError("read " + name, EINVAL, base::FileStep::kRead));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  Walk walk(fd, file_size, pageSize(fd, file_size), limits);
  walk.Run();
  return walk.Result();
}

}  // namespace

base::Result<Salvaged> SalvageDataFile(int fd, const SalvageLimits& limits) { return salvage(fd, "data file", limits); }

base::Result<Salvaged> SalvagePoints(const std::string& dir, const SalvageLimits& limits) {
  const std::string path = dir + "/data.mdb";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + path, errno, base::FileStep::kOpen));
  base::Result<Salvaged> out = salvage(fd, path, limits);
  ::close(fd);
  return out;
}

}  // namespace buffer
