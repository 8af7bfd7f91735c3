// Start-up warnings about secrets that other users of the gateway can read.
#pragma once

#include <string>

#include "log/logger.h"

namespace frame {

// Logs a warning on the shared logger for each of these that group or others may read, naming it, its
// mode and the chmod that makes it owner-only:
// - `settings_file`, the settings file in use: it holds the API token and the OPC UA password;
// - `buffer_dir`, the point buffer directory: it holds the points not yet delivered;
// - `environment_file`, the environment file of the service's unit (kEnvironmentFile): it may hold the API
//   token, the error-report DSN and proxy credentials.
// Nothing is logged for an empty path or one that does not exist (yet). Their modes are left as they are.
void WarnReadableSecrets(const std::string& settings_file, const std::string& buffer_dir,
                         const std::string& environment_file, logging::Logger& log);

}  // namespace frame
