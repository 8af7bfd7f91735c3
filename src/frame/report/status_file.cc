/*
 * Carries a service's state from a health snapshot to a small JSON file and back. The writing side
 * goes through StatusOf and StatusJson to WriteStatusFile; the reading side through ReadStatusFile
 * to ParseStatus, and ClockText words the clock's part for display. What is unknown stays empty or
 * unset in ServiceStatus, is left out of the JSON and so comes back empty or unset. StatusOf does
 * not fill in the clock fields: its caller sets them before the JSON is made.
 */
#include "frame/report/status_file.h"

#include "base/files.h"
#include "base/json.h"
#include "cloud/publisher.h"

namespace frame {
namespace {

// Bigger than any status the service writes; a longer file is not ours.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

}  // namespace

ServiceStatus StatusOf(long pid, std::chrono::system_clock::time_point started, bool test_mode,
                       const std::string& endpoint, const std::string& security,
                       const base::Health::Snapshot& health) {
  ServiceStatus s;
  s.pid = pid;
  s.test_mode = test_mode;
  s.started = cloud::FormatPointTime(started);
  s.ready = health.ready;
  // In test mode the PLC fields stay empty whatever endpoint and security were passed in.
  if (!test_mode) {
    s.endpoint = endpoint;
    s.security = security;
    switch (health.link) {
      case base::Health::Link::kStarting: s.plc = "connecting"; break;
      case base::Health::Link::kConnected: s.plc = "connected"; break;
      case base::Health::Link::kUnreachable:
        s.plc = "not reachable";
        // The error is taken over for this state alone, so one left in the snapshot cannot show
        // beside "connected".
        s.plc_error = health.link_error;
        break;
    }
    if (health.link_since) s.plc_since = cloud::FormatPointTime(*health.link_since);
  }
  if (health.last_delivery) s.last_delivery = cloud::FormatPointTime(*health.last_delivery);
  return s;
}

std::string StatusJson(const ServiceStatus& s) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject().Key("pid").Number(s.pid).Key("test_mode").Bool(s.test_mode);
  w.Key("started").String(s.started).Key("ready").Bool(s.ready);
  if (!s.test_mode) {
    w.Key("endpoint").String(s.endpoint).Key("security").String(s.security).Key("plc").String(s.plc);
    // Empty members are omitted, not written as "": the parser's defaults are empty too, so both
    // read back the same.
    if (!s.plc_error.empty()) w.Key("plc_error").String(s.plc_error);
    if (!s.plc_since.empty()) w.Key("plc_since").String(s.plc_since);
  }
  if (!s.last_delivery.empty()) w.Key("last_delivery").String(s.last_delivery);
  // Three states: true, false, and unset, which writes no member at all.
  if (s.clock_plausible) w.Key("clock_plausible").Bool(*s.clock_plausible);
  if (!s.build_time.empty()) w.Key("build_time").String(s.build_time);
  w.EndObject();
  out += '\n';
  return out;
}

std::string ClockText(const ServiceStatus& s) {
  if (!s.clock_plausible) return "";
  if (*s.clock_plausible) return "plausible";
  return "wrong: before the service's build time " + s.build_time;
}

base::Result<ServiceStatus> ParseStatus(std::string_view text) {
  ServiceStatus s;
  base::json::Reader r(text, {.max_depth = 4, .max_size = kMaxStatusBytes});
  bool have_pid = false;
  // A known member of an unexpected type is skipped and its field keeps the default; false is
  // returned only when the reader itself fails, and that ends the parse.
  auto str = [&](std::string& field) {
    if (r.Peek() != base::json::Kind::kString) return r.SkipValue();
    return r.ReadString(&field);
  };
  auto flag = [&](bool& field) {
    if (r.Peek() != base::json::Kind::kBool) return r.SkipValue();
    return r.ReadBool(field);
  };
  // Begin must come first and End last: End is what refuses text after the object, as in
  // {"pid":12}x.
  bool ok = r.Begin() && r.Peek() == base::json::Kind::kObject && r.ReadObject([&](const std::string& key) {
    if (key == "pid") {
      if (r.Peek() != base::json::Kind::kNumber) return r.SkipValue();
      std::string_view n;
      if (!r.ReadNumber(n)) return false;
      std::optional<double> v = base::json::NumberValue(n);
      // The bounds are checked before the cast, so the number fits a long. A pid of -3 is passed
      // over without an error here, but have_pid stays false and the status is refused at the end.
      if (v && *v > 0 && *v < 1e9) {
        s.pid = static_cast<long>(*v);
        have_pid = true;
      }
      return true;
    }
    if (key == "test_mode") return flag(s.test_mode);
    if (key == "ready") return flag(s.ready);
    if (key == "started") return str(s.started);
    if (key == "endpoint") return str(s.endpoint);
    if (key == "security") return str(s.security);
    if (key == "plc") return str(s.plc);
    if (key == "plc_error") return str(s.plc_error);
    if (key == "plc_since") return str(s.plc_since);
    if (key == "last_delivery") return str(s.last_delivery);
    if (key == "build_time") return str(s.build_time);
    if (key == "clock_plausible") {
      // Not read through `flag`, which needs a plain bool: the optional is set only after a
      // successful read, so a missing or mistyped member leaves it unset.
      if (r.Peek() != base::json::Kind::kBool) return r.SkipValue();
      bool plausible = true;
      if (!r.ReadBool(plausible)) return false;
      s.clock_plausible = plausible;
      return true;
    }
    return r.SkipValue();
  }) && r.End();
  // The reader may have no error of its own, as when the text is sound JSON but an array; the
  // fallback then gives the reason.
  if (!ok) return base::Fail(r.error().text.empty() ? "not a JSON object" : r.error().text);
  if (!have_pid) return base::Fail("no process id");
  return s;
}

base::Status WriteStatusFile(const std::string& path, std::string_view content, base::Files& files) {
  // 0644 whatever the umask (the unit's is 0077): the metrics file is read by the node exporter's user.
  // Not synced: the file only informs, and flash is not worn for it.
  return files.Replace(path, content, base::ReplaceOptions{.mode = 0644, .exact_mode = true, .sync = false});
}

base::Result<std::optional<ServiceStatus>> ReadStatusFile(const std::string& path, base::Files& files) {
  base::Result<std::string> text = files.ReadWhole(path, kMaxStatusBytes);
  if (!text) {
    // Only a missing file counts as "no status"; a file refused for its permissions, say, stays an
    // error.
    if (text.error().kind == base::ErrorKind::kNotFound) return std::optional<ServiceStatus>();
    return std::unexpected(text.error());
  }
  base::Result<ServiceStatus> s = ParseStatus(*text);
  // The parser does not know where its text came from, so the path is added here.
  if (!s) return std::unexpected(base::Wrap(path, s.error()));
  return std::optional<ServiceStatus>(std::move(*s));
}

}  // namespace frame
