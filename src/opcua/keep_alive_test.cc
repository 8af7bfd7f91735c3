/*
 * Runs ConnectWithRetry on a fake clock, so the retry sleeps are recorded instead of waited for.
 * The `connect` callbacks count attempts and decide when to succeed or to request a stop.
 */
#include "opcua/keep_alive.h"

#include <gtest/gtest.h>

#include "base/health.h"
#include "tests/fakes/fake_clock.h"

namespace opcua {
namespace {

using std::chrono::milliseconds;

// The health hears of every failed attempt and of the connect, and watches each attempt as work of 2 minutes.
TEST(ConnectWithRetry, RetriesEveryFiveSecondsUntilConnected) {
  fakes::FakeClock clock;
  base::Health health(clock);
  health.Enable([] {});
  logging::Logger log;
  int attempts = 0;
  std::string overdue;
  bool ok = ConnectWithRetry(clock, log, &health, [&]() -> base::Status {
    // Asked from within the attempt, while it is being watched: 3 minutes ahead is 180 s, and 180
    // - 120 leaves the 60 s expected below.
    if (++attempts == 1) overdue = health.Overdue(clock.NowSteady() + std::chrono::minutes(3));
    if (attempts < 4) return base::Fail("dial tcp 127.0.0.1:4840: connection refused");
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(attempts, 4);
  // Four attempts have three sleeps between them; none follows the success.
  EXPECT_EQ(clock.Sleeps(), (std::vector<milliseconds>{milliseconds(5000), milliseconds(5000), milliseconds(5000)}));
  EXPECT_EQ(overdue, "OPC UA connect attempt (60 s past its limit)");
  EXPECT_EQ(health.Overdue(clock.NowSteady() + std::chrono::minutes(3)), "") << "no attempt under way";
  const base::Health::Snapshot seen = health.Read();
  EXPECT_EQ(seen.plc_connect_failures, 3u);
  EXPECT_EQ(seen.plc_connects, 1u);
  EXPECT_EQ(seen.link, base::Health::Link::kConnected);
}

TEST(ConnectWithRetry, EndsWhenStopped) {
  fakes::FakeClock clock;
  logging::Logger log;
  std::stop_source stop;
  int attempts = 0;
  bool ok = ConnectWithRetry(
      clock, log, nullptr,
      [&]() -> base::Status {
        // The second attempt still fails after requesting the stop, and no third one may start.
        if (++attempts == 2) stop.request_stop();
        return base::Fail("refused");
      },
      stop.get_token());
  EXPECT_FALSE(ok);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace opcua
