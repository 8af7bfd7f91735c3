/*
 * Checks an object that takes reports from working code: whether it is ready, the state of a link,
 * and pieces of work timed by scope objects. Each test enables it first or midway, makes reports,
 * and then compares what Read and Overdue return and, in some tests, how often the listener ran.
 * Overdue is asked about a given point in time, so no test waits for a limit to pass.
 */
#include "base/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/fakes/fake_clock.h"

namespace base {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(Health, ReportsAreIgnoredUntilEnabled) {
  Health health;
  int changes = 0;
  health.Ready();
  health.ConnectFailed("refused");
  { Health::Busy busy(health, "stuck work", seconds(0)); }
  EXPECT_FALSE(health.Read().ready);
  EXPECT_EQ(Health::Link::kStarting, health.Read().link);

  // The count must end at 3, one call each for ConnectFailed, Connected and Ready below; a call
  // from Enable itself would make it 4.
  health.Enable([&] { ++changes; });
  health.ConnectFailed("refused");
  EXPECT_EQ(Health::Link::kUnreachable, health.Read().link);
  EXPECT_EQ("refused", health.Read().link_error);
  health.Connected();
  EXPECT_EQ(Health::Link::kConnected, health.Read().link);
  EXPECT_EQ("", health.Read().link_error);
  health.Ready();
  EXPECT_TRUE(health.Read().ready);
  EXPECT_EQ(3, changes);
}

// The listener's owner may go once RemoveListener returns: a report under way finishes first, later ones
// call nothing.
TEST(Health, RemovingTheListenerWaitsForACallUnderWayAndEndsTheCalls) {
  Health health;
  std::atomic<int> calls{0};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  health.Enable([&] {
    // Only the first call blocks. A second one would throw at set_value, so it is only counted.
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
  });
  std::jthread reporter([&] { health.Ready(); });
  // The removal must start while the listener is inside its call, or there would be nothing to
  // wait for.
  entered.get_future().wait();
  std::atomic<bool> removed{false};
  std::jthread remover([&] {
    health.RemoveListener();
    removed = true;
  });
  // Gives RemoveListener time to return too early. A remover that starts late also leaves the flag
  // false, so slowness cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed) << "removed while the listener still ran";
  release.set_value();
  remover.join();
  EXPECT_TRUE(removed);

  health.Connected();
  { Health::Busy busy(health, "work", seconds(1)); }
  EXPECT_EQ(1, calls);
  EXPECT_EQ(Health::Link::kConnected, health.Read().link) << "reports are still taken";
}

TEST(Health, TheLinkKeepsTheTimeItTookItsStateThroughRepeatedFailures) {
  fakes::FakeClock clock;
  Health health(clock);
  health.Enable([] {});
  EXPECT_FALSE(health.Read().link_since.has_value());
  // Equals the stored time only because the fake clock stands still between Advance calls.
  const auto failed_at = clock.NowUtc();
  health.ConnectFailed("refused");
  EXPECT_EQ(failed_at, health.Read().link_since);
  clock.Advance(std::chrono::seconds(5));
  health.ConnectFailed("timed out");  // the next attempt: still unreachable since the first
  EXPECT_EQ(failed_at, health.Read().link_since);
  EXPECT_EQ("timed out", health.Read().link_error);
  clock.Advance(std::chrono::seconds(5));
  health.Connected();
  EXPECT_EQ(clock.NowUtc(), health.Read().link_since);
  EXPECT_EQ(Health::Link::kConnected, health.Read().link);
}

TEST(Health, OverdueNamesTheWorkFurthestPastItsLimit) {
  fakes::FakeClock clock;  // limits count from the health's clock
  Health health(clock);
  int changes = 0;
  health.Enable([&] { ++changes; });
  const steady_clock::time_point start = clock.NowSteady();
  {
    Health::Busy read(health, "keep-alive read", seconds(60));
    {
      Health::Busy delivery(health, "delivery", minutes(3));
      // At 59 s neither limit is reached; at 100 s only the read is late, by 40 s; at 10 minutes
      // the read is 540 s late and the delivery 420 s, so the read comes first.
      EXPECT_EQ("", health.Overdue(start + seconds(59)));
      EXPECT_EQ("keep-alive read (", health.Overdue(start + seconds(100)).substr(0, 17));
      std::string both = health.Overdue(start + minutes(10));
      EXPECT_EQ(0u, both.find("keep-alive read (")) << both;
    }
    EXPECT_EQ(1, changes);  // the end of a piece of work is a change
    // Work that ended is forgotten; the other one stays tracked.
    EXPECT_EQ(0u, health.Overdue(start + minutes(10)).find("keep-alive read"));
  }
  EXPECT_EQ("", health.Overdue(start + minutes(10)));
}

TEST(Health, BusyEndsInAnyOrder) {
  Health health;
  health.Enable({});
  const steady_clock::time_point start = steady_clock::now();
  auto a = std::make_unique<Health::Busy>(health, "a", seconds(1));
  auto b = std::make_unique<Health::Busy>(health, "b", seconds(2));
  auto c = std::make_unique<Health::Busy>(health, "c", seconds(3));
  b.reset();  // from the middle of the list
  // One minute after the start "a" is about 59 s late and "c" 57 s, so "a" is named until it ends.
  EXPECT_EQ(0u, health.Overdue(start + minutes(1)).find("a ("));
  a.reset();  // its last element
  EXPECT_EQ(0u, health.Overdue(start + minutes(1)).find("c ("));
  c.reset();  // the only one
  EXPECT_EQ("", health.Overdue(start + minutes(1)));
}

}  // namespace
}  // namespace base
