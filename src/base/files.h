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

// How Replace writes its file.
struct ReplaceOptions {
  mode_t mode = 0600;               // of the new file, less the umask unless `exact_mode`
  bool exact_mode = false;          // `mode` whatever the umask
  bool keep_existing_mode = false;  // an existing regular file's mode is kept, exactly, instead of `mode`
  bool sync = true;                 // the file and its directory are synced: the new content survives a power cut
  bool create_only = false;         // nothing at `path` is replaced: kAlreadyExists (step kOpen) when it is taken
};

// The operations that make or move names (MakeDirectories, Rename, Replace) are durable: the directory
// that holds each new or moved name is synced before they succeed, so that the name survives a power cut
// with what it names (file systems that follow POSIX here, f2fs and UBIFS among them, commit a new entry
// only with its directory). MakeDirectory and Move alone are not.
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

  // Replaces `path` whole or not at all. Writes a temporary file beside it, "<path>.tmp-<16 random hex
  // digits>", created anew (O_EXCL, never through a link, never waiting on a FIFO: another user who may
  // write the directory can neither predict nor plant it) and checked to be a regular file; with
  // `how.sync` syncs it; renames it over `path` (a link at `path` is replaced, its target left alone; with
  // `how.create_only` nothing is, and the error is "open <path>: File exists"); with
  // `how.sync` syncs the directory. The writer holds a lock on its temporary file until it is renamed;
  // after the rename, the regular files of that form that no writer holds (left by a writer that died: a
  // crash, a power cut) are removed; nothing else beside `path` is opened, followed or removed, and a
  // leftover that is not a regular file stays (it is not this writer's). The temporary file is removed on
  // failure. Error steps: kOpen (the temporary file cannot be made), kWrite (write, sync or rename),
  // kClose (closing it, or syncing the directory, after which `path` already holds the new content).
  // Thread-safe; nothing in it waits for another process.
  virtual Status Replace(const std::string& path, std::string_view data, const ReplaceOptions& how) = 0;

  // Replace, synced: `mode` (less the umask) for the new file, or with `keep_existing_mode` an existing
  // regular file's mode exactly.
  Status WriteDurably(const std::string& path, std::string_view data, mode_t mode, bool keep_existing_mode = false) {
    return Replace(path, data, ReplaceOptions{.mode = mode, .keep_existing_mode = keep_existing_mode});
  }

  // Makes the one directory `dir` with `mode` less the umask; its parent must exist. Not synced.
  // Error: "mkdir <dir>: <reason>" (kAlreadyExists when something has that name).
  virtual Status MakeDirectory(const std::string& dir, mode_t mode) = 0;

  // Makes `dir` and its missing parents, each with `mode` less the umask, through MakeDirectory. After each
  // directory it makes it syncs that directory's parent, and at the end the deepest one it made, so that
  // the whole path survives a power cut before anything is written into it. Success when `dir` is a
  // directory already (nothing is synced then). Error: "mkdir <first path that failed>: <reason>";
  // kNotADirectory when a part of the path is something else; "fsync <dir>: <reason>" when a directory
  // that holds a new one cannot be synced.
  Status MakeDirectories(const std::string& dir, mode_t mode);

  // Syncs the directory `dir`, so that entries made or renamed in it survive a power cut. A file system
  // that cannot sync a directory (EINVAL) counts as synced. Error: "open <dir>: <reason>" (step kOpen),
  // "fsync <dir>: <reason>" (step kWrite).
  virtual Status SyncDirectory(const std::string& dir) = 0;

  // Removes the file (or link) `path`. Error: "unlink <path>: <reason>".
  virtual Status Remove(const std::string& path) = 0;

  // The entries of the directory `dir` but "." and "..", sorted by name; a link is listed as kLink,
  // never followed. Error: "opendir <dir>: <reason>" (kNotFound, kNotADirectory, kPermissionDenied).
  virtual Result<std::vector<DirEntry>> List(const std::string& dir) = 0;

  // Renames `from` to `to` in one step (rename(2); atomic within one file system): what was at `to` is
  // replaced, a link at either name is renamed itself, not followed. Not synced.
  // Error: "rename <from> <to>: <reason>"; nothing changed.
  virtual Status Move(const std::string& from, const std::string& to) = 0;

  // Move, then syncs the directory of `to` and, when it is another one, the directory of `from`, so that
  // after a power cut the entry is found under its new name and not under the old one. Error: Move's
  // (nothing changed), or SyncDirectory's with step kClose (the name is moved but may not survive a
  // power cut).
  Status Rename(const std::string& from, const std::string& to);
};

// The real file system. Stateless and thread-safe.
class PosixFiles final : public Files {
 public:
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::string> ReadWhole(const std::string& path, std::size_t max_size) override;
  Status Write(const std::string& path, std::string_view data, WriteMode how, mode_t mode) override;
  Status Replace(const std::string& path, std::string_view data, const ReplaceOptions& how) override;
  Status MakeDirectory(const std::string& dir, mode_t mode) override;
  Status SyncDirectory(const std::string& dir) override;
  Status Remove(const std::string& path) override;
  Result<std::vector<DirEntry>> List(const std::string& dir) override;
  Status Move(const std::string& from, const std::string& to) override;
};

// The process-wide real file system.
Files& RealFiles();

// The directory that holds `path` (trailing slashes aside): "." for a bare name, "/" for a name at the root.
std::string DirectoryOf(const std::string& path);

// Writes all of `data` to the open descriptor `fd`, going on after short writes and interruptions.
// Error: "write <what>: <reason>", step kWrite.
Status WriteAll(int fd, std::string_view data, std::string_view what);

}  // namespace base
