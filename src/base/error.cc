/*
 * Makes errors where a failure starts and passes them upwards: ErrnoError turns an errno value
 * into text and a kind, and Wrap only lengthens the text, so the fields that callers branch on
 * outlast any number of wraps.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text;
  // from_peer is carried along too, so a server's answer still counts as one.
  return Error{std::move(text), cause.opcua_status, cause.from_peer, cause.kind, cause.step};
}

ErrorKind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::kNotFound;
    case EEXIST: return ErrorKind::kAlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::kPermissionDenied;
    case ENOSPC:
    case EDQUOT: return ErrorKind::kNoSpace;
    case ENOTDIR: return ErrorKind::kNotADirectory;
    case EISDIR: return ErrorKind::kIsADirectory;
    default: return ErrorKind::kOther;
  }
}

Error ErrnoError(std::string_view context, int errnum, FileStep step) {
  std::string text(context);
  text += ": ";
  text += std::strerror(errnum);
  return Error{std::move(text), 0, false, KindOfErrno(errnum), step};
}

}  // namespace base
