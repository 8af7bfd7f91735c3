// Writing settings files the way the service writes them (the reading is in settings_yaml_reader.cc).
#include "frame/config/settings_yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/strings.h"

namespace frame {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Sexagesimal numbers of YAML 1.1: 1:20, -190:20:30, 1:20.5.
bool isBase60(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || !isDigit(s[0])) return false;
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isDigit(s[i]) && s[i] != '_') return false;
  }
  std::size_t i = colon;
  while (i < s.size() && s[i] == ':') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::size_t n = i - start;
    // Each group after a colon is one or two digits and at most 59: "1:20" and "1:7" match, "1:60"
    // and "1:200" do not.
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Words that YAML 1.1 readers take for booleans. ResolvePlain reads them as text, so without this
// list they would be written bare and change meaning in such a reader.
bool isOldBool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",  "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Decides whether a text can stand without quotes and still read back as the same text. The first
// checks look for YAML syntax, the later ones for texts that would turn into another kind of
// value. A needless "no" only costs quotes, so "-a" is refused for its first character alone.
bool plainSafe(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (unsigned char c : s) {
    // Tabs and line feeds are refused here too, so a text of several lines is never plain. Bytes
    // from 0x80 up pass, which is why the loop uses unsigned char.
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (ResolvePlain(s).kind != Value::Kind::kString) return false;
  if (isOldBool(s) || isBase60(s)) return false;
  // Numbers with digit separators (1_000) read as numbers in some readers.
  std::string no_sep;
  for (char c : s) {
    if (c != '_') no_sep += c;
  }
  // "1_000" becomes "1000", an integer, and gets quotes; "a_b" becomes "ab" and stays plain. A
  // lone "_" becomes empty, which resolves to null, so it is quoted as well.
  if (no_sep.size() != s.size() && ResolvePlain(no_sep).kind != Value::Kind::kString) return false;
  return true;
}

bool literalSafe(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The mark after "|" tells the reader how many final line feeds to keep: "-" for none, no mark for
// one, "+" for more. For "a\n\n" one line feed is taken off, the mark is "+", the lines are "a"
// and an empty one, and the caller's line feed restores the second.
std::string literalBlock(std::string_view s, int indent) {
  std::string body(s);
  const char* chomp = "-";
  if (!body.empty() && body.back() == '\n') {
    body.pop_back();
    chomp = (!body.empty() && body.back() == '\n') ? "+" : "";
  }
  std::vector<std::string_view> lines;
  std::string_view rest = body;
  while (true) {
    std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string pad(static_cast<std::size_t>(indent + 4), ' ');
  std::string header = "|";
  for (auto line : lines) {
    if (line.empty()) continue;
    // A reader takes the block's indentation from its first non-empty line, so blanks that belong
    // to the text would be lost. The explicit 4 is counted from the parent's indentation, and must
    // match the 4 in `pad`.
    if (line.front() == ' ') header += "4";
    break;
  }
  header += chomp;
  std::string out = header + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) out += pad + std::string(lines[i]);
    if (i + 1 < lines.size()) out += "\n";
  }
  return out;  // the caller adds the final line feed
}

// Writes from the parsed value and not from the scalar as written, so 0x10 comes out as 16.
std::string number(const Value& v) {
  if (v.kind == Value::Kind::kInt) return std::to_string(v.i);
  if (std::isnan(v.f)) return ".nan";
  if (std::isinf(v.f)) return v.f < 0 ? "-.inf" : ".inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.f);
  std::string out(buf, ec == std::errc() ? p : buf);
  // 3.0 comes out of to_chars as "3", which would read back as an integer; 1e+20 has its "e" and
  // is left alone.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // stays a float when read back
  return out;
}

std::string flowValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return v.b ? "true" : "false";
    case Value::Kind::kInt:
    case Value::Kind::kFloat: return number(v);
    // Always quoted: plainSafe does not look for commas or brackets inside a text, and in flow
    // style "a, b" would split into two items.
    case Value::Kind::kString: return base::Quote(v.s);
    case Value::Kind::kSeq: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        out += flowValue(v.items[i]);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        if (i) out += ", ";
        out += base::Quote(v.entries[i].first) + ": " + flowValue(v.entries[i].second);
      }
      return out + "}";
    }
  }
  return "null";
}

void writeMap(std::string& out, const Value& map, int indent) {
  std::vector<const std::pair<std::string, Value>*> sorted;
  for (const auto& e : map.entries) sorted.push_back(&e);
  // Sorts pointers, so the map keeps its document order, and the stable sort leaves entries with
  // equal keys in that order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return NaturalLess(a->first, b->first); });
  std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto* e : sorted) {
    std::string key = WriteText(e->first, indent);
    // Only a literal block can start with "|" here, since plainSafe refuses that first character.
    // A block cannot stand before the colon, so the key is quoted instead.
    if (key.starts_with("|")) key = base::Quote(e->first);
    // A YAML reader looks for the colon of a key at most 1024 characters on: a longer key is written
    // as an explicit one, "? key" with ":" on the next line.
    if (key.size() > 1024) key = "? " + key + "\n" + pad;
    out += pad + key + ":";
    const Value& v = e->second;
    // An empty map goes on to flowValue and becomes "{}"; a bare "key:" would read back as null.
    if (v.kind == Value::Kind::kMap && !v.entries.empty()) {
      out += "\n";
      writeMap(out, v, indent + 4);
      continue;
    }
    out += " ";
    switch (v.kind) {
      case Value::Kind::kString: out += WriteText(v.s, indent); break;
      default: out += flowValue(v); break;
    }
    out += "\n";
  }
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      std::string_view ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
      // Drops leading zeros. For a run of zeros only, the search finds nothing and min() leaves an
      // empty view, which stands for 0.
      std::string_view ta = ra.substr(std::min(ra.find_first_not_of('0'), ra.size()));
      std::string_view tb = rb.substr(std::min(rb.find_first_not_of('0'), rb.size()));
      // Without leading zeros the longer run is the larger number, so "a9" sorts before "a10". No
      // integer is formed, so runs of any length compare without overflow.
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      // Equal values with different zeros still need an order: "a1" comes before "a01".
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One text has run out, and the one with less left sorts first. Equal texts give false, as
  // std::stable_sort requires of its comparison.
  return a.size() - i < b.size() - j;
}

std::string WriteText(std::string_view text, int indent) {
  if (plainSafe(text)) return std::string(text);
  // A text with line feeds and some other control character, such as a carriage return, fails
  // literalSafe and ends up in quotes.
  if (text.find('\n') != std::string_view::npos && literalSafe(text)) return literalBlock(text, indent);
  return base::Quote(text);
}

std::string WriteSettingsYaml(const Value& map) {
  std::string out;
  writeMap(out, map, 0);
  return out;
}

}  // namespace frame
