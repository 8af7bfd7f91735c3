// The node map file "pumping-logger-nodes.yaml": the node ids of the five variables of the
// pumping-log handshake. Chosen, created with the built-in ids when missing, and read once at
// start-up; an existing file is never rewritten. Messages go to standard output as plain lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "frame/config/settings.h"
#include "plc/handshake.h"

namespace frame {

inline constexpr const char* kNodeMapFileName = "pumping-logger-nodes.yaml";

struct LogPumpingNode {
  std::string RequestStatus = R"(ns=3;s="LogPumpingData"."requestStatus")";
  std::string PumpstationName = R"(ns=3;s="LogPumpingData"."pumpstation")";
  std::string SourceName = R"(ns=3;s="LogPumpingData"."source")";
  std::string DestinationName = R"(ns=3;s="LogPumpingData"."destination")";
  std::string Amount = R"(ns=3;s="LogPumpingData"."amount")";
};

struct OpcuaNodes {
  struct LogPumpingNode LogPumpingNode;
};

// Where the node map lives, and where its messages go (its warnings go to the settings logger given
// beside). Tests point these elsewhere.
struct NodeMapLocations {
  std::string settings_dir = kSettingsDir;  // the preferred directory
  std::string fallback_path = kNodeMapFileName;  // relative to the working directory
  // Receives each message (line feed included). Default: standard output, flushed.
  std::function<void(std::string_view)> print;
  // Only read, for tools that inspect the service's set-up: the file in the settings directory, else the
  // fallback, is read when it exists; nothing is created, and a missing file gives the built-in ids.
  bool read_only = false;
  // The file system; nullptr: the real one.
  base::Files* files = nullptr;
};

// The node map file to use: the preferred path in the settings directory (made if missing) when it
// exists or the directory takes a new file (probed by creating and removing it); otherwise the
// fallback path. A settings directory that cannot be made is a warning on `log`.
std::string getConfigPath(SettingsLogger& log, const NodeMapLocations& where = {});

// The node map: starts from the built-in ids, creates the file with them when none exists, else
// decodes it (absent keys keep their ids, an empty value gives the empty text, numbers and booleans
// give the text as written). The record is returned also with an error, holding what was decoded.
// Errors: "error creating file: ...", "error opening configuration file: ...",
// "error decoding yaml file: ..." ("EOF" for an empty document).
struct LoadedNodes {
  OpcuaNodes nodes;
  std::string path;
  base::Status status;
  bool built_in = false;  // only read: no file at `path`, so the built-in ids apply
};
LoadedNodes LoadConfig(SettingsLogger& log, const NodeMapLocations& where = {});

// Decodes a node map file's text into `nodes`, which holds the built-in ids or what was decoded
// before (see LoadConfig). Error: the decoder's message ("EOF" for an empty document), without the
// "error decoding yaml file: " that LoadConfig puts before it.
base::Status DecodeNodeMap(std::string_view text, OpcuaNodes& nodes);

// Writes `nodes` to `path` as the six-line node map file, whole or not at all (see Files::WriteDurably;
// a new file gets mode 0666 less the umask, an existing one keeps its mode), then prints "default
// configuration was created in <path>.". Errors: "error creating file: ..." when the file cannot be
// made, "error encoding yaml file: ..." when it cannot be written.
base::Status SaveConfig(const OpcuaNodes& nodes, const std::string& path, const NodeMapLocations& where = {});

// The six lines of the node map file for `nodes`.
std::string NodeMapYaml(const OpcuaNodes& nodes);

// LoadConfig; on an error prints "error loading configuration: <error>". Returns the load's outcome so
// that the caller can decide what a missing node map means for it.
LoadedNodes SetupServiceConfig(SettingsLogger& log, const NodeMapLocations& where = {});

// The five ids parsed for the handshake, once at start-up. Error: the first id that does not parse,
// naming its key: "node id Amount \"ns=3;x=1\" does not parse: <the parser's error>".
base::Result<plc::HandshakeNodes> ParseNodeIds(const LogPumpingNode& ids);

}  // namespace frame
