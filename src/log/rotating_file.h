// The log file writer: appends lines to one file, rotates it by size into time-stamped backups, and keeps
// the backups few, young and gzip-compressed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/worker.h"
#include "log/entry.h"

namespace logging {

struct RotatingFileOptions {
  std::string path;                     // e.g. "./log/korvi-pumping-logger.log"
  int64_t max_size = 5 * 1048576;       // bytes per file
  int max_backups = 10;                 // 0 keeps all
  std::chrono::hours max_age{30 * 24};  // 0 keeps all
  bool compress = true;                 // gzip backups
};

// Writes each line with one unbuffered write(2), so a line is in the kernel once Write returns.
//
// The file is opened by the first Write, not by the constructor. At that first opening a file whose size
// plus the line would reach the maximum is rotated first; afterwards a file is rotated only when the
// line would take it past the maximum. Rotation renames the file to
// <dir>/<name>-YYYY-MM-DDThh-mm-ss.mmm<ext> (local time from `clock`) and starts a new one with the old
// file's mode and owner (0644 for a first file; missing directories are made with mode 0744).
//
// Every opening and rotation schedules a cleanup on a worker thread (base::Worker), which ends once no
// cleanup is pending:
// backups past the newest `max_backups` and backups older than `max_age` (by the time in their name,
// read as UTC) are removed, then the rest are gzip-compressed to <backup>.gz with the same mode and owner.
// A request made while one is pending merges into it. Cleanup errors leave the file concerned as it was.
//
// Thread-safe. Write errors: "write length %d exceeds maximum file size %d", "error getting log file
// info: ...", "can't make directories for new logfile: ...", "can't rename log file: ...",
// "can't open new logfile: ...", or the failed write itself.
class RotatingFile final : public Output {
 public:
  explicit RotatingFile(RotatingFileOptions options, base::Clock& clock = base::RealClock(),
                        base::Files& files = base::RealFiles());
  // Closes the file and ends the cleanup worker after its pass under way.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  base::Status Write(std::string_view line) override;

  // Blocks until no cleanup is pending or running. For tests and orderly shutdown.
  void WaitIdle();

  // The backup name of `path` for a rotation at `t`, in local time.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  base::Status openExistingOrNew(std::size_t line_len);
  base::Status openNew();
  base::Status rotate();
  void closeFile();

  void scheduleCleanup();
  void cleanupOnce();

  const RotatingFileOptions options_;
  base::Clock& clock_;
  base::Files& files_;

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;

  base::Worker cleanup_;  // last: ended before the state above goes away
};

}  // namespace logging
