#include "buffer/broken_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "buffer/salvage.h"
#include "log/logger.h"
#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

namespace buffer {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kNow = sys_days{std::chrono::year{2026} / 12 / 16} + 22h + 30min + 5s;
constexpr std::size_t kPageSize = 4096;  // the page size of LMDB files on the machines this runs on

std::vector<IPoint> points(int n) {
  std::vector<IPoint> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"logPumping", base::Sprintf("2026-12-16T10:%02d:%02dZ", i / 60 % 60, i % 60), 100.0 + i, "", "",
                   std::map<std::string, std::string>{{"pumpstation", "P1"}, {"source", "Tank A"}, {"destination", "B"}}});
  }
  return out;
}

// A store in `dir` holding `n` points, written in one transaction: every page after the two meta pages is
// then a page of the tree.
void fill(const std::string& dir, int n) {
  logging::Logger log;
  auto store = Store::Open(dir, log);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  std::vector<IPoint> all = points(n);
  ASSERT_TRUE((*store)->SavePoints(all).has_value());
}

void overwrite(const std::string& file, uint64_t offset, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

uint64_t pagesOf(const std::string& file) { return fs::file_size(file) / kPageSize; }

// The kinds of damage a gateway's store meets, each applied to a store of 300 points.
struct Damage {
  const char* name;
  std::function<void(const std::string& data_file)> apply;
  const char* reason;  // in the report
  std::size_t min_salvaged;  // points the salvage still finds, at the least
  std::size_t max_salvaged;
};

const Damage kDamages[] = {
    {"first pages overwritten",
     [](const std::string& f) { overwrite(f, 0, std::string(2 * kPageSize, '\x5a')); },
     "MDB_INVALID", 300, 300},
    {"a page in the middle zeroed",
     [](const std::string& f) { overwrite(f, pagesOf(f) / 2 * kPageSize, std::string(kPageSize, '\0')); },
     "", 250, 299},
    {"cut short",
     [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(pagesOf(f) / 2 * kPageSize)), 0); },
     "the file was cut short", 50, 299},
    {"another LMDB version",
     [](const std::string& f) {
       uint32_t version = 999;  // the meta page's version field follows the page header and the magic
       std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
       overwrite(f, sizeof(std::size_t) + 8 + 4, bytes);
       overwrite(f, kPageSize + sizeof(std::size_t) + 8 + 4, bytes);
     },
     "MDB_VERSION_MISMATCH", 300, 300},
};

TEST(BrokenStore, DamagedStoreIsMovedAsideWholeAndItsPointsSalvaged) {
  logging::Logger log;
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    fakes::TempDir scratch{"broken_store_test"};
    const std::string dir = scratch.path() + "/bufferdb";
    fill(dir, 300);
    d.apply(dir + "/data.mdb");

    base::Result<ServiceStore> opened = OpenServiceStore(dir, kNow, log);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    const std::string moved = dir + ".broken-20261216T223005Z";
    EXPECT_EQ(opened->moved_to, moved);
    ASSERT_NE(opened->store, nullptr);
    EXPECT_EQ(*opened->store->Count(), 0u);
    EXPECT_TRUE(fs::exists(moved + "/data.mdb"));
    EXPECT_NE(opened->report.find("The point buffer in " + dir + " cannot be read ("), std::string::npos)
        << opened->report;
    EXPECT_NE(opened->report.find(d.reason), std::string::npos) << opened->report;
    EXPECT_NE(opened->report.find("it was moved aside to " + moved + ", which may hold "), std::string::npos)
        << opened->report;
    EXPECT_NE(opened->report.find("korvi-pumping-logger-ctl buffer export --store " + moved + " FILE"),
              std::string::npos);
    EXPECT_EQ(BrokenStores(dir), std::vector<std::string>{moved});

    // The fresh store works; the broken one gives up what can still be read.
    ASSERT_TRUE(opened->store->SavePoints(points(1)).has_value());
    base::Result<Salvaged> salvaged = SalvagePoints(moved);
    ASSERT_TRUE(salvaged.has_value()) << salvaged.error().text;
    EXPECT_GE(salvaged->points.size(), d.min_salvaged);
    EXPECT_LE(salvaged->points.size(), d.max_salvaged);
  }
}

TEST(BrokenStore, SoundStoreOpensAsItIsAndSalvageFindsEveryPoint) {
  logging::Logger log;
  fakes::TempDir scratch{"broken_store_test"};
  const std::string dir = scratch.path() + "/bufferdb";
  fill(dir, 300);
  {
    base::Result<ServiceStore> opened = OpenServiceStore(dir, kNow, log);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    ASSERT_NE(opened->store, nullptr);
    EXPECT_EQ(*opened->store->Count(), 300u);
    EXPECT_TRUE(opened->report.empty()) << opened->report;
    EXPECT_TRUE(BrokenStores(dir).empty());
    // A second opener (another instance) fails and moves nothing.
    base::Result<ServiceStore> second = OpenServiceStore(dir, kNow, log);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text.find("another process is using it"), std::string::npos);
    EXPECT_TRUE(BrokenStores(dir).empty());
  }
  base::Result<Salvaged> salvaged = SalvagePoints(dir);
  ASSERT_TRUE(salvaged.has_value());
  ASSERT_EQ(salvaged->points.size(), 300u);
  EXPECT_EQ(salvaged->undecodable, 0u);
  EXPECT_EQ(MayHold(dir), "300 points");
}

TEST(BrokenStore, DamageMetWhileRunningIsMarkedAndMovesTheStoreAsideAtTheNextStart) {
  logging::Logger log;
  fakes::TempDir scratch{"broken_store_test"};
  const std::string dir = scratch.path() + "/bufferdb";
  fill(dir, 300);
  {
    auto store = Store::Open(dir, log);
    ASSERT_TRUE(store.has_value());
    // Every page of the tree is lost under the running store.
    const std::string data = dir + "/data.mdb";
    overwrite(data, 2 * kPageSize, std::string((pagesOf(data) - 2) * kPageSize, '\0'));
    EXPECT_TRUE((*store)->GetExistingPoints().empty());
    EXPECT_TRUE(fs::exists(dir + "/" + kDamageMarkName));
  }
  base::Result<ServiceStore> opened = OpenServiceStore(dir, kNow, log);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_NE(opened->report.find("cannot be read (damage met while the service ran: mdb_"), std::string::npos)
      << opened->report;
  EXPECT_EQ(BrokenStores(dir).size(), 1u);
  EXPECT_TRUE(fs::exists(BrokenStores(dir)[0] + "/" + kDamageMarkName));
}

// After a power cut the damaged store must not be found back under the buffer's name, with the fresh
// store's acknowledged points orphaned: the rename is synced before the fresh directory is made, and the
// fresh directory's entry before the fresh store is written into it.
TEST(BrokenStore, MoveAsideAndFreshDirectoryAreSyncedBeforeTheFreshStoreIsUsed) {
  logging::Logger log;
  fakes::TempDir scratch{"broken_store_test"};
  const std::string dir = scratch.path() + "/bufferdb";
  fill(dir, 3);
  std::ofstream(dir + "/" + kDamageMarkName) << "mdb_get: MDB_CORRUPTED\n";
  fakes::FakeFiles files;
  std::vector<std::string> seen;  // each journal line, and whether the fresh directory held anything then
  files.OnJournal([&](const std::string& line) {
    std::error_code ec;
    seen.push_back(line + (fs::exists(dir) && !fs::is_empty(dir, ec) ? " (not empty)" : ""));
  });
  base::Result<ServiceStore> opened = OpenServiceStore(dir, kNow, log, std::chrono::minutes(5), files);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  const std::string moved = dir + ".broken-20261216T223005Z";
  ASSERT_EQ(opened->moved_to, moved);
  ASSERT_TRUE(opened->store->SavePoints(points(1)).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "rename " + dir + " " + moved,
                      "sync " + scratch.path(),
                      "mkdir " + dir,
                      "sync " + scratch.path(),
                      "sync " + dir,
                      "sync " + dir + " (not empty)",
                      "sync " + scratch.path() + " (not empty)",
                  }));
}

TEST(BrokenStore, MovedAsideNamesAreUtcStampsBesideTheStore) {
  EXPECT_EQ(BrokenStorePath("/var/lib/x/storage/bufferdb/", kNow), "/var/lib/x/storage/bufferdb.broken-20261216T223005Z");
  fakes::TempDir scratch{"broken_store_test"};
  const std::string dir = scratch.path() + "/bufferdb";
  for (const char* name : {"bufferdb.broken-20261216T223005Z", "bufferdb.broken-20250101T000000Z", "bufferdb.old",
                           "other.broken-20250101T000000Z"}) {
    fs::create_directories(scratch.path() + "/" + name);
  }
  std::ofstream(scratch.path() + "/bufferdb.broken-file");  // not a directory
  EXPECT_EQ(BrokenStores(dir), (std::vector<std::string>{dir + ".broken-20250101T000000Z",
                                                        dir + ".broken-20261216T223005Z"}));
  // None when the parent cannot be listed (root, who runs these tests, is never refused that for real).
  fakes::FakeFiles files;
  files.Fail(fakes::FakeFiles::Op::kList, scratch.path(), base::ErrorKind::kPermissionDenied);
  EXPECT_TRUE(BrokenStores(dir, files).empty());
}

TEST(BrokenStore, UnusableStoreRefusesSavesAndListsNothing) {
  UnusableStore store("x belongs to root, not to korvi: chown -h korvi:korvi x");
  base::Status saved = store.SavePoints(points(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "the point buffer cannot be used: x belongs to root, not to korvi: chown -h korvi:korvi x");
  EXPECT_TRUE(store.SavePoints({}).has_value());
  EXPECT_TRUE(store.GetExistingPoints().empty());
}

}  // namespace
}  // namespace buffer
