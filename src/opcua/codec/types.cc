/*
 * Converts OPC UA built-in types to and from their binary wire form, renders them as text, and
 * parses node ids. Types with several forms or optional fields write a byte that says what
 * follows; the decoder reads it and then takes the same fields in the same order, so an encoder
 * and its decoder have to change together. Decoding errors are kept in the Decoder and checked
 * through ok(). Variants, data values and diagnostic infos can nest, so their decoders bracket the
 * work with Enter and Leave.
 */
#include "opcua/codec/types.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <utility>

#include "base/strings.h"

namespace opcua {
namespace {

// The low six bits of a node id's first byte select the form. The two kExpanded flags occupy the
// bits above and are accepted for expanded node ids only.
constexpr uint8_t kNodeIdTwoByte = 0x00;
constexpr uint8_t kNodeIdFourByte = 0x01;
constexpr uint8_t kNodeIdNumeric = 0x02;
constexpr uint8_t kNodeIdString = 0x03;
constexpr uint8_t kNodeIdGuid = 0x04;
constexpr uint8_t kNodeIdByteString = 0x05;
constexpr uint8_t kExpandedNamespaceUri = 0x80;
constexpr uint8_t kExpandedServerIndex = 0x40;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<uint8_t>& in) {
  std::string out;
  // Every started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size is unsigned: size - 2 would wrap around for inputs of
  // zero or one byte.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  // One or two bytes are left over. One gives two characters and "==", so 0x4D becomes "TQ=="; two
  // give three characters and a single "=".
  if (i < in.size()) {
    uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < in.size() ? uint32_t{in[i + 1]} << 8 : 0);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict standard base64 with padding. nullopt on any other text.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view in) {
  // Empty text passes and gives an empty vector, so a caller that needs content has to check for
  // it, as ParseNodeId does.
  if (in.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int x;
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        ++pad;
        x = 0;
      } else {
        // A character after padding, as in "AB=C", is refused.
        if (pad > 0) return std::nullopt;
        // The search covers exactly the 64 symbols, so a NUL character in the input cannot match
        // the array's terminator.
        const char* p = std::char_traits<char>::find(kBase64, 64, c);
        if (p == nullptr) return std::nullopt;
        x = static_cast<int>(p - kBase64);
      }
      // Padding is shifted in as zero bits, so v holds 24 bits after four characters, and pad
      // tells how many of its three bytes are to be dropped.
      v = v << 6 | static_cast<uint32_t>(x);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Decimal digits only, no sign, no blanks, within `max`.
std::optional<uint32_t> parseDecimal(std::string_view s, uint32_t max) {
  // 4294967295 has ten digits, and ten digits cannot overflow the 64-bit sum, so comparing with
  // max after the loop is enough. Leading zeros count towards the ten.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Picks the shortest numeric form that holds both namespace and identifier: ns=0;i=85 takes two
// bytes, ns=1;i=1000 four, and ns=300;i=5 the full seven. `flags` holds the expanded node id bits
// to merge into the first byte and is 0 for a plain NodeId.
void encodeNodeId(Encoder& e, const NodeId& v, uint8_t flags) {
  switch (v.id.index()) {
    case 0: {
      uint32_t n = std::get<0>(v.id);
      if (v.ns == 0 && n <= 0xFF) {
        e.Fixed<uint8_t>(kNodeIdTwoByte | flags);
        e.Fixed(static_cast<uint8_t>(n));
      } else if (v.ns <= 0xFF && n <= 0xFFFF) {
        e.Fixed<uint8_t>(kNodeIdFourByte | flags);
        e.Fixed(static_cast<uint8_t>(v.ns));
        e.Fixed(static_cast<uint16_t>(n));
      } else {
        e.Fixed<uint8_t>(kNodeIdNumeric | flags);
        e.Fixed(v.ns);
        e.Fixed(n);
      }
      return;
    }
    case 1:
      e.Fixed<uint8_t>(kNodeIdString | flags);
      e.Fixed(v.ns);
      Encode(e, String(std::get<1>(v.id)));
      return;
    case 2:
      e.Fixed<uint8_t>(kNodeIdGuid | flags);
      e.Fixed(v.ns);
      Encode(e, std::get<2>(v.id));
      return;
    case 3:
      e.Fixed<uint8_t>(kNodeIdByteString | flags);
      e.Fixed(v.ns);
      Encode(e, ByteString(std::get<3>(v.id)));
      return;
  }
}

// Reads what follows the first byte, which the caller has already consumed; `form` must come
// without the expanded flags. An unknown form fails the decoder and leaves v as a default NodeId.
void decodeNodeIdBody(Decoder& d, uint8_t form, NodeId& v) {
  v = NodeId();
  switch (form) {
    case kNodeIdTwoByte:
      v.id = uint32_t{d.Fixed<uint8_t>()};
      return;
    case kNodeIdFourByte:
      v.ns = d.Fixed<uint8_t>();
      v.id = uint32_t{d.Fixed<uint16_t>()};
      return;
    case kNodeIdNumeric:
      v.ns = d.Fixed<uint16_t>();
      v.id = d.Fixed<uint32_t>();
      return;
    case kNodeIdString: {
      v.ns = d.Fixed<uint16_t>();
      String s;
      Decode(d, s);
      // A null string is stored as an empty identifier, so encoding the id again writes a present,
      // empty string.
      v.id = s.value_or("");
      return;
    }
    case kNodeIdGuid: {
      v.ns = d.Fixed<uint16_t>();
      Guid g;
      Decode(d, g);
      v.id = g;
      return;
    }
    case kNodeIdByteString: {
      v.ns = d.Fixed<uint16_t>();
      ByteString b;
      Decode(d, b);
      v.id = b.value_or(std::vector<uint8_t>{});
      return;
    }
    default:
      d.Fail(base::Sprintf("unknown node id encoding 0x%02X", form));
  }
}

// Variant elements, by built-in type index.

template <size_t I>
void decodeElements(Decoder& d, VariantStorage& s, std::optional<size_t> count) {
  auto& vec = s.emplace<I>();
  using Element = typename std::decay_t<decltype(vec)>::value_type;
  size_t n = 1;
  if (count) n = *count;
  // std::vector<bool> packs its bits and has no bool& that Decode could fill, so booleans are read
  // as bytes and appended. Any nonzero byte counts as true.
  if constexpr (std::is_same_v<Element, bool>) {
    vec.reserve(n);
    for (size_t i = 0; i < n && d.ok(); ++i) vec.push_back(d.Fixed<uint8_t>() != 0);
  } else {
    // Memory for all n elements is taken before the first one is read. For arrays, n comes from
    // Decoder::Length, which was given the element's memory and wire sizes.
    vec.resize(n);
    for (Element& x : vec) {
      if (!d.ok()) break;
      Decode(d, x);
    }
  }
}

using ElementDecoder = void (*)(Decoder&, VariantStorage&, std::optional<size_t>);

// I + 1 skips the null alternative. This relies on VariantStorage listing its alternatives in the
// order of the wire type numbers, because the type read from the wire picks the decoder.
template <size_t... I>
constexpr std::array<ElementDecoder, sizeof...(I)> makeElementDecoders(std::index_sequence<I...>) {
  return {&decodeElements<I + 1>...};
}

// Index 0 is the null variant; types 1..25 have decoders at [type - 1].
constexpr auto kElementDecoders = makeElementDecoders(std::make_index_sequence<25>());

// Pairs an element's size in memory with its minimum size on the wire. The Variant decoder passes
// both to Decoder::Length when it reads an array's count.
template <size_t I>
std::pair<size_t, size_t> elementSizes() {
  using Element = typename std::variant_alternative_t<I, VariantStorage>::value_type;
  return {sizeof(Element), MinWireSize<Element>()};
}

template <size_t... I>
std::array<std::pair<size_t, size_t>, sizeof...(I)> makeElementSizes(std::index_sequence<I...>) {
  return {elementSizes<I + 1>()...};
}

// Indexed by type - 1 like kElementDecoders. The table is built once, on the first call, and
// initialising a function-local static is thread-safe.
const std::array<std::pair<size_t, size_t>, 25>& elementSizeTable() {
  static const auto table = makeElementSizes(std::make_index_sequence<25>());
  return table;
}

// Worked in whole seconds from the tick count itself: the clock's nanoseconds would overflow for
// times outside about 1678..2262, and any 64-bit tick count is a valid wire value.
std::string timeText(DateTime t) {
  using namespace std::chrono;
  constexpr int64_t kTicksPerSecond = 10000000;
  int64_t ticks = t.ticks <= 0 ? 0 : t.ticks;  // zero and below mean "no time": shown as the epoch
  // Ticks are 100 ns steps counted from 1601, so 116444736000000000 of them give 1970-01-01. The
  // largest tick count falls in the year 30828, which std::chrono::year can still hold; the text
  // then has a five-digit year.
  sys_seconds tp = sys_days(year(1601) / January / 1) + seconds(ticks / kTicksPerSecond);
  sys_days day = floor<days>(tp);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(tp - day);
  // The remainder is printed with seven digits and so keeps the full tick resolution: 15000000
  // ticks end in "01.5000000Z".
  return base::Sprintf("%04d-%02u-%02uT%02d:%02d:%02d.%07dZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                       static_cast<int>(hms.seconds().count()), static_cast<int>(ticks % kTicksPerSecond));
}

std::string elementText(bool v) { return v ? "true" : "false"; }
// std::to_string makes the 8-bit types print as numbers, not characters: 65 gives "65", not "A".
std::string elementText(int8_t v) { return std::to_string(v); }
std::string elementText(uint8_t v) { return std::to_string(v); }
std::string elementText(int16_t v) { return std::to_string(v); }
std::string elementText(uint16_t v) { return std::to_string(v); }
std::string elementText(int32_t v) { return std::to_string(v); }
std::string elementText(uint32_t v) { return std::to_string(v); }
std::string elementText(int64_t v) { return base::Sprintf("%" PRId64, v); }
std::string elementText(uint64_t v) { return base::Sprintf("%" PRIu64, v); }
// %g keeps six significant digits, so 1234567 prints as "1.23457e+06". The text is for reading and
// does not restore the exact value.
std::string elementText(float v) { return base::Sprintf("%g", static_cast<double>(v)); }
std::string elementText(double v) { return base::Sprintf("%g", v); }
std::string elementText(const String& v) { return v.value_or(""); }
std::string elementText(DateTime v) { return timeText(v); }
std::string elementText(const Guid& v) { return GuidToString(v); }
// A null byte string and an empty one both print as "0x".
std::string elementText(const ByteString& v) {
  std::string out = "0x";
  if (v) {
    for (uint8_t b : *v) out += base::Sprintf("%02x", b);
  }
  return out;
}
std::string elementText(const NodeId& v) { return ToString(v); }
// The namespace URI and the server index are left out of the text.
std::string elementText(const ExpandedNodeId& v) { return ToString(v.node_id); }
std::string elementText(const QualifiedName& v) {
  return base::Sprintf("%u:%s", static_cast<unsigned>(v.ns), v.name.value_or("").c_str());
}
std::string elementText(const LocalizedText& v) { return v.text.value_or(""); }
std::string elementText(const ExtensionObject& v) { return "ExtensionObject(" + ToString(v.type_id) + ")"; }
// Only the value is shown; status and timestamps are dropped. A nested value passes through
// ToString and is therefore truncated on its own first.
std::string elementText(const DataValue& v) { return v.value ? ToString(*v.value) : "<nil>"; }
std::string elementText(const Variant& v) { return ToString(v); }
std::string elementText(const DiagnosticInfo&) { return "DiagnosticInfo"; }

}  // namespace

base::Result<NodeId> ParseNodeId(std::string_view text) {
  auto invalid = [&] { return base::Fail("invalid node id " + base::Quote(text)); };
  std::string_view rest = text;
  NodeId out;
  if (rest.starts_with("ns=")) {
    // The split is at the first semicolon, so later ones belong to the identifier: "ns=2;s=Pump;1"
    // names "Pump;1" in namespace 2.
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return invalid();
    std::optional<uint32_t> ns = parseDecimal(rest.substr(3, semi - 3), 0xFFFF);
    if (!ns) return invalid();
    out.ns = static_cast<uint16_t>(*ns);
    rest.remove_prefix(semi + 1);
  }
  // The size test comes first so that rest[0] and rest[1] exist. An empty value passes here and is
  // left to the cases below.
  if (rest.size() < 2 || rest[1] != '=') return invalid();
  std::string_view value = rest.substr(2);
  switch (rest[0]) {
    case 'i': {
      std::optional<uint32_t> n = parseDecimal(value, 0xFFFFFFFFu);
      if (!n) return invalid();
      out.id = *n;
      return out;
    }
    case 's':
      if (value.empty()) return invalid();
      out.id = std::string(value);
      return out;
    case 'g': {
      base::Result<Guid> g = ParseGuid(value);
      if (!g) return invalid();
      out.id = *g;
      return out;
    }
    case 'b': {
      std::optional<std::vector<uint8_t>> b = base64Decode(value);
      if (!b || b->empty()) return invalid();
      out.id = std::move(*b);
      return out;
    }
    default:
      return invalid();
  }
}

// Namespace 0 is not written, so ns=0;i=85 prints as "i=85", a form ParseNodeId accepts as well.
std::string ToString(const NodeId& id) {
  std::string out = id.ns == 0 ? "" : base::Sprintf("ns=%u;", static_cast<unsigned>(id.ns));
  switch (id.id.index()) {
    case 0:
      return out + base::Sprintf("i=%u", static_cast<unsigned>(std::get<0>(id.id)));
    case 1:
      return out + "s=" + std::get<1>(id.id);
    case 2:
      return out + "g=" + GuidToString(std::get<2>(id.id));
    default:
      return out + "b=" + base64Encode(std::get<3>(id.id));
  }
}

std::string ToString(const Variant& v) {
  if (v.IsNull()) return "<nil>";
  std::string text = std::visit(
      [&](const auto& values) -> std::string {
        // IsNull has already returned for a null variant, but std::visit compiles the lambda for
        // every alternative, and monostate has no size or elements.
        if constexpr (std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
          return "<nil>";
        } else {
          // A scalar is stored as a vector of one, so only IsArray tells it from a one-element
          // array: 5 prints as "5", the array as "[5]".
          if (!v.IsArray() && values.size() == 1) return elementText(values.front());
          std::string out = "[";
          bool first = true;
          for (const auto& x : values) {
            if (!first) out += ' ';
            first = false;
            out += elementText(x);
          }
          return out + "]";
        }
      },
      v.storage());
  return base::Truncated(text, base::kLoggedValueCap);  // a server's value of any length
}

void Encode(Encoder& e, const NodeId& v) { encodeNodeId(e, v, 0); }

void Decode(Decoder& d, NodeId& v) {
  uint8_t form = d.Fixed<uint8_t>();
  if (!d.ok()) return;
  // Masking the flags off would not do: a namespace URI or server index would follow the
  // identifier and be taken for the next field.
  if (form & (kExpandedNamespaceUri | kExpandedServerIndex)) {
    d.Fail(base::Sprintf("node id encoding 0x%02X carries expanded node id flags", form));
    return;
  }
  decodeNodeIdBody(d, form, v);
}

void Encode(Encoder& e, const ExpandedNodeId& v) {
  // Server index 0 is expressed by leaving the field out. The optional fields follow the
  // identifier, URI first, then server index.
  uint8_t flags = (v.namespace_uri ? kExpandedNamespaceUri : 0) | (v.server_index != 0 ? kExpandedServerIndex : 0);
  encodeNodeId(e, v.node_id, flags);
  if (v.namespace_uri) Encode(e, v.namespace_uri);
  if (v.server_index != 0) e.Fixed(v.server_index);
}

void Decode(Decoder& d, ExpandedNodeId& v) {
  // Starting from a fresh value keeps an old URI or server index from surviving when its flag is
  // clear.
  v = ExpandedNodeId();
  uint8_t b = d.Fixed<uint8_t>();
  if (!d.ok()) return;
  // A first byte of 0xC1, for example, means the four-byte form followed by a URI and a server
  // index.
  decodeNodeIdBody(d, b & 0x3F, v.node_id);
  if (b & kExpandedNamespaceUri) Decode(d, v.namespace_uri);
  if (b & kExpandedServerIndex) v.server_index = d.Fixed<uint32_t>();
}

void Encode(Encoder& e, const QualifiedName& v) {
  e.Fixed(v.ns);
  Encode(e, v.name);
}

void Decode(Decoder& d, QualifiedName& v) {
  v.ns = d.Fixed<uint16_t>();
  Decode(d, v.name);
}

void Encode(Encoder& e, const LocalizedText& v) {
  // The bits record presence, not content: an empty but present string is still written, which
  // keeps it distinct from an absent one.
  e.Fixed<uint8_t>((v.locale ? 0x01 : 0) | (v.text ? 0x02 : 0));
  if (v.locale) Encode(e, v.locale);
  if (v.text) Encode(e, v.text);
}

void Decode(Decoder& d, LocalizedText& v) {
  v = LocalizedText();
  uint8_t mask = d.Fixed<uint8_t>();
  if (mask & 0x01) Decode(d, v.locale);
  if (mask & 0x02) Decode(d, v.text);
}

void Encode(Encoder& e, const ExtensionObject& v) {
  Encode(e, v.type_id);
  e.Fixed(static_cast<uint8_t>(v.encoding));
  // Without a body nothing follows the encoding byte, not even a length.
  if (v.encoding != ExtensionObject::Encoding::kNone) {
    e.Length(v.body.size());
    e.Raw(v.body);
  }
}

void Decode(Decoder& d, ExtensionObject& v) {
  v = ExtensionObject();
  Decode(d, v.type_id);
  uint8_t encoding = d.Fixed<uint8_t>();
  if (!d.ok()) return;
  // Checked before the cast, so v.encoding never receives a number above 2.
  if (encoding > 2) {
    d.Fail(base::Sprintf("unknown extension object encoding 0x%02X", encoding));
    return;
  }
  v.encoding = static_cast<ExtensionObject::Encoding>(encoding);
  if (v.encoding == ExtensionObject::Encoding::kNone) return;
  ByteString body;
  Decode(d, body);
  // A null body leaves v.body empty but keeps the encoding, so it is written back with length 0.
  if (body) v.body = std::move(*body);
}

void Encode(Encoder& e, const Variant& v) {
  if (v.IsNull()) {
    e.Fixed<uint8_t>(0);
    return;
  }
  bool with_dims = v.IsArray() && !v.dimensions().empty();
  // The low six bits hold the type, 0x80 marks an array and 0x40 its dimensions: an Int32 array
  // (type 6) with dimensions starts with 0xC6.
  e.Fixed<uint8_t>(static_cast<uint8_t>(v.type()) | (v.IsArray() ? 0x80 : 0) | (with_dims ? 0x40 : 0));
  std::visit(
      [&](const auto& values) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
          if (v.IsArray()) e.Length(values.size());
          for (const auto& x : values) {
            Encode(e, x);
            // A scalar is written without a length and ends after its one element.
            if (!v.IsArray()) break;
          }
        }
      },
      v.storage());
  if (with_dims) Encode(e, v.dimensions());
}

void Decode(Decoder& d, Variant& v) {
  v = Variant();
  uint8_t mask = d.Fixed<uint8_t>();
  if (!d.ok() || mask == 0) return;
  uint8_t type = mask & 0x3F;
  bool is_array = mask & 0x80;
  bool with_dims = mask & 0x40;
  if (type == 0 || type > 25) {
    d.Fail(base::Sprintf("unknown variant type %u", static_cast<unsigned>(type)));
    return;
  }
  if (with_dims && !is_array) {
    d.Fail("variant has array dimensions but is no array");
    return;
  }
  // Elements can be variants or data values that lead back here. Between this Enter and the Leave
  // below there is no return; one added there would need its own Leave.
  if (!d.Enter()) return;
  // No value means a scalar, for which decodeElements reads one element. That is why a null array
  // has to become 0 and not stay unset.
  std::optional<size_t> count;
  if (is_array) {
    auto [element_size, min_wire] = elementSizeTable()[type - 1];
    count = d.Length(element_size, min_wire);
    if (!count) count = 0;  // null array: an empty one
  }
  kElementDecoders[type - 1](d, v.mutable_storage(), count);
  v.set_array(is_array);
  if (with_dims && d.ok()) {
    // An empty dimension list counts as product 0 and so fits an empty array only.
    std::vector<int32_t> dims;
    Decode(d, dims);
    // Every dimension is at least 0 and their product is the array length.
    uint64_t product = dims.empty() ? 0 : 1;
    for (int32_t n : dims) {
      if (n < 0) {
        d.Fail("negative array dimension");
        break;
      }
      // With 6 elements, dimensions 2 and 3 give 2, then 6, and match; 4 and 3 give 4, then 12 cut
      // to 7, and fail. A later zero still brings a cut product down to 0.
      product *= static_cast<uint64_t>(n);
      if (product > *count) product = *count + 1;  // stays above, without overflow
    }
    if (d.ok() && product != *count) d.Fail("array dimensions do not match the array length");
    v.set_dimensions(std::move(dims));
  }
  d.Leave();
  // After a failure the caller sees a null variant, not a partly filled one.
  if (!d.ok()) v = Variant();
}

void Encode(Encoder& e, const DataValue& v) {
  uint8_t mask = (v.value ? 0x01 : 0) | (v.status ? 0x02 : 0) | (v.source_timestamp ? 0x04 : 0) |
                 (v.server_timestamp ? 0x08 : 0) | (v.source_picoseconds ? 0x10 : 0) |
                 (v.server_picoseconds ? 0x20 : 0);
  e.Fixed(mask);
  if (v.value) Encode(e, *v.value);
  if (v.status) e.Fixed(*v.status);
  // The wire order differs from the bit order here: source picoseconds (0x10) come right after the
  // source timestamp and before the server timestamp (0x08).
  if (v.source_timestamp) Encode(e, *v.source_timestamp);
  if (v.source_picoseconds) e.Fixed(*v.source_picoseconds);
  if (v.server_timestamp) Encode(e, *v.server_timestamp);
  if (v.server_picoseconds) e.Fixed(*v.server_picoseconds);
}

void Decode(Decoder& d, DataValue& v) {
  v = DataValue();
  uint8_t mask = d.Fixed<uint8_t>();
  // Enter is tried only after the mask was read, and a refused Enter returns without Leave. A
  // later failure keeps the fields filled so far, so callers must check d.ok() before using v.
  if (!d.ok() || !d.Enter()) return;
  if (mask & 0x01) Decode(d, v.value.emplace());
  if (mask & 0x02) v.status = d.Fixed<uint32_t>();
  if (mask & 0x04) v.source_timestamp = DateTime{d.Fixed<int64_t>()};
  if (mask & 0x10) v.source_picoseconds = d.Fixed<uint16_t>();
  if (mask & 0x08) v.server_timestamp = DateTime{d.Fixed<int64_t>()};
  if (mask & 0x20) v.server_picoseconds = d.Fixed<uint16_t>();
  d.Leave();
}

void Encode(Encoder& e, const DiagnosticInfo& v) {
  uint8_t mask = (v.symbolic_id ? 0x01 : 0) | (v.namespace_uri ? 0x02 : 0) | (v.localized_text ? 0x04 : 0) |
                 (v.locale ? 0x08 : 0) | (v.additional_info ? 0x10 : 0) | (v.inner_status_code ? 0x20 : 0) |
                 (!v.inner.empty() ? 0x40 : 0);
  e.Fixed(mask);
  if (v.symbolic_id) e.Fixed(*v.symbolic_id);
  if (v.namespace_uri) e.Fixed(*v.namespace_uri);
  // Locale (0x08) goes before localized text (0x04), against the order of their bits; the decoder
  // below does the same.
  if (v.locale) e.Fixed(*v.locale);
  if (v.localized_text) e.Fixed(*v.localized_text);
  if (v.additional_info) Encode(e, v.additional_info);
  if (v.inner_status_code) e.Fixed(*v.inner_status_code);
  // `inner` serves as an optional nested info: only its first element is written, and decoding
  // adds at most one.
  if (!v.inner.empty()) Encode(e, v.inner.front());
}

void Decode(Decoder& d, DiagnosticInfo& v) {
  v = DiagnosticInfo();
  uint8_t mask = d.Fixed<uint8_t>();
  if (!d.ok() || !d.Enter()) return;
  if (mask & 0x01) v.symbolic_id = d.Fixed<int32_t>();
  if (mask & 0x02) v.namespace_uri = d.Fixed<int32_t>();
  if (mask & 0x08) v.locale = d.Fixed<int32_t>();
  if (mask & 0x04) v.localized_text = d.Fixed<int32_t>();
  if (mask & 0x10) Decode(d, v.additional_info);
  if (mask & 0x20) v.inner_status_code = d.Fixed<uint32_t>();
  // The nested info runs through this same function, so each level has to pass Enter before its
  // fields are read.
  if (mask & 0x40) Decode(d, v.inner.emplace_back());
  d.Leave();
}

}  // namespace opcua
