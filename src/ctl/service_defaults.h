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
  // The known variables it sets, each once with the value of its last assignment, in the order they first
  // appear.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> notes;  // why it was not read, lines left out, a quote not closed
};

// Reads `path` as systemd reads the unit's environment file, without a shell: nothing in it is run or
// expanded, and "export NAME=..." is no assignment. Comments ('#' or ';' first on a line), quotes (single:
// as written; double: with \" \\ \` \$ and a backslash at a line end joining lines), a backslash at the
// end of an unquoted line joining it to the next, blanks around names and unquoted values dropped, the last
// assignment of a name winning: the parser's comment in service_defaults.cc has the details. Lines without
// '=' and names that are no variable names are left out with a note; a file that is not UTF-8 text is not
// read (systemd refuses it too). Only the names in `known` are taken. The file is read only when it is a
// regular file (not through a link) owned by root that group and others cannot write, at most 64 KiB: root
// runs the tool, and anyone who could write the file could choose what root reads and writes. A missing
// file gives nothing and no note.
ServiceDefaults ReadServiceDefaults(const std::string& path, const std::set<std::string>& known);

// The variables the service reads from its environment: the settings' overrides, SENTRY_DSN, the paths
// and the proxies.
std::set<std::string> ServiceVariables();

// Sets each variable of ReadServiceDefaults(path, ServiceVariables() and KORVI_PUMPING_LOGGER_USER, whom the
// tool works as) that the tool's own environment does not hold (a value given to the tool wins, so that one
// can be tried before it goes into the file), and prints the notes on standard error. Call before anything
// reads the environment and before the tool gives up root: the file is root's, mode 0600.
void ApplyServiceDefaults(const std::string& path = kServiceDefaultsFile);

}  // namespace ctl
