// The owner of the pumping-log watcher: in test mode a random event source, otherwise the live handshake on
// the PLC's request-status variable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <stop_token>

#include "base/clock.h"
#include "base/health_reports.h"
#include "log/logger.h"
#include "plc/log_pumping.h"

namespace plc {

// The live watcher: resets the request status, subscribes to it and runs the handshake for every request,
// calling `callback` for each valid event. Returns only when `stop` is requested (or never).
using LiveWatcher = std::function<void(const LogPumpingCallback& callback, std::stop_token stop)>;

// Every how long the test-mode source makes an event, counted from the end of the previous callback.
inline constexpr std::chrono::milliseconds kTestEventInterval{5000};

class PumpingEventsStore {
 public:
  // `test_mode` is the service's test-mode setting, read once by WatchLogPumping. `clock` paces the test
  // source; `health` hears when it starts; `log` takes its lines; all three must outlive the store. `live` runs the handshake outside test mode; it is not used in test
  // mode. `seed` fixes the test source's random sequence (tests); by default it is drawn from
  // std::random_device, so every start produces different events.
  PumpingEventsStore(bool test_mode, base::Clock& clock, base::HealthReports& health, logging::Logger& log,
                     LiveWatcher live = {}, std::optional<uint32_t> seed = std::nullopt);

  // Hands every pumping event to `callback`, one at a time, on the calling thread. Returns only when `stop`
  // is requested (the service's shutdown).
  // Test mode: a random event at once and then 5 s after each callback returns; a callback error is logged
  // at info level and the loop goes on. Nothing is written to a PLC.
  // Otherwise: runs the live watcher given at construction; without one it logs an error and waits for
  // `stop`, so no event is ever produced.
  void WatchLogPumping(LogPumpingCallback callback, std::stop_token stop = {});

 private:
  void runTestLoop(const LogPumpingCallback& callback, std::stop_token stop);

  bool test_mode_;
  base::Clock& clock_;
  base::HealthReports& health_;
  logging::Logger& log_;
  LiveWatcher live_;
  std::mt19937 rng_;
};

}  // namespace plc
