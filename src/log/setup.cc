/*
 * Builds the service log on a given Logger. ConfigureLogger makes the error-report hook first,
 * since that is its one step that returns an error, and touches the logger only afterwards. It
 * then picks the log directory through isWriteable and installs formatter, level, outputs, exit
 * steps and hook. Both SetupLogger overloads end in ConfigureLogger and turn its error into a
 * fatal line.
 */
#include "log/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "log/error_report.h"
#include "log/kv_format.h"
#include "log/rotating_file.h"

namespace logging {
namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  // The empty check must come first: back() on an empty string is undefined. "/var/log/" and
  // "/var/log" both give "/var/log/name".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool isWriteable(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes as a directory.
  if (::stat(path.c_str(), &st) != 0) {
    StdLog("Path doesn't exist");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    StdLog("Path isn't a directory");
    return false;
  }
  // Whether this process may create files there, not merely whether the owner-write bit is set.
  if (::access(path.c_str(), W_OK) == 0) return true;
  StdLog("Write permission bit is not set on this file for user");
  return false;
}

base::Status ConfigureLogger(Logger& logger, const LoggerSetup& setup) {
  ReportOptions options;
  options.dsn = setup.dsn;
  options.tags = {{"organisation", setup.organisation}};
  options.proxy = setup.proxy;
  options.no_proxy = setup.no_proxy;
  options.clock = setup.clock;

  auto hook = ErrorReportHook::Create(options);
  if (!hook) return std::unexpected(base::Wrap("failed to initialise error reporting", hook.error()));

  // A refusal has already printed its reason by the time the fallback is chosen; the fallback
  // itself is not probed here.
  std::string path = isWriteable(setup.system_log_dir) ? joinPath(setup.system_log_dir, setup.file_name)
                                                       : joinPath(setup.fallback_log_dir, setup.file_name);

  logger.SetFormatter(std::make_shared<KvFormatter>(KvFormatter::Options{.layout = TimeLayout::kRfc1123Z}));
  logger.SetLevel(setup.debug_mode ? Level::kDebug : Level::kInfo);
  auto file = std::make_shared<RotatingFile>(RotatingFileOptions{.path = path});
  logger.SetOutputs({std::make_shared<StderrOutput>(), std::move(file)});
  // A fatal exit waits (up to its bound) for the queued reports: the fatal one says why the service ended.
  if (setup.exit_steps != nullptr) {
    // The step keeps its own copy of the hook pointer, so this must run before the hook is moved
    // into the logger below.
    setup.exit_steps->Add([hook = *hook](std::chrono::milliseconds left) { hook->Reporter().Flush(left); });
    logger.SetExitSteps(setup.exit_steps);
  }
  logger.AddHook(std::move(*hook));
  return {};
}

void SetupLogger(Logger& logger, const LoggerSetup& setup) {
  base::Status st = ConfigureLogger(logger, setup);
  if (!st) StdFatal(st.error().text);
}

// Fields not set here keep their defaults, so exit_steps stays null and no flush step is added.
void SetupLogger(Logger& logger, bool debug_mode, const std::string& sentry_organisation, const std::string& dsn) {
  LoggerSetup setup;
  setup.debug_mode = debug_mode;
  setup.organisation = sentry_organisation;
  setup.dsn = dsn;
  SetupLogger(logger, setup);
}

}  // namespace logging
