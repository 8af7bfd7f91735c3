/*
 * Blocks the caller in a loop of attempt, report and sleep. A stop request is noticed before an
 * attempt and by the sleep, while a running `connect` is left to finish.
 */
#include "opcua/keep_alive.h"

namespace opcua {

bool ConnectWithRetry(base::Clock& clock, logging::Logger& log, base::HealthReports* health,
                      const std::function<base::Status()>& connect, std::stop_token stop,
                      const std::function<void(const base::Error&)>& after_failure) {
  for (;;) {
    if (stop.stop_requested()) return false;
    log.Info("Connecting to OPCUA");
    base::Status s;
    {
      // The inner scope ends the watch before the retry sleep, so waiting is not counted as
      // connect work.
      base::HealthReports::Busy busy(health, "OPC UA connect attempt", std::chrono::minutes(2));  // watchdog
      s = connect();
    }
    if (s) break;
    if (health != nullptr) health->ConnectFailed(s.error().text);
    log.Warning(s.error().text);
    if (after_failure) after_failure(s.error());
    if (!clock.SleepFor(kConnectRetry, stop)) return false;
  }
  if (health != nullptr) health->Connected();
  log.Info("OPCUA connected");
  return true;
}

}  // namespace opcua
