#include "ctl/service_defaults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "frame/environment.h"
#include "frame/settings.h"

namespace ctl {
namespace {

constexpr std::size_t kMaxSize = 64 * 1024;

bool isName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The value of an assignment: quotes removed as systemd removes them; nullopt when a quote is not closed.
std::optional<std::string> unquote(std::string_view v) {
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) return std::string(v);
  const char quote = v[0];
  if (v.size() < 2 || v.back() != quote) return std::nullopt;
  std::string_view inner = v.substr(1, v.size() - 2);
  if (quote == '\'') return std::string(inner);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '"') return std::nullopt;
    if (c == '\\' && i + 1 < inner.size()) c = inner[++i];
    out += c;
  }
  return out;
}

// The file's text when it may be trusted; nullopt with a note (or none, when it is missing) otherwise.
// Opened first and examined through the descriptor, so that what is examined is what is read.
std::optional<std::string> readTrusted(const std::string& path, std::vector<std::string>& notes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      notes.push_back(path + " not read: it is a symbolic link");
    } else if (errno == EACCES) {
      notes.push_back(path + " not read: " + std::strerror(errno) +
                      " (as root the tool reads it and sees the service's environment)");
    } else {
      notes.push_back(path + " not read: " + std::strerror(errno));
    }
    return std::nullopt;
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != 0) {
    why = base::Sprintf("owned by user %u, not root", static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = base::Sprintf("mode %04o lets others than root change it (chmod 600 %s)",
                        static_cast<unsigned>(st.st_mode & 07777), path.c_str());
  } else if (static_cast<std::size_t>(st.st_size) > kMaxSize) {
    why = "larger than 64 KiB";
  }
  std::string text;
  if (why.empty()) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxSize) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0) why = std::strerror(errno);
    if (text.size() > kMaxSize) why = "larger than 64 KiB";
  }
  ::close(fd);
  if (!why.empty()) {
    notes.push_back(path + " not read: " + why);
    return std::nullopt;
  }
  return text;
}

}  // namespace

ServiceDefaults ReadServiceDefaults(const std::string& path, const std::set<std::string>& known) {
  ServiceDefaults out;
  std::optional<std::string> text = readTrusted(path, out.notes);
  if (!text) return out;
  std::size_t line_no = 0;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = base::TrimSpace(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    ++line_no;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::size_t eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? line : base::TrimSpace(line.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos && isName(name)) value = unquote(base::TrimSpace(line.substr(eq + 1)));
    if (!value) {
      out.notes.push_back(base::Sprintf("%s:%zu: not NAME=VALUE; left out", path.c_str(), line_no));
      continue;
    }
    if (known.contains(std::string(name))) out.values.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

std::set<std::string> ServiceVariables() {
  std::vector<std::string> settings = frame::SettingsEnvironmentNames();
  std::set<std::string> names(settings.begin(), settings.end());
  // Whatever ReadEnvironment asks for, so that a variable added there is known here too; NOTIFY_SOCKET is
  // systemd's own.
  frame::ReadEnvironment([&names](const std::string& name) -> std::optional<std::string> {
    if (name != "NOTIFY_SOCKET") names.insert(name);
    return std::nullopt;
  });
  return names;
}

void ApplyServiceDefaults(const std::string& path) {
  ServiceDefaults defaults = ReadServiceDefaults(path, ServiceVariables());
  for (const std::string& note : defaults.notes) std::fprintf(stderr, "korvi-pumping-logger-ctl: %s\n", note.c_str());
  for (const auto& [name, value] : defaults.values) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace ctl
