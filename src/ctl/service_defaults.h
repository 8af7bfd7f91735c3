// The service's environment file (/etc/default/korvi-pumping-logger, systemd's EnvironmentFile of the
// unit), read by the tool so that on a gateway it sees the environment the service runs with.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ctl {

inline constexpr const char* kServiceDefaultsFile = "/etc/default/korvi-pumping-logger";

struct ServiceDefaults {
  std::vector<std::pair<std::string, std::string>> values;  // the known variables it sets, in file order
  std::vector<std::string> notes;                            // why it was not read, or lines left out
};

// Reads `path` as plain NAME=VALUE lines, the way systemd reads an environment file, without a shell:
// nothing in it is run or expanded. Blank lines and lines starting with '#' or ';' are skipped; a value in
// single quotes is taken as written, one in double quotes with backslash escapes; other lines are left out
// with a note. Only the names in `known` are taken. The file is read only when it is a regular file (not
// through a link) owned by root that group and others cannot write, at most 64 KiB: root runs the tool,
// and anyone who could write the file could choose what root reads and writes. A missing file gives
// nothing and no note.
ServiceDefaults ReadServiceDefaults(const std::string& path, const std::set<std::string>& known);

// The variables the service reads from its environment: the settings' overrides, SENTRY_DSN, the paths
// and the proxies.
std::set<std::string> ServiceVariables();

// Sets each variable of ReadServiceDefaults(path, ServiceVariables()) that the tool's own environment does
// not hold (a value given to the tool wins, so that one can be tried before it goes into the file), and
// prints the notes on standard error. Call before anything reads the environment and before the tool gives
// up root: the file is root's, mode 0600.
void ApplyServiceDefaults(const std::string& path = kServiceDefaultsFile);

}  // namespace ctl
