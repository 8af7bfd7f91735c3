#include "ctl/service_defaults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "ctl/privileges.h"
#include "frame/config/environment.h"
#include "frame/config/settings.h"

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

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

struct Assignment {
  std::string name;
  std::string value;
  std::size_t line;  // where its name starts
};

// What the file assigns, read character by character as systemd (252, Debian 12's) reads an environment
// file: leading blanks are skipped; a line whose first other character is '#' or ';' is a comment (and a
// backslash at its end makes the next line part of it); a line without '=' is dropped; blanks around the
// name and after '=' are dropped, so are those at the end of an unquoted value; in an unquoted value a
// backslash takes the next character as it is and a backslash at the end of a line joins the next one; a
// value that starts with a quote runs to the matching quote (single: as written; double: \" \\ \` \$
// stand for the character, a backslash before a line end joins the lines, any other backslash stays) and
// may go on after it, quoted or not; a quote not closed runs to the end of the file. The text ends at its
// first NUL byte. Names are not checked here.
std::vector<Assignment> parseAssignments(std::string_view text, const std::string& path,
                                         std::vector<std::string>& notes) {
  enum class State { kPreKey, kKey, kPreValue, kValue, kValueEscape, kSingle, kDouble, kDoubleEscape, kComment,
                     kCommentEscape };
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto is_line_end = [](char c) { return c == '\n' || c == '\r'; };
  std::vector<Assignment> out;
  State state = State::kPreKey;
  std::string key, value;
  std::size_t key_trail = std::string::npos, value_trail = std::string::npos;  // where trailing blanks start
  std::size_t line = 1, key_line = 1, quote_line = 1;
  auto push = [&](bool chomp) {
    if (key_trail != std::string::npos) key.resize(key_trail);
    if (chomp && value_trail != std::string::npos) value.resize(value_trail);
    out.push_back({key, value, key_line});
    key.clear();
    value.clear();
  };
  for (char c : text) {
    if (c == '\0') break;
    switch (state) {
      case State::kPreKey:
        if (c == '#' || c == ';') {
          state = State::kComment;
        } else if (!is_blank(c)) {
          state = State::kKey;
          key.assign(1, c);
          key_trail = std::string::npos;
          key_line = line;
        }
        break;
      case State::kKey:
        if (is_line_end(c)) {
          notes.push_back(base::Sprintf("%s:%zu: not NAME=VALUE; left out", path.c_str(), key_line));
          state = State::kPreKey;
        } else if (c == '=') {
          state = State::kPreValue;
          value.clear();
          value_trail = std::string::npos;
        } else {
          if (!is_blank(c)) {
            key_trail = std::string::npos;
          } else if (key_trail == std::string::npos) {
            key_trail = key.size();
          }
          key += c;
        }
        break;
      case State::kPreValue:
        if (is_line_end(c)) {
          push(false);
          state = State::kPreKey;
        } else if (c == '\'') {
          state = State::kSingle;
          quote_line = line;
        } else if (c == '"') {
          state = State::kDouble;
          quote_line = line;
        } else if (c == '\\') {
          state = State::kValueEscape;
        } else if (!is_blank(c)) {
          state = State::kValue;
          value += c;
        }
        break;
      case State::kValue:
        if (is_line_end(c)) {
          push(true);
          state = State::kPreKey;
        } else if (c == '\\') {
          state = State::kValueEscape;
          value_trail = std::string::npos;
        } else {
          if (!is_blank(c)) {
            value_trail = std::string::npos;
          } else if (value_trail == std::string::npos) {
            value_trail = value.size();
          }
          value += c;
        }
        break;
      case State::kValueEscape:
        state = State::kValue;
        if (!is_line_end(c)) value += c;
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kPreValue;
        } else {
          value += c;
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kPreValue;
        } else if (c == '\\') {
          state = State::kDoubleEscape;
        } else {
          value += c;
        }
        break;
      case State::kDoubleEscape:
        state = State::kDouble;
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          value += c;
        } else if (c != '\n') {
          value += '\\';
          value += c;
        }
        break;
      case State::kComment:
        if (c == '\\') {
          state = State::kCommentEscape;
        } else if (is_line_end(c)) {
          state = State::kPreKey;
        }
        break;
      case State::kCommentEscape:
        state = State::kComment;
        break;
    }
    if (c == '\n') ++line;
  }
  switch (state) {
    case State::kSingle:
    case State::kDouble:
    case State::kDoubleEscape:
      notes.push_back(base::Sprintf("%s:%zu: the quote is not closed: the value runs to the end of the file",
                                    path.c_str(), quote_line));
      push(false);
      break;
    case State::kPreValue:
    case State::kValueEscape:
      push(false);
      break;
    case State::kValue:
      push(true);
      break;
    case State::kKey:
      notes.push_back(base::Sprintf("%s:%zu: not NAME=VALUE; left out", path.c_str(), key_line));
      break;
    default:
      break;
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
  std::vector<std::string> notes;
  std::vector<Assignment> assignments = parseAssignments(*text, path, notes);
  for (const Assignment& a : assignments) {
    // systemd refuses the whole file then, and the service does not start.
    if (!isUtf8(a.name) || !isUtf8(a.value)) {
      out.notes.push_back(base::Sprintf("%s not read: line %zu is not UTF-8 text (systemd refuses the file too)",
                                        path.c_str(), a.line));
      return out;
    }
  }
  out.notes = std::move(notes);
  for (const Assignment& a : assignments) {
    if (!isName(a.name)) {
      out.notes.push_back(base::Sprintf("%s:%zu: not NAME=VALUE; left out", path.c_str(), a.line));
      continue;
    }
    if (!known.contains(a.name)) continue;
    // The last assignment of a name wins.
    auto same = std::find_if(out.values.begin(), out.values.end(), [&](const auto& v) { return v.first == a.name; });
    if (same != out.values.end()) {
      same->second = a.value;
    } else {
      out.values.emplace_back(a.name, a.value);
    }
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
  std::set<std::string> known = ServiceVariables();
  known.insert(kServiceUserVariable);  // the tool's own: whom it works as, for an installation with another user
  ServiceDefaults defaults = ReadServiceDefaults(path, known);
  for (const std::string& note : defaults.notes) std::fprintf(stderr, "korvi-pumping-logger-ctl: %s\n", note.c_str());
  for (const auto& [name, value] : defaults.values) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace ctl
