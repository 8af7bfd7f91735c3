// Connecting until it works, and the period of the keep-alive read that the session runs afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/health_reports.h"
#include "log/logger.h"

namespace opcua {

inline constexpr std::chrono::milliseconds kConnectRetry{5000};
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{25000};

// Logs "Connecting to OPCUA" on `log`, calls `connect`; on error logs its text at warning level (then
// `after_failure`, when given, with the error), sleeps 5 s on `clock` and repeats, without limit. Logs
// "OPCUA connected" on success. Each attempt is watched as work on `health`, which also hears of each
// failure and of the connect (nothing when null). Returns false only when `stop` was requested first.
// Runs on the caller's thread.
bool ConnectWithRetry(base::Clock& clock, logging::Logger& log, base::HealthReports* health,
                      const std::function<base::Status()>& connect, std::stop_token stop = {},
                      const std::function<void(const base::Error&)>& after_failure = {});

}  // namespace opcua
