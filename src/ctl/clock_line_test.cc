/*
 * Runs ClockLine over a table of clock times and synchronisation answers against one fixed build
 * time, and compares the verdict and the full detail text, so a change of wording must be made
 * here too.
 */
#include "ctl/clock_line.h"

#include <gtest/gtest.h>

namespace ctl {
namespace {

using std::chrono::sys_days;
using std::chrono::system_clock;

TEST(ClockLine, FailsAClockBeforeTheBuildTimeAndSaysWhatSynchronisationSays) {
  const system_clock::time_point built = sys_days{std::chrono::year{2026} / 12 / 17};
  const system_clock::time_point in_1970 = system_clock::time_point(std::chrono::minutes(5));
  const system_clock::time_point set = built + std::chrono::hours(30);
  struct Case {
    system_clock::time_point now;
    std::optional<bool> synchronized;
    bool ok;
    std::string detail;
  };
  // Each row takes a different synchronisation state. The middle one sets the clock exactly to the
  // build time, which must still pass; the last is 30 hours later, so midnight on the 17th becomes
  // 06:00 on the 18th.
  const Case kCases[] = {
      {in_1970, false, false,
       "1970-01-01T00:05:00Z is before this build's time 2026-12-17T00:00:00Z: the clock is wrong; not synchronised "
       "since boot (systemd-timesyncd)"},
      {built, std::nullopt, true,
       "2026-12-17T00:00:00Z, not before this build's time 2026-12-17T00:00:00Z; no time synchronisation says whether "
       "it was set since boot"},
      {set, true, true,
       "2026-12-18T06:00:00Z, not before this build's time 2026-12-17T00:00:00Z; synchronised since boot "
       "(systemd-timesyncd)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.detail);
    CheckLine line = ClockLine(c.now, built, c.synchronized);
    EXPECT_EQ(line.name, "clock");
    EXPECT_EQ(line.ok, c.ok);
    EXPECT_EQ(line.detail, c.detail);
  }
  EXPECT_NE(ClockLine(in_1970, built, false).hint.find("systemd-time-wait-sync.service"), std::string::npos);
}

}  // namespace
}  // namespace ctl
