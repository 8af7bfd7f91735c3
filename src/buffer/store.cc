#include "buffer/store.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "base/strings.h"
#include "buffer/point_json.h"
#include "log/logger.h"

namespace buffer {
namespace {

constexpr const char* kLockFileName = "buffer.lock";

// LMDB's answers that mean its files are damaged, foreign or of another LMDB version, not a fault of the
// system around them.
bool isDamage(int rc) {
  return rc == MDB_INVALID || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_VERSION_MISMATCH ||
         rc == MDB_INCOMPATIBLE;
}

base::Error lmdbError(const char* op, int rc) {
  base::Error e{base::Sprintf("%s: %s", op, mdb_strerror(rc))};
  if (isDamage(rc)) {
    e.kind = base::ErrorKind::kDamaged;
  } else if (rc > 0) {
    e.kind = base::KindOfErrno(rc);  // LMDB passes the system's errno values on
  }
  return e;
}

// A data file shorter than its own pages reach was cut (a restore, a file system repair). Reading past its
// end through the memory map would end the process with SIGBUS, so it is refused before any page is read.
base::Status checkLength(MDB_env* env, const std::string& dir) {
  MDB_envinfo info;
  MDB_stat st;
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &st) != 0) return {};
  struct stat file;
  std::string data_path = dir + "/data.mdb";
  if (::stat(data_path.c_str(), &file) != 0) return std::unexpected(base::ErrnoError("stat " + data_path, errno));
  const std::uint64_t needed = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  if (static_cast<std::uint64_t>(file.st_size) >= needed) return {};
  base::Error e{base::Sprintf("%s holds %llu bytes but its pages reach %llu: the file was cut short",
                              data_path.c_str(), static_cast<unsigned long long>(file.st_size),
                              static_cast<unsigned long long>(needed))};
  e.kind = base::ErrorKind::kDamaged;
  return std::unexpected(e);
}

base::Error closedError() { return base::Error{"buffer store is closed"}; }

// The time of a point whose time text is "2025-06-30T08:15:00Z" (as the publisher writes it, optionally with
// a fraction of a second); nullopt for any other text.
std::optional<std::chrono::system_clock::time_point> pointTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(used));
  if (!rest.empty() && rest[0] == '.') rest = rest.substr(std::min(rest.find_first_not_of("0123456789", 1), rest.size()));
  std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                   std::chrono::day{static_cast<unsigned>(d)}};
  if (rest != "Z" || !date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
}

MDB_val asVal(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

}  // namespace

std::string pointSignature(const IPoint& point) {
  std::vector<std::string> tags;
  if (point.Tags) {
    tags.reserve(point.Tags->size());
    for (const auto& [name, value] : *point.Tags) tags.push_back(name + "=" + value);
  }
  std::sort(tags.begin(), tags.end());  // byte order of the name=value texts, not of the names
  std::string out = point.Measurement;
  out += '|';
  out += point.Time;
  out += '|';
  char value[400];  // the longest double with six decimals in fixed notation takes 317 characters
  // The text of printf's "%f", without its locale lookup and digit generation.
  out.append(value, std::to_chars(value, value + sizeof value, point.Value, std::chars_format::fixed, 6).ptr);
  out += '|';
  out += point.TagKey;
  out += '|';
  out += point.TagValue;
  out += '|';
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += tags[i];
  }
  return out;
}

std::string pointStorageKey(const IPoint& point) {
  std::string signature = pointSignature(point);
  // Fetched once: EVP_sha1() makes OpenSSL look the algorithm up on every call, which costs more than
  // hashing the text (milliseconds for a batch of 1000 keys, under a global lock).
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(signature.data(), signature.size(), digest, &length, sha1 ? sha1 : EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0xF];
  }
  return key;
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<DirectoryLock> DirectoryLock::Take(const std::string& dir, base::Files* given) {
  if (dir.empty()) return base::Fail("empty buffer directory path");
  base::Files& files = given ? *given : base::RealFiles();
  // Owner-only: the buffered points are the plant's records.
  if (base::Status made = files.MakeDirectories(dir, 0700); !made) {
    return std::unexpected(base::Wrap("cannot create buffer directory", made.error()));
  }
  // LMDB lets several processes share an environment; the buffer must have one owner, so the directory is
  // locked for as long as the store is open. flock conflicts between open file descriptions, so this also
  // stops a second Store in the same process (which LMDB forbids).
  std::string lock_path = dir + "/" + kLockFileName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(base::ErrnoError("cannot open " + lock_path, errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) {
      return base::Fail("cannot lock buffer directory " + dir + ": another process is using it");
    }
    return std::unexpected(base::ErrnoError("cannot lock buffer directory " + dir, err));
  }
  DirectoryLock lock;
  lock.fd_ = lock_fd;
  return lock;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, logging::Logger& log, StoreOptions options) {
  base::Result<DirectoryLock> lock = DirectoryLock::Take(dir, options.files);
  if (!lock) return std::unexpected(lock.error());
  return Open(dir, *lock, log, options);
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, DirectoryLock& lock, logging::Logger& log,
                                                 StoreOptions options) {
  base::Files& files = options.files ? *options.files : base::RealFiles();
  MDB_env* env = nullptr;
  auto failWith = [&](const base::Error& e) -> base::Result<std::unique_ptr<Store>> {
    if (env) mdb_env_close(env);
    return std::unexpected(base::Wrap("cannot open buffer in " + dir, e));
  };
  auto fail = [&](const char* op, int rc) { return failWith(lmdbError(op, rc)); };
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    env = nullptr;
    return fail("mdb_env_create", rc);
  }
  if ((rc = mdb_env_set_mapsize(env, options.initial_map_size)) != 0) return fail("mdb_env_set_mapsize", rc);
  // No MDB_NOSYNC, MDB_NOMETASYNC or MDB_MAPASYNC: every commit writes its pages, fdatasyncs the data
  // file, then writes the meta page through a descriptor opened with O_DSYNC, all before mdb_txn_commit
  // returns. A saved point therefore survives a power cut. MDB_NOTLS: deliveries run on more than one thread.
  if ((rc = mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0600)) != 0) return fail("mdb_env_open", rc);
  unsigned int flags = 0;
  mdb_env_get_flags(env, &flags);
  if (flags & (MDB_NOSYNC | MDB_NOMETASYNC | MDB_MAPASYNC)) return fail("mdb_env_open", EINVAL);
  if (base::Status whole = checkLength(env, dir); !whole) return failWith(whole.error());
  int stale = 0;
  mdb_reader_check(env, &stale);  // reader slots left by a process that died inside a read

  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env, nullptr, 0, &txn)) != 0) return fail("mdb_txn_begin", rc);
  MDB_dbi dbi = 0;
  if ((rc = mdb_dbi_open(txn, nullptr, 0, &dbi)) != 0) {
    mdb_txn_abort(txn);
    return fail("mdb_dbi_open", rc);
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return fail("mdb_txn_commit", rc);

  // The entries of freshly created files, and the directory's own entry, durable before the first save.
  (void)files.SyncDirectory(dir);
  (void)files.SyncDirectory(base::DirectoryOf(dir));

  MDB_envinfo info;
  mdb_env_info(env, &info);  // the map may be larger than asked when the data file already is
  return std::unique_ptr<Store>(new Store(dir, env, dbi, std::move(lock), log, options, info.me_mapsize));
}

Store::Store(std::string dir, MDB_env* env, unsigned int dbi, DirectoryLock lock, logging::Logger& log,
             StoreOptions options, std::size_t map_size)
    : dir_(std::move(dir)),
      env_(env),
      dbi_(dbi),
      lock_(std::move(lock)),
      log_(log),
      options_(options),
      map_size_(map_size) {}

base::Error Store::failed(const char* op, int rc) {
  base::Error e = lmdbError(op, rc);
  if (e.kind == base::ErrorKind::kDamaged && !damage_marked_) {
    // The next start moves the store aside; until then it is used as far as it goes.
    damage_marked_ = true;
    base::Files& files = options_.files ? *options_.files : base::RealFiles();
    (void)files.Write(dir_ + "/" + kDamageMarkName, e.text + "\n", base::WriteMode::kCreateNew, 0600);
    log_.Error("The point buffer in " + dir_ + " is damaged (" + e.text +
               "); it will be moved aside at the next start of the service");
  }
  return e;
}

Store::~Store() { Close(); }

void Store::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void Store::closeLocked() {
  if (!env_) return;
  mdb_env_close(env_);
  env_ = nullptr;
  lock_ = DirectoryLock();  // releases the directory lock
  drop_all_allowed_ = false;
}

bool Store::growMap() {
  if (map_size_ >= options_.max_map_size) return false;
  std::size_t next = map_size_ > options_.max_map_size / 2 ? options_.max_map_size : map_size_ * 2;
  // Allowed here: mu_ is held, so this process has no transaction open.
  if (mdb_env_set_mapsize(env_, next) != 0) return false;
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  map_size_ = info.me_mapsize;
  return true;
}

namespace {

// For removals only: the commit syncs its data pages but not the meta page, which the next synced commit
// (or the system) writes out. A power cut may then undo the removal, and the batch is sent again: a
// duplicate at the API, never a lost point. Saves always sync fully. Held with the store's lock, so no
// other transaction of this process sees the flag.
class LazyMetaSync {
 public:
  explicit LazyMetaSync(MDB_env* env) : env_(env) { mdb_env_set_flags(env_, MDB_NOMETASYNC, 1); }
  ~LazyMetaSync() { mdb_env_set_flags(env_, MDB_NOMETASYNC, 0); }
  LazyMetaSync(const LazyMetaSync&) = delete;
  LazyMetaSync& operator=(const LazyMetaSync&) = delete;

 private:
  MDB_env* env_;
};

}  // namespace

// Runs `step(txn, op)` in a write transaction and commits it. `step` returns an LMDB code and names the
// failing call in `op`. When the map is full the transaction is abandoned, the map grown and the whole
// transaction run again. Called with mu_ held and the store open.
template <class F>
base::Status Store::writeTxn(F&& step) {
  for (;;) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return std::unexpected(failed("mdb_txn_begin", rc));
    const char* op = "mdb_txn_commit";
    rc = step(txn, op);
    if (rc == 0) {
      op = "mdb_txn_commit";
      rc = mdb_txn_commit(txn);  // frees the transaction whether or not it succeeds
    } else {
      mdb_txn_abort(txn);
    }
    if (rc == 0) return {};
    if (rc == MDB_MAP_FULL && growMap()) continue;
    return std::unexpected(failed(op, rc));
  }
}

std::vector<IPoint> Store::GetExistingPoints() {
  std::vector<IPoint> points;
  std::lock_guard lock(mu_);
  drop_all_allowed_ = false;
  if (!env_) {
    log_.Info("Error getting existing points: " + closedError().text);
    return points;
  }
  std::optional<base::Error> failure;
  bool failure_logged = false;  // values that do not decode are logged as they are met
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) {
    failure = failed("mdb_txn_begin", rc);
  } else if ((rc = mdb_cursor_open(txn, dbi_, &cursor)) != 0) {
    failure = failed("mdb_cursor_open", rc);
  } else {
    MDB_val key, value;
    rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
    while (rc == 0 && points.size() < kReadCap) {
      base::Result<IPoint> point =
          DecodePoint(std::string_view(static_cast<const char*>(value.mv_data), value.mv_size));
      if (!point) {
        // A value that does not decode can never be sent. It stays on disk for inspection, but the listing
        // goes on past it: stopping here would hold back every point with a higher key for good.
        base::Error bad = base::Wrap(
            base::Sprintf("value of %.*s", static_cast<int>(key.mv_size), static_cast<const char*>(key.mv_data)),
            point.error());
        log_.Info("Error getting existing points: " + bad.text);
        if (!failure) {
          failure = std::move(bad);
          failure_logged = true;
        }
      } else {
        points.push_back(std::move(*point));
      }
      rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
    }
    if (!failure && rc != 0 && rc != MDB_NOTFOUND) failure = failed("mdb_cursor_get", rc);
  }
  if (cursor) mdb_cursor_close(cursor);
  if (txn) mdb_txn_abort(txn);

  if (failure) {
    if (!failure_logged) log_.Info("Error getting existing points: " + failure->text);
  } else {
    drop_all_allowed_ = points.size() < kReadCap;
    listed_count_ = points.size();
  }
  return points;
}

base::Status Store::SavePoints(std::span<const IPoint> points) {
  if (points.empty()) return {};
  log_.Info("Saving points to BufferDB");
  base::Status saved = [&]() -> base::Status {
    // Encode everything first: a point that does not encode stores nothing of the list.
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(points.size());
    for (const IPoint& point : points) {
      base::Result<std::string> value = EncodePoint(point);
      if (!value) return std::unexpected(value.error());
      entries.emplace_back(pointStorageKey(point), std::move(*value));
    }
    std::lock_guard lock(mu_);
    if (!env_) return std::unexpected(closedError());
    drop_all_allowed_ = false;  // the store may now hold points the last listing did not return
    base::Status written = writeTxn([&](MDB_txn* txn, const char*& op) {
      for (const auto& [k, v] : entries) {
        MDB_val key = asVal(k), value = asVal(v);
        if (int rc = mdb_put(txn, dbi_, &key, &value, 0); rc != 0) {
          op = "mdb_put";
          return rc;
        }
      }
      return 0;
    });
    if (written && oldest_known_) {
      for (const IPoint& point : points) {
        std::optional<std::chrono::system_clock::time_point> t = pointTime(point.Time);
        if (t && (!oldest_ || *t < *oldest_)) oldest_ = t;
      }
    }
    return written;
  }();
  if (!saved) log_.Info("Error saving points to BufferDB: " + saved.error().text);
  return saved;
}

base::Status Store::DeleteExistingPoints(std::span<const IPoint> points) {
  if (points.empty()) return {};
  {
    std::lock_guard lock(mu_);
    if (!env_) return std::unexpected(closedError());
    bool whole_store = drop_all_allowed_ && points.size() < kReadCap && points.size() == listed_count_;
    drop_all_allowed_ = false;
    oldest_known_ = false;
    if (!whole_store) {
      // A full batch, or one from a listing that stopped early: other entries may exist, so only the
      // batch's own keys go.
      std::vector<std::string> keys;
      keys.reserve(points.size());
      for (const IPoint& point : points) keys.push_back(pointStorageKey(point));
      std::sort(keys.begin(), keys.end());  // in key order each leaf page is visited once
      LazyMetaSync lazy(env_);
      return writeTxn([&](MDB_txn* txn, const char*& op) {
        for (const std::string& k : keys) {
          MDB_val key = asVal(k);
          int rc = mdb_del(txn, dbi_, &key, nullptr);
          if (rc != 0 && rc != MDB_NOTFOUND) {
            op = "mdb_del";
            return rc;
          }
        }
        return 0;
      });
    }
  }
  FlushDB();
  return {};
}

void Store::FlushDB() {
  std::lock_guard lock(mu_);
  drop_all_allowed_ = false;
  oldest_known_ = false;
  base::Status flushed = std::unexpected(closedError());
  if (env_) {
    LazyMetaSync lazy(env_);
    flushed = writeTxn([&](MDB_txn* txn, const char*& op) {
      op = "mdb_drop";
      return mdb_drop(txn, dbi_, 0);
    });
  }
  if (!flushed) log_.Info("Error flushing BufferDB: " + flushed.error().text);
}

base::Result<std::size_t> Store::Count() {
  std::lock_guard lock(mu_);
  if (!env_) return std::unexpected(closedError());
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return std::unexpected(failed("mdb_txn_begin", rc));
  MDB_stat st;
  rc = mdb_stat(txn, dbi_, &st);
  mdb_txn_abort(txn);
  if (rc != 0) return std::unexpected(failed("mdb_stat", rc));
  return st.ms_entries;
}

std::optional<std::chrono::system_clock::time_point> Store::OldestPointTime() {
  std::lock_guard lock(mu_);
  if (!env_) return std::nullopt;
  if (oldest_known_) return oldest_;
  std::optional<std::chrono::system_clock::time_point> oldest;
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return std::nullopt;
  int rc = mdb_cursor_open(txn, dbi_, &cursor);
  MDB_val key, value;
  for (rc = rc != 0 ? rc : mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    base::Result<IPoint> point = DecodePoint(std::string_view(static_cast<const char*>(value.mv_data), value.mv_size));
    std::optional<std::chrono::system_clock::time_point> t = point ? pointTime(point->Time) : std::nullopt;
    if (t && (!oldest || *t < *oldest)) oldest = t;
  }
  if (cursor) mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  if (rc != MDB_NOTFOUND) return std::nullopt;  // not known; the next call reads again
  oldest_known_ = true;
  oldest_ = oldest;
  return oldest;
}

std::size_t Store::MapSize() {
  std::lock_guard lock(mu_);
  return map_size_;
}

base::Result<std::optional<int>> LockHolder(const std::string& dir) {
  struct stat st;
  std::string lock_path = dir + "/" + kLockFileName;
  if (::stat(lock_path.c_str(), &st) != 0) return std::optional<int>();
  base::Result<std::string> table = base::RealFiles().ReadWhole("/proc/locks");
  if (!table) return std::unexpected(base::Wrap("cannot read /proc/locks", table.error()));
  std::istringstream locks(*table);
  // Lines look like "3: FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF"; waiters carry "->" after the
  // number and hold nothing. The device is the one of the file system that holds the inode: on an
  // overlay it is the lower file system's, not the one stat reports, so the inode number decides when
  // the devices differ.
  std::optional<int> by_inode;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, mode, access, pid_text, id;
    in >> number >> kind;
    if (kind != "FLOCK") continue;
    in >> mode >> access >> pid_text >> id;
    unsigned int major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (inode != static_cast<unsigned long long>(st.st_ino)) continue;
    int pid = std::atoi(pid_text.c_str());
    if (pid < 0) pid = 0;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev)) return std::optional<int>(pid);
    if (!by_inode) by_inode = pid;
  }
  return by_inode;
}

base::Result<std::uint64_t> DiskUsage(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(base::ErrnoError("cannot list " + dir, errno));
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    std::string path = dir + "/" + e->d_name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  ::closedir(d);
  return total;
}

base::Status ReadWholeStore(const std::string& dir) {
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  auto fail = [&](const base::Error& e) -> base::Status {
    if (txn) mdb_txn_abort(txn);
    if (env) mdb_env_close(env);
    return std::unexpected(e);
  };
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    env = nullptr;
    return fail(lmdbError("mdb_env_create", rc));
  }
  // Without the lock file: the caller holds the directory lock, so no writer runs, and a damaged lock file
  // is no concern of the data's.
  if ((rc = mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, 0600)) != 0) {
    return fail(lmdbError("mdb_env_open", rc));
  }
  if (base::Status whole = checkLength(env, dir); !whole) return fail(whole.error());
  if ((rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0) return fail(lmdbError("mdb_txn_begin", rc));
  MDB_dbi main_dbi = 0;
  if ((rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi)) != 0) return fail(lmdbError("mdb_dbi_open", rc));
  // The free list too: the next write would read it.
  constexpr MDB_dbi kFreeDbi = 0;
  for (MDB_dbi dbi : {kFreeDbi, main_dbi}) {
    MDB_stat st;
    if ((rc = mdb_stat(txn, dbi, &st)) != 0) return fail(lmdbError("mdb_stat", rc));
    MDB_cursor* cursor = nullptr;
    if ((rc = mdb_cursor_open(txn, dbi, &cursor)) != 0) return fail(lmdbError("mdb_cursor_open", rc));
    MDB_val key, value;
    std::size_t seen = 0;
    volatile unsigned char sum = 0;  // touches every value, so that a page that cannot be read shows here
    for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      // A damaged page can make a cursor wander without end, or yield keys no entry of ours has.
      if (++seen > st.ms_entries || (dbi == main_dbi && key.mv_size != 40)) {
        rc = MDB_CORRUPTED;
        break;
      }
      for (std::size_t i = 0; i < value.mv_size; i += 512) sum = sum ^ static_cast<const unsigned char*>(value.mv_data)[i];
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return fail(lmdbError("mdb_cursor_get", rc));
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return {};
}

base::Result<std::unique_ptr<StoreReader>> StoreReader::Open(const std::string& dir) {
  struct stat st;
  std::string data_path = dir + "/data.mdb";
  if (::stat(data_path.c_str(), &st) != 0) {
    return std::unexpected(base::ErrnoError("no point buffer in " + dir, errno));
  }
  MDB_env* env = nullptr;
  auto fail = [&](const char* op, int rc) -> base::Result<std::unique_ptr<StoreReader>> {
    if (env) mdb_env_close(env);
    return std::unexpected(base::Wrap("cannot open buffer in " + dir, lmdbError(op, rc)));
  };
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    env = nullptr;
    return fail("mdb_env_create", rc);
  }
  // The map size of a read-only environment follows the data file's, whatever the writer set.
  if ((rc = mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOTLS, 0600)) != 0) return fail("mdb_env_open", rc);
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0) return fail("mdb_txn_begin", rc);
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_abort(txn);
  if (rc != 0) return fail("mdb_dbi_open", rc);
  return std::unique_ptr<StoreReader>(new StoreReader(env, dbi));
}

StoreReader::~StoreReader() { mdb_env_close(env_); }

// Runs `step(txn)` in a read transaction. A writer that grew the map since this view opened makes
// LMDB refuse the transaction once; the view then takes the new size and tries again.
template <class F>
base::Status StoreReader::readTxn(F&& step) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(env_, 0);
    rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != 0) return std::unexpected(lmdbError("mdb_txn_begin", rc));
  base::Status done = step(txn);
  mdb_txn_abort(txn);
  return done;
}

base::Status StoreReader::ForEach(
    const std::function<void(std::string_view key, const base::Result<IPoint>& point)>& visit) {
  return readTxn([&](MDB_txn* txn) -> base::Status {
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn, dbi_, &cursor); rc != 0) return std::unexpected(lmdbError("mdb_cursor_open", rc));
    MDB_val key, value;
    int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
    while (rc == 0) {
      visit(std::string_view(static_cast<const char*>(key.mv_data), key.mv_size),
            DecodePoint(std::string_view(static_cast<const char*>(value.mv_data), value.mv_size)));
      rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return std::unexpected(lmdbError("mdb_cursor_get", rc));
    return {};
  });
}

base::Result<std::size_t> StoreReader::Count() {
  std::size_t entries = 0;
  base::Status counted = readTxn([&](MDB_txn* txn) -> base::Status {
    MDB_stat st;
    if (int rc = mdb_stat(txn, dbi_, &st); rc != 0) return std::unexpected(lmdbError("mdb_stat", rc));
    entries = st.ms_entries;
    return {};
  });
  if (!counted) return std::unexpected(counted.error());
  return entries;
}

}  // namespace buffer
