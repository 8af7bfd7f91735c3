/*
 * Formats each log entry as one line and hands it to a sink, by default standard error. The four
 * level methods all go through write, which picks the coloured terminal form or the key=value form
 * by a flag set at construction. Fatal then ends the process.
 */
#include "frame/settings_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/strings.h"

namespace frame {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

// write may take only part of the line, so the loop sends the remainder; an error silently drops
// what is left.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An empty value counts as bare. A space, colon or equals sign forces quotes, so the timestamp is
// always quoted.
bool bareValue(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void appendValue(std::string& out, std::string_view v) {
  if (bareValue(v)) {
    out += v;
    return;
  }
  out += '"';
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't compare as below 0x20 and get
  // escaped.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is taken off before the division: -12600 s gives 3 h and 1800 s, printed as -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return base::Sprintf("%s%c%02ld:%02ld", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

SettingsLogger::SettingsLogger() : sink_(writeStderr), terminal_(::isatty(STDERR_FILENO) == 1) {}

SettingsLogger::SettingsLogger(Sink sink) : sink_(std::move(sink)) {}

void SettingsLogger::Info(std::string_view msg) { write(Level::kInfo, msg); }
void SettingsLogger::Warning(std::string_view msg) { write(Level::kWarning, msg); }
void SettingsLogger::Error(std::string_view msg) { write(Level::kError, msg); }

void SettingsLogger::Fatal(std::string_view msg) {
  write(Level::kFatal, msg);
  // _Exit runs no exit handlers and need not flush stdio, so pending standard output is flushed
  // here.
  std::fflush(stdout);
  std::_Exit(1);
}

void SettingsLogger::write(Level level, std::string_view msg) {
  // The three tables are indexed by Level and must keep its order.
  static constexpr const char* kWords[] = {"fatal", "error", "warning", "info"};
  static constexpr const char* kShort[] = {"FATA", "ERRO", "WARN", "INFO"};
  static constexpr int kColours[] = {31, 31, 33, 36};
  int i = static_cast<int>(level);
  std::string line;
  if (terminal_) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart);
    std::string_view text = msg;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    line = base::Sprintf("\x1b[%dm%s\x1b[0m[%04lld] %-44.*s ", kColours[i], kShort[i],
                         static_cast<long long>(secs.count()), static_cast<int>(text.size()), text.data());
  } else {
    line = "time=";
    appendValue(line, rfc3339Now());
    line += " level=";
    line += kWords[i];
    if (!msg.empty()) {
      line += " msg=";
      appendValue(line, msg);
    }
  }
  line += '\n';
  sink_(line);
}

SettingsLogger& SettingsLog() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* logger = new SettingsLogger();
  return *logger;
}

}  // namespace frame
