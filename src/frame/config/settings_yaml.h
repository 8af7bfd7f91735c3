// The YAML side of the settings: a small value tree, reading it from YAML text (the library throws;
// this is the one place that catches), and writing a settings file the way the service writes it.
// Internal to frame/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace frame {

struct Value {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kSeq, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;  // kString: the text; kInt/kFloat/kBool: the scalar as written
  std::vector<Value> items;                           // kSeq
  std::vector<std::pair<std::string, Value>> entries;  // kMap, in document order

  static Value Text(std::string text) {
    Value v;
    v.kind = Kind::kString;
    v.s = std::move(text);
    return v;
  }
  static Value Flag(bool flag) {
    Value v;
    v.kind = Kind::kBool;
    v.b = flag;
    v.s = flag ? "true" : "false";
    return v;
  }
  // The entry for `key` of a map, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
};

// What a plain (unquoted) YAML scalar reads as: null, bool, int, float or text.
Value ResolvePlain(std::string_view plain);

// Parses the first YAML document of `text`; later documents are checked but not kept. An empty
// stream (or comments only) is a null value; with `empty_is_eof` it is the error "EOF" instead.
// Aliases are expanded into copies. Errors: the reader's message; a token where a value should start
// (a stray ","); an alias inside the value it names; values nested deeper than 100 levels or taking
// more than 4 MiB (aliases counted in full).
base::Result<Value> ParseYaml(std::string_view text, bool empty_is_eof = false);

// True when `a` sorts before `b`: byte order, except that runs of digits compare by numeric value.
bool NaturalLess(std::string_view a, std::string_view b);

// One scalar text as written after "key: ": plain when it reads back as the same text, else in
// double quotes; a text with line feeds as a literal block indented by `indent` + 4 blanks.
std::string WriteText(std::string_view text, int indent = 0);

// A mapping as the settings file holds it: one "key: value" line per entry, keys in natural order,
// nested mappings indented by four blanks, lists in flow style. No document markers.
std::string WriteSettingsYaml(const Value& map);

}  // namespace frame
