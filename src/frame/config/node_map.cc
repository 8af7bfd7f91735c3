/*
 * Finds, creates, reads and decodes the node map file, then turns its texts into node ids.
 * SetupServiceConfig calls LoadConfig, which asks getConfigPath for the file and then either saves
 * the built-in ids there, keeps them in read-only mode, or decodes the text over them.
 * ParseNodeIds is a separate step on the result, so a text that is no node id passes the load and
 * fails only there. File access goes through the Files object of NodeMapLocations and messages
 * through its `print`, which lets a caller replace both.
 */
#include "frame/config/node_map.h"

#include <cstdio>

#include "base/strings.h"
#include "frame/config/settings_yaml.h"

namespace frame {
namespace {

void printOut(const NodeMapLocations& where, std::string_view text) {
  if (where.print) {
    where.print(text);
    return;
  }
  // Written by length because a string_view need not end in a NUL; the flush makes the line appear
  // at once even when output goes to a pipe.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

base::Files& filesOf(const NodeMapLocations& where) { return where.files ? *where.files : base::RealFiles(); }

// True only when the file system says "not found". Any other Stat error, such as a denied
// directory, counts as present, so that LoadConfig goes on to read the file and reports the error
// instead of creating a new one.
bool absent(base::Files& files, const std::string& path) {
  base::Result<base::FileInfo> info = files.Stat(path);
  return !info && info.error().kind == base::ErrorKind::kNotFound;
}

// Meant for sequences and mappings only: any other kind would be named "!!map" too.
std::string nodeTypeName(const Value& v) { return v.kind == Value::Kind::kSeq ? "!!seq" : "!!map"; }

// One node id: the scalar as written; an empty value is the empty text.
void decodeId(const Value& map, const char* key, std::string& out, std::vector<std::string>& errors) {
  const Value* v = map.Find(key);
  // An absent key leaves `out` alone, which is how the built-in id survives.
  if (v == nullptr) return;
  if (v->kind == Value::Kind::kSeq || v->kind == Value::Kind::kMap) {
    // Collected instead of returned, so that one load reports every wrong key.
    errors.push_back(base::Sprintf("cannot unmarshal %s into %s (a node id text)", nodeTypeName(*v).c_str(), key));
    return;
  }
  out = v->kind == Value::Kind::kNull ? std::string() : v->s;
}

}  // namespace

base::Status DecodeNodeMap(std::string_view text, OpcuaNodes& nodes) {
  base::Result<Value> doc = ParseYaml(text, /*empty_is_eof=*/true);
  if (!doc) return std::unexpected(doc.error());
  // A document that is just a null changes nothing, unlike a null under LogPumpingNode, which
  // empties all five ids below.
  if (doc->kind == Value::Kind::kNull) return {};
  if (doc->kind != Value::Kind::kMap) return base::Fail("yaml: cannot unmarshal the top level into OpcuaNodes: not a mapping");
  const Value* node = doc->Find("LogPumpingNode");
  if (node == nullptr) return {};
  LogPumpingNode& ids = nodes.LogPumpingNode;
  if (node->kind == Value::Kind::kNull) {
    ids = {"", "", "", "", ""};
    return {};
  }
  if (node->kind != Value::Kind::kMap) {
    return base::Fail("yaml: cannot unmarshal LogPumpingNode: not a mapping");
  }
  std::vector<std::string> errors;
  decodeId(*node, "RequestStatus", ids.RequestStatus, errors);
  decodeId(*node, "PumpstationName", ids.PumpstationName, errors);
  decodeId(*node, "SourceName", ids.SourceName, errors);
  decodeId(*node, "DestinationName", ids.DestinationName, errors);
  decodeId(*node, "Amount", ids.Amount, errors);
  // Keys that decoded well have already been stored, also when others failed. "RequestStatus: [1]"
  // gives "yaml: unmarshal errors:", then on its own line "cannot unmarshal !!seq into
  // RequestStatus (a node id text)".
  if (errors.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : errors) msg += "\n  " + e;
  return base::Fail(msg);
}

std::string NodeMapYaml(const OpcuaNodes& nodes) {
  const LogPumpingNode& n = nodes.LogPumpingNode;
  return "LogPumpingNode:\n"
         "  RequestStatus: " + WriteText(n.RequestStatus, 2) + "\n" +
         "  PumpstationName: " + WriteText(n.PumpstationName, 2) + "\n" +
         "  SourceName: " + WriteText(n.SourceName, 2) + "\n" +
         "  DestinationName: " + WriteText(n.DestinationName, 2) + "\n" +
         "  Amount: " + WriteText(n.Amount, 2) + "\n";
}

std::string getConfigPath(SettingsLogger& log, const NodeMapLocations& where) {
  base::Files& files = filesOf(where);
  const std::string preferred = where.settings_dir + "/" + kNodeMapFileName;
  // Comes before the steps that make the directory and probe it, since this mode must create
  // nothing. The fallback is chosen only if it can be found and the preferred file cannot; with
  // neither, the preferred path is returned and LoadConfig then applies the built-in ids.
  if (where.read_only) {
    if (!files.Stat(preferred) && files.Stat(where.fallback_path)) return where.fallback_path;
    return preferred;
  }
  if (!files.Stat(where.settings_dir)) {
    base::Status made = createRecursivePath(where.settings_dir, files);
    if (!made) {
      log.Warning(base::Sprintf("Could not create directory %s: %s", where.settings_dir.c_str(),
                                made.error().text.c_str()));
      return where.fallback_path;
    }
  }
  // Must come before the probe, which creates and removes a file at this very path. A file that
  // exists but cannot be examined is also returned here.
  if (!absent(files, preferred)) return preferred;
  // Probe whether the directory takes a new file.
  if (!files.Write(preferred, "", base::WriteMode::kCreateNew, 0644)) return where.fallback_path;
  (void)files.Remove(preferred);
  return preferred;
}

// Written whole or not at all: a power cut in the middle must not leave an empty node map, which every
// later start would refuse to decode.
base::Status SaveConfig(const OpcuaNodes& nodes, const std::string& path, const NodeMapLocations& where) {
  base::Status saved = filesOf(where).WriteDurably(path, NodeMapYaml(nodes), 0666, /*keep_existing_mode=*/true);
  if (!saved) {
    // The step that failed selects the message: a failure while opening means the file was never
    // made, a later one that its content could not be written.
    const bool created = saved.error().step != base::FileStep::kOpen;
    return std::unexpected(base::Wrap(created ? "error encoding yaml file" : "error creating file", saved.error()));
  }
  printOut(where, base::Sprintf("default configuration was created in %s.\n", path.c_str()));
  return {};
}

LoadedNodes LoadConfig(SettingsLogger& log, const NodeMapLocations& where) {
  base::Files& files = filesOf(where);
  LoadedNodes out;
  out.path = getConfigPath(log, where);
  if (absent(files, out.path)) {
    if (where.read_only) {
      printOut(where, "configuration file not found. the standard configuration applies.\n");
      out.built_in = true;
      return out;
    }
    printOut(where, "configuration file not found. creating the standard configuration.\n");
    // `out.nodes` still holds the built-in ids here, so the caller has a usable set even when
    // saving fails and `status` carries the error.
    out.status = SaveConfig(out.nodes, out.path, where);
    return out;
  }
  base::Result<std::string> text = files.ReadWhole(out.path);
  if (!text) {
    const bool opened = text.error().step != base::FileStep::kOpen;
    out.status = std::unexpected(
        base::Wrap(opened ? "error decoding yaml file" : "error opening configuration file", text.error()));
    return out;
  }
  // Decodes over the built-in ids in `out.nodes`; after an error they may be a mix of built-in and
  // decoded ones.
  base::Status decoded = DecodeNodeMap(*text, out.nodes);
  if (!decoded) out.status = std::unexpected(base::Wrap("error decoding yaml file", decoded.error()));
  return out;
}

LoadedNodes SetupServiceConfig(SettingsLogger& log, const NodeMapLocations& where) {
  LoadedNodes loaded = LoadConfig(log, where);
  if (!loaded.status) {
    printOut(where, "error loading configuration: " + loaded.status.error().text + "\n");
  }
  return loaded;
}

base::Result<plc::HandshakeNodes> ParseNodeIds(const LogPumpingNode& ids) {
  plc::HandshakeNodes out;
  // Pairs each key with the text to read and the field of `out` to fill. The pointers refer to
  // `ids` and the local `out`, so the table must not outlive this call.
  const std::pair<const char*, std::pair<const std::string*, opcua::NodeId*>> kFields[] = {
      {"RequestStatus", {&ids.RequestStatus, &out.RequestStatus}},
      {"PumpstationName", {&ids.PumpstationName, &out.PumpstationName}},
      {"SourceName", {&ids.SourceName, &out.SourceName}},
      {"DestinationName", {&ids.DestinationName, &out.DestinationName}},
      {"Amount", {&ids.Amount, &out.Amount}},
  };
  for (const auto& [key, field] : kFields) {
    base::Result<opcua::NodeId> id = opcua::ParseNodeId(*field.first);
    // The first bad id ends the loop in table order, and the ids parsed before it are dropped with
    // `out`, so a caller gets all five or none.
    if (!id) {
      return base::Fail(base::Sprintf("node id %s %s does not parse: %s", key, base::Quote(*field.first).c_str(),
                                      id.error().text.c_str()));
    }
    *field.second = std::move(*id);
  }
  return out;
}

}  // namespace frame
