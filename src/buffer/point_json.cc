#include "buffer/point_json.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace buffer {
namespace {

namespace json = base::json;

enum class Field { kNone, kMeasurement, kTime, kValue, kTagKey, kTagValue, kTags };

struct FieldName {
  std::string_view key;
  Field field;
};
constexpr FieldName kFields[] = {
    {"measurement", Field::kMeasurement}, {"time", Field::kTime},         {"value", Field::kValue},
    {"tagkey", Field::kTagKey},           {"tagvalue", Field::kTagValue}, {"tags", Field::kTags},
};

// Whether `key` equals the lower-case ASCII `name` when the case of letters is ignored. Besides ASCII case,
// U+017F (long s) folds to 's' and U+212A (Kelvin sign) to 'k', as in Unicode simple case folding.
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Field matchField(std::string_view key) {
  for (const FieldName& f : kFields) {
    if (key == f.key) return f.field;
  }
  for (const FieldName& f : kFields) {
    if (equalFold(key, f.key)) return f.field;
  }
  return Field::kNone;
}

// Fills a point from its JSON text. A member of the wrong kind is skipped and remembered; the first one is
// reported once the whole text has been read, unless a syntax error comes first.
class Decoder {
 public:
  // No depth limit: a buffered value may hold deep nesting inside a member that is skipped, and the reader
  // needs no stack for it.
  explicit Decoder(std::string_view text)
      : r_(text, json::Limits{.max_depth = std::numeric_limits<std::size_t>::max()}) {}

  base::Result<IPoint> Run() {
    IPoint point;
    bool ok = r_.Begin();
    if (ok) {
      switch (r_.Peek()) {
        case json::Kind::kObject: ok = decodePoint(point); break;
        case json::Kind::kNull: ok = r_.ReadNull(); break;  // a null document leaves the point as it is
        default: {
          const char* kind = json::KindName(r_.Peek());
          ok = r_.SkipValue();
          if (ok) noteMismatch(base::Sprintf("json: cannot decode %s into a point (want object)", kind));
        }
      }
    }
    if (!ok || !r_.End()) return std::unexpected(r_.error());
    if (mismatch_) return std::unexpected(*mismatch_);
    return point;
  }

 private:
  void noteMismatch(std::string text) {
    if (!mismatch_) mismatch_ = base::Error{std::move(text)};
  }

  bool decodeText(std::string& field, const std::string& key) {
    switch (r_.Peek()) {
      case json::Kind::kString: {
        std::string value;
        if (!r_.ReadString(&value)) return false;
        field = std::move(value);
        return true;
      }
      case json::Kind::kNull: return r_.ReadNull();
      default:
        noteMismatch(base::Sprintf("json: cannot decode %s into \"%s\" (want string)", json::KindName(r_.Peek()),
                                   key.c_str()));
        return r_.SkipValue();
    }
  }

  bool decodeValue(double& field, const std::string& key) {
    json::Kind kind = r_.Peek();
    if (kind == json::Kind::kNull) return r_.ReadNull();
    if (kind != json::Kind::kNumber) {
      noteMismatch(
          base::Sprintf("json: cannot decode %s into \"%s\" (want float64)", json::KindName(kind), key.c_str()));
      return r_.SkipValue();
    }
    std::string_view text;
    if (!r_.ReadNumber(text)) return false;
    std::optional<double> v = json::NumberValue(text);
    if (!v) {
      noteMismatch(base::Sprintf("json: cannot decode number %.*s into \"%s\" (want float64): out of range",
                                 static_cast<int>(text.size()), text.data(), key.c_str()));
      return true;
    }
    field = *v;
    return true;
  }

  bool decodeTags(std::optional<std::map<std::string, std::string>>& tags, const std::string& key) {
    json::Kind kind = r_.Peek();
    if (kind == json::Kind::kNull) {
      if (!r_.ReadNull()) return false;
      tags.reset();
      return true;
    }
    if (kind != json::Kind::kObject) {
      noteMismatch(base::Sprintf("json: cannot decode %s into \"%s\" (want object of strings)", json::KindName(kind),
                                 key.c_str()));
      return r_.SkipValue();
    }
    if (!tags) tags.emplace();
    return r_.ReadObject([&](const std::string& name) {
      switch (r_.Peek()) {
        case json::Kind::kString: {
          std::string value;
          if (!r_.ReadString(&value)) return false;
          (*tags)[name] = std::move(value);
          return true;
        }
        case json::Kind::kNull:
          // The member's fresh text value, which null leaves empty.
          if (!r_.ReadNull()) return false;
          (*tags)[name].clear();
          return true;
        default:
          noteMismatch(base::Sprintf("json: cannot decode %s into \"%s\" member \"%s\" (want string)",
                                     json::KindName(r_.Peek()), key.c_str(), name.c_str()));
          return r_.SkipValue();
      }
    });
  }

  bool decodePoint(IPoint& point) {
    return r_.ReadObject([&](const std::string& key) {
      switch (matchField(key)) {
        case Field::kMeasurement: return decodeText(point.Measurement, key);
        case Field::kTime: return decodeText(point.Time, key);
        case Field::kValue: return decodeValue(point.Value, key);
        case Field::kTagKey: return decodeText(point.TagKey, key);
        case Field::kTagValue: return decodeText(point.TagValue, key);
        case Field::kTags: return decodeTags(point.Tags, key);
        case Field::kNone: break;
      }
      return r_.SkipValue();
    });
  }

  json::Reader r_;
  std::optional<base::Error> mismatch_;
};

// Writes the point's object; on error (a Value that is not finite) it stops part-way.
base::Status writePoint(json::Writer& w, const IPoint& point) {
  w.BeginObject();
  if (!point.Measurement.empty()) w.Key("measurement").String(point.Measurement);
  w.Key("time").String(point.Time).Key("value");
  if (base::Status s = w.Number(point.Value); !s) return s;
  w.Key("tagkey").String(point.TagKey).Key("tagvalue").String(point.TagValue);
  if (point.Tags && !point.Tags->empty()) {
    w.Key("tags").BeginObject();
    for (const auto& [key, value] : *point.Tags) w.Key(key).String(value);  // std::map orders keys by their bytes
    w.EndObject();
  }
  w.EndObject();
  return {};
}

}  // namespace

base::Status AppendPoint(std::string& out, const IPoint& point) {
  const std::size_t mark = out.size();
  json::Writer w(out);
  base::Status s = writePoint(w, point);
  if (!s) out.resize(mark);
  return s;
}

base::Result<std::string> EncodePoint(const IPoint& point) {
  std::string out;
  out.reserve(192);
  if (base::Status s = AppendPoint(out, point); !s) return std::unexpected(s.error());
  return out;
}

base::Result<std::string> EncodePoints(std::span<const IPoint> points) {
  std::string out;
  out.reserve(2 + points.size() * 192);
  json::Writer w(out);
  w.BeginArray();
  for (const IPoint& point : points) {
    if (base::Status s = writePoint(w, point); !s) return std::unexpected(s.error());
  }
  w.EndArray();
  return out;
}

base::Result<IPoint> DecodePoint(std::string_view json) { return Decoder(json).Run(); }

}  // namespace buffer
