// The real file system, except for operations a test tells to fail: a full disk or a refused
// permission on one path, without root or a small mount. Records each change it made, in order, for tests
// that check what is synced when (Journal).
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"

namespace fakes {

class FakeFiles final : public base::Files {
 public:
  enum class Op { kStat, kRead, kWrite, kWriteDurably, kMakeDirectories, kSyncDirectory, kList, kRename };

  // From now on `op` on exactly `path` fails with `kind` at `step`, as the real call would: a Write that
  // fails at kWrite or later leaves the file opened as asked but empty; a failing Replace (kWriteDurably)
  // or MakeDirectory (kMakeDirectories: the one mkdir of `path` within MakeDirectories) leaves nothing
  // behind.
  void Fail(Op op, std::string path, base::ErrorKind kind, base::FileStep step = base::FileStep::kOpen) {
    std::lock_guard lock(mu_);
    rules_.push_back({op, std::move(path), kind, step});
  }

  base::Result<base::FileInfo> Stat(const std::string& path) override {
    if (auto e = failure(Op::kStat, path)) return std::unexpected(*e);
    return real_.Stat(path);
  }
  base::Result<std::string> ReadWhole(const std::string& path, std::size_t max_size) override {
    if (auto e = failure(Op::kRead, path)) return std::unexpected(*e);
    return real_.ReadWhole(path, max_size);
  }
  base::Status Write(const std::string& path, std::string_view data, base::WriteMode how, mode_t mode) override {
    if (auto e = failure(Op::kWrite, path)) {
      if (e->step != base::FileStep::kOpen) (void)real_.Write(path, "", how, mode);
      return std::unexpected(*e);
    }
    return record(real_.Write(path, data, how, mode), "write " + path);
  }
  base::Status Replace(const std::string& path, std::string_view data, const base::ReplaceOptions& how) override {
    if (auto e = failure(Op::kWriteDurably, path)) return std::unexpected(*e);
    return record(real_.Replace(path, data, how), (how.sync ? "replace synced " : "replace ") + path);
  }
  base::Status MakeDirectory(const std::string& dir, mode_t mode) override {
    if (auto e = failure(Op::kMakeDirectories, dir)) return std::unexpected(*e);
    return record(real_.MakeDirectory(dir, mode), "mkdir " + dir);
  }
  base::Status SyncDirectory(const std::string& dir) override {
    if (auto e = failure(Op::kSyncDirectory, dir)) return std::unexpected(*e);
    return record(real_.SyncDirectory(dir), "sync " + dir);
  }
  base::Status Remove(const std::string& path) override { return record(real_.Remove(path), "unlink " + path); }
  base::Result<std::vector<base::DirEntry>> List(const std::string& dir) override {
    if (auto e = failure(Op::kList, dir)) return std::unexpected(*e);
    return real_.List(dir);
  }
  // A rule for kRename (the rename itself, within Rename) names its `from`.
  base::Status Move(const std::string& from, const std::string& to) override {
    if (auto e = failure(Op::kRename, from)) return std::unexpected(*e);
    return record(real_.Move(from, to), "rename " + from + " " + to);
  }

  // What was made, written, renamed, removed and synced through this object, in order, one line each:
  // "mkdir <dir>", "sync <dir>", "rename <from> <to>", "write <path>", "replace synced <path>" (Replace
  // with sync; "replace <path>" without), "unlink <path>". Failed calls are left out.
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }

  // Called with each line as it is added to the journal, on the calling thread, for a test that looks at
  // the disk at that moment (what is in a directory when it is synced).
  void OnJournal(std::function<void(const std::string& line)> observe) {
    std::lock_guard lock(mu_);
    observe_ = std::move(observe);
  }

 private:
  struct Rule {
    Op op;
    std::string path;
    base::ErrorKind kind;
    base::FileStep step;
  };

  static int errnoOf(base::ErrorKind kind) {
    switch (kind) {
      case base::ErrorKind::kNotFound: return ENOENT;
      case base::ErrorKind::kAlreadyExists: return EEXIST;
      case base::ErrorKind::kPermissionDenied: return EACCES;
      case base::ErrorKind::kNoSpace: return ENOSPC;
      case base::ErrorKind::kNotADirectory: return ENOTDIR;
      case base::ErrorKind::kIsADirectory: return EISDIR;
      case base::ErrorKind::kTooLarge: return EFBIG;
      case base::ErrorKind::kDamaged: return EIO;
      case base::ErrorKind::kOther: break;
    }
    return EIO;
  }

  static const char* callOf(Op op, base::FileStep step) {
    if (op == Op::kMakeDirectories) return "mkdir";
    if (op == Op::kList) return "opendir";
    if (op == Op::kRename) return "rename";
    if (op == Op::kSyncDirectory && step == base::FileStep::kWrite) return "fsync";
    switch (step) {
      case base::FileStep::kOpen: return "open";
      case base::FileStep::kRead: return "read";
      case base::FileStep::kWrite: return "write";
      case base::FileStep::kClose: return "close";
      case base::FileStep::kNone: break;
    }
    return "stat";
  }

  std::optional<base::Error> failure(Op op, const std::string& path) {
    std::lock_guard lock(mu_);
    for (const Rule& r : rules_) {
      if (r.op != op || r.path != path) continue;
      base::Error e = base::ErrnoError(std::string(callOf(op, r.step)) + " " + path, errnoOf(r.kind), r.step);
      e.kind = r.kind;
      return e;
    }
    return std::nullopt;
  }

  base::Status record(base::Status done, std::string line) {
    if (!done) return done;
    std::function<void(const std::string&)> observe;
    {
      std::lock_guard lock(mu_);
      journal_.push_back(line);
      observe = observe_;
    }
    if (observe) observe(line);
    return done;
  }

  base::PosixFiles real_;
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> journal_;
  std::function<void(const std::string&)> observe_;
};

}  // namespace fakes
