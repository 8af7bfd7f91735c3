// The environment variables the service and its control tool read, besides the settings' own overrides.
// Read here, in one place, and handed down as values: the libraries read no environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "cloud/api_client.h"

namespace frame {

inline constexpr const char* kDefaultStoragePath = "./storage/bufferdb";
// The environment file that the package's systemd unit reads (as root) for the service.
inline constexpr const char* kEnvironmentFile = "/etc/default/korvi-pumping-logger";

// An environment lookup: the value, or nullopt when the variable is unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment (::getenv).
std::optional<std::string> ProcessEnv(const std::string& name);

struct Environment {
  std::string sentry_dsn;     // SENTRY_DSN; empty: no error reports
  std::string storage_path;   // KORVI_PUMPING_LOGGER_STORAGE_PATH trimmed, else kDefaultStoragePath
  std::string pki_path;       // KORVI_PUMPING_LOGGER_PKI_PATH trimmed, else opcua::kDefaultPkiPath
  cloud::Proxies proxies;     // each from its upper-case name when set and not empty, else the lower-case one
  std::string notify_socket;  // NOTIFY_SOCKET; empty: no service manager to tell
  // KORVI_PUMPING_LOGGER_SECURITY_POLICY trimmed, else "Basic256Sha256": the OPC UA security policy of a TLS
  // connection, checked by CheckSecurityPolicy.
  std::string security_policy;
  std::string metrics_file;   // KORVI_PUMPING_LOGGER_METRICS_FILE trimmed; empty: no metrics file
};

inline constexpr const char* kSecurityPolicyVariable = "KORVI_PUMPING_LOGGER_SECURITY_POLICY";

// The security policy setting in its canonical spelling (see opcua::ParseSecurityPolicySetting). Error,
// with the text the service ends with at start: a value that names no policy, listing the allowed ones.
base::Result<std::string> CheckSecurityPolicy(const Environment& env);

// Reads every variable of Environment through `getenv` (ProcessEnv when empty).
Environment ReadEnvironment(const Getenv& getenv = {});

}  // namespace frame
