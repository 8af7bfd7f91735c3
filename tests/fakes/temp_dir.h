// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fakes {

class TempDir {
 public:
  // `prefix` names the directory ("<prefix>.XXXXXX"), so that a leftover says which test made it. `mode` is
  // the directory's mode: 0700 as mkdtemp makes it, wider where a test's child that has dropped root must
  // enter it. A test cannot go on without its directory (its paths would name others' files): the process
  // ends when the directory cannot be made.
  explicit TempDir(const std::string& prefix = "korvi_test", mode_t mode = 0700) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), mode) != 0) {
      std::perror(("fakes::TempDir " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` (a relative path) inside the directory; nothing is made.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace fakes
