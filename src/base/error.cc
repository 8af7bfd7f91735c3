#include "base/error.h"

#include <cstring>

namespace base {

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text;
  return Error{std::move(text), cause.opcua_status, cause.from_peer};
}

Error ErrnoError(std::string_view context, int errnum) {
  std::string text(context);
  text += ": ";
  text += std::strerror(errnum);
  return Error{std::move(text), 0};
}

}  // namespace base
