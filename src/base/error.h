// Error values: every fallible operation returns a result or an Error, never throws.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

// Why a system call failed, for callers that act on the reason; the text says it for people.
enum class ErrorKind : uint8_t {
  kOther,
  kNotFound,          // ENOENT
  kAlreadyExists,     // EEXIST
  kPermissionDenied,  // EACCES, EPERM, EROFS
  kNoSpace,           // ENOSPC, EDQUOT
  kNotADirectory,     // ENOTDIR
  kIsADirectory,      // EISDIR
  kTooLarge,          // a file past the size its reader accepts
  kDamaged,           // stored data its reader cannot make sense of (a damaged or foreign database file)
};

// Which step of a file operation failed, for callers whose messages tell them apart.
enum class FileStep : uint8_t {
  kNone,
  kOpen,   // opening or creating the file
  kRead,   // reading it
  kWrite,  // writing, syncing or renaming it into place
  kClose,  // closing it, or syncing its directory
};

struct Error {
  std::string text;           // the whole message, causes included: "context: cause"
  uint32_t opcua_status = 0;  // the OPC UA status code, when there is one
  bool from_peer = false;     // the status code is the server's answer, not one of our own checks
  ErrorKind kind = ErrorKind::kOther;
  FileStep step = FileStep::kNone;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// An unexpected value holding `text`, for `return Fail("...");`.
inline std::unexpected<Error> Fail(std::string text, uint32_t opcua_status = 0) {
  return std::unexpected(Error{std::move(text), opcua_status});
}

// "context: cause"; keeps the cause's status code, kind and step.
Error Wrap(std::string_view context, const Error& cause);

// The kind of an errno value; kOther for those no caller tells apart.
ErrorKind KindOfErrno(int errnum);

// "context: strerror(errnum)" for a failed system call, with its kind and `step`.
Error ErrnoError(std::string_view context, int errnum, FileStep step = FileStep::kNone);

}  // namespace base
