#include "opcua/keep_alive.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_clock.h"

namespace opcua {
namespace {

using std::chrono::milliseconds;

TEST(ConnectWithRetry, RetriesEveryFiveSecondsUntilConnected) {
  fakes::FakeClock clock;
  int attempts = 0;
  bool ok = ConnectWithRetry(clock, [&]() -> base::Status {
    if (++attempts < 4) return base::Fail("dial tcp 127.0.0.1:4840: connection refused");
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(clock.Sleeps(), (std::vector<milliseconds>{milliseconds(5000), milliseconds(5000), milliseconds(5000)}));
}

TEST(ConnectWithRetry, EndsWhenStopped) {
  fakes::FakeClock clock;
  std::stop_source stop;
  int attempts = 0;
  bool ok = ConnectWithRetry(
      clock,
      [&]() -> base::Status {
        if (++attempts == 2) stop.request_stop();
        return base::Fail("refused");
      },
      stop.get_token());
  EXPECT_FALSE(ok);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace opcua
