/*
 * Turns numeric status codes into table entries, readable text and errors. Lookups binary-search a
 * table pulled in from an include file, the text is built from the entry found, and both error
 * builders pair that text with the unchanged code.
 */
#include "opcua/codec/status.h"

#include <algorithm>
#include <iterator>

#include "base/strings.h"

namespace opcua {
namespace {

// Entries must stand in ascending order of code, because findExact searches them with
// std::lower_bound.
constexpr StatusInfo kStatusTable[] = {
#include "opcua/codec/status_codes.inc"
};

const StatusInfo* findExact(StatusCode code) {
  const StatusInfo* it = std::lower_bound(std::begin(kStatusTable), std::end(kStatusTable), code,
                                          [](const StatusInfo& s, StatusCode c) { return s.code < c; });
  if (it == std::end(kStatusTable) || it->code != code) return nullptr;
  return it;
}

// "Status" + name, with each camel-case word "Id" written "ID" ("NodeId" -> "NodeID", "Identity" stays).
std::string displayName(std::string_view name) {
  std::string out = "Status";
  for (size_t i = 0; i < name.size(); ++i) {
    bool word_id = name.substr(i, 2) == "Id" && (i + 2 == name.size() || !(name[i + 2] >= 'a' && name[i + 2] <= 'z'));
    if (word_id) {
      out += "ID";
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

const StatusInfo* FindStatus(StatusCode code) {
  const StatusInfo* s = findExact(code);
  // Clearing the low half turns 0x80340400 into 0x80340000. The exact search goes first, so an
  // entry with low bits of its own would win.
  if (s == nullptr) s = findExact(code & 0xFFFF0000u);
  return s;
}

std::string StatusText(StatusCode code) {
  const StatusInfo* s = FindStatus(code);
  if (s == nullptr) return base::Sprintf("0x%X", static_cast<unsigned>(code));
  return base::Sprintf("%s %s (0x%X)", s->description, displayName(s->name).c_str(), static_cast<unsigned>(code));
}

base::Error StatusError(StatusCode code) { return base::Error{StatusText(code), code}; }

base::Error StatusError(std::string_view context, StatusCode code) {
  return base::Error{std::string(context) + ": " + StatusText(code), code};
}

}  // namespace opcua
