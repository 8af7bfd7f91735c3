// What a command of the tool prints: plain lines for people, or one JSON object with --json.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ctl {

// One finding of `check`: ok or FAIL, what was looked at, what was found, and on failure what to do.
struct CheckLine {
  bool ok = false;
  std::string name;    // "plc.tcp", "node.RequestStatus", ...
  std::string detail;  // what was found
  std::string hint;    // on failure: the cure
};

// Informational lines shown before the checks (settings with secrets masked, paths).
using Facts = std::vector<std::pair<std::string, std::string>>;

// Texts from outside (the settings, the status file, the buffer, the PLC, the API) are shown through
// Printable: a terminal acts on none of their bytes.

// `text` with control characters, bytes that are not UTF-8 and invisible code points escaped as the log
// escapes them ("\x1b[2J" for ESC [ 2 J).
std::string Printable(std::string_view text);

// "ok   name: detail" / "FAIL name: detail\n     hint: ..." lines.
std::string CheckText(const Facts& facts, const std::vector<CheckLine>& lines);
// {"facts":{...},"checks":[{"name":..,"ok":..,"detail":..,"hint":..}],"ok":true}; with `node_search` (a JSON
// object) also "nodeSearch":{...} before "ok".
std::string CheckJson(const Facts& facts, const std::vector<CheckLine>& lines, std::string_view node_search = {});
// "name: value" lines, or one flat JSON object of texts (values listed in `raw` go in unquoted).
std::string FactsText(const Facts& facts);
std::string FactsJson(const Facts& facts, const std::vector<std::string>& raw = {});

// "********" for a set secret, "(empty)" for an empty one: secrets never reach the output.
std::string Masked(const std::string& secret);

}  // namespace ctl
