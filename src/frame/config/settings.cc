/*
 * Builds the effective settings in layers: built-in defaults, then the first settings file found,
 * then non-empty environment values. The layers are merged as a Value tree with lower-case keys
 * and only then decoded into a GlobalConfig, so every layer goes through the same conversions.
 * LoadSettings runs these steps and, unless the load is read-only, also creates a missing file and
 * directories and stores the merged result. SetupGlobalConfig adds what start-up needs: it ends in
 * a fatal log entry when decoding fails, and it watches the file in use.
 */
#include "frame/config/settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/strings.h"
#include "frame/config/environment.h"
#include "frame/config/settings_watch.h"
#include "frame/config/settings_yaml.h"

namespace frame {
namespace {

// A settings file holds a dozen short values; a larger one is not a settings file.
constexpr std::size_t kMaxSettingsFile = std::size_t{1} << 20;

// The order is the order of search within a directory, so a json file hides a yaml one beside it.
// The extension does not choose a parser: the content goes through ParseYaml in each case.
constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env", "ini"};

// Changes ASCII letters only, independent of the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// For example, opcua_port becomes OPCUA_PORT.
std::string envName(const std::string& key) {
  std::string out = key;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '.') c = '_';
  }
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Works on the text alone and does not resolve symbolic links: /etc/x/../y/ becomes /etc/y.
// Trailing slashes go so that searchDirs can compare two directories as strings; a lone "/" stays.
std::string cleanDir(const std::string& dir) {
  std::string out = std::filesystem::path(dir).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The list of known settings. applyEnv visits only entries that exist, so a setting missing here
// could be set from the environment only when the file names it, and SettingsEnvironmentNames
// would not list it. A new setting also needs its line in decode.
Value defaults() {
  Value map;
  map.kind = Value::Kind::kMap;
  auto text = [&](const char* key, const char* value) { map.entries.emplace_back(key, Value::Text(value)); };
  auto flag = [&](const char* key) { map.entries.emplace_back(key, Value::Flag(false)); };
  text("korvi_api_connection_string", kDefaultApiBaseUrl);
  text("korvi_client_id", "");
  text("korvi_api_token", "");
  text("opcua_ip_address", "localhost");
  text("opcua_port", "4840");
  flag("opcua_tls_enabled");
  text("opcua_username", "");
  text("opcua_password", "");
  flag("test_mode");
  flag("debug_mode");
  flag("trace_mode");
  text("sentry_organisation", "");
  return map;
}

// Keys of every mapping lower-cased; a later key of the same name wins.
Value lowerKeys(const Value& v) {
  // Sequences are walked as well, because their items may be mappings.
  if (v.kind == Value::Kind::kSeq) {
    Value out = v;
    for (auto& item : out.items) item = lowerKeys(item);
    return out;
  }
  if (v.kind != Value::Kind::kMap) return v;
  Value out;
  out.kind = Value::Kind::kMap;
  for (const auto& [key, child] : v.entries) {
    std::string k = lower(key);
    if (Value* existing = out.Find(k)) {
      *existing = lowerKeys(child);
    } else {
      out.entries.emplace_back(k, lowerKeys(child));
    }
  }
  return out;
}

// Environment values replace the leaves of the effective settings ("a.b" -> A_B).
void applyEnv(Value& map, const std::string& prefix, const SettingsLocations& where) {
  for (auto& [key, child] : map.entries) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    // A mapping with entries is descended into; an empty mapping counts as a leaf and can be
    // replaced, as can a whole sequence.
    if (child.kind == Value::Kind::kMap && !child.entries.empty()) {
      applyEnv(child, path, where);
      continue;
    }
    std::optional<std::string> value = where.getenv(envName(path));
    // An empty variable counts as unset. The value is stored as text even for a flag; decodeFlag
    // interprets it later.
    if (value && !value->empty()) child = Value::Text(*value);
  }
}

std::string kindName(Value::Kind kind) {
  return kind == Value::Kind::kSeq ? "slice" : kind == Value::Kind::kMap ? "map" : "unknown";
}

// A missing key leaves `out` as it was, null means false, and a number is true unless it is zero.
// Text must match one of the listed spellings exactly: "True" is accepted, "yes" is an error.
// Errors are collected, not returned, and leave `out` unchanged.
void decodeFlag(const Value& map, const char* key, bool& out, std::vector<std::string>& errors) {
  const Value* v = map.Find(key);
  if (v == nullptr) return;
  switch (v->kind) {
    case Value::Kind::kNull: out = false; return;
    case Value::Kind::kBool: out = v->b; return;
    case Value::Kind::kInt: out = v->i != 0; return;
    case Value::Kind::kFloat: out = v->f != 0; return;
    case Value::Kind::kString: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False", ""};
      for (auto t : kTrue) {
        if (v->s == t) {
          out = true;
          return;
        }
      }
      for (auto f : kFalse) {
        if (v->s == f) {
          out = false;
          return;
        }
      }
      errors.push_back(base::Sprintf("cannot parse '%s' as bool: parsing %s: invalid syntax", key,
                                     base::Quote(v->s).c_str()));
      return;
    }
    default:
      errors.push_back(base::Sprintf("'%s' expected type 'bool', got unconvertible type '%s'", key,
                                     kindName(v->kind).c_str()));
  }
}

// Writes the shortest digits that read back as the same double, without an exponent: 1e3 gives
// "1000".
std::string shortestFixed(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Inf" : "+Inf";
  // The largest double has 309 digits before the point and the smallest ones need 324 places after
  // it, so either fits.
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}

// Scalars that are not text are converted, so a port given as the number 4840 becomes "4840" and
// true becomes "1". The original spelling of a float is lost: 1.50 becomes "1.5", so a value whose
// exact digits matter has to be quoted.
void decodeText(const Value& map, const char* key, std::string& out, std::vector<std::string>& errors) {
  const Value* v = map.Find(key);
  if (v == nullptr) return;
  switch (v->kind) {
    case Value::Kind::kNull: out.clear(); return;
    case Value::Kind::kString: out = v->s; return;
    case Value::Kind::kBool: out = v->b ? "1" : "0"; return;
    case Value::Kind::kInt: out = std::to_string(v->i); return;
    case Value::Kind::kFloat: out = shortestFixed(v->f); return;
    default:
      errors.push_back(base::Sprintf("'%s' expected type 'string', got unconvertible type '%s'", key,
                                     kindName(v->kind).c_str()));
  }
}

// Tries every field before failing, so that one message lists all bad values. Two bad flags give
// "2 error(s) decoding:" followed by two lines starting with "* ".
base::Result<GlobalConfig> decode(const Value& map) {
  GlobalConfig c;
  std::vector<std::string> errors;
  decodeText(map, "korvi_api_connection_string", c.KorviApiConnectionString, errors);
  decodeText(map, "korvi_client_id", c.KorviClientId, errors);
  decodeText(map, "korvi_api_token", c.KorviApiToken, errors);
  decodeText(map, "opcua_ip_address", c.OpcuaIpAddress, errors);
  decodeText(map, "opcua_port", c.OpcuaPort, errors);
  decodeFlag(map, "opcua_tls_enabled", c.OpcuaTlsEnabled, errors);
  decodeText(map, "opcua_username", c.OpcuaUsername, errors);
  decodeText(map, "opcua_password", c.OpcuaPassword, errors);
  decodeFlag(map, "test_mode", c.TestMode, errors);
  decodeFlag(map, "debug_mode", c.DebugMode, errors);
  decodeFlag(map, "trace_mode", c.TraceMode, errors);
  decodeText(map, "sentry_organisation", c.SentryOrganisation, errors);
  if (errors.empty()) return c;
  std::string text = base::Sprintf("%zu error(s) decoding:\n", errors.size());
  for (const auto& e : errors) text += "\n* " + e;
  return base::Fail(text);
}

// The settings directory comes first and so takes precedence. The working directory is left out
// when it is the same one, so it is not searched or named twice.
std::vector<std::string> searchDirs(const SettingsLocations& where, const std::string& working_dir) {
  std::vector<std::string> dirs = {cleanDir(where.settings_dir)};
  std::string wd = cleanDir(working_dir);
  if (wd != dirs.front()) dirs.push_back(wd);
  return dirs;
}

// The first settings file in the search directories, or empty.
std::string findSettingsFile(base::Files& files, const std::vector<std::string>& dirs) {
  // A directory is tried with all names, the bare one last, before the next: an ini file in the
  // first directory beats a json file in the second.
  for (const auto& dir : dirs) {
    std::vector<std::string> names;
    for (const char* ext : kExtensions) names.push_back(std::string(kSettingsBaseName) + "." + ext);
    names.push_back(kSettingsBaseName);
    for (const auto& name : names) {
      std::string path = joinPath(dir, name);
      // A path that cannot be examined counts as absent, and a directory of that name is skipped.
      if (base::Result<base::FileInfo> info = files.Stat(path); info && !info->directory) return path;
    }
  }
  return {};
}

// The settings file read and parsed (see ParseSettingsFile).
base::Result<Value> readSettingsFile(base::Files& files, const std::string& path) {
  base::Result<std::string> text = files.ReadWhole(path, kMaxSettingsFile);
  if (!text) return std::unexpected(text.error());
  return ParseSettingsFile(*text);
}

// New settings files are 0600: they hold the API token and the OPC UA password in clear text.
constexpr mode_t kSettingsFileMode = 0600;
// A new settings file appears whole, with its name, or not at all; one that is there already stays.
constexpr base::ReplaceOptions kNewSettingsFile{.mode = kSettingsFileMode, .create_only = true};

}  // namespace

// Derived from defaults(), in its order, so the names stay in step with the list of settings.
std::vector<std::string> SettingsEnvironmentNames() {
  std::vector<std::string> names;
  for (const auto& [key, value] : defaults().entries) names.push_back(envName(key));
  return names;
}

base::Result<Value> ParseSettingsFile(std::string_view text) {
  base::Result<Value> doc = ParseYaml(text);
  if (!doc) return base::Fail("While parsing config: " + doc.error().text);
  // An empty file, or one with only comments, is no error: it yields no entries and all defaults
  // stay in force.
  if (doc->kind == Value::Kind::kNull) {
    Value empty;
    empty.kind = Value::Kind::kMap;
    return empty;
  }
  if (doc->kind != Value::Kind::kMap) return base::Fail("While parsing config: yaml: the top level is not a mapping");
  return lowerKeys(*doc);
}

// Expects lower-case keys, as ParseSettingsFile returns them. "opcua_port:" without a value keeps
// 4840, while an explicit empty string replaces it.
Value DefaultsWithFile(const Value& file) {
  Value effective = defaults();
  for (const auto& [key, value] : file.entries) {
    if (value.kind == Value::Kind::kNull) continue;  // an empty value counts as absent
    if (Value* known = effective.Find(key)) {
      *known = value;
    } else {
      // Unknown keys are kept, so they survive when the effective settings are written back.
      effective.entries.emplace_back(key, value);
    }
  }
  return effective;
}

base::Result<GlobalConfig> DecodeSettings(const Value& effective) { return decode(effective); }

base::Status createRecursivePath(const std::string& path, base::Files& files) {
  if (files.Stat(path)) return {};
  return files.MakeDirectories(path, 0755);
}

// Fails only when the merged settings do not decode. A file that cannot be read or written is
// logged and the load goes on.
base::Result<LoadedSettings> LoadSettings(const SettingsLocations& given, SettingsLogger& log) {
  // A copy, so that the process environment can be filled in without changing the caller's value.
  SettingsLocations where = given;
  if (!where.getenv) where.getenv = ProcessEnv;
  base::Files& files = where.files ? *where.files : base::RealFiles();
  std::string working_dir = where.working_dir;
  if (working_dir.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw when the current directory cannot be
    // determined.
    working_dir = std::filesystem::current_path(ec).string();
  }
  std::vector<std::string> dirs = searchDirs(where, working_dir);

  // Defaults, then the settings file.
  Value effective = defaults();
  LoadedSettings loaded;
  bool file_unparsed = false;
  loaded.file_in_use = findSettingsFile(files, dirs);
  if (!loaded.file_in_use.empty()) {
    base::Result<Value> file = readSettingsFile(files, loaded.file_in_use);
    if (file) {
      log.Info("Use configuration file: " + loaded.file_in_use);
      effective = DefaultsWithFile(*file);
    } else {
      log.Error("Error reading configuration file: " + file.error().text);
      loaded.file_error = file.error().text;
      // Set for a failed read as well as for a failed parse. The defaults then stay in effect, and
      // the flag keeps them from being written over the user's file below.
      file_unparsed = true;
    }
  } else if (where.read_only) {
    log.Info("Configuration file not found. The defaults apply.");
  } else {
    log.Info("Configuration file not found. Create a new one.");
    // At this point `effective` holds only the defaults, so this file gets no values from the
    // environment. The copy stored further down does.
    base::Status created = files.Replace(joinPath(working_dir, kSettingsFileName), WriteSettingsYaml(effective),
                                         kNewSettingsFile);
    if (!created) {
      log.Error("Error creating configuration file: " + created.error().text);
    } else {
      log.Info(std::string("New configuration file created: ") + kSettingsFileName);
    }
  }

  // The environment overrides what the file and the defaults say.
  applyEnv(effective, "", where);

  // Decoded before anything is stored, so settings that do not decode are never written to the
  // settings directory.
  base::Result<GlobalConfig> config = DecodeSettings(effective);
  if (!config) return std::unexpected(config.error());
  loaded.config = *config;
  if (loaded.config.TestMode) log.Info("Test-Mode enabled!");
  if (loaded.config.TraceMode) log.Info("Trace-Mode enabled!");

  if (where.read_only) return loaded;
  // The result is dropped on purpose: a directory that cannot be made does not stop the load.
  for (const auto& dir : where.system_dirs) (void)createRecursivePath(dir, files);

  // Keep the effective settings in the settings directory, unless a settings file is there already.
  std::string content = WriteSettingsYaml(effective);
  // The content includes values taken from the environment, the token and password among them,
  // hence the owner-only mode. A file that is already there stays as it is and does not lead into
  // the branch below, which is for kNotFound only.
  base::Status stored = files.Replace(joinPath(where.settings_dir, kSettingsFileName), content, kNewSettingsFile);
  if (!stored && stored.error().kind == base::ErrorKind::kNotFound && !file_unparsed) {
    // No settings directory: bring the file in use up to date instead. A file that could not be
    // parsed is left as it is, so that its author can still repair it.
    std::string target = loaded.file_in_use.empty() ? findSettingsFile(files, dirs) : loaded.file_in_use;
    // Without a file at the start, the search was repeated and normally finds the one created
    // above in the working directory. The target is empty only if that failed too.
    if (target.empty()) {
      std::string joined;
      for (const auto& d : dirs) joined += (joined.empty() ? "" : " ") + d;
      log.Error(base::Sprintf("Failed to write config file: Config File %s Not Found in %s",
                              base::Quote(kSettingsBaseName).c_str(), base::Quote("[" + joined + "]").c_str()));
    } else if (base::Result<std::string> now = files.ReadWhole(target, kMaxSettingsFile); now && *now == content) {
      // Already so: not written again at every start.
    } else if (base::Status rewritten =
                   files.WriteDurably(target, content, kSettingsFileMode, /*keep_existing_mode=*/true);
               !rewritten) {
      // Replaced whole or not at all: a full disk or a power cut leaves the file as it was.
      log.Error("Failed to write config file: " + rewritten.error().text);
    }
  }

  // A load that began without a file may have created one by now. Naming it here lets
  // SetupGlobalConfig watch it from the first start on.
  if (loaded.file_in_use.empty()) loaded.file_in_use = findSettingsFile(files, dirs);
  return loaded;
}

LoadedSettings SetupGlobalConfig(SettingsLogger& log, std::function<void()> on_change,
                                 const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  SettingsLocations where;
  where.getenv = getenv;
  base::Result<LoadedSettings> loaded = LoadSettings(where, log);
  // The lines below dereference `loaded`, so they depend on Fatal not returning.
  if (!loaded) log.Fatal("Unable to decode into struct, " + loaded.error().text);

  // With no file in use there is nothing to watch, and on_change is dropped without being called.
  if (!loaded->file_in_use.empty()) {
    loaded->watch = WatchSettingsFile(loaded->file_in_use, log, std::move(on_change));
  }
  return *loaded;
}

std::string OpcuaEndpoint(const std::string& host, const std::string& port) {
  return base::Sprintf("opc.tcp://%s:%s", host.empty() ? "localhost" : host.c_str(),
                       port.empty() ? "4840" : port.c_str());
}

// `start` creates the actual watch, so a caller can supply its own.
std::unique_ptr<SettingsWatch> WatchSettingsFile(const std::string& file, SettingsLogger& log,
                                                 std::function<void()> on_change, const StartWatch& start) {
  base::Result<std::unique_ptr<SettingsWatch>> watch =
      start(file, [&log, on_change = std::move(on_change)](const std::string& path) {
        log.Info("Configuration file was changed: " + path + "\n");
        on_change();
      });
  if (!watch) log.Fatal("Unable to watch the configuration file " + file + ": " + watch.error().text);
  return std::move(*watch);
}

}  // namespace frame
