// Error values: every fallible operation returns a result or an Error, never throws.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

struct Error {
  std::string text;           // the whole message, causes included: "context: cause"
  uint32_t opcua_status = 0;  // the OPC UA status code, when there is one
  bool from_peer = false;     // the status code is the server's answer, not one of our own checks
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// An unexpected value holding `text`, for `return Fail("...");`.
inline std::unexpected<Error> Fail(std::string text, uint32_t opcua_status = 0) {
  return std::unexpected(Error{std::move(text), opcua_status});
}

// "context: cause"; keeps the cause's status code.
Error Wrap(std::string_view context, const Error& cause);

// "context: strerror(errnum)" for a failed system call.
Error ErrnoError(std::string_view context, int errnum);

}  // namespace base
