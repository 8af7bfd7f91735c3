#include "opcua/keep_alive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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

TEST(KeepAlive, ReadsEveryTwentyFiveSecondsAndReportsTheFirstFailure) {
  fakes::FakeClock clock;
  std::atomic<int> reads{0};
  std::promise<std::string> failed;
  auto start = clock.NowSteady();
  std::vector<std::chrono::steady_clock::time_point> read_times;
  KeepAlive keep_alive(
      clock,
      [&]() -> base::Status {
        read_times.push_back(clock.NowSteady());
        if (++reads == 3) return base::Fail("The operation timed out. StatusBadTimeout (0x800A0000)");
        return {};
      },
      [&](const std::string& text) { failed.set_value(text); });
  std::future<std::string> f = failed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "The operation timed out. StatusBadTimeout (0x800A0000)");
  keep_alive.Stop();
  EXPECT_EQ(reads.load(), 3);  // no read after the failure
  ASSERT_EQ(read_times.size(), 3u);
  EXPECT_EQ(read_times[0] - start, milliseconds(25000));
  EXPECT_EQ(read_times[2] - start, milliseconds(75000));
}

TEST(KeepAlive, StopEndsARealSleepAtOnceAndNoReadFollows) {
  std::atomic<int> reads{0};
  auto before = std::chrono::steady_clock::now();
  {
    KeepAlive keep_alive(base::RealClock(), [&]() -> base::Status { ++reads; return {}; },
                         [](const std::string&) { ADD_FAILURE() << "no failure expected"; });
    keep_alive.Stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(reads.load(), 0);
}

}  // namespace
}  // namespace opcua
