// Turns a logger into the service log: key=value lines on standard error and in a rotating log
// file, and error reports for warnings and above.
#pragma once

#include <string>

#include "base/error.h"
#include "base/exit_steps.h"
#include "log/logger.h"

namespace logging {

// True when `path` is an existing directory that this process may write into (asked of the system with
// access(W_OK), so owner, group, other bits, ACLs and read-only mounts all count). Otherwise false, after
// one line on the standard-library logger: "Path doesn't exist", "Path isn't a directory" or
// "Write permission bit is not set on this file for user".
bool isWriteable(const std::string& path);

struct LoggerSetup {
  bool debug_mode = false;
  std::string organisation;  // the "organisation" tag of every report
  std::string dsn;           // empty: no reports
  std::string proxy;         // for the reports: the proxy for the DSN's scheme, "" = direct
  std::string no_proxy;      // hosts the reports reach directly
  std::string system_log_dir = "/var/log/korvi-pumping-logger/";
  std::string fallback_log_dir = "./log/";
  std::string file_name = "korvi-pumping-logger.log";
  // The steps a fatal entry runs before the process ends: the queued reports' flush is added to them. None
  // when null; otherwise it must outlive the logger's use of it.
  base::ExitSteps* exit_steps = nullptr;
  base::Clock* clock = nullptr;  // the reports' send times; the real clock when null
};

// Configures `logger` as the service log: level debug or info, RFC 1123 (numeric zone) timestamps,
// output standard error then the rotating log file (in system_log_dir when isWriteable, else in
// fallback_log_dir; opened by the first line), an error-report hook for panic to warning, and the exit
// steps of its fatal entries, with a step that sends the queued reports (within the steps' bound).
// Error (nothing changed): an error-reporting client cannot be made; the text names the failed step.
base::Status ConfigureLogger(Logger& logger, const LoggerSetup& setup);

// Configures `logger` for the service as `setup` says (its directories as it has them by default); an
// empty dsn sends no reports. Call once at start-up, before other threads log on it. A failure is a fatal
// line on the standard-library logger naming the failed step: the process ends with status 1.
void SetupLogger(Logger& logger, const LoggerSetup& setup);
void SetupLogger(Logger& logger, bool debug_mode, const std::string& sentry_organisation, const std::string& dsn);

}  // namespace logging
