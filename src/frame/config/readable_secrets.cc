/*
 * Collects one text per path, in the fixed order settings file, buffer directory, environment
 * file, and logs those that are not empty.
 */
#include "frame/config/readable_secrets.h"

#include "base/file_mode.h"
#include "log/logger.h"

namespace frame {

void WarnReadableSecrets(const std::string& settings_file, const std::string& buffer_dir,
                         const std::string& environment_file, logging::Logger& log) {
  const std::string warnings[] = {
      base::ReadableByOthersWarning(settings_file, "it holds the API token and the OPC UA password", "600"),
      base::ReadableByOthersWarning(buffer_dir, "it holds the points not yet delivered", "700"),
      base::ReadableByOthersWarning(environment_file,
                                    "it may hold the API token, the error-report DSN and proxy passwords", "600"),
  };
  // An empty text means there is nothing to report for that path, so it must not become an empty
  // log line.
  for (const std::string& w : warnings) {
    if (!w.empty()) log.Warning(w);
  }
}

}  // namespace frame
