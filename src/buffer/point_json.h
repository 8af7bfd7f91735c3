// The one JSON form of a data point, used for the cloud API request body and for buffered values.
//
// Encoding is compact and deterministic: members in field order, "measurement" left out when empty, "tags"
// left out when absent or empty, tags sorted by key bytes, text escaped so it is safe to embed in HTML, and
// the value in the shortest decimal form that reads back as the same double.
//
// Decoding is lenient about keys (exact match first, then case-insensitive; unknown keys skipped) and
// strict about syntax. All functions are pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "buffer/point.h"

namespace buffer {

// One point as a compact JSON object.
// Error: Value is not finite ("unsupported value: NaN", "+Inf", "-Inf"); no text is produced.
base::Result<std::string> EncodePoint(const IPoint& point);

// A list of points as a compact JSON array, e.g. the request body of a delivery.
// Error: some Value is not finite; the whole list fails and no text is produced.
base::Result<std::string> EncodePoints(std::span<const IPoint> points);

// Appends the encoding of `point` to `out`. On error `out` is left as it was.
base::Status AppendPoint(std::string& out, const IPoint& point);

// Decodes one point from `json`: exactly one JSON value with optional white space around it.
// Fields whose key is missing keep their initial value (empty, 0, absent tags); null leaves a text field or
// Value unchanged and makes Tags absent; repeated "tags" objects are merged.
// Errors:
//  - a syntax error (malformed text, or anything after the value), before any field is filled;
//  - a type mismatch: a member of the wrong JSON kind, or a number beyond the double range. Decoding goes
//    on with the other members and then fails for the first such member, naming the kind found, the key and
//    the expected type. Either way the caller must not use the point.
base::Result<IPoint> DecodePoint(std::string_view json);

}  // namespace buffer
