/*
 * Checks the warning against a real file whose mode is changed from case to case, reached by a
 * relative path so that the absolute one in the text has to be worked out.
 */
#include "base/file_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/temp_dir.h"

namespace base {
namespace {

TEST(ReadableByOthersWarning, NamesTheAbsolutePathAndModeOnlyWhenOthersMayRead) {
  fakes::TempDir tmp{"file_mode_test"};
  const std::string dir = tmp.path();
  const std::string key = dir + "/key.pem";
  std::ofstream(key) << "secret";
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  struct Case {
    mode_t mode;
    bool warns;
  };
  // 0640 and 0604 set the group and the others bit apart; 0700 shows that the owner's bits never
  // count.
  for (const Case& c : {Case{0600, false}, Case{0640, true}, Case{0604, true}, Case{0700, false}}) {
    SCOPED_TRACE(c.mode);
    ::chmod(key.c_str(), c.mode);
    // The "./" must be gone from the expected text, which begins with the plain absolute path.
    std::string warning = ReadableByOthersWarning("./key.pem", "it holds the key", "600");
    if (!c.warns) {
      EXPECT_EQ("", warning);
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(key + " can be read by other users (mode " + mode + "): it holds the key; chmod 600 " + key, warning);
  }
  EXPECT_EQ("", ReadableByOthersWarning("missing.pem", "it holds the key", "600"));
  EXPECT_EQ("", ReadableByOthersWarning("", "it holds the key", "600"));

  // The working directory belongs to the whole process, so it is put back for later tests.
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace base
