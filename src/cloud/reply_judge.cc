#include "cloud/reply_judge.h"

#include <optional>
#include <string>

#include "base/json.h"

namespace cloud {
namespace {

namespace json = base::json;

bool equalsSuccessIgnoringCase(const std::string& key) {
  static constexpr std::string_view kKey = "success";
  if (key.size() != kKey.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[i]) return false;
  }
  return true;
}

}  // namespace

bool ReplyAccepts(std::string_view body) {
  // One pass over the whole body: the first element's verdict counts only when the body turns out to be
  // exactly one well-formed value. The reader's depth limit (10000) is the API's reference decoder's.
  json::Reader r(body);
  std::optional<bool> verdict;  // ApiResponse.Success of the first element of a top-level array
  if (!r.Begin()) return true;
  bool ok;
  if (r.Peek() != json::Kind::kArray) {
    ok = r.SkipValue();  // an object, text, number, true, false or null
  } else {
    ok = r.ReadArray([&](std::size_t index) {
      if (index > 0) return r.SkipValue();
      if (r.Peek() != json::Kind::kObject) {
        verdict = false;  // the first element is not an object
        return r.SkipValue();
      }
      bool success = false;
      if (!r.ReadObject([&](const std::string& key) {
            // null or another type leaves the field as it was
            if (r.Peek() != json::Kind::kBool || !equalsSuccessIgnoringCase(key)) return r.SkipValue();
            return r.ReadBool(success);
          })) {
        return false;
      }
      verdict = success;
      return true;
    });
  }
  if (!ok || !r.End()) return true;  // not well-formed: nothing of it counts
  return verdict.value_or(true);     // an empty array accepts
}

}  // namespace cloud
