/*
 * Turns log entries into single text lines and holds the escaping rules behind them. Format puts
 * the fields in key order, then builds either the coloured terminal line or the plain key=value
 * line; both pass field values through AppendValue, which decides between bare and quoted text.
 * Quoted values and AppendEscaped share one escaping loop, differing only in whether quotes and
 * backslashes are escaped too. Local time comes from the process's time zone, while the terminal
 * form counts seconds on a steady clock from the formatter's construction.
 */
#include "log/kv_format.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/strings.h"

namespace logging {
namespace {

using std::chrono::system_clock;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// An empty value needs no quotes and is written as nothing, so a field can end in a plain "key=".
bool needsQuoting(std::string_view v) {
  for (unsigned char c : v) {
    if (!isBareChar(c)) return true;
  }
  return false;
}

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 when it is not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::size_t i, uint32_t& cp) {
  auto c0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t min;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms. `min` is the
  // smallest code point that needs n bytes; it catches the overlong forms that start with E0 or
  // F0.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    n = 2, cp = c0 & 0x1f, min = 0x80;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    n = 3, cp = c0 & 0x0f, min = 0x800;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of
  // the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 BC, 0x03 shifted by six plus 0x3c gives 0xfc,
    // "ü".
    cp = (cp << 6) | (c & 0x3f);
  }
  // Also refuses surrogates and values above U+10FFFF, which the lead byte F4 can still reach.
  // `cp` has been written by then, so callers must look at the returned length first.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Code points outside ASCII that are invisible or break lines: C1 controls, soft hyphen, zero-width
// and direction marks, line and paragraph separators, byte order mark.
bool isNonPrintable(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

// `v` escaped; with `quotes`, double quotes and backslashes as well, for the inside of a quoted value.
void appendEscaped(std::string& out, std::string_view v, bool quotes) {
  // Each pass moves `i` forward by at least one byte: a whole run, one escaped ASCII byte, or one
  // decoded sequence.
  for (std::size_t i = 0; i < v.size();) {
    // A run of printable ASCII that needs no escape goes in at once.
    std::size_t run = i;
    while (run < v.size()) {
      auto r = static_cast<unsigned char>(v[run]);
      if (r < 0x20 || r >= 0x7f || (quotes && (r == '"' || r == '\\'))) break;
      ++run;
    }
    if (run > i) {
      out.append(v.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += base::Sprintf("\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    std::size_t n = decodeUtf8(v, i, cp);
    // Only the one bad byte is consumed, so decoding resumes at the very next byte and valid text
    // after it survives: 9b 33 31 gives \x9b31.
    if (n == 0) {
      out += base::Sprintf("\\x%02x", c);
      ++i;
    } else if (isNonPrintable(cp)) {
      // Four digits are enough, as the highest code point isNonPrintable accepts is U+FEFF.
      out += base::Sprintf("\\u%04x", static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(v.substr(i, n));
      i += n;
    }
  }
}

void appendQuoted(std::string& out, std::string_view v) {
  out += '"';
  appendEscaped(out, v, true);
  out += '"';
}

// Counts the bytes that are not UTF-8 continuation bytes: "Süd" has four bytes and counts as 3.
std::size_t countCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

// A four-letter tag, which keeps the columns aligned, and the ANSI foreground colour number placed
// in the escape sequence.
struct TerminalStyle {
  const char* tag;
  int colour;
};

TerminalStyle terminalStyle(Level level) {
  switch (level) {
    case Level::kPanic: return {"PANI", 31};
    case Level::kFatal: return {"FATA", 31};
    case Level::kError: return {"ERRO", 31};
    case Level::kWarning: return {"WARN", 33};
    case Level::kInfo: return {"INFO", 36};
    case Level::kDebug: return {"DEBU", 37};
    case Level::kTrace: return {"TRAC", 37};
  }
  return {"UNKN", 37};
}

// Sorts a copy, so the entry stays as it was. The sort is stable: fields with the same key are all
// kept, in the order they were given.
Fields sortedFields(const Fields& fields) {
  Fields sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string FormatTime(system_clock::time_point t, TimeLayout layout) {
  // time_t is 32 bits on armhf: whole seconds through int64_t, then narrowed by the platform's type.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;  // seconds east of UTC
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes both come out positive: -12600 gives
  // '-', 3 and 30.
  long aoff = off < 0 ? -off : off;
  int oh = static_cast<int>(aoff / 3600), om = static_cast<int>(aoff % 3600 / 60);
  if (layout == TimeLayout::kRfc1123Z) {
    return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kWeekdays[tm.tm_wday % 7], tm.tm_mday,
                         kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, oh, om);
  }
  std::string s = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Depends on the offset at that moment, not on the zone's name: any zone standing at UTC+0 then
  // gets Z.
  if (off == 0) return s + "Z";
  return s + base::Sprintf("%c%02d:%02d", sign, oh, om);
}

void AppendEscaped(std::string& out, std::string_view text) { appendEscaped(out, text, false); }

void AppendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

// `start_` reads `clock_`, so `clock_` has to stay declared before it in the class.
KvFormatter::KvFormatter(Options options)
    : options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      start_(clock_.NowSteady()) {}

std::string KvFormatter::Format(const Entry& entry) const {
  std::string out;
  out.reserve(96 + entry.message.size());
  // Points at the entry's own fields or at `sorted`, which must therefore live as long as the
  // pointer; with fewer than two fields no copy is made.
  const Fields* fields = &entry.fields;
  Fields sorted;
  if (fields->size() > 1) {
    sorted = sortedFields(entry.fields);
    fields = &sorted;
  }

  if (options_.terminal) {
    TerminalStyle style = terminalStyle(entry.level);
    auto since = std::chrono::floor<std::chrono::seconds>(clock_.NowSteady() - start_);
    std::string_view msg = entry.message;
    // Drops one trailing newline, since the line gets its own at the end. The plain form keeps it
    // as an escaped \n.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out += base::Sprintf("\x1b[%dm%s\x1b[0m[%04lld] ", style.colour, style.tag,
                         static_cast<long long>(since.count()));
    out.append(msg);
    // Pads by characters to 44 and does not cut longer messages. One more space follows and each
    // field brings its own, so two stand before the first field.
    for (std::size_t n = countCodePoints(msg); n < 44; ++n) out += ' ';
    out += ' ';
    for (const auto& [key, value] : *fields) {
      out += base::Sprintf(" \x1b[%dm", style.colour);
      out += key;
      out += "\x1b[0m=";
      AppendValue(out, value);
    }
    out += '\n';
    return out;
  }

  out += "time=";
  // Both layouts contain colons, so the time is always quoted.
  AppendValue(out, FormatTime(entry.time, options_.layout));
  out += " level=";
  out += LevelWord(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    AppendValue(out, entry.message);
  }
  for (const auto& [key, value] : *fields) {
    out += ' ';
    out += key;
    out += '=';
    AppendValue(out, value);
  }
  out += '\n';
  return out;
}

}  // namespace logging
