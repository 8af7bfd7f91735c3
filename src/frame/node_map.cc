/*
 * Finds the YAML file that gives the node ids of five handshake values, creates it when it is
 * absent and may be written, and turns the texts into parsed ids. SetupServiceConfig runs
 * LoadConfig, which takes its path from getConfigPath and then either saves the starting values
 * through SaveConfig or decodes the file over them with DecodeNodeMap. A failure travels in the
 * result's status beside the path and nodes, so check status before using the nodes. ParseNodeIds
 * is a separate, later step: loading does not check the syntax of an id.
 */
#include "frame/node_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/strings.h"
#include "frame/settings_yaml.h"

namespace frame {
namespace {

void printOut(const NodeMapLocations& where, std::string_view text) {
  if (where.print) {
    where.print(text);
    return;
  }
  // Written by length, because a string_view need not end in a NUL.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Meaningful for a sequence or a mapping only; any other kind would also come out as "!!map", so
// decodeId checks the kind first.
std::string nodeTypeName(const Value& v) { return v.kind == Value::Kind::kSeq ? "!!seq" : "!!map"; }

// One node id: the scalar as written; an empty value is the empty text.
void decodeId(const Value& map, const char* key, std::string& out, std::vector<std::string>& errors) {
  const Value* v = map.Find(key);
  // An absent key leaves `out` as it was, so the value set before decoding stays.
  if (v == nullptr) return;
  if (v->kind == Value::Kind::kSeq || v->kind == Value::Kind::kMap) {
    // Collected instead of returned, so that one load reports each wrongly typed key.
    errors.push_back(base::Sprintf("cannot unmarshal %s into %s (a node id text)", nodeTypeName(*v).c_str(), key));
    return;
  }
  out = v->kind == Value::Kind::kNull ? std::string() : v->s;
}

}  // namespace

// Lays the text over `nodes`, which therefore must hold the wanted defaults already. On an
// unmarshal error the keys that did decode have been stored, so `nodes` may be partly changed.
base::Status DecodeNodeMap(std::string_view text, OpcuaNodes& nodes) {
  base::Result<Value> doc = ParseYaml(text, /*empty_is_eof=*/true);
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind == Value::Kind::kNull) return {};
  if (doc->kind != Value::Kind::kMap) return base::Fail("yaml: cannot unmarshal the top level into OpcuaNodes: not a mapping");
  const Value* node = doc->Find("LogPumpingNode");
  if (node == nullptr) return {};
  LogPumpingNode& ids = nodes.LogPumpingNode;
  if (node->kind == Value::Kind::kNull) {
    // A section that is present but null clears all five ids, whereas a missing section keeps
    // them.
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
  if (errors.empty()) return {};
  // With a list under SourceName the text is "yaml: unmarshal errors:", then on its own line "
  // cannot unmarshal !!seq into SourceName (a node id text)".
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : errors) msg += "\n  " + e;
  return base::Fail(msg);
}

// The keys must stay the same as those DecodeNodeMap looks up, or a saved file would not load
// back.
std::string NodeMapYaml(const OpcuaNodes& nodes) {
  const LogPumpingNode& n = nodes.LogPumpingNode;
  return "LogPumpingNode:\n"
         "  RequestStatus: " + WriteText(n.RequestStatus, 2) + "\n" +
         "  PumpstationName: " + WriteText(n.PumpstationName, 2) + "\n" +
         "  SourceName: " + WriteText(n.SourceName, 2) + "\n" +
         "  DestinationName: " + WriteText(n.DestinationName, 2) + "\n" +
         "  Amount: " + WriteText(n.Amount, 2) + "\n";
}

std::string getConfigPath(const NodeMapLocations& where) {
  struct stat st{};
  if (where.read_only) {
    std::string preferred = where.settings_dir + "/" + kNodeMapFileName;
    // The fallback wins only when it exists and the preferred file cannot be examined; with
    // neither there, the preferred path is returned and LoadConfig finds it missing.
    if (::stat(preferred.c_str(), &st) != 0 && ::stat(where.fallback_path.c_str(), &st) == 0) return where.fallback_path;
    return preferred;
  }
  if (::stat(where.settings_dir.c_str(), &st) != 0) {
    base::Status made = createRecursivePath(where.settings_dir);
    if (!made) {
      SettingsLogger& log = where.log ? *where.log : SettingsLog();
      log.Warning(base::Sprintf("Could not create directory %s: %s", where.settings_dir.c_str(),
                                made.error().text.c_str()));
      return where.fallback_path;
    }
  }
  std::string preferred = where.settings_dir + "/" + kNodeMapFileName;
  // A stat failure other than ENOENT keeps the preferred path, so the trouble shows up when
  // LoadConfig opens it and is not hidden by the fallback.
  if (::stat(preferred.c_str(), &st) == 0 || errno != ENOENT) return preferred;
  // Probe whether the directory takes a new file.
  int fd = ::open(preferred.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return where.fallback_path;
  ::close(fd);
  ::unlink(preferred.c_str());
  // The probe file is gone again, so LoadConfig still sees no file and writes the starting values.
  return preferred;
}

base::Status SaveConfig(const OpcuaNodes& nodes, const std::string& path, const NodeMapLocations& where) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::Wrap("error creating file", base::ErrnoError("open " + path, errno)));
  std::string text = NodeMapYaml(nodes);
  std::string_view rest = text;
  // One write may take only part of the text; an interrupted one is repeated with the same rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may change errno.
      base::Error error = base::ErrnoError("write " + path, errno);
      ::close(fd);
      return std::unexpected(base::Wrap("error encoding yaml file", error));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  printOut(where, base::Sprintf("default configuration was created in %s.\n", path.c_str()));
  ::close(fd);
  return {};
}

LoadedNodes LoadConfig(const NodeMapLocations& where) {
  LoadedNodes out;
  out.path = getConfigPath(where);
  struct stat st{};
  // Only ENOENT counts as missing; after any other failure the open below reports the error.
  if (::stat(out.path.c_str(), &st) != 0 && errno == ENOENT) {
    if (where.read_only) {
      printOut(where, "configuration file not found. the standard configuration applies.\n");
      // Status stays a success here: without a file the starting values apply.
      return out;
    }
    printOut(where, "configuration file not found. creating the standard configuration.\n");
    out.status = SaveConfig(out.nodes, out.path, where);
    return out;
  }
  int fd = ::open(out.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.status = std::unexpected(base::Wrap("error opening configuration file", base::ErrnoError("open " + out.path, errno)));
    return out;
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error error = base::ErrnoError("read " + out.path, errno);
      ::close(fd);
      out.status = std::unexpected(base::Wrap("error decoding yaml file", error));
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Keys the file omits keep the values `out.nodes` started with.
  base::Status decoded = DecodeNodeMap(text, out.nodes);
  if (!decoded) out.status = std::unexpected(base::Wrap("error decoding yaml file", decoded.error()));
  return out;
}

// Prints a failure but still returns it in status, leaving the caller to decide whether to go on.
LoadedNodes SetupServiceConfig(const NodeMapLocations& where) {
  LoadedNodes loaded = LoadConfig(where);
  if (!loaded.status) {
    printOut(where, "error loading configuration: " + loaded.status.error().text + "\n");
  }
  return loaded;
}

base::Result<plc::HandshakeNodes> ParseNodeIds(const LogPumpingNode& ids) {
  plc::HandshakeNodes out;
  // Pairs each text with the field that receives its parsed id; the pointers refer to `ids` and
  // `out` and serve this call only.
  const std::pair<const char*, std::pair<const std::string*, opcua::NodeId*>> kFields[] = {
      {"RequestStatus", {&ids.RequestStatus, &out.RequestStatus}},
      {"PumpstationName", {&ids.PumpstationName, &out.PumpstationName}},
      {"SourceName", {&ids.SourceName, &out.SourceName}},
      {"DestinationName", {&ids.DestinationName, &out.DestinationName}},
      {"Amount", {&ids.Amount, &out.Amount}},
  };
  for (const auto& [key, field] : kFields) {
    base::Result<opcua::NodeId> id = opcua::ParseNodeId(*field.first);
    if (!id) {
      // The first bad id ends the parse, and the ids already parsed are dropped with `out`.
      return base::Fail(base::Sprintf("node id %s %s does not parse: %s", key, base::Quote(*field.first).c_str(),
                                      id.error().text.c_str()));
    }
    *field.second = std::move(*id);
  }
  return out;
}

}  // namespace frame
