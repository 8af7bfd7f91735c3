// Whether files that hold secrets are open to other users, for the warnings the service gives at start.
#pragma once

#include <string>
#include <string_view>

namespace base {

// When group or others may read `path` (links followed), the warning
// "<path> can be read by other users (mode 0644): <holds>; chmod <owner_only> <path>", with `path` made
// absolute so that the command works from any directory. Empty when only the owner may read it, or when
// it cannot be examined (it does not exist yet, for one).
std::string ReadableByOthersWarning(const std::string& path, std::string_view holds, std::string_view owner_only);

}  // namespace base
