// The status file: what the running service last reported of itself, for `korvi-pumping-logger-ctl status`.
//
// The service keeps it in its working directory and rewrites it whenever the PLC link, its readiness, the
// last delivery or the clock's plausibility change: a temporary file renamed over the old one, so a reader sees the old or the
// new content, never a mix. It only informs, so it is not synced to disk (a gateway's flash is not worn
// for it): after a power cut it may be older than the service's last report. A reader compares its
// process id with the process that holds the point buffer to know whether it is the running service's.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/health.h"

namespace frame {

inline constexpr const char* kStatusFileName = "korvi-pumping-logger-status.json";

struct ServiceStatus {
  long pid = 0;
  bool test_mode = false;
  std::string endpoint;  // empty in test mode
  std::string security;  // "None" or "Basic256Sha256"; empty in test mode
  std::string started;   // times: RFC 3339 UTC, "2026-12-16T13:05:00Z"
  bool ready = false;    // the request status is monitored, or the test source runs
  std::string plc;       // "connecting", "connected" or "not reachable"; empty in test mode
  std::string plc_error;  // why the last connect attempt failed ("not reachable")
  std::string plc_since;  // when the link took that state; empty: since the start
  std::string last_delivery;  // the last point the API accepted; empty: none since the start
  // Whether the system clock was plausible (not before the service's build time, `build_time`) when the file
  // was written; none in a file of a service that does not say.
  std::optional<bool> clock_plausible;
  std::string build_time;
};

// The status of this process from what it reported to `health`.
ServiceStatus StatusOf(long pid, std::chrono::system_clock::time_point started, bool test_mode,
                       const std::string& endpoint, const std::string& security, const base::Health::Snapshot& health);

// What `ctl status` shows of the clock: "plausible", or "wrong: before the service's build time <time>";
// empty when the file does not say.
std::string ClockText(const ServiceStatus& status);

// One JSON object; ParseStatus reads it back. Error: not such an object (members it does not know are
// skipped, so that an older tool reads a newer service's file).
std::string StatusJson(const ServiceStatus& status);
base::Result<ServiceStatus> ParseStatus(std::string_view text);

// Replaces `path` with `content` through `files` (Files::Replace), not synced: mode 0644 whatever the umask,
// a temporary file beside it under a name no one else can predict, created anew and renamed over it, so
// that a FIFO or link that another user of the directory plants there is neither waited on nor followed.
// Also writes the metrics file. Error: Replace's.
base::Status WriteStatusFile(const std::string& path, std::string_view content,
                             base::Files& files = base::RealFiles());
// nullopt when there is no such file. Error: the file cannot be read through `files`, or is not a status.
base::Result<std::optional<ServiceStatus>> ReadStatusFile(const std::string& path,
                                                          base::Files& files = base::RealFiles());

}  // namespace frame
