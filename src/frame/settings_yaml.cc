/*
 * Turns YAML text into a tree of Value and a mapping back into block-style YAML. ParseYaml lets
 * yaml-cpp push events into a TreeBuilder, which keeps the open collections on a stack, resolves
 * plain scalars through ResolvePlain and hangs each finished value on its parent. The writing side
 * walks the tree with writeMap, sorts keys by NaturalLess and asks WriteText for a plain, literal
 * or quoted form. Both sides share ResolvePlain: a text goes out without quotes only if reading it
 * would give a string again, so a change to the resolving rules changes the writer too.
 */
#include "frame/settings_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "base/strings.h"

namespace frame {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty input gives false, so a bare sign never passes as a number.
bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isBin(char c) { return c == '0' || c == '1'; }

// [-+]? then digits, 0x.., 0o.. or 0b...
bool parseInt(std::string_view s, int64_t& out) {
  // out is written only on success, so a caller can pass a field of a Value and go on to another
  // type after a failure. A leading zero alone does not mean octal: 010 is 10, 0o10 is 8.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test wants something after the prefix; a bare 0x goes to the decimal check and fails
  // there on the x. The sign is already gone, so -0x1F gives -31.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
    if (!allOf(s, base == 16 ? isHex : base == 8 ? isOct : isBin)) return false;
  } else if (!allOf(s, isDigit)) {
    return false;
  }
  // Read unsigned and range-checked afterwards, because the negative side reaches one further:
  // 9223372036854775808 fits only with a minus sign. ResolvePlain then tries a decimal text that
  // is out of range as a float.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg ? mag > uint64_t{1} << 63 : mag > uint64_t{INT64_MAX}) return false;
  // Negating in unsigned arithmetic keeps the smallest value defined: for a magnitude of 2^63, 0 -
  // mag is 2^63 again, which converts to INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// [-+]? ( . digits | digits [. digits*] ) ( [eE] [-+]? digits )?  and the .inf / .nan words.
bool parseFloat(std::string_view s, double& out) {
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  static constexpr std::string_view kNan[] = {".nan", ".NaN", ".NAN"};
  for (auto w : kNan) {
    if (s == w) {
      out = std::nan("");
      return true;
    }
  }
  // .nan is compared with the whole text but .inf only after the sign is taken off, so -.inf is a
  // number while -.nan stays a string.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  for (auto w : kInf) {
    if (body == w) {
      out = neg ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
  }
  // digits counts both sides of the point, so 5. and .5 pass and a lone point does not. The
  // exponent needs a digit of its own: 1e5 passes, 1e does not.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_start = i;
    while (i < body.size() && isDigit(body[i])) ++i;
    if (i == exp_start) return false;
  }
  if (i != body.size()) return false;
  // strtod needs a terminated string, which a string_view does not promise. The scan above has
  // already kept out forms that strtod alone would take, such as hexadecimal floats or leading
  // spaces. A number too large for a double becomes infinity.
  std::string copy(s);
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

// Sexagesimal numbers of YAML 1.1: 1:20, -190:20:30, 1:20.5.
bool isBase60(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || !isDigit(s[0])) return false;
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  // The first group may have any length and hold underscores; each later one has one or two digits
  // and stays below 60. So 190:20:30 matches, while 1:60 and 10:8080 do not.
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isDigit(s[i]) && s[i] != '_') return false;
  }
  std::size_t i = colon;
  while (i < s.size() && s[i] == ':') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::size_t n = i - start;
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Words that YAML 1.1 readers take for booleans. ResolvePlain reads them as strings, so only the
// writer asks here, to quote them for such readers.
bool isOldBool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",  "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Limits of one document's value tree. Aliases are expanded into copies, so without them a few hundred
// bytes of anchors and aliases grow past a gigabyte, and an alias inside the value it names never ends.
constexpr std::size_t kMaxNesting = 100;      // sequences and mappings inside each other
constexpr std::size_t kValueCost = 64;        // what one value costs, plus the bytes of its text
// Even with no text at all, 4194304 / 64 leaves room for 65536 values.
constexpr std::size_t kMaxTreeCost = 4 << 20;  // 4 MiB of such costs, aliases counted in full

// yaml-cpp counts lines and columns from 0, the message from 1.
std::string at(const YAML::Mark& mark, const std::string& what) {
  return base::Sprintf("yaml: error at line %d, column %d: %s", mark.line + 1, mark.column + 1, what.c_str());
}

// Builds the value tree of one document from the parser's events, aliases expanded as copies of the
// value their anchor names, within kMaxNesting and kMaxTreeCost (copies counted in full). Records the
// first error and ignores the rest of the document after it: the parser's events cannot be stopped.
class TreeBuilder final : public YAML::EventHandler {
 public:
  const YAML::Mark& start() const { return start_; }
  const std::optional<std::string>& error() const { return error_; }
  Value take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(mark, Value{}, anchor); }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Quoted scalars carry the tag "!": they are text whatever they hold.
    add(mark, tag == "!" || tag == "tag:yaml.org,2002:str" ? Value::Text(value) : ResolvePlain(value), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error_) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return fail(mark, "alias to an unknown anchor");
    const Anchored& a = it->second;
    if (!a.done) return fail(mark, "alias *" + a.name + " refers to the value that contains it");
    // A copy brings its own levels along: a value of height 3 can be used with 97 collections
    // open, but not with 98.
    if (open_.size() + a.height > kMaxNesting) return fail(mark, nestingError());
    if (!charge(mark, a.cost)) return;
    attach(Value(a.value), a.cost, a.height);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Value::Kind::kSeq, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Value::Kind::kMap, anchor);
  }
  void OnMapEnd() override { close(); }
  void OnAnchor(const YAML::Mark&, const std::string& name) override { anchor_name_ = name; }

 private:
  // What an alias is expanded from. It holds its own copy of the value, since the original moves
  // on into the tree.
  struct Anchored {
    std::string name;
    bool done = false;  // false while the anchored sequence or mapping is still open
    Value value;
    std::size_t cost = 0;
    std::size_t height = 0;
  };
  // A sequence or mapping whose end has not come yet. It stays outside its parent until close(),
  // and its cost and height grow with each child, so an anchor gets its totals without a walk
  // through the tree.
  struct Open {
    Value value;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    std::size_t cost = kValueCost;  // of the whole subtree so far
    std::size_t height = 1;         // levels of nesting in it, itself included
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };

  static std::string nestingError() {
    return base::Sprintf("values nested deeper than %zu levels", kMaxNesting);
  }

  void fail(const YAML::Mark& mark, const std::string& what) {
    if (!error_) error_ = at(mark, what);
  }

  // spent_ never passes kMaxTreeCost, so the subtraction cannot wrap, whereas spent_ + cost could
  // for a huge cost.
  bool charge(const YAML::Mark& mark, std::size_t cost) {
    if (cost > kMaxTreeCost - spent_) {
      fail(mark, base::Sprintf("the document's values take more than %zu KiB (aliases counted in full)",
                               kMaxTreeCost >> 10));
      return false;
    }
    spent_ += cost;
    return true;
  }

  // Runs twice for an anchored collection: from open() with a null value, so that an alias inside
  // it finds the entry with done still false, and from close() with the finished value. A scalar
  // comes only once. Anchor 0 is yaml-cpp's mark for no anchor.
  void remember(YAML::anchor_t anchor, const YAML::Mark& mark, const Value* value, std::size_t cost,
                std::size_t height) {
    if (anchor == 0) return;
    Anchored& a = anchors_[anchor];
    if (value == nullptr) {  // opened: named now, usable once closed
      a.name = anchor_name_;
      return;
    }
    // The kept copy is charged on top of the value itself: an anchored scalar of one letter costs
    // 65 twice, 130 in all, and 65 more for each alias.
    if (!charge(mark, cost)) return;
    // A collection got its name at opening; by now anchor_name_ may hold the name of an anchor
    // inside it.
    if (a.name.empty()) a.name = anchor_name_;
    a.done = true;
    a.value = *value;
    a.cost = cost;
    a.height = height;
  }

  void add(const YAML::Mark& mark, Value v, YAML::anchor_t anchor) {
    if (error_) return;
    std::size_t cost = kValueCost + v.s.size();
    if (!charge(mark, cost)) return;
    // remember() copies v, so it must come before attach() moves it away. Height 0 marks a scalar,
    // which opens no level.
    remember(anchor, mark, &v, cost, 0);
    if (!error_) attach(std::move(v), cost, 0);
  }

  void open(const YAML::Mark& mark, Value::Kind kind, YAML::anchor_t anchor) {
    if (error_) return;
    if (open_.size() + 1 > kMaxNesting) return fail(mark, nestingError());
    if (!charge(mark, kValueCost)) return;
    remember(anchor, mark, nullptr, 0, 0);
    Open o;
    o.value.kind = kind;
    o.mark = mark;
    o.anchor = anchor;
    open_.push_back(std::move(o));
  }

  // The collection is popped before attach(), which takes the top of the stack for the parent and
  // an empty stack for the root. Errors found here carry the mark of the collection's start.
  void close() {
    if (error_ || open_.empty()) return;
    Open o = std::move(open_.back());
    open_.pop_back();
    remember(o.anchor, o.mark, &o.value, o.cost, o.height);
    if (!error_) attach(std::move(o.value), o.cost, o.height);
  }

  void attach(Value v, std::size_t cost, std::size_t height) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Open& parent = open_.back();
    // In [[1]] the inner list gets height 1, from the scalar's 0 + 1, and the outer one 2. Both
    // totals are raised even when the child only serves as a key.
    parent.cost += cost;
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.kind == Value::Kind::kSeq) {
      parent.value.items.push_back(std::move(v));
    } else if (!parent.key) {
      parent.key = std::move(v.s);  // a key is its scalar as written; null or a collection is ""
    } else {
      // Duplicate keys are all kept, in the order of the text.
      parent.value.entries.emplace_back(std::move(*parent.key), std::move(v));
      parent.key.reset();
    }
  }

  YAML::Mark start_;
  std::optional<std::string> error_;
  Value root_;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::string anchor_name_;
  std::size_t spent_ = 0;
};

// Only notes where each later document starts.
class DocumentStart final : public YAML::EventHandler {
 public:
  YAML::Mark mark;
  void OnDocumentStart(const YAML::Mark& m) override { mark = m; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// True if the text can stand without quotes as a key or value of a block mapping. The test is
// stricter than YAML, so -x is quoted too: a wrong yes would change what is read back, a wrong no
// only adds quotes.
bool plainSafe(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // The reader's own rules decide: the texts 12, true and null must be quoted to come back as
  // strings.
  if (ResolvePlain(s).kind != Value::Kind::kString) return false;
  if (isOldBool(s) || isBase60(s)) return false;
  // Numbers with digit separators (1_000) read as numbers in some readers.
  std::string no_sep;
  for (char c : s) {
    if (c != '_') no_sep += c;
  }
  // 1_000 becomes 1000, an integer, and is quoted; snake_case is still a string without its
  // underscore and passes.
  if (no_sep.size() != s.size() && ResolvePlain(no_sep).kind != Value::Kind::kString) return false;
  return true;
}

// A literal block has no escapes, so control characters other than line feed and tab, the carriage
// return among them, need the quoted form.
bool literalSafe(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string literalBlock(std::string_view s, int indent) {
  std::string body(s);
  // The sign tells the reader which line feeds at the end belong to the text: "-" none, no sign
  // one, "+" all. One is taken off here because the caller adds it: "a\n\n" leaves the body "a\n"
  // with "+", and is written as the line a and an empty line.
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
  // A reader takes the block's depth from its first non-empty line, so a text that starts with a
  // space would lose it. The 4 in the header states the depth instead and must match the 4 added
  // to indent in pad.
  for (auto line : lines) {
    if (line.empty()) continue;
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

std::string number(const Value& v) {
  if (v.kind == Value::Kind::kInt) return std::to_string(v.i);
  if (std::isnan(v.f)) return ".nan";
  if (std::isinf(v.f)) return v.f < 0 ? "-.inf" : ".inf";
  char buf[64];
  // This form of to_chars gives the shortest text that reads back as the same double: 5.0 comes
  // out as 5 and needs the suffix below, while 1e+20 already looks like a float.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.f);
  std::string out(buf, ec == std::errc() ? p : buf);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // stays a float when read back
  return out;
}

std::string flowValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return v.b ? "true" : "false";
    case Value::Kind::kInt:
    case Value::Kind::kFloat: return number(v);
    // Quoted without asking plainSafe(), which judges block context only: inside brackets a plain
    // text such as "a, b" would split into two items.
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

// Each level stands 4 deeper. Only non-empty mappings get lines of their own; an empty one becomes
// {}, and a sequence goes on one line through flowValue(), with any mappings inside it. Sorting
// pointers leaves the caller's map in its order.
void writeMap(std::string& out, const Value& map, int indent) {
  std::vector<const std::pair<std::string, Value>*> sorted;
  for (const auto& e : map.entries) sorted.push_back(&e);
  // Stable, so duplicate keys keep their order, and Find returns the same one after reading back.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return NaturalLess(a->first, b->first); });
  std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto* e : sorted) {
    std::string key = WriteText(e->first, indent);
    // A literal block cannot stand before the colon of a key. Plain text never starts with "|", so
    // the first character tells the forms apart.
    if (key.starts_with("|")) key = base::Quote(e->first);
    // A YAML reader looks for the colon of a key at most 1024 characters on: a longer key is written
    // as an explicit one, "? key" with ":" on the next line.
    if (key.size() > 1024) key = "? " + key + "\n" + pad;
    out += pad + key + ":";
    const Value& v = e->second;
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

// The first of several equal keys wins. The pointer leads into entries, so adding or removing
// entries may leave it dangling.
const Value* Value::Find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  for (auto& e : entries) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value ResolvePlain(std::string_view plain) {
  Value v;
  v.s = std::string(plain);
  if (plain.empty() || plain == "~" || plain == "null" || plain == "Null" || plain == "NULL") return v;
  if (plain == "true" || plain == "True" || plain == "TRUE" || plain == "false" || plain == "False" ||
      plain == "FALSE") {
    v.kind = Value::Kind::kBool;
    v.b = plain[0] == 't' || plain[0] == 'T';
    return v;
  }
  if (parseInt(plain, v.i)) {
    v.kind = Value::Kind::kInt;
    return v;
  }
  if (parseFloat(plain, v.f)) {
    v.kind = Value::Kind::kFloat;
    return v;
  }
  v.kind = Value::Kind::kString;
  return v;
}

base::Result<Value> ParseYaml(std::string_view text, bool empty_is_eof) {
  try {
    // The parser reads from this stream by reference, so the stream is declared first and outlives
    // it.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder first;
    // There is no document at all, as with empty text or comments only. The failure EOF lets a
    // caller tell this from a document that holds null.
    if (!parser.HandleNextDocument(first)) {
      if (empty_is_eof) return base::Fail("EOF");
      return Value{};
    }
    if (first.error()) return base::Fail(*first.error());
    // Later documents are checked but not kept. A token that cannot start a value (a stray ",") is
    // reported by yaml-cpp 0.7 as a null document without being consumed, again at every call: reading
    // all documents looped for ever. A document that starts where the one before it started is such
    // a token.
    YAML::Mark last = first.start();
    DocumentStart next;
    // Malformed text in a later document throws, and so refuses the first one as well.
    while (parser.HandleNextDocument(next)) {
      if (next.mark.pos == last.pos) return base::Fail(at(next.mark, "did not find the start of a value"));
      last = next.mark;
    }
    return first.take();
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Compares byte by byte, except that two runs of digits meeting at one place compare as numbers:
// s2 comes before s10, although the byte 2 is above 1.
bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      std::string_view ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
      // With leading zeros off, the longer run is the larger number, and no conversion can
      // overflow. A run of zeros only gives npos and becomes empty. Equal numbers are ordered by
      // the length of the run: 1 before 01.
      std::string_view ta = ra.substr(std::min(ra.find_first_not_of('0'), ra.size()));
      std::string_view tb = rb.substr(std::min(rb.find_first_not_of('0'), rb.size()));
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // At least one text has ended, and the one with less left comes first. Equal texts give false,
  // as std::stable_sort requires.
  return a.size() - i < b.size() - j;
}

// indent is that of the line the text belongs to. Plain text never holds a line feed, so text of
// several lines goes on to a literal block, and what neither form can carry is quoted.
std::string WriteText(std::string_view text, int indent) {
  if (plainSafe(text)) return std::string(text);
  if (text.find('\n') != std::string_view::npos && literalSafe(text)) return literalBlock(text, indent);
  return base::Quote(text);
}

// A value without entries gives an empty text, not {}.
std::string WriteSettingsYaml(const Value& map) {
  std::string out;
  writeMap(out, map, 0);
  return out;
}

}  // namespace frame
