// The fleet metrics file: the service's figures in the Prometheus text format, for the node exporter's
// textfile collector, which reads every "*.prom" file of its directory. No port is opened on the gateway.
//
// Written by the thread that keeps the status file, whenever a figure changes and at least every 60 s,
// like the status file: a temporary file renamed over the old one, not synced (it only informs).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/health.h"

namespace frame {

// Prefix of every figure's name.
inline constexpr const char* kMetricsPrefix = "korvi_pumping_logger_";

struct MetricFacts {
  std::string version;
  std::chrono::system_clock::time_point started;
  base::Health::Snapshot health;
  std::optional<std::size_t> buffered;  // none when there is no usable buffer
  std::optional<std::chrono::system_clock::time_point> oldest_buffered;  // none when nothing is buffered
  std::size_t broken_buffers = 0;  // stores moved aside as damaged, beside the buffer
  bool clock_plausible = true;     // the system clock is not before the service's build time
  std::optional<bool> clock_synchronized;  // set by systemd's time synchronisation since boot; none: nobody says
};

// The figures with HELP and TYPE lines, counters since the process started, times in seconds since the
// epoch. A time that is not known (no delivery yet, nothing buffered, no certificate in use) is left out, so
// that an alert on it does not fire on a made-up value; so is the clock's synchronisation where nobody says.
std::string MetricsText(const MetricFacts& facts);

}  // namespace frame
