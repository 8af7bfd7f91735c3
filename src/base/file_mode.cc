/*
 * Builds the warning from the file's permission bits.
 */
#include "base/file_mode.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/strings.h"

namespace base {

std::string ReadableByOthersWarning(const std::string& path, std::string_view holds, std::string_view owner_only) {
  struct stat st {};
  // Either read bit is enough: 0640 and 0604 both warn, 0600 does not.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // If the path cannot be made absolute, the warning still goes out with the path as given.
  const std::string shown = ec ? path : absolute.lexically_normal().string();
  return Sprintf("%s can be read by other users (mode %04o): %.*s; chmod %.*s %s", shown.c_str(),
                 static_cast<unsigned>(st.st_mode & 07777), static_cast<int>(holds.size()), holds.data(),
                 static_cast<int>(owner_only.size()), owner_only.data(), shown.c_str());
}

}  // namespace base
