// Service settings: the twelve settings, their defaults, the settings file, environment overrides.
//
// Start-up (SetupGlobalConfig) finds and reads the settings file or creates one with the defaults,
// merges defaults < file < environment, decodes the result into GlobalConfig, makes the system
// directories, stores the effective settings in the settings directory when no settings file is
// there yet, and starts watching the file in use. Settings are never reloaded: a change of the
// watched file ends the process with status 0 (frame::Run) and the service manager starts it again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "frame/config/settings_log.h"
#include "frame/config/settings_watch.h"
#include "frame/config/settings_yaml.h"

namespace frame {

inline constexpr const char* kSettingsDir = "/etc/korvi-gateway";
inline constexpr const char* kStorageSystemDir = "/var/lib/korvi-gateway";
inline constexpr const char* kSettingsBaseName = "korvi-pumping-logger-config";
inline constexpr const char* kSettingsFileName = "korvi-pumping-logger-config.yaml";
inline constexpr const char* kDefaultApiBaseUrl = "https://api.korvi.example/v1";

struct GlobalConfig {
  std::string KorviApiConnectionString;
  std::string KorviClientId;
  std::string KorviApiToken;
  std::string OpcuaIpAddress;
  std::string OpcuaPort;
  bool OpcuaTlsEnabled = false;
  std::string OpcuaUsername;
  std::string OpcuaPassword;
  bool TestMode = false;
  bool DebugMode = false;
  bool TraceMode = false;
  std::string SentryOrganisation;

  bool operator==(const GlobalConfig&) const = default;
};

// Where the settings code looks and writes. The defaults are the real locations; tests point them
// into temporary directories.
struct SettingsLocations {
  std::string settings_dir = kSettingsDir;
  // Empty: the process's working directory (made absolute).
  std::string working_dir;
  // Made at start-up, in this order; failures are ignored.
  std::vector<std::string> system_dirs = {kStorageSystemDir, kSettingsDir};
  // Environment lookup; nullptr result or empty text counts as unset. Default: ::getenv.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // Only read, for tools that inspect the service's set-up: no settings file is created or rewritten and
  // no directory is made.
  bool read_only = false;
  // The file system; nullptr: the real one.
  base::Files* files = nullptr;
};

// What loading the settings produced.
struct LoadedSettings {
  GlobalConfig config;
  // The settings file in use (the one read, or created, or found by a new search); empty when none.
  std::string file_in_use;
  // Why that file could not be read or parsed (the settings are then the defaults and the environment);
  // empty when it was read or there is none.
  std::string file_error;
  // SetupGlobalConfig's watch on file_in_use (none when there is no file): a source of the main loop with
  // no thread of its own; its inotify descriptor is closed when the last copy goes.
  std::shared_ptr<SettingsWatch> watch;
};

// Start-up steps up to the watch: search, read or create the file, merge, decode, announce modes,
// make the system directories, store the effective settings in the settings directory (a new file there,
// written whole through Files::Replace like every settings file the service makes;
// without that directory, the file in use is replaced with them whole through Files::WriteDurably, keeping
// its mode, unless it holds them already: a full disk or a power cut leaves it as it was). Logs on `log`.
// A settings file that is not a regular file or holds more than 1 MiB cannot be read (file_error).
// Error: a value cannot be converted; the text holds every conversion error.
base::Result<LoadedSettings> LoadSettings(const SettingsLocations& where, SettingsLogger& log);

// The whole start-up of the settings, on the real locations with the environment `getenv`: LoadSettings
// (a conversion error is the fatal "Unable to decode into struct, ..."), then the settings watch on the
// file in use (WatchSettingsFile, with `log` and `on_change`). Returns the settings; they are passed down
// from here as values.
LoadedSettings SetupGlobalConfig(SettingsLogger& log, std::function<void()> on_change,
                                 const std::function<std::optional<std::string>(const std::string&)>& getenv = {});

// Watches `file`: a change to it writes "Configuration file was changed: <path>\n" on `log` (which must
// outlive the watch) and calls `on_change` on the main loop's thread; the caller ends the process with
// status 0 (frame::Run). A watch that cannot start (no inotify instance, no descriptor left) is a fatal
// entry on `log` naming the file and the cause: exit status 1. `start` starts the watch (tests give one that
// fails).
using StartWatch = std::function<base::Result<std::unique_ptr<SettingsWatch>>(const std::string& file,
                                                                              SettingsWatch::OnChange on_change)>;
std::unique_ptr<SettingsWatch> WatchSettingsFile(const std::string& file, SettingsLogger& log,
                                                 std::function<void()> on_change,
                                                 const StartWatch& start = SettingsWatch::Start);

// The PLC's endpoint that the host and port settings name: "opc.tcp://<host>:<port>" with "localhost" and
// "4840" for empty texts; nothing else is checked.
std::string OpcuaEndpoint(const std::string& host, const std::string& port);

// The environment variables that override the settings, one per key: "KORVI_API_TOKEN", ...
std::vector<std::string> SettingsEnvironmentNames();

// The steps of LoadSettings that work on text and values, without files or environment.
// A settings file's text as its mapping with keys lower-cased; an empty document is an empty mapping.
// Error: "While parsing config: <reader's message>", also when the top level is not a mapping.
base::Result<Value> ParseSettingsFile(std::string_view text);
// The defaults overlaid with a settings file's mapping (empty values count as absent, other keys
// join): the effective settings before the environment.
Value DefaultsWithFile(const Value& file);
// The effective settings as GlobalConfig. Error: every value that cannot be converted.
base::Result<GlobalConfig> DecodeSettings(const Value& effective);

// Makes `path` and its missing parents with mode 0755 (less the umask). Nothing happens when `path`
// can be examined. Error: "mkdir <path>: <reason>".
base::Status createRecursivePath(const std::string& path, base::Files& files = base::RealFiles());

}  // namespace frame
