/*
 * Feeds pumping events to a callback on the calling thread until a stop is requested.
 * WatchLogPumping picks one of three paths: the random test loop, the live watcher given at
 * construction, or an idle wait when there is neither.
 */
#include "plc/event_source.h"

#include <array>
#include <string>
#include <utility>

#include "base/strings.h"
#include "log/logger.h"

namespace plc {
namespace {

constexpr std::array<const char*, 3> kStations{"P1", "P2", "P3"};
constexpr std::array<const char*, 3> kReservoirs{"R1", "R2", "R3"};

uint32_t freshSeed() {
  std::random_device device;
  return device();
}

}  // namespace

PumpingEventsStore::PumpingEventsStore(bool test_mode, base::Clock& clock, base::HealthReports& health,
                                       logging::Logger& log, LiveWatcher live, std::optional<uint32_t> seed)
    : test_mode_(test_mode),
      clock_(clock),
      health_(health),
      log_(log),
      live_(std::move(live)),
      rng_(seed ? *seed : freshSeed()) {}

void PumpingEventsStore::WatchLogPumping(LogPumpingCallback callback, std::stop_token stop) {
  if (test_mode_) {
    runTestLoop(callback, stop);
    return;
  }
  if (live_) {
    live_(callback, stop);
    return;
  }
  log_.Error("No PLC watcher is available: pumping events are not received");
  // SleepFor returns false once stop is requested, so the loop wakes hourly only to sleep again.
  while (clock_.SleepFor(std::chrono::hours{1}, stop)) {
  }
}

void PumpingEventsStore::runTestLoop(const LogPumpingCallback& callback, std::stop_token stop) {
  // Both bounds are inclusive: 0 to 2 covers the three entries of kStations and kReservoirs, so
  // resizing either array means changing this range.
  std::uniform_int_distribution<int> pick(0, 2);
  std::uniform_int_distribution<int32_t> amount(0, 99);
  health_.Ready();  // the test source does the service's job
  while (!stop.stop_requested()) {
    // Drawn in this order: station, destination, source, amount.
    LogPumping event;
    event.PumpstationName = kStations[pick(rng_)];
    event.DestinationName = kReservoirs[pick(rng_)];
    event.SourceName = kReservoirs[pick(rng_)];
    event.Amount = amount(rng_);
    base::Status handled = callback(std::move(event));
    if (!handled) {
      log_.Info(base::Sprintf("Error handling generated test pumping point: %s", handled.error().text.c_str()));
    }
    // Comes after the callback, so a slow callback delays the next event and calls never overlap.
    if (!clock_.SleepFor(kTestEventInterval, stop)) return;
  }
}

}  // namespace plc
