// Fuzz target for the JSON reader and writer. For any input:
//  - the reader never crashes, and SkipValue accepts exactly the texts that the structured walk accepts,
//    with the same error;
//  - an accepted text is written again from what was read (strings with AppendString, numbers through
//    NumberValue and AppendNumber), and that output reads back to the same values, and writes again to the
//    same text;
//  - AppendString of the raw input is always valid JSON that reads back to the input when the input is
//    valid UTF-8;
//  - a small depth or size limit fails cleanly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"

namespace {

using namespace base::json;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = base::ValidUtf8Length(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Reads the value at the cursor and writes it compactly to `out`; numbers that are beyond the double range
// are written as null. Recursion is bounded by the reader's depth limit.
bool copyValue(Reader& r, std::string& out) {
  switch (r.Peek()) {
    case Kind::kObject: {
      out += '{';
      bool first = true;
      if (!r.ReadObject([&](const std::string& key) {
            if (!first) out += ',';
            first = false;
            AppendString(out, key);
            out += ':';
            return copyValue(r, out);
          })) {
        return false;
      }
      out += '}';
      return true;
    }
    case Kind::kArray: {
      out += '[';
      if (!r.ReadArray([&](std::size_t index) {
            if (index > 0) out += ',';
            return copyValue(r, out);
          })) {
        return false;
      }
      out += ']';
      return true;
    }
    case Kind::kString: {
      std::string s;
      if (!r.ReadString(&s)) return false;
      if (!validUtf8(s)) fail("a read string is not valid UTF-8", s);
      AppendString(out, s);
      return true;
    }
    case Kind::kBool: {
      bool b = false;
      if (!r.ReadBool(b)) return false;
      out += b ? "true" : "false";
      return true;
    }
    case Kind::kNull:
      out += "null";
      return r.ReadNull();
    case Kind::kNumber: {
      std::string_view text;
      if (!r.ReadNumber(text)) return false;
      std::optional<double> v = NumberValue(text);
      if (!v) {
        out += "null";
      } else if (base::Status s = AppendNumber(out, *v); !s) {
        fail("a read number does not write", s.error().text);
      }
      return true;
    }
  }
  return false;
}

// The whole text copied, or nullopt (with the error) when it is not one well-formed value.
std::optional<std::string> copyText(std::string_view text, Limits limits, std::string* error) {
  Reader r(text, limits);
  std::string out;
  if (r.Begin() && copyValue(r, out) && r.End()) return out;
  *error = r.error().text;
  return std::nullopt;
}

constexpr Limits kFuzzLimits{.max_depth = 200};  // keeps copyValue's recursion shallow

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string error;
  std::optional<std::string> copy = copyText(input, kFuzzLimits, &error);
  Reader skip(input, kFuzzLimits);
  bool skipped = skip.Begin() && skip.SkipValue() && skip.End();
  if (skipped != copy.has_value()) fail("SkipValue and the walk disagree", input);
  if (!skipped && skip.error().text != error) fail("SkipValue and the walk fail differently", error);
  if (!skipped && error.rfind("json: ", 0) != 0) fail("an error without the json: prefix", error);

  if (copy) {
    std::string again_error;
    std::optional<std::string> again = copyText(*copy, kFuzzLimits, &again_error);
    if (!again) fail("written output does not read back", again_error);
    if (*again != *copy) fail("writing is not stable", *copy);
  }

  // Any bytes written as a string are valid JSON; valid UTF-8 reads back unchanged.
  std::string quoted;
  AppendString(quoted, input);
  Reader r(quoted);
  std::string back;
  if (!(r.Begin() && r.ReadString(&back) && r.End())) fail("a written string does not read back", r.error().text);
  if (validUtf8(input) && back != input) fail("a written string reads back changed", input);

  // Small limits fail cleanly.
  Reader tight(input, Limits{.max_depth = 2, .max_size = 64});
  if (tight.Begin() && tight.SkipValue() && tight.End() && size > 64) fail("the size limit was passed", input);
  return 0;
}
