#include "base/clock_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(ClockCheck, AClockBeforeTheBuildTimeIsWrong) {
  const std::chrono::system_clock::time_point built = BuildTime();
  EXPECT_TRUE(ClockPlausible(built, built));
  EXPECT_TRUE(ClockPlausible(built + seconds(1), built));
  EXPECT_FALSE(ClockPlausible(built - seconds(1), built));
  EXPECT_FALSE(ClockPlausible(std::chrono::system_clock::time_point(), built));  // 1970
  // The build time is a real one: after this code was written, and not after the machine's clock.
  EXPECT_GT(built, std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  EXPECT_TRUE(ClockPlausible(std::chrono::system_clock::now(), built));
}

// timesyncd's run-time directory: the flag file once it has set the clock, the directory alone before;
// no directory at all on a system without it, where nobody says.
TEST(ClockCheck, SynchronisedIsWhatTimesyncdsFlagSays) {
  fakes::TempDir tmp{"clock_check_test"};
  const std::string dir = tmp.Path("timesync");
  EXPECT_EQ(ClockSynchronized(RealFiles(), dir), std::nullopt);
  fs::create_directory(dir);
  EXPECT_EQ(ClockSynchronized(RealFiles(), dir), std::optional<bool>(false));
  std::ofstream(dir + "/synchronized").close();
  EXPECT_EQ(ClockSynchronized(RealFiles(), dir), std::optional<bool>(true));
}

}  // namespace
}  // namespace base
