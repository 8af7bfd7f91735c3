// Reading YAML text into the value tree (the writing is in settings_yaml_writer.cc).
#include "frame/config/settings_yaml.h"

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

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isBin(char c) { return c == '0' || c == '1'; }

// [-+]? then digits, 0x.., 0o.. or 0b...
bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
    if (!allOf(s, base == 16 ? isHex : base == 8 ? isOct : isBin)) return false;
  } else if (!allOf(s, isDigit)) {
    return false;
  }
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg ? mag > uint64_t{1} << 63 : mag > uint64_t{INT64_MAX}) return false;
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
  std::string copy(s);
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

// Limits of one document's value tree. Aliases are expanded into copies, so without them a few hundred
// bytes of anchors and aliases grow past a gigabyte, and an alias inside the value it names never ends.
constexpr std::size_t kMaxNesting = 100;      // sequences and mappings inside each other
constexpr std::size_t kValueCost = 64;        // what one value costs, plus the bytes of its text
constexpr std::size_t kMaxTreeCost = 4 << 20;  // 4 MiB of such costs, aliases counted in full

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
  struct Anchored {
    std::string name;
    bool done = false;  // false while the anchored sequence or mapping is still open
    Value value;
    std::size_t cost = 0;
    std::size_t height = 0;
  };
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

  bool charge(const YAML::Mark& mark, std::size_t cost) {
    if (cost > kMaxTreeCost - spent_) {
      fail(mark, base::Sprintf("the document's values take more than %zu KiB (aliases counted in full)",
                               kMaxTreeCost >> 10));
      return false;
    }
    spent_ += cost;
    return true;
  }

  void remember(YAML::anchor_t anchor, const YAML::Mark& mark, const Value* value, std::size_t cost,
                std::size_t height) {
    if (anchor == 0) return;
    Anchored& a = anchors_[anchor];
    if (value == nullptr) {  // opened: named now, usable once closed
      a.name = anchor_name_;
      return;
    }
    if (!charge(mark, cost)) return;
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
    parent.cost += cost;
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.kind == Value::Kind::kSeq) {
      parent.value.items.push_back(std::move(v));
    } else if (!parent.key) {
      parent.key = std::move(v.s);  // a key is its scalar as written; null or a collection is ""
    } else {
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

}  // namespace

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
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder first;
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

}  // namespace frame
