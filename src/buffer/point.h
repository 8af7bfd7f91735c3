// One data point: a named measurement with a time, a numeric value and tags.
// A plain value; nothing changes a point after it has been made.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace buffer {

struct IPoint {
  std::string Measurement;  // "measurement", written only when not empty
  std::string Time;         // "time", RFC 3339 UTC with whole seconds and "Z" in the points we make
  double Value = 0;         // "value"
  std::string TagKey;       // "tagkey", always written
  std::string TagValue;     // "tagvalue", always written
  std::optional<std::map<std::string, std::string>> Tags;  // "tags", written only when it has entries

  friend bool operator==(const IPoint&, const IPoint&) = default;
};

}  // namespace buffer
