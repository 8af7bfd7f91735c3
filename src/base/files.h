// The few file operations the service needs, behind an interface so that tests can make them fail
// (full disk, permission denied) without root. Errors carry their ErrorKind and FileStep; the text names
// the failing call and path ("open /etc/x.yaml: Permission denied").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct FileInfo {
  bool directory = false;
  bool regular = false;
  uint32_t mode = 0;  // permission bits
  uint64_t size = 0;
};

// An entry of a directory as List reads it: the entry itself, a link not followed.
struct DirEntry {
  enum class Type { kRegular, kDirectory, kLink, kOther };
  std::string name;  // without the directory
  Type type = Type::kOther;
};

// How Write opens its file.
enum class WriteMode {
  kCreateNew,  // fails (kAlreadyExists) when a file of that name exists
  kTruncate,   // creates the file or empties an existing one, which keeps its mode and owner
};

class Files {
 public:
  virtual ~Files() = default;

  // The file's type, mode and size, links followed. Error: kNotFound when nothing is there.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;

  // The whole content of a regular file (links followed). Error (step kOpen or kRead): the file cannot be
  // opened or read, is a directory (kIsADirectory, step kRead), is something else ("<path>: not a regular
  // file", step kOpen: a FIFO or a device is neither waited for nor read), or holds more than `max_size`
  // bytes (kTooLarge, "<path>: file too large").
  virtual Result<std::string> ReadWhole(const std::string& path,
                                        std::size_t max_size = std::numeric_limits<std::size_t>::max()) = 0;

  // Writes `data` into `path` itself, opened as `how` says (a new file gets `mode` less the umask), and
  // flushes it to disk before closing. A failure after opening leaves what was written so far.
  // Error steps: kOpen, kWrite (also the flush), kClose.
  virtual Status Write(const std::string& path, std::string_view data, WriteMode how, mode_t mode) = 0;

  // Replaces `path` whole or not at all: writes "<path>.tmp" beside it, created anew with `mode` (less
  // the umask) and never through a link (a leftover there is removed first), syncs it, renames it over
  // `path` (a link at `path` is replaced, its target left alone) and syncs the directory. With
  // `keep_existing_mode`, an existing regular file's mode is kept instead. The temporary file is removed
  // on failure. Error steps: kOpen (the temporary file cannot be made), kWrite (write, sync or rename),
  // kClose (closing it, or syncing the directory, after which `path` already holds the new content).
  virtual Status WriteDurably(const std::string& path, std::string_view data, mode_t mode,
                              bool keep_existing_mode = false) = 0;

  // Makes `dir` and its missing parents, each with `mode` less the umask. Success when `dir` is a
  // directory already. Error: "mkdir <first path that failed>: <reason>"; kNotADirectory when a part of
  // the path is something else.
  virtual Status MakeDirectories(const std::string& dir, mode_t mode) = 0;

  // Syncs the directory `dir`, so that entries made or renamed in it survive a power cut.
  virtual Status SyncDirectory(const std::string& dir) = 0;

  // Removes the file (or link) `path`. Error: "unlink <path>: <reason>".
  virtual Status Remove(const std::string& path) = 0;

  // The entries of the directory `dir` but "." and "..", sorted by name; a link is listed as kLink,
  // never followed. Error: "opendir <dir>: <reason>" (kNotFound, kNotADirectory, kPermissionDenied).
  virtual Result<std::vector<DirEntry>> List(const std::string& dir) = 0;

  // Renames `from` to `to` in one step (both in the same directory, so that it is atomic): what was at
  // `to` is replaced, a link at either name is renamed itself, not followed. Error: "rename <from> <to>:
  // <reason>"; nothing changed.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
};

// The real file system. Stateless and thread-safe.
class PosixFiles final : public Files {
 public:
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::string> ReadWhole(const std::string& path, std::size_t max_size) override;
  Status Write(const std::string& path, std::string_view data, WriteMode how, mode_t mode) override;
  Status WriteDurably(const std::string& path, std::string_view data, mode_t mode, bool keep_existing_mode) override;
  Status MakeDirectories(const std::string& dir, mode_t mode) override;
  Status SyncDirectory(const std::string& dir) override;
  Status Remove(const std::string& path) override;
  Result<std::vector<DirEntry>> List(const std::string& dir) override;
  Status Rename(const std::string& from, const std::string& to) override;
};

// The process-wide real file system.
Files& RealFiles();

// Writes all of `data` to the open descriptor `fd`, going on after short writes and interruptions.
// Error: "write <what>: <reason>", step kWrite.
Status WriteAll(int fd, std::string_view data, std::string_view what);

}  // namespace base
