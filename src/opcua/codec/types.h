// The composite built-in types of the binary encoding: NodeId, ExpandedNodeId, QualifiedName,
// LocalizedText, ExtensionObject, Variant, DataValue and DiagnosticInfo, with their Encode/Decode
// pairs (see binary.h) and the text form of node ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "opcua/codec/binary.h"

namespace opcua {

// Node id: namespace index and one of four kinds of identifier. On the wire the encoder picks the
// smallest numeric form (two-byte, four-byte, numeric); the decoder accepts all six forms.
struct NodeId {
  uint16_t ns = 0;
  // Numeric, string, guid or opaque (ByteString) identifier.
  std::variant<uint32_t, std::string, Guid, std::vector<uint8_t>> id = uint32_t{0};

  NodeId() = default;
  NodeId(uint16_t ns_index, uint32_t numeric) : ns(ns_index), id(numeric) {}
  NodeId(uint16_t ns_index, std::string text) : ns(ns_index), id(std::move(text)) {}
  NodeId(uint16_t ns_index, const Guid& g) : ns(ns_index), id(g) {}
  NodeId(uint16_t ns_index, std::vector<uint8_t> opaque) : ns(ns_index), id(std::move(opaque)) {}

  // The null node id: ns=0;i=0.
  bool IsNull() const { return ns == 0 && id.index() == 0 && std::get<0>(id) == 0; }
  const uint32_t* numeric() const { return std::get_if<uint32_t>(&id); }

  bool operator==(const NodeId&) const = default;
};

// Parses the text form "ns=<n>;i=<uint32>", "s=<text>", "g=<guid>" or "b=<base64>"; without "ns=" the
// namespace is 0. Error: any other form, including "nsu=" (namespace URI) and "svr=" (server index).
base::Result<NodeId> ParseNodeId(std::string_view text);
// The text form; "ns=0;" is left out.
std::string ToString(const NodeId& id);

struct ExpandedNodeId {
  NodeId node_id;
  String namespace_uri;   // flag 0x80 when present
  uint32_t server_index = 0;  // flag 0x40 when not 0
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  String name;
  bool operator==(const QualifiedName&) const = default;
};

// Fields that are null are left out of the encoding.
struct LocalizedText {
  String locale;
  String text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure in its encoded form: its DefaultBinary (or XML) encoding id and the body bytes.
struct ExtensionObject {
  enum class Encoding : uint8_t { kNone = 0, kBinary = 1, kXml = 2 };
  NodeId type_id;
  Encoding encoding = Encoding::kNone;
  std::vector<uint8_t> body;  // empty when encoding is kNone
  bool operator==(const ExtensionObject&) const = default;

  bool IsNull() const { return encoding == Encoding::kNone && type_id.IsNull(); }
};

// Built-in type ids, as in the Variant encoding mask.
enum class BuiltinType : uint8_t {
  kNull = 0,
  kBoolean = 1,
  kSByte = 2,
  kByte = 3,
  kInt16 = 4,
  kUInt16 = 5,
  kInt32 = 6,
  kUInt32 = 7,
  kInt64 = 8,
  kUInt64 = 9,
  kFloat = 10,
  kDouble = 11,
  kString = 12,
  kDateTime = 13,
  kGuid = 14,
  kByteString = 15,
  kXmlElement = 16,
  kNodeId = 17,
  kExpandedNodeId = 18,
  kStatusCode = 19,
  kQualifiedName = 20,
  kLocalizedText = 21,
  kExtensionObject = 22,
  kDataValue = 23,
  kVariant = 24,
  kDiagnosticInfo = 25,
};

struct DataValue;
struct DiagnosticInfo;
class Variant;

// Element storage of a Variant, indexed by BuiltinType; each alternative holds all elements (one
// for a scalar). String, XmlElement (16) and StatusCode (19) share C++ types with other slots and
// are told apart by index.
using VariantStorage = std::variant<
    std::monostate, std::vector<bool>, std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>,
    std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>,
    std::vector<uint64_t>, std::vector<float>, std::vector<double>, std::vector<String>, std::vector<DateTime>,
    std::vector<Guid>, std::vector<ByteString>, std::vector<String>, std::vector<NodeId>,
    std::vector<ExpandedNodeId>, std::vector<StatusCode>, std::vector<QualifiedName>, std::vector<LocalizedText>,
    std::vector<ExtensionObject>, std::vector<DataValue>, std::vector<Variant>, std::vector<DiagnosticInfo>>;

template <BuiltinType T>
using ElementOf = typename std::variant_alternative_t<static_cast<size_t>(T), VariantStorage>::value_type;

// A value of any built-in type: null, a scalar, or an array (with optional dimensions).
class Variant {
 public:
  Variant() = default;

  template <BuiltinType T>
  static Variant Scalar(ElementOf<T> v) {
    Variant out;
    out.storage_.template emplace<static_cast<size_t>(T)>(1, std::move(v));
    return out;
  }
  template <BuiltinType T>
  static Variant Array(std::vector<ElementOf<T>> v, std::vector<int32_t> dimensions = {}) {
    Variant out;
    out.storage_.template emplace<static_cast<size_t>(T)>(std::move(v));
    out.is_array_ = true;
    out.dimensions_ = std::move(dimensions);
    return out;
  }

  BuiltinType type() const { return static_cast<BuiltinType>(storage_.index()); }
  bool IsNull() const { return storage_.index() == 0; }
  bool IsArray() const { return is_array_; }
  const std::vector<int32_t>& dimensions() const { return dimensions_; }

  // All elements when the type is T, else nullptr.
  template <BuiltinType T>
  const std::vector<ElementOf<T>>* Values() const {
    return std::get_if<static_cast<size_t>(T)>(&storage_);
  }
  // The value when this is a scalar of type T, else nullptr.
  template <BuiltinType T>
  const ElementOf<T>* Get() const {
    const auto* v = Values<T>();
    if (v == nullptr || is_array_ || v->size() != 1) return nullptr;
    return &v->front();
  }

  const VariantStorage& storage() const { return storage_; }
  VariantStorage& mutable_storage() { return storage_; }
  void set_array(bool is_array) { is_array_ = is_array; }
  void set_dimensions(std::vector<int32_t> d) { dimensions_ = std::move(d); }

  bool operator==(const Variant&) const = default;

 private:
  VariantStorage storage_;
  bool is_array_ = false;
  std::vector<int32_t> dimensions_;
};

// A value with its status and time stamps; absent fields are left out of the encoding. A missing
// status means Good.
struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<uint16_t> source_picoseconds;
  std::optional<DateTime> server_timestamp;
  std::optional<uint16_t> server_picoseconds;
  bool operator==(const DataValue&) const = default;

  StatusCode StatusOrGood() const { return status.value_or(kGood); }
};

struct DiagnosticInfo {
  std::optional<int32_t> symbolic_id;
  std::optional<int32_t> namespace_uri;
  std::optional<int32_t> locale;
  std::optional<int32_t> localized_text;
  String additional_info;
  std::optional<StatusCode> inner_status_code;
  std::vector<DiagnosticInfo> inner;  // zero or one element: the inner diagnostic info
  bool operator==(const DiagnosticInfo&) const = default;
};

// Text of a value for log lines: scalars as plain text ("20", "abc", "ns=3;s=x"), arrays in brackets
// separated by blanks ("[1 2 3]"), a null variant as "<nil>". Text longer than base::kLoggedValueCap is cut
// there with a mark (base::Truncated).
std::string ToString(const Variant& v);

void Encode(Encoder& e, const NodeId& v);
void Encode(Encoder& e, const ExpandedNodeId& v);
void Encode(Encoder& e, const QualifiedName& v);
void Encode(Encoder& e, const LocalizedText& v);
void Encode(Encoder& e, const ExtensionObject& v);
void Encode(Encoder& e, const Variant& v);
void Encode(Encoder& e, const DataValue& v);
void Encode(Encoder& e, const DiagnosticInfo& v);

void Decode(Decoder& d, NodeId& v);
void Decode(Decoder& d, ExpandedNodeId& v);
void Decode(Decoder& d, QualifiedName& v);
void Decode(Decoder& d, LocalizedText& v);
void Decode(Decoder& d, ExtensionObject& v);
void Decode(Decoder& d, Variant& v);
void Decode(Decoder& d, DataValue& v);
void Decode(Decoder& d, DiagnosticInfo& v);

template <>
constexpr size_t MinWireSize<NodeId>() { return 2; }
template <>
constexpr size_t MinWireSize<ExpandedNodeId>() { return 2; }
template <>
constexpr size_t MinWireSize<QualifiedName>() { return 6; }
template <>
constexpr size_t MinWireSize<ExtensionObject>() { return 3; }

}  // namespace opcua
