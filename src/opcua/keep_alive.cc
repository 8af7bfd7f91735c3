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

KeepAlive::KeepAlive(base::Clock& clock, ReadFn read, FailFn on_failure, std::chrono::milliseconds period)
    : clock_(clock), read_(std::move(read)), on_failure_(std::move(on_failure)), period_(period) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void KeepAlive::Stop() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.request_stop();
    thread_.join();
  }
}

void KeepAlive::run(std::stop_token stop) {
  while (clock_.SleepFor(period_, stop)) {
    if (stop.stop_requested()) return;
    base::Status s = read_();
    if (!s && !stop.stop_requested()) {
      on_failure_(s.error().text);
      return;
    }
  }
}

}  // namespace opcua
