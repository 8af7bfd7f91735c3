#include "opcua/keep_alive.h"

#include "base/health.h"
#include "log/logger.h"

namespace opcua {

bool ConnectWithRetry(base::Clock& clock, const std::function<base::Status()>& connect, std::stop_token stop,
                      const std::function<void(const base::Error&)>& after_failure) {
  for (;;) {
    if (stop.stop_requested()) return false;
    logging::Info("Connecting to OPCUA");
    base::Status s;
    {
      auto busy = base::BusyFor("OPC UA connect attempt", std::chrono::minutes(2));  // watchdog
      s = connect();
    }
    if (s) break;
    base::ProcessHealth().ConnectFailed(s.error().text);
    logging::Warning(s.error().text);
    if (after_failure) after_failure(s.error());
    if (!clock.SleepFor(kConnectRetry, stop)) return false;
  }
  base::ProcessHealth().Connected();
  logging::Info("OPCUA connected");
  return true;
}

}  // namespace opcua
