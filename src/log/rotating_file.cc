/*
 * Appends log lines to one file and moves it aside under a time-stamped name when the next line
 * doesn't fit. Write holds mu_ throughout and leads to openExistingOrNew while no file is open, or
 * to rotate when the size is used up; both can end in openNew, which renames whatever is at the
 * path and starts an empty file. Opening and rotating wake the worker, whose cleanupOnce finds
 * backups by name, removes the surplus and old ones and compresses the rest. The cleanup doesn't
 * touch fd_ or size_, so it runs without mu_.
 */
#include "log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

#include "base/strings.h"

namespace logging {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kCompressSuffix = ".gz";
// Must match what BackupName prints and parseBackupTime reads: 10 for the date, 1 for the T, 12
// for the time with milliseconds.
constexpr std::size_t kTimeLen = 23;  // "2006-01-02T15-04-05.000"

struct NameParts {
  std::string dir;     // "" or ends in '/'
  std::string prefix;  // base name without extension, then '-'
  std::string ext;     // ".log", or ""
};

// Splits "./log/app.log" into "./log/", "app-" and ".log". The dot is looked for in the base name
// alone, so the one in "./" isn't taken for an extension.
NameParts splitName(const std::string& path) {
  NameParts p;
  std::size_t slash = path.rfind('/');
  std::string base = path;
  if (slash != std::string::npos) {
    p.dir = path.substr(0, slash + 1);
    base = path.substr(slash + 1);
  }
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    p.ext = base.substr(dot);
    base.resize(dot);
  }
  p.prefix = base + "-";
  return p;
}

std::string dirOf(const std::string& path) {
  std::string dir = splitName(path).dir;
  if (dir.size() > 1) dir.pop_back();  // the trailing '/'
  return dir.empty() ? "." : dir;
}

base::Error pathError(std::string_view op, const std::string& path, int errnum) {
  return base::ErrnoError(std::string(op) + " " + path, errnum);
}

// The caller must have checked that pos + n lies within s. With at most four digits per call the
// value can't overflow.
bool parseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2006-01-02T15-04-05.000" read as a UTC time.
bool parseBackupTime(std::string_view s, system_clock::time_point& out) {
  // The length test comes first, because the fixed positions below are read without further
  // checks.
  if (s.size() != kTimeLen || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' ||
      s[19] != '.') {
    return false;
  }
  int y, mo, d, h, mi, se, ms;
  if (!parseDigits(s, 0, 4, y) || !parseDigits(s, 5, 2, mo) || !parseDigits(s, 8, 2, d) ||
      !parseDigits(s, 11, 2, h) || !parseDigits(s, 14, 2, mi) || !parseDigits(s, 17, 2, se) ||
      !parseDigits(s, 20, 3, ms)) {
    return false;
  }
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  out = std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{se} +
        std::chrono::milliseconds{ms};
  return true;
}

struct Backup {
  std::string name;  // file name in the log directory
  system_clock::time_point time;
  bool compressed = false;
};

// The backups in `dir`: regular files (links followed) named as this log's backups.
std::vector<Backup> listBackups(base::Files& files, const std::string& dir, const NameParts& parts) {
  std::vector<Backup> out;
  base::Result<std::vector<base::DirEntry>> entries = files.List(dir);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    std::string_view name = e.name;
    Backup b{e.name, {}, false};
    if (name.ends_with(kCompressSuffix)) {
      b.compressed = true;
      // Only the view is shortened; b.name keeps the full name, which Stat, removal and
      // compression need.
      name.remove_suffix(kCompressSuffix.size());
    }
    if (!name.starts_with(parts.prefix) || !name.ends_with(parts.ext)) continue;
    // An exact length leaves just the 23 characters of the time between prefix and extension, and
    // keeps the two from overlapping in a short name.
    if (name.size() != parts.prefix.size() + kTimeLen + parts.ext.size()) continue;
    if (!parseBackupTime(name.substr(parts.prefix.size(), kTimeLen), b.time)) continue;
    base::Result<base::FileInfo> info = files.Stat(dir + "/" + b.name);
    if (!info || !info->regular) continue;
    out.push_back(std::move(b));
  }
  return out;
}

// gzip `src` into `dst` with the same mode and owner; the partial `dst` is removed on failure.
bool compressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  // O_TRUNC overwrites a .gz left by an earlier pass that was cut short, so the backup is simply
  // compressed anew.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  (void)::fchmod(out, mode);                  // exact mode, whatever the umask
  (void)::fchown(out, st.st_uid, st.st_gid);  // only root can give a file away; keep ours otherwise
  gzFile gz = ::gzdopen(out, "wb");           // owns `out` from here
  bool ok = gz != nullptr;
  if (!ok) ::close(out);
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  }
  // gzclose writes out what zlib still holds, so a full disk may show up only now; its result must
  // be checked before the source goes.
  if (gz != nullptr && ::gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  // The source is removed last, so at each earlier point one full copy exists. If this fails both
  // files stay and the next pass compresses again.
  return ::unlink(src.c_str()) == 0;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options, base::Clock& clock, base::Files& files)
    : options_(std::move(options)), clock_(clock), files_(files), cleanup_([this] { cleanupOnce(); }) {}

RotatingFile::~RotatingFile() { closeFile(); }  // then the cleanup member ends after its pass under way

std::string RotatingFile::BackupName(const std::string& path, system_clock::time_point t) {
  NameParts parts = splitName(path);
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Rounds towards minus infinity so that millis stays within 0 to 999: ms = -1 gives secs = -1
  // and millis = 999, where plain division would give 0 and -1.
  auto secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);  // 32 bits on armhf: good until 2038
  std::tm tm{};
  localtime_r(&tt, &tm);
  return parts.dir + parts.prefix +
         base::Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis) +
         parts.ext;
}

base::Status RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(line.size());
  // Checked before the file is opened, so a refused line neither creates nor rotates one.
  if (len > options_.max_size) {
    return base::Fail(base::Sprintf("write length %lld exceeds maximum file size %lld", static_cast<long long>(len),
                                    static_cast<long long>(options_.max_size)));
  }
  if (fd_ < 0) {
    base::Status st = openExistingOrNew(line.size());
    if (!st) return st;
  }
  if (size_ + len > options_.max_size) {
    base::Status st = rotate();
    if (!st) return st;
  }
  base::Status written = base::WriteAll(fd_, line, options_.path);
  if (written) {
    size_ += len;
  } else if (struct stat st {}; ::fstat(fd_, &st) == 0) {
    size_ = static_cast<int64_t>(st.st_size);  // a part of the line may have been written
  }
  return written;
}

base::Status RotatingFile::openExistingOrNew(std::size_t line_len) {
  scheduleCleanup();
  base::Result<base::FileInfo> info = files_.Stat(options_.path);
  if (!info) {
    // Only a missing file leads straight to a new one; other errors are returned and, as fd_ stays
    // -1, the next Write tries again.
    if (info.error().kind == base::ErrorKind::kNotFound) return openNew();
    return std::unexpected(base::Wrap("error getting log file info", info.error()));
  }
  const auto size = static_cast<int64_t>(info->size);
  // Stricter than the test in Write: with a maximum of 1000, 900 + 100 already rotates here, while
  // a file that is open takes that line and rotates only from 1001.
  if (size + static_cast<int64_t>(line_len) >= options_.max_size) return rotate();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // unusable as it is: it becomes a backup
  fd_ = fd;
  size_ = size;
  return {};
}

base::Status RotatingFile::openNew() {
  if (base::Status made = files_.MakeDirectories(dirOf(options_.path), 0744); !made) {
    return std::unexpected(base::Wrap("can't make directories for new logfile", made.error()));
  }
  mode_t mode = 0644;
  bool chown_needed = false;
  struct stat st {};
  // An existing file gives its mode and owner to its successor and must be renamed before the open
  // below, whose O_TRUNC would otherwise empty it.
  if (::stat(options_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    chown_needed = true;
    std::string backup = BackupName(options_.path, clock_.NowUtc());
    if (base::Status renamed = files_.Rename(options_.path, backup); !renamed) {
      return std::unexpected(base::Wrap("can't rename log file", renamed.error()));
    }
  }
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail("can't open new logfile: " + pathError("open", options_.path, errno).text);
  // open applies the umask to the mode, so the old file's exact bits are set again.
  if (chown_needed) {
    (void)::fchmod(fd, mode);
    (void)::fchown(fd, st.st_uid, st.st_gid);  // only root can give a file away; keep ours otherwise
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingFile::rotate() {
  // Closing first leaves fd_ at -1 if openNew fails, so the next Write goes through the opening
  // again rather than writing to a renamed file.
  closeFile();
  base::Status st = openNew();
  if (!st) return st;
  scheduleCleanup();
  return {};
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFile::scheduleCleanup() { cleanup_.Wake(); }

void RotatingFile::WaitIdle() { cleanup_.WaitIdle(); }

void RotatingFile::cleanupOnce() {
  if (options_.max_backups <= 0 && options_.max_age.count() <= 0 && !options_.compress) return;
  const NameParts parts = splitName(options_.path);
  const std::string dir = dirOf(options_.path);
  std::vector<Backup> files = listBackups(files_, dir, parts);
  std::stable_sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  if (options_.max_backups > 0 && static_cast<std::size_t>(options_.max_backups) < files.size()) {
    std::set<std::string> preserved;  // a backup and its compressed form count once
    std::vector<Backup> keep;
    for (Backup& f : files) {
      std::string plain = f.compressed ? f.name.substr(0, f.name.size() - kCompressSuffix.size()) : f.name;
      preserved.insert(plain);
      // With max_backups = 1, a.log and a.log.gz of the newest time share one entry and both stay;
      // the next older name makes the set 2 and is removed.
      if (preserved.size() > static_cast<std::size_t>(options_.max_backups)) {
        remove.push_back(std::move(f));
      } else {
        keep.push_back(std::move(f));
      }
    }
    files = std::move(keep);
  }
  if (options_.max_age.count() > 0) {
    // The age limit sees only what the count limit kept; a backup exactly max_age old stays.
    const auto cutoff = clock_.NowUtc() - options_.max_age;
    std::vector<Backup> keep;
    for (Backup& f : files) {
      if (f.time < cutoff) {
        remove.push_back(std::move(f));
      } else {
        keep.push_back(std::move(f));
      }
    }
    files = std::move(keep);
  }

  for (const Backup& f : remove) (void)files_.Remove(dir + "/" + f.name);
  if (!options_.compress) return;
  for (const Backup& f : files) {
    if (f.compressed) continue;
    std::string src = dir + "/" + f.name;
    compressFile(src, src + std::string(kCompressSuffix));
  }
}

}  // namespace logging
