/*
 * Tests the point buffer against real LMDB files in a temporary directory, from signature and key
 * texts to full maps and full disks. The fixture opens a store before each test; tests that need a
 * damaged value close it, write the raw entry through LMDB directly and open it again. Expected
 * listings are built by hashing the same generated points and sorting the keys, since the store
 * lists by key and not by time. Failures are checked through both the returned error and the
 * captured log, because some operations report only there.
 */
#include "buffer/store.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "buffer/point_json.h"
#include "log/logger.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

namespace buffer {
namespace {

using Tags = std::map<std::string, std::string>;

// The point whose signature and key are spelled out as literals below, so a change in the key
// format shows up as a mismatch with stored data.
IPoint examplePoint() {
  return IPoint{"logPumping", "2024-05-01T08:30:00Z", 750, "", "",
                Tags{{"pumpstation", "P1"}, {"source", "R1"}, {"destination", "R2"}}};
}

// Distinct pumping points, as the publisher makes them.
std::vector<IPoint> pumpingPoints(int n, int first = 0) {
  std::vector<IPoint> points;
  for (int i = first; i < first + n; ++i) {
    // Both time and value follow i: i = 50 gives 00:00:50 and value 150. Times repeat after 86400
    // points, but the value 100 + i never does, so keys stay distinct and different ranges of i do
    // not overlap.
    points.push_back(IPoint{"logPumping", base::Sprintf("2024-05-01T%02d:%02d:%02dZ", i / 3600 % 24, i / 60 % 60, i % 60),
                            static_cast<double>(100 + i), "", "",
                            Tags{{"pumpstation", "P1"}, {"source", "R1"}, {"destination", "R2"}}});
  }
  return points;
}

// Keeps the order of the points, so a listing's own order can be compared.
std::vector<std::string> keysOf(const std::vector<IPoint>& points) {
  std::vector<std::string> keys;
  for (const IPoint& p : points) keys.push_back(pointStorageKey(p));
  return keys;
}

// Plain string order equals LMDB's default byte order for these keys, so this is the order a
// listing must have.
std::vector<std::string> sortedKeys(const std::vector<IPoint>& points) {
  std::vector<std::string> keys = keysOf(points);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Reads or writes one raw entry of a closed store's directory, bypassing the store.
std::string rawEntry(const std::string& dir, const std::string& k, const std::string* put = nullptr) {
  // The store must be closed first, as LMDB does not support opening one environment twice in a
  // process. The result is empty after a put and also when the key is absent.
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  EXPECT_EQ(mdb_env_open(env, dir.c_str(), 0, 0600), 0);
  MDB_txn* txn = nullptr;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  EXPECT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  // MDB_val takes a non-const pointer for input too; LMDB does not write through it here.
  MDB_val key{k.size(), const_cast<char*>(k.data())};
  MDB_val value{};
  std::string out;
  if (put) {
    value = MDB_val{put->size(), const_cast<char*>(put->data())};
    EXPECT_EQ(mdb_put(txn, dbi, &key, &value, 0), 0);
  } else if (mdb_get(txn, dbi, &key, &value) == 0) {
    // Copied before the commit, because the value points into the map and is valid only within the
    // transaction.
    out.assign(static_cast<const char*>(value.mv_data), value.mv_size);
  }
  EXPECT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
  return out;
}

// ----- Location, signature and key

TEST(PointKeyTest, SignatureAndKeyOfAPumpingPoint) {
  // The empty tag key and tag value leave three bars in a row after the value.
  EXPECT_EQ(pointSignature(examplePoint()),
            "logPumping|2024-05-01T08:30:00Z|750.000000|||destination=R2,pumpstation=P1,source=R1");
  EXPECT_EQ(pointStorageKey(examplePoint()), "c6daa683288835c88d7f176a5025207d15383d57");
}

TEST(PointKeyTest, SignatureFieldsAsTheyCome) {
  struct Case {
    IPoint point;
    const char* want;
  };
  // The first two cases show that absent tags and an empty tag map give the same signature, and so
  // the same key.
  const Case kCases[] = {
      {IPoint{"", "t", 0.5, "", "", std::nullopt}, "|t|0.500000|||"},
      {IPoint{"", "t", 0.5, "", "", Tags{}}, "|t|0.500000|||"},
      {IPoint{"m", "t", -0.0, "k", "v", std::nullopt}, "m|t|-0.000000|k|v|"},
      {IPoint{"m", "t", 1e21, "", "", std::nullopt}, "m|t|1000000000000000000000.000000|||"},
      // Six decimals rounded as printf's "%f" rounds them: an exact tie goes to the even digit.
      {IPoint{"m", "t", 0.0078125, "", "", std::nullopt}, "m|t|0.007812|||"},
      {IPoint{"m", "t", 1.0000005000000001, "", "", std::nullopt}, "m|t|1.000001|||"},
      // Sorted as name=value texts: "a!=y" comes before "a=z" although the name "a" sorts before "a!".
      {IPoint{"m", "t", 1, "", "", Tags{{"a", "z"}, {"a!", "y"}}}, "m|t|1.000000|||a!=y,a=z"},
      // Nothing is escaped.
      {IPoint{"a|b", "t", 2, "=", ",", Tags{{"x=", ",|"}}}, "a|b|t|2.000000|=|,|x==,|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(pointSignature(c.point), c.want);
  }
  // Pins the hash for a signature with an empty measurement and no tags, "|t|0.500000|||".
  EXPECT_EQ(pointStorageKey(kCases[0].point), "24a3ade2e6b34e47886142dd5b9eb2533ce2d80a");
}

// ----- The store on disk

class StoreTest : public testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen(StoreOptions options = {}) {
    // The old store has to go first: while it is open it holds the directory lock and the new Open
    // would be refused.
    store_.reset();
    base::Result<std::unique_ptr<Store>> opened = Store::Open(dir_.path(), log_.logger(), options);
    // A failed assertion leaves only this function, with store_ null.
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    store_ = std::move(*opened);
  }

  // Needs an open store, since value() has no count to give after Close.
  std::size_t Count() { return store_->Count().value(); }

  fakes::TempDir dir_{"buffer_test"};
  fakes::CapturingLogger log_;
  // Declared last so that it is destroyed first, while the logger it refers to and the directory
  // still exist.
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, EmptyStoreListsNothingAndEmptyListsChangeNothing) {
  EXPECT_TRUE(store_->GetExistingPoints().empty());
  EXPECT_TRUE(store_->SavePoints({}).has_value());
  EXPECT_TRUE(store_->DeleteExistingPoints({}).has_value());
  EXPECT_EQ(Count(), 0u);
  // An empty save returns before its usual "Saving points to BufferDB" line, so even that must be
  // absent.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(StoreTest, SavesEachPointsJsonUnderItsKeyAndKeepsItAcrossReopen) {
  std::vector<IPoint> points{examplePoint()};
  ASSERT_TRUE(store_->SavePoints(points).has_value());
  EXPECT_TRUE(log_.Has("Saving points to BufferDB"));

  // Releases the environment so that rawEntry can open the same files.
  store_->Close();
  EXPECT_EQ(rawEntry(dir_.path(), "c6daa683288835c88d7f176a5025207d15383d57"), EncodePoint(examplePoint()).value());

  Reopen();
  EXPECT_EQ(store_->GetExistingPoints(), points);
}

TEST_F(StoreTest, EqualPointsShareOneEntry) {
  std::vector<IPoint> twice{examplePoint(), examplePoint()};
  // Covers a twin within one list; the next save covers a twin of an entry already on disk.
  ASSERT_TRUE(store_->SavePoints(twice).has_value());
  ASSERT_TRUE(store_->SavePoints(std::span(twice).first(1)).has_value());
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(store_->GetExistingPoints().size(), 1u);
}

TEST_F(StoreTest, ListsAtMostTheLowestThousandKeysAndDeletesTheBatch) {
  struct Case {
    int stored;
    std::size_t left_after_delete;
  };
  // 999 is under the cap, so the batch is the whole store and may be dropped at once. 1000 reaches
  // the cap, so the listing cannot prove it saw everything and deletion goes key by key, still
  // leaving 0. 2500 leaves 2500 - 1000 = 1500.
  const Case kCases[] = {{999, 0}, {1000, 0}, {2500, 1500}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    // Clears what the previous case left, so the counts start from zero.
    store_->FlushDB();
    std::vector<IPoint> all = pumpingPoints(c.stored);
    ASSERT_TRUE(store_->SavePoints(all).has_value());
    std::vector<std::string> want = sortedKeys(all);

    std::vector<IPoint> batch = store_->GetExistingPoints();
    // Stops here on a wrong size, as the iterator arithmetic below relies on it.
    ASSERT_EQ(batch.size(), std::min<std::size_t>(c.stored, kReadCap));
    EXPECT_EQ(keysOf(batch), std::vector<std::string>(want.begin(), want.begin() + batch.size()));

    ASSERT_TRUE(store_->DeleteExistingPoints(batch).has_value());
    EXPECT_EQ(Count(), c.left_after_delete);
    if (c.left_after_delete > 0) {
      std::vector<IPoint> next = store_->GetExistingPoints();
      ASSERT_EQ(next.size(), kReadCap);
      // With the lowest 1000 keys gone, the second listing must begin at sorted position 1000 and
      // end before 2000.
      EXPECT_EQ(keysOf(next), std::vector<std::string>(want.begin() + 1000, want.begin() + 2000));
    }
  }
  EXPECT_FALSE(log_.Has("Error"));
}

TEST_F(StoreTest, ValueThatDoesNotDecodeIsPassedOverAndKeptWhileTheRestIsDelivered) {
  std::vector<IPoint> all = pumpingPoints(10);
  ASSERT_TRUE(store_->SavePoints(all).has_value());
  std::vector<std::string> keys = sortedKeys(all);
  store_->Close();
  const std::string kCorrupt = R"({"time":5})";
  // Position 4 of 10 in key order leaves good entries on both sides, so the test shows that
  // listing continues past the bad one.
  rawEntry(dir_.path(), keys[4], &kCorrupt);
  Reopen();

  // The bad value is reported and passed over; the points after it are still listed and delivered.
  std::vector<IPoint> batch = store_->GetExistingPoints();
  std::vector<std::string> good = keys;
  good.erase(good.begin() + 4);
  EXPECT_EQ(keysOf(batch), good);
  EXPECT_TRUE(log_.Has("Error getting existing points: value of " + keys[4] + R"(: json: cannot decode number)"));

  // The listing was not clean, so the batch is deleted key by key: the bad entry stays for inspection.
  ASSERT_TRUE(store_->DeleteExistingPoints(batch).has_value());
  EXPECT_EQ(Count(), 1u);
  // A listing that finds only the bad entry returns nothing, and the count after it shows that
  // listing does not remove the entry.
  EXPECT_TRUE(store_->GetExistingPoints().empty());
  EXPECT_EQ(Count(), 1u);
}

TEST_F(StoreTest, PointSavedAfterTheListingSurvivesTheBatchDelete) {
  ASSERT_TRUE(store_->SavePoints(pumpingPoints(3)).has_value());
  std::vector<IPoint> batch = store_->GetExistingPoints();
  ASSERT_EQ(batch.size(), 3u);
  // Starts at 50 to be distinct from points 0 to 2.
  std::vector<IPoint> late = pumpingPoints(1, 50);
  ASSERT_TRUE(store_->SavePoints(late).has_value());

  // The batch still has the size of the last listing, 3, but the store now holds 4 entries.
  // Dropping everything would lose the late point, so the save must have ruled that out.
  ASSERT_TRUE(store_->DeleteExistingPoints(batch).has_value());
  EXPECT_EQ(store_->GetExistingPoints(), late);
}

TEST_F(StoreTest, ReaderSeesTheEntriesWhileTheWriterHoldsTheLockAndTakesNoLock) {
  ASSERT_TRUE(store_->SavePoints(pumpingPoints(3)).has_value());
  base::Result<std::unique_ptr<StoreReader>> reader = StoreReader::Open(dir_.path());
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  EXPECT_EQ((*reader)->Count().value(), 3u);

  // The lock is the writer's, seen from the kernel's table with this process as holder.
  base::Result<std::optional<int>> holder = LockHolder(dir_.path());
  ASSERT_TRUE(holder.has_value()) << holder.error().text;
  EXPECT_EQ(*holder, std::optional<int>(::getpid()));

  // A save after the reader opened is seen by its next listing, in key order.
  std::vector<IPoint> late = pumpingPoints(1, 50);
  ASSERT_TRUE(store_->SavePoints(late).has_value());
  std::vector<std::string> keys;
  ASSERT_TRUE((*reader)->ForEach([&](std::string_view key, const base::Result<IPoint>& point) {
    EXPECT_TRUE(point.has_value());
    // Copies the key, since the view does not outlive the listing's transaction.
    keys.emplace_back(key);
  }).has_value());
  std::vector<IPoint> all = pumpingPoints(3);
  all.insert(all.end(), late.begin(), late.end());
  EXPECT_EQ(keys, sortedKeys(all));

  // Closing the writer frees the lock; the reader never held it, so a new writer opens.
  store_.reset();
  EXPECT_EQ(LockHolder(dir_.path()).value(), std::nullopt);
  Reopen();
  // The reader opened before the writer was replaced still works and counts 3 + 1 entries.
  EXPECT_EQ((*reader)->Count().value(), 4u);
}

TEST_F(StoreTest, ReaderReportsAValueThatDoesNotDecodeAndGoesOn) {
  std::vector<IPoint> all = pumpingPoints(3);
  ASSERT_TRUE(store_->SavePoints(all).has_value());
  std::vector<std::string> keys = sortedKeys(all);
  store_->Close();
  const std::string kCorrupt = "{";
  // The middle of three keys, so a good entry must still be visited after the error.
  rawEntry(dir_.path(), keys[1], &kCorrupt);
  auto reader = StoreReader::Open(dir_.path());
  ASSERT_TRUE(reader.has_value());
  int good = 0, bad = 0;
  // The conditional picks the counter to increment: good for a decoded point, bad for an error.
  ASSERT_TRUE((*reader)->ForEach([&](std::string_view, const base::Result<IPoint>& p) { (p ? good : bad)++; }).has_value());
  EXPECT_EQ(good, 2);
  EXPECT_EQ(bad, 1);
}

TEST(StoreReaderTest, MissingStoreIsAnErrorAndNothingIsCreated) {
  fakes::TempDir dir{"buffer_test"};
  std::string missing = dir.path() + "/none";
  base::Result<std::unique_ptr<StoreReader>> reader = StoreReader::Open(missing);
  ASSERT_FALSE(reader.has_value());
  EXPECT_NE(reader.error().text.find("no point buffer in " + missing), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A missing directory means no holder, which is a successful empty answer, whereas its disk
  // usage is an error.
  EXPECT_EQ(LockHolder(missing).value(), std::nullopt);
  EXPECT_FALSE(DiskUsage(missing).has_value());
}

TEST_F(StoreTest, SecondOpenerIsRefusedWhileTheFirstKeepsWorking) {
  base::Result<std::unique_ptr<Store>> second = Store::Open(dir_.path(), log_.logger());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "cannot lock buffer directory " + dir_.path() + ": another process is using it");

  ASSERT_TRUE(store_->SavePoints(pumpingPoints(2)).has_value());
  EXPECT_EQ(store_->GetExistingPoints().size(), 2u);

  // Close alone must free the lock; the store object still exists when the next Open succeeds.
  store_->Close();
  EXPECT_TRUE(Store::Open(dir_.path(), log_.logger()).has_value());
}

// The storage directory's entry and the store's must reach the disk before the first point is saved and
// acknowledged: where a file system commits a new entry only with its directory (f2fs, UBIFS), a power cut
// could otherwise leave no buffer at all. Each directory that gets a new entry is synced while the new
// directory is still empty, and again once LMDB has made its files.
TEST_F(StoreTest, SyncsEachNewDirectoryEntryBeforeTheFirstWriteIntoIt) {
  const std::string storage = dir_.path() + "/storage";
  const std::string bufferdb = storage + "/bufferdb";
  fakes::FakeFiles files;
  std::vector<std::string> seen;  // each journal line with what the store's directory held then
  files.OnJournal([&](const std::string& line) {
    std::error_code ec;
    // A directory that does not exist yet counts as empty; testing that first avoids asking
    // is_empty about a missing path.
    const bool empty = !std::filesystem::exists(bufferdb) || std::filesystem::is_empty(bufferdb, ec);
    seen.push_back(line + (empty ? "" : " (not empty)"));
  });
  base::Result<std::unique_ptr<Store>> opened = Store::Open(bufferdb, log_.logger(), StoreOptions{.files = &files});
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  ASSERT_TRUE((*opened)->SavePoints(pumpingPoints(1)).has_value());
  // The exact list also shows that the save adds no line: LMDB syncs its data file itself, not
  // through the injected file system.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "mkdir " + storage,
                      "sync " + dir_.path(),
                      "mkdir " + bufferdb,
                      "sync " + storage,
                      "sync " + bufferdb,
                      "sync " + bufferdb + " (not empty)",
                      "sync " + storage + " (not empty)",
                  }));
}

TEST_F(StoreTest, MakesMissingDirectoriesForTheOwnerOnly) {
  std::string nested = dir_.path() + "/a/b/c";
  base::Result<std::unique_ptr<Store>> opened = Store::Open(nested, log_.logger());
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // The intermediate directories are checked too, not just the last one.
  for (const std::string& d : {dir_.path() + "/a", dir_.path() + "/a/b", nested}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // A path through a file cannot be made.
  base::Result<std::unique_ptr<Store>> under_file = Store::Open(dir_.path() + "/buffer.lock/x", log_.logger());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().text,
            "cannot create buffer directory: mkdir " + dir_.path() + "/buffer.lock/x: Not a directory");

  // A directory the service may not make, as when it runs unprivileged under a root-owned path.
  fakes::FakeFiles files;
  const std::string denied = dir_.path() + "/denied";
  // The refusal is injected because a test running as root would not be stopped by real
  // permissions.
  files.Fail(fakes::FakeFiles::Op::kMakeDirectories, denied, base::ErrorKind::kPermissionDenied);
  base::Result<std::unique_ptr<Store>> refused = Store::Open(denied, log_.logger(), StoreOptions{.files = &files});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, base::ErrorKind::kPermissionDenied);
  EXPECT_EQ(refused.error().text, "cannot create buffer directory: mkdir " + denied + ": Permission denied");
}

TEST_F(StoreTest, OperationsAfterCloseFailWithTheClosedError) {
  store_->Close();
  // Drops earlier lines so that the checks below match only what the closed store logs.
  log_.Clear();
  base::Status saved = store_->SavePoints(pumpingPoints(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "buffer store is closed");
  EXPECT_TRUE(log_.Has("Error saving points to BufferDB: buffer store is closed"));

  EXPECT_TRUE(store_->GetExistingPoints().empty());
  EXPECT_TRUE(log_.Has("Error getting existing points: buffer store is closed"));

  EXPECT_FALSE(store_->DeleteExistingPoints(pumpingPoints(1)).has_value());
  // FlushDB returns nothing, so the log is the only place its failure shows.
  store_->FlushDB();
  EXPECT_TRUE(log_.Has("Error flushing BufferDB: buffer store is closed"));
}

TEST_F(StoreTest, PointThatDoesNotEncodeStoresNothingOfItsList) {
  std::vector<IPoint> points = pumpingPoints(3);
  // JSON has no NaN, so encoding fails at the second of three points. The count of 0 proves that
  // the first, which is valid, was not stored either.
  points[1].Value = std::nan("");
  base::Status saved = store_->SavePoints(points);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(log_.Has("Error saving points to BufferDB: json: unsupported value: NaN"));
  EXPECT_EQ(Count(), 0u);
}

TEST_F(StoreTest, MapGrowsWhenFullUntilItsCap) {
  // From 64 KiB the map reaches the 2 MiB cap in five doublings.
  Reopen(StoreOptions{.initial_map_size = 64 << 10, .max_map_size = 2 << 20});
  std::size_t initial = store_->MapSize();
  // The keys alone take 2000 * 40 = 80000 bytes, more than the initial 65536, so this save cannot
  // succeed without growth.
  ASSERT_TRUE(store_->SavePoints(pumpingPoints(2000)).has_value());
  EXPECT_GT(store_->MapSize(), initial);

  // Past the cap a save fails whole, and what was stored before stays usable.
  base::Status saved;
  std::size_t before = 0;
  // Round 1 adds points 3000 to 3999, clear of the first 2000. The loop must fail before its
  // bound: 99 rounds would need almost 4 MB for keys alone.
  for (int round = 1; round < 100 && saved.has_value(); ++round) {
    // Taken before each save, so after the loop it holds the count just before the failed one.
    before = Count();
    saved = store_->SavePoints(pumpingPoints(1000, round * 1000 + 2000));
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().text.find("MDB_MAP_FULL"), std::string::npos) << saved.error().text;
  EXPECT_EQ(store_->MapSize(), std::size_t{2} << 20);
  EXPECT_EQ(Count(), before);

  std::vector<IPoint> batch = store_->GetExistingPoints();
  ASSERT_EQ(batch.size(), kReadCap);
  ASSERT_TRUE(store_->DeleteExistingPoints(batch).has_value());
  EXPECT_EQ(Count(), before - kReadCap);
  // Deleting 1000 entries returned pages to LMDB for reuse, so 500 new points fit although the map
  // cannot grow any more.
  EXPECT_TRUE(store_->SavePoints(pumpingPoints(500, 900000)).has_value());
}

TEST_F(StoreTest, FullDiskFailsTheSaveWholeAndTheStoreStaysUsable) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::string mnt = dir_.path() + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mount not permitted";
  // Unmounts on every way out, including a failed assertion. It is declared before the store and
  // so runs after the store has closed; MNT_DETACH detaches the mount even if something still uses
  // it.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Another file takes most of the 1 MiB disk; the buffer fills the rest.
  std::string filler = mnt + "/filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(64 << 10, 'f');
    // 12 blocks of 64 KiB are 768 KiB, which leaves about 256 KiB for the buffer.
    for (int i = 0; i < 12; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  // The default map starts at 16 MiB, far above the disk's size, so the disk runs out first and
  // not the map.
  base::Result<std::unique_ptr<Store>> opened = Store::Open(mnt + "/bufferdb", log_.logger());
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  Store& store = **opened;

  std::vector<IPoint> stored;
  base::Status saved;
  for (int round = 0; round < 100 && saved.has_value(); ++round) {
    std::vector<IPoint> batch = pumpingPoints(200, round * 200);
    saved = store.SavePoints(batch);
    // Only acknowledged batches are recorded, so stored is exactly what the store must still hold.
    if (saved) stored.insert(stored.end(), batch.begin(), batch.end());
  }
  ASSERT_FALSE(saved.has_value());
  ASSERT_FALSE(stored.empty());
  // LMDB reports a short page write as EIO rather than ENOSPC.
  EXPECT_EQ(saved.error().text.rfind("mdb_txn_commit: ", 0), 0u) << saved.error().text;
  EXPECT_TRUE(log_.Has("Error saving points to BufferDB: mdb_txn_commit: "));
  // All points are distinct, so equal numbers mean that the failed save left no partial batch.
  EXPECT_EQ(store.Count().value(), stored.size());

  // Once the disk has room again, saving works and everything saved before is intact.
  ASSERT_EQ(std::remove(filler.c_str()), 0);
  // The rounds above use numbers up to 19999 at most, so these 200 are new entries.
  std::vector<IPoint> late = pumpingPoints(200, 50000);
  base::Status again = store.SavePoints(late);
  EXPECT_TRUE(again.has_value()) << again.error().text;
  stored.insert(stored.end(), late.begin(), late.end());
  std::vector<std::string> want = sortedKeys(stored);
  // A listing stops at kReadCap, so the expected keys are cut to the same length.
  want.resize(std::min(want.size(), kReadCap));
  EXPECT_EQ(store.Count().value(), stored.size());
  EXPECT_EQ(keysOf(store.GetExistingPoints()), want);
}

TEST_F(StoreTest, OldestPointTimeFollowsSavesAndRemovals) {
  auto point = [](const char* time, double value) {
    return IPoint{"logPumping", time, value, "", "", Tags{{"pumpstation", "P1"}}};
  };
  auto seconds = [](const std::optional<std::chrono::system_clock::time_point>& t) {
    // -1 stands for no answer. The cast drops fractions of a second.
    return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : -1;
  };
  EXPECT_EQ(seconds(store_->OldestPointTime()), -1);
  // The later time comes first, so taking the first point of the list instead of the minimum would
  // fail.
  std::vector<IPoint> first = {point("2025-06-30T10:00:00Z", 1), point("2025-06-30T09:00:00Z", 2)};
  ASSERT_TRUE(store_->SavePoints(first).has_value());
  EXPECT_EQ(seconds(store_->OldestPointTime()), 1751274000);  // 09:00:00 UTC
  // The half second is cut by the cast, giving 1751274000 - 3600 = 1751270400. The text that does
  // not parse is stored but must not affect the answer.
  std::vector<IPoint> older = {point("2025-06-30T08:00:00.5Z", 3), point("not a time", 4)};
  ASSERT_TRUE(store_->SavePoints(older).has_value());
  EXPECT_EQ(seconds(store_->OldestPointTime()), 1751270400);
  // Removing the oldest point makes the remembered answer stale; the minimum must be found again
  // among the remaining entries, which brings back 09:00:00.
  std::vector<IPoint> gone = {older[0]};
  ASSERT_TRUE(store_->DeleteExistingPoints(gone).has_value());
  EXPECT_EQ(seconds(store_->OldestPointTime()), 1751274000);
  store_->FlushDB();
  EXPECT_EQ(seconds(store_->OldestPointTime()), -1);
}

}  // namespace
}  // namespace buffer
