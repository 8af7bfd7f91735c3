// The salvage reader against data files crafted page by page: what it reads, holds and hands out stays
// bounded whatever the file claims.
#include "buffer/salvage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "buffer/point_json.h"
#include "tests/fakes/temp_dir.h"

namespace buffer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPsize = 4096;
constexpr std::size_t kHeader = sizeof(std::size_t) + 8;  // a page's header
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A key as the store makes them: 40 lower-case hex digits.
std::string key(int i) { return base::Sprintf("%040x", i); }

// A point whose JSON takes about `size` bytes (at least some hundred).
std::string pointJson(int i, std::size_t size = 0) {
  IPoint p{"logPumping", base::Sprintf("2026-12-16T10:00:%02dZ", i % 60), 100.0 + i, "", "",
           std::map<std::string, std::string>{{"pumpstation", "P1"}}};
  std::string json = *EncodePoint(p);
  if (json.size() < size) (*p.Tags)["note"] = std::string(size - json.size() - 10, 'x');
  return *EncodePoint(p);
}

// One leaf entry: a key with its value in the page, or with the number of the first overflow page and the
// size it claims.
struct Entry {
  std::string key;
  std::string value;
  bool big = false;
  uint64_t first = 0;
  uint32_t size = 0;  // the size written; the value's own when 0
};

Entry inline_(std::string k, std::string v) { return Entry{std::move(k), std::move(v)}; }
Entry overflow(std::string k, uint64_t first, uint32_t size) { return Entry{std::move(k), "", true, first, size}; }

// A data file written page by page in LMDB's layout on this machine; pages not written are holes.
class Crafted {
 public:
  Crafted() {
    for (uint64_t pgno : {0, 1}) meta(pgno);
  }

  // A leaf page holding `entries`, each named by `repeat` offsets.
  void Leaf(uint64_t pgno, const std::vector<Entry>& entries, std::size_t repeat = 1) {
    std::string page = header(pgno, 0x02);
    std::size_t upper = kPsize;
    std::vector<uint16_t> offsets;
    for (const Entry& e : entries) {
      std::string node;
      uint32_t size = e.size != 0 ? e.size : static_cast<uint32_t>(e.value.size());
      put<uint16_t>(node, static_cast<uint16_t>(size & 0xffff));
      put<uint16_t>(node, static_cast<uint16_t>(size >> 16));
      put<uint16_t>(node, e.big ? 1 : 0);
      put<uint16_t>(node, static_cast<uint16_t>(e.key.size()));
      node += e.key;
      if (e.big) {
        put<std::size_t>(node, static_cast<std::size_t>(e.first));
      } else {
        node += e.value;
      }
      upper -= node.size() + (node.size() & 1);
      page.replace(upper, node.size(), node);
      for (std::size_t r = 0; r < repeat; ++r) offsets.push_back(static_cast<uint16_t>(upper));
    }
    const std::size_t lower = kHeader + 2 * offsets.size();
    ASSERT_LE(lower, upper) << "entries do not fit one page";
    std::memcpy(&page[sizeof(std::size_t) + 4], &lower, 2);
    std::memcpy(&page[sizeof(std::size_t) + 6], &upper, 2);
    std::memcpy(&page[kHeader], offsets.data(), 2 * offsets.size());
    pages_[pgno] = page;
  }

  // Overflow pages from `pgno` on holding `value`.
  void Overflow(uint64_t pgno, const std::string& value) {
    std::string run = header(pgno, 0x04).substr(0, kHeader) + value;
    run.resize((run.size() + kPsize - 1) / kPsize * kPsize, '\0');
    pages_[pgno] = run;
  }

  // Writes the file as `dir`/data.mdb, `apparent` bytes long at least (a sparse file when larger).
  void Write(const std::string& dir, uint64_t apparent = 0) {
    fs::create_directories(dir);
    const std::string path = dir + "/data.mdb";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t end = 0;
    for (const auto& [pgno, bytes] : pages_) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(pgno * kPsize)),
                static_cast<ssize_t>(bytes.size()));
      end = std::max<uint64_t>(end, pgno * kPsize + bytes.size());
    }
    if (apparent > end) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(apparent)), 0);
    }
    ::close(fd);
  }

 private:
  template <class T>
  static void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }

  static std::string header(uint64_t pgno, uint16_t flags) {
    std::string page(kPsize, '\0');
    std::size_t own = static_cast<std::size_t>(pgno);
    std::memcpy(&page[0], &own, sizeof own);
    std::memcpy(&page[sizeof(std::size_t) + 2], &flags, 2);
    return page;
  }

  // A meta page: magic, version, map address and size, then the page size.
  void meta(uint64_t pgno) {
    std::string page = header(pgno, 0x08);
    uint32_t magic = 0xBEEFC0DE, psize = kPsize;
    std::memcpy(&page[kHeader], &magic, 4);
    std::memcpy(&page[kHeader + 8 + sizeof(void*) + sizeof(std::size_t)], &psize, 4);
    pages_[pgno] = page;
  }

  std::map<uint64_t, std::string> pages_;
};

// The bytes this process has read through system calls so far, holes and cached pages included; 0 where
// the kernel does not count them.
uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// What a salvage in a child process found, and what it cost.
struct Outcome {
  bool ran = false;  // the child salvaged and reported; false: it failed or died (out of memory, say)
  std::size_t points = 0;
  std::size_t undecodable = 0;
  bool cut_short = false;
  uint64_t read = 0;  // bytes read, as bytesRead counts them
  uint64_t json = 0;  // bytes of the points' JSON lines
};

// Salvages `dir` in a child whose address space may grow by 512 MiB at most (a gateway has less), so that
// an allocation sized by the file shows as a child that died.
Outcome salvageInChild(const std::string& dir, const SalvageLimits& limits = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  // The child never returns into the test framework: what would throw there (an allocation refused)
  // ends it instead.
  if (pid == 0) [&]() noexcept {
    ::close(fds[0]);
    // The address space now, from /proc; sanitizers reserve much of it up front.
    std::ifstream status("/proc/self/status");
    std::string word;
    uint64_t vm_kib = 0;
    while (status >> word) {
      if (word == "VmSize:" && status >> vm_kib) break;
    }
    rlimit limit{(vm_kib << 10) + 512 * kMiB, (vm_kib << 10) + 512 * kMiB};
    if (vm_kib != 0) ::setrlimit(RLIMIT_AS, &limit);
    Outcome out;
    const uint64_t before = bytesRead();
    base::Result<Salvaged> salvaged = SalvagePoints(dir, limits);
    out.read = bytesRead() - before;
    if (salvaged) {
      out.ran = true;
      out.points = salvaged->points.size();
      out.undecodable = salvaged->undecodable;
      out.cut_short = salvaged->cut_short;
      for (const IPoint& p : salvaged->points) out.json += EncodePoint(p)->size() + 1;
    }
    ssize_t n = ::write(fds[1], &out, sizeof out);
    ::_exit(n == sizeof out ? 0 : 1);
  }();
  ::close(fds[1]);
  Outcome out;
  ssize_t n = ::read(fds[0], &out, sizeof out);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != sizeof out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return out;
}

// Whether the file system under `dir` reports holes (else a sparse file reads as data to the end).
bool reportsHoles(const std::string& dir) {
  int fd = ::open((dir + "/data.mdb").c_str(), O_RDONLY | O_CLOEXEC);
  off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  off_t end = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return hole >= 0 && hole < end;
}

TEST(Salvage, ReadsInlineAndOverflowValuesOfACraftedFile) {
  fakes::TempDir scratch{"salvage_test"};
  Crafted file;
  const std::string large = pointJson(2, 6000);
  file.Leaf(2, {inline_(key(1), pointJson(1)), overflow(key(2), 3, static_cast<uint32_t>(large.size())),
                inline_(key(3), "{\"value\": true}")});
  file.Overflow(3, large);
  file.Write(scratch.path());
  base::Result<Salvaged> salvaged = SalvagePoints(scratch.path());
  ASSERT_TRUE(salvaged) << salvaged.error().text;
  ASSERT_EQ(salvaged->points.size(), 2u);
  EXPECT_EQ(*EncodePoint(salvaged->points[0]), pointJson(1));
  EXPECT_EQ(*EncodePoint(salvaged->points[1]), large);
  EXPECT_EQ(salvaged->undecodable, 1u);
  EXPECT_FALSE(salvaged->cut_short);
}

// 12 KiB of data in an 8 GiB sparse file, one entry claiming a 4 GiB value: the walk reads the data, not
// the holes, and the claim is not read at all.
TEST(Salvage, ASparseFileIsReadByItsDataAndAHugeClaimIsNotRead) {
  fakes::TempDir scratch{"salvage_test"};
  Crafted file;
  file.Leaf(2, {overflow(key(1), 3, 0xFFFFFFFFu), inline_(key(2), pointJson(2))});
  const uint64_t far = (uint64_t{6} << 30) / kPsize;  // a leaf 6 GiB in, after a hole
  file.Leaf(far, {inline_(key(3), pointJson(3))});
  file.Write(scratch.path(), uint64_t{8} << 30);
  if (!reportsHoles(scratch.path())) GTEST_SKIP() << "the file system under /tmp does not report holes";

  Outcome out = salvageInChild(scratch.path());
  ASSERT_TRUE(out.ran) << "the salvage failed or ran out of memory";
  EXPECT_EQ(out.points, 2u);
  EXPECT_EQ(out.undecodable, 1u);
  EXPECT_LT(out.read, 4 * kMiB);
}

// Many keys naming one large value: the value is read once at most, and gives its point once.
TEST(Salvage, KeysNamingOneValueReadItOnce) {
  struct Case {
    const char* name;
    std::size_t value_size;
    std::size_t keys;
    std::size_t repeat;  // offsets naming each key's entry
    std::size_t want_points;
    std::size_t want_undecodable;
  };
  const Case kCases[] = {
      {"700 keys, a 1 MiB value", kMiB, 700, 1, 0, 700},            // not a point: never read
      {"700 keys, a 60 KiB point", 60 << 10, 700, 1, 1, 699},       // read once
      {"2 000 offsets to one 16 MiB value", 16 * kMiB, 1, 2000, 0, 1},
      {"2 000 offsets to one 60 KiB point", 60 << 10, 1, 2000, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir scratch{"salvage_test"};
    Crafted file;
    constexpr std::size_t kPerLeaf = 60;
    const uint64_t value_page = 2 + (c.keys + kPerLeaf - 1) / kPerLeaf;
    const std::string value = pointJson(1, c.value_size);
    for (std::size_t k = 0; k < c.keys; k += kPerLeaf) {
      std::vector<Entry> entries;
      for (std::size_t i = k; i < std::min(c.keys, k + kPerLeaf); ++i) {
        entries.push_back(overflow(key(static_cast<int>(i)), value_page, static_cast<uint32_t>(value.size())));
      }
      file.Leaf(2 + k / kPerLeaf, entries, c.repeat);
    }
    file.Overflow(value_page, value);
    file.Write(scratch.path());

    Outcome out = salvageInChild(scratch.path());
    EXPECT_TRUE(out.ran) << "the salvage failed or ran out of memory";
    if (!out.ran) continue;
    EXPECT_EQ(out.points, c.want_points);
    EXPECT_EQ(out.undecodable, c.want_undecodable);
    EXPECT_LT(out.read, fs::file_size(scratch.path() + "/data.mdb") + kMiB);  // each page once, and little more
    EXPECT_LT(out.json, kMiB);
  }
}

// Sizes and page numbers that overflow 32 or 64 bits when added or multiplied name nothing, even where
// the wrapped offset would land on a point.
TEST(Salvage, ClaimsThatWrapAroundNameNothing) {
  // Page 3 holds a point as an overflow page would: a first page that wraps to 3 finds it.
  const uint64_t wraps_to_3 = sizeof(std::size_t) == 8 ? (uint64_t{1} << 52) + 3 : 0xFFFFFFFFu;
  std::string point = pointJson(1);
  if (point.size() % 2 != 0) point += ' ';  // the entry then ends at the page's end, where a wrapped size stops
  struct Case {
    const char* name;
    Entry entry;
  };
  const Case kCases[] = {
      {"first page times page size wraps", overflow(key(1), wraps_to_3, static_cast<uint32_t>(point.size()))},
      {"value offset plus size wraps", Entry{key(1), point, false, 0, 0xFFFFFFFFu - 40}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir scratch{"salvage_test"};
    Crafted file;
    file.Leaf(2, {c.entry});
    file.Overflow(3, point);
    file.Write(scratch.path());
    base::Result<Salvaged> salvaged = SalvagePoints(scratch.path());
    ASSERT_TRUE(salvaged) << salvaged.error().text;
    EXPECT_EQ(salvaged->points.size(), 0u);
    EXPECT_EQ(salvaged->undecodable, 1u);
  }
}

// Past its budget the salvage stops and says so; what it kept stays within the budget.
TEST(Salvage, StopsAtItsBudgetAndSaysSo) {
  fakes::TempDir scratch{"salvage_test"};
  Crafted file;
  for (int leaf = 0; leaf < 20; ++leaf) {
    std::vector<Entry> entries;
    for (int i = 0; i < 10; ++i) entries.push_back(inline_(key(leaf * 10 + i), pointJson(leaf * 10 + i)));
    file.Leaf(2 + static_cast<uint64_t>(leaf), entries);
  }
  file.Write(scratch.path());

  Outcome all = salvageInChild(scratch.path());
  ASSERT_TRUE(all.ran);
  EXPECT_EQ(all.points, 200u);
  EXPECT_FALSE(all.cut_short);

  const SalvageLimits small{.max_bytes = 16 << 10};
  Outcome part = salvageInChild(scratch.path(), small);
  ASSERT_TRUE(part.ran);
  EXPECT_TRUE(part.cut_short);
  EXPECT_GT(part.points, 0u);
  EXPECT_LT(part.points, 200u);
  EXPECT_LE(part.json + part.points * kSalvageKeyCost, small.max_bytes);
}

}  // namespace
}  // namespace buffer
