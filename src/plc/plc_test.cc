/*
 * Checks the printed form of an event and the way PumpingEventsStore feeds a callback: with
 * generated events in test mode, with those of the injected live function otherwise. The generator
 * tests go through TestSource, which gathers the events and requests the stop from inside the
 * callback, since WatchLogPumping runs on the test's own thread until then. Assertions follow once
 * it has returned, on the gathered events and on the pauses the fake clock recorded.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/health.h"
#include "plc/event_source.h"
#include "plc/log_pumping.h"
#include "tests/fakes/fake_clock.h"

namespace plc {
namespace {

using std::chrono::milliseconds;

TEST(LogPumpingTest, PrintsFieldsInOrderInsideBraces) {
  struct Case {
    LogPumping event;
    std::string want;
  };
  // The last case gives explicit lengths, 3 and 13, because a string built from the bare literal
  // would end at the embedded NUL. The minimum amount is written as a subtraction because
  // 2147483648 does not fit an int.
  const Case kCases[] = {
      {{"P1", "R1", "R2", 1500}, "{P1 R1 R2 1500}"},
      {{"P1", "", "R2", 1500}, "{P1  R2 1500}"},
      {{"P1", "R1", "R2", 0}, "{P1 R1 R2 0}"},
      {{"P 1", "R1", "R2", -2147483647 - 1}, "{P 1 R1 R2 -2147483648}"},
      {{std::string("P\0X", 3), "R1", "R2", 7}, std::string("{P\0X R1 R2 7}", 13)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLogPumping(c.event), c.want);
  }
}

// Runs the test-mode source until `count` events were handled; `answer` decides each callback's result.
struct TestSource {
  // Must stay declared before `health`, which is constructed from it.
  fakes::FakeClock clock;
  base::Health health{clock};
  logging::Logger log;
  std::vector<LogPumping> events;

  // `events` is not cleared, so a second Run on the same object would count the earlier events
  // towards `count`.
  void Run(int count, std::function<base::Status(int)> answer = {}, std::optional<uint32_t> seed = 1234) {
    PumpingEventsStore store(true, clock, health, log,
                             [](const LogPumpingCallback&, std::stop_token) { FAIL() << "live"; }, seed);
    std::stop_source stop;
    store.WatchLogPumping(
        [&](LogPumping e) -> base::Status {
          events.push_back(e);
          // The event is stored first, so the stop comes during event number `count` and that
          // event still gets its answer.
          if (static_cast<int>(events.size()) >= count) stop.request_stop();
          // The argument is the event's number starting at 1, as the event is already in `events`.
          if (answer) return answer(static_cast<int>(events.size()));
          return {};
        },
        stop.get_token());
  }
};

TEST(TestSourceTest, FirstEventAtOnceThenEveryFiveSecondsAfterTheCallback) {
  TestSource src;
  src.health.Enable([] {});
  src.Run(4);
  EXPECT_TRUE(src.health.Read().ready) << "the test source does the service's job";
  ASSERT_EQ(src.events.size(), 4u);
  // Three pauses between four events; the stop ends the fourth pause before it starts.
  EXPECT_EQ(src.clock.Sleeps(), (std::vector<milliseconds>{milliseconds{5000}, milliseconds{5000}, milliseconds{5000}}));
}

TEST(TestSourceTest, DrawsNamesAndAmountsEvenlyAndPassesZeroOn) {
  TestSource src;
  // With 5 s between events this is about 12.5 hours of pauses, bearable only on the fake clock.
  constexpr int kDraws = 9000;
  src.Run(kDraws, {}, std::nullopt);
  std::map<std::string, int> stations, sources, destinations;
  std::vector<int> amounts(100);
  int equal_ends = 0;
  for (const LogPumping& e : src.events) {
    stations[e.PumpstationName]++;
    sources[e.SourceName]++;
    destinations[e.DestinationName]++;
    // Both bounds are asserted before the amount is used as an index into the 100 counters.
    ASSERT_GE(e.Amount, 0);
    ASSERT_LE(e.Amount, 99);
    amounts[e.Amount]++;
    if (e.SourceName == e.DestinationName) equal_ends++;
  }
  const std::map<std::string, int>* kTables[] = {&stations, &sources, &destinations};
  for (const auto* table : kTables) {
    // A name that was never drawn has no entry, so the loop below could not notice its absence.
    ASSERT_EQ(table->size(), 3u);
    for (const auto& [name, n] : *table) {
      SCOPED_TRACE(name);
      EXPECT_NEAR(n, kDraws / 3, 300);  // about 7 standard deviations
    }
  }
  EXPECT_GT(amounts[0], 0) << "an amount of 0 reaches the callback";
  EXPECT_GT(amounts[99], 0);
  for (int decile = 0; decile < 10; ++decile) {
    int n = 0;
    for (int a = decile * 10; a < decile * 10 + 10; ++a) n += amounts[a];
    EXPECT_NEAR(n, kDraws / 10, 200) << "decile " << decile;
  }
  // 3 of the 9 source and destination pairs are equal, so about 3000 of 9000 events.
  EXPECT_NEAR(equal_ends, kDraws / 3, 300) << "source and destination are drawn independently";
}

TEST(TestSourceTest, SameSeedGivesSameEventsInDrawOrder) {
  TestSource a, b;
  a.Run(50, {}, 77);
  b.Run(50, {}, 77);
  EXPECT_EQ(a.events, b.events);

  // Station, destination, source, amount are drawn in that order from one generator.
  std::mt19937 rng(77);
  // The expected event is computed, not spelled out: the standard fixes the output of mt19937 but
  // leaves the distributions' algorithm to the library.
  std::uniform_int_distribution<int> pick(0, 2);
  std::uniform_int_distribution<int32_t> amount(0, 99);
  const char* kStations[] = {"P1", "P2", "P3"};
  const char* kReservoirs[] = {"R1", "R2", "R3"};
  LogPumping want;
  want.PumpstationName = kStations[pick(rng)];
  want.DestinationName = kReservoirs[pick(rng)];
  want.SourceName = kReservoirs[pick(rng)];
  want.Amount = amount(rng);
  EXPECT_EQ(a.events.front(), want);
}

TEST(TestSourceTest, CallbackErrorIsLoggedAndTheLoopGoesOn) {
  TestSource src;
  // Has to be paired with GetCapturedStderr, as only one capture of stderr can be active at a
  // time.
  testing::internal::CaptureStderr();
  src.Run(3, [](int n) -> base::Status {
    // Only the first event fails, so reaching three events shows that the loop survived it.
    if (n == 1) return base::Fail("failed to persist points for retry: disk full");
    return {};
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(src.events.size(), 3u);
  EXPECT_NE(err.find("Error handling generated test pumping point: failed to persist points for retry: disk full"),
            std::string::npos)
      << err;
  EXPECT_EQ(src.clock.Sleeps().front(), milliseconds{5000}) << "the next event comes 5 s after a failed one";
}

TEST(PumpingEventsStoreTest, OutsideTestModeRunsTheLiveWatcherWithTheCallback) {
  fakes::FakeClock clock;
  base::Health health(clock);
  int live_calls = 0;
  logging::Logger log;
  // Stands in for the live watcher: it delivers one event and returns, so no stop request is
  // needed here.
  PumpingEventsStore store(false, clock, health, log, [&](const LogPumpingCallback& cb, std::stop_token) {
    live_calls++;
    EXPECT_TRUE(cb({"P1", "R1", "R2", 5}).has_value());
  });
  std::vector<LogPumping> seen;
  store.WatchLogPumping([&](LogPumping e) -> base::Status {
    seen.push_back(e);
    return {};
  });
  EXPECT_EQ(live_calls, 1);
  EXPECT_EQ(seen, (std::vector<LogPumping>{{"P1", "R1", "R2", 5}}));
  EXPECT_TRUE(clock.Sleeps().empty()) << "no test events outside test mode";
}

}  // namespace
}  // namespace plc
