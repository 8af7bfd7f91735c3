/*
 * Turns the service's state into one line of JSON in a file and reads such a file back. StatusOf
 * gathers the values from a health snapshot, StatusJson makes the text and WriteStatusFile puts it
 * in place; ReadStatusFile goes the other way through ParseStatus. Both directions spell out the
 * member names, so a renamed member must change in both. Reading is lenient: members that are
 * unknown or of the wrong type are skipped, and only the process id is required.
 */
#include "frame/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/json.h"
#include "base/strings.h"

namespace frame {
namespace {

// Bigger than any status the service writes; a longer file is not ours.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

void member(std::string& out, const char* key, std::string_view text) {
  // The opening brace is one byte; anything longer already holds a member and needs a comma.
  if (out.size() > 1) out += ',';
  base::json::AppendString(out, key);
  out += ':';
  base::json::AppendString(out, text);
}

// Text must be passed as std::string or std::string_view: a bare literal would pick this overload,
// since a pointer converts to bool before it converts to a class.
void member(std::string& out, const char* key, bool value) {
  if (out.size() > 1) out += ',';
  base::json::AppendString(out, key);
  out += value ? ":true" : ":false";
}

}  // namespace

std::string UtcText(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's buffer, while gmtime shares one between threads.
  gmtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

ServiceStatus StatusOf(long pid, std::chrono::system_clock::time_point started, bool test_mode,
                       const std::string& endpoint, const std::string& security,
                       const base::Health::Snapshot& health) {
  ServiceStatus s;
  s.pid = pid;
  s.test_mode = test_mode;
  s.started = UtcText(started);
  s.ready = health.ready;
  // In test mode the connection fields keep their defaults, and StatusJson leaves them out.
  if (!test_mode) {
    s.endpoint = endpoint;
    s.security = security;
    switch (health.link) {
      case base::Health::Link::kStarting: s.plc = "connecting"; break;
      case base::Health::Link::kConnected: s.plc = "connected"; break;
      case base::Health::Link::kUnreachable:
        // Only this state copies the link error, so an old text in the snapshot does not show
        // beside a working link.
        s.plc = "not reachable";
        s.plc_error = health.link_error;
        break;
    }
    if (health.link_since) s.plc_since = UtcText(*health.link_since);
  }
  if (health.last_delivery) s.last_delivery = UtcText(*health.last_delivery);
  return s;
}

std::string StatusJson(const ServiceStatus& s) {
  std::string out = "{";
  // pid goes first, without a comma; the members after it bring their own.
  out += base::Sprintf("\"pid\":%ld", s.pid);
  member(out, "test_mode", s.test_mode);
  member(out, "started", s.started);
  member(out, "ready", s.ready);
  if (!s.test_mode) {
    member(out, "endpoint", s.endpoint);
    member(out, "security", s.security);
    member(out, "plc", s.plc);
    if (!s.plc_error.empty()) member(out, "plc_error", s.plc_error);
    if (!s.plc_since.empty()) member(out, "plc_since", s.plc_since);
  }
  if (!s.last_delivery.empty()) member(out, "last_delivery", s.last_delivery);
  out += "}\n";
  return out;
}

base::Result<ServiceStatus> ParseStatus(std::string_view text) {
  ServiceStatus s;
  base::json::Reader r(text, {.max_depth = 4, .max_size = kMaxStatusBytes});
  bool have_pid = false;
  // Skipping a value of another type leaves the field at its default and moves the reader on to
  // the next member.
  auto str = [&](std::string& field) {
    if (r.Peek() != base::json::Kind::kString) return r.SkipValue();
    return r.ReadString(&field);
  };
  auto flag = [&](bool& field) {
    if (r.Peek() != base::json::Kind::kBool) return r.SkipValue();
    return r.ReadBool(field);
  };
  bool ok = r.Begin() && r.Peek() == base::json::Kind::kObject && r.ReadObject([&](const std::string& key) {
    if (key == "pid") {
      if (r.Peek() != base::json::Kind::kNumber) return r.SkipValue();
      std::string_view n;
      if (!r.ReadNumber(n)) return false;
      std::optional<double> v = base::json::NumberValue(n);
      // The upper bound keeps the cast within a 32-bit long too. A number out of range does not
      // stop the parsing, but have_pid stays false and the check at the end fails.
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
    return r.SkipValue();
  }) && r.End();
  // A top value of another kind, such as a list, ends the chain without a reader error, hence the
  // text of its own.
  if (!ok) return base::Fail(r.error().text.empty() ? "not a JSON object" : r.error().text);
  if (!have_pid) return base::Fail("no process id");
  return s;
}

base::Status WriteStatusFile(const std::string& path, std::string_view content) {
  // Beside the target, so that the rename stays on one file system and replaces the file in one
  // step: a reader opens the old content or the new, never a part. The name is fixed, so calls for
  // one path must not overlap.
  const std::string tmp = path + ".tmp";
  // A leftover temporary file is emptied and reused; a symbolic link under that name makes the
  // open fail.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(base::ErrnoError("write " + tmp, errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(base::ErrnoError("write " + tmp, e));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a late write error; the rename is then not tried and the old file stays.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::ErrnoError("replace " + path, e));
  }
  return {};
}

base::Result<std::optional<ServiceStatus>> ReadStatusFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an answer, not an error.
    if (errno == ENOENT) return std::optional<ServiceStatus>();
    return std::unexpected(base::ErrnoError("read " + path, errno));
  }
  // One byte over the limit: a longer file arrives as 65537 bytes and exceeds max_size in
  // ParseStatus, instead of being cut to a size that would pass.
  std::string text(kMaxStatusBytes + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(base::ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(have);
  base::Result<ServiceStatus> s = ParseStatus(text);
  if (!s) return std::unexpected(base::Wrap(path, s.error()));
  return std::optional<ServiceStatus>(std::move(*s));
}

}  // namespace frame
