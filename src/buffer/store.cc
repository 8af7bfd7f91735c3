#include "buffer/store.h"

#include <errno.h>
#include <lmdb.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/strings.h"
#include "buffer/lmdb_errors.h"
#include "buffer/point_json.h"
#include "log/logger.h"

namespace buffer {
namespace {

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
  auto fail = [&](const char* op, int rc) { return failWith(LmdbError(op, rc)); };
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
  if (base::Status whole = CheckDataLength(env, dir); !whole) return failWith(whole.error());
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
  base::Error e = LmdbError(op, rc);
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

}  // namespace buffer

