// Little-endian binary encoder and bounds-checked decoder of the OPC UA binary encoding, with the
// primitive types (integers, floats, Boolean, String, ByteString, Guid, DateTime).
//
// Every other type of the codec has a pair of free functions in namespace opcua:
//   void Encode(Encoder&, const T&);
//   void Decode(Decoder&, T&);
// so structures are written field by field with the same two calls. Arrays (std::vector<T>) are an
// Int32 count (-1 = null, read as empty) followed by the elements.
//
// The decoder never reads past its input. Its first failure is sticky: later reads return zero
// values and consume nothing, and the caller checks ok() / status() once at the end. It also bounds
// what a hostile input can make it allocate: every array or string length is checked against the
// bytes that remain and charged against an allocation budget, and nesting depth is limited.
//
// Not thread-safe; an Encoder or Decoder is used by one thread for one message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace opcua {

// OPC UA status code; Good is 0.
using StatusCode = uint32_t;
inline constexpr StatusCode kGood = 0;
inline constexpr StatusCode kBad = 0x80000000;
inline constexpr bool IsGood(StatusCode s) { return (s & 0xC0000000u) == 0; }
inline constexpr bool IsBad(StatusCode s) { return (s & 0x80000000u) != 0; }

// String and ByteString keep the difference between null (length -1) and empty.
using String = std::optional<std::string>;
using ByteString = std::optional<std::vector<uint8_t>>;

ByteString ToByteString(std::string_view bytes);

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hex.
std::string GuidToString(const Guid& g);
// Parses the 8-4-4-4-12 hex form (either case). Error: any other text.
base::Result<Guid> ParseGuid(std::string_view text);

// Count of 100 ns intervals since 1601-01-01 UTC; 0 means "no time".
struct DateTime {
  int64_t ticks = 0;
  bool operator==(const DateTime&) const = default;

  // Ticks between 1601-01-01 and 1970-01-01.
  static constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

  // Times before 1601 become 0; times are truncated to 100 ns.
  static DateTime FromTimePoint(std::chrono::system_clock::time_point t);
  // 0 and earlier give 1601-01-01; values beyond the clock's range are clamped to its limits.
  std::chrono::system_clock::time_point ToTimePoint() const;
};

// Limits of one decode.
struct DecodeLimits {
  // Bytes that arrays and strings may allocate in total (element count times element size).
  size_t allocation_budget = 32u << 20;
  // Nesting of Variant, DataValue, DiagnosticInfo and structures in structures.
  int max_depth = 32;
};

// The unsigned integer that carries T's bits on the wire.
template <class T, bool = std::is_floating_point_v<T>>
struct WireUnsigned {
  using type = std::make_unsigned_t<T>;
};
template <class T>
struct WireUnsigned<T, true> {
  using type = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
};
template <>
struct WireUnsigned<bool, false> {
  using type = uint8_t;
};

class Encoder {
 public:
  Encoder() = default;

  void Raw(std::span<const uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
  void Raw(std::string_view bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }

  template <class T>
    requires std::is_arithmetic_v<T>
  void Fixed(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      U u;
      std::memcpy(&u, &v, sizeof u);
      Fixed(u);
    } else {
      using U = std::make_unsigned_t<T>;
      U u = static_cast<U>(v);
      for (size_t i = 0; i < sizeof(T); ++i) buffer_.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
  }

  // Int32 length (or -1), as in front of strings and arrays.
  void Length(size_t n) { Fixed(static_cast<int32_t>(n)); }
  void NullLength() { Fixed(int32_t{-1}); }

  size_t size() const { return buffer_.size(); }
  const std::vector<uint8_t>& bytes() const { return buffer_; }
  std::vector<uint8_t>& mutable_bytes() { return buffer_; }
  std::vector<uint8_t> Take() { return std::move(buffer_); }

 private:
  std::vector<uint8_t> buffer_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data, DecodeLimits limits = {})
      : data_(data), budget_(limits.allocation_budget), depth_left_(limits.max_depth) {}

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

  // The first failure, with the offset where it happened; or success.
  base::Status status() const;
  // Like status(), and also an error if bytes are left over.
  base::Status Finish() const;

  // Records a failure (only the first is kept). Status BadDecodingError unless given.
  void Fail(std::string_view what, uint32_t opcua_status = 0x80070000);

  // The next `n` bytes, or an empty span and a failure when fewer remain.
  std::span<const uint8_t> Raw(size_t n);

  template <class T>
    requires std::is_arithmetic_v<T>
  T Fixed() {
    using U = typename WireUnsigned<T>::type;
    std::span<const uint8_t> b = Raw(sizeof(T));
    if (b.empty()) return T{};
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
    if constexpr (std::is_floating_point_v<T>) {
      T v;
      std::memcpy(&v, &u, sizeof v);
      return v;
    } else {
      return static_cast<T>(u);
    }
  }

  // Reads an Int32 length in front of `element_size`-byte elements, each at least `min_wire_size`
  // bytes on the wire. Null (-1) gives nullopt. Fails on other negative lengths, on more elements
  // than the remaining bytes can hold and when the allocation budget would be exceeded.
  std::optional<size_t> Length(size_t element_size, size_t min_wire_size);

  // Nesting guard: Enter() fails (and returns false) past max_depth; pair each success with Leave().
  bool Enter();
  void Leave() { ++depth_left_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  size_t budget_;
  int depth_left_;
  bool ok_ = true;
  size_t fail_pos_ = 0;
  std::string fail_what_;
  uint32_t fail_status_ = 0;
};

// Primitive types.
inline void Encode(Encoder& e, bool v) { e.Fixed<uint8_t>(v ? 1 : 0); }
inline void Encode(Encoder& e, int8_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, uint8_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, int16_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, uint16_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, int32_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, uint32_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, int64_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, uint64_t v) { e.Fixed(v); }
inline void Encode(Encoder& e, float v) { e.Fixed(v); }
inline void Encode(Encoder& e, double v) { e.Fixed(v); }
inline void Encode(Encoder& e, DateTime v) { e.Fixed(v.ticks); }
void Encode(Encoder& e, const String& v);
void Encode(Encoder& e, const char* v) = delete;  // would silently become a Boolean
void Encode(Encoder& e, const ByteString& v);
void Encode(Encoder& e, const Guid& v);

// Any byte other than 0 decodes as true.
inline void Decode(Decoder& d, bool& v) { v = d.Fixed<uint8_t>() != 0; }
inline void Decode(Decoder& d, int8_t& v) { v = d.Fixed<int8_t>(); }
inline void Decode(Decoder& d, uint8_t& v) { v = d.Fixed<uint8_t>(); }
inline void Decode(Decoder& d, int16_t& v) { v = d.Fixed<int16_t>(); }
inline void Decode(Decoder& d, uint16_t& v) { v = d.Fixed<uint16_t>(); }
inline void Decode(Decoder& d, int32_t& v) { v = d.Fixed<int32_t>(); }
inline void Decode(Decoder& d, uint32_t& v) { v = d.Fixed<uint32_t>(); }
inline void Decode(Decoder& d, int64_t& v) { v = d.Fixed<int64_t>(); }
inline void Decode(Decoder& d, uint64_t& v) { v = d.Fixed<uint64_t>(); }
inline void Decode(Decoder& d, float& v) { v = d.Fixed<float>(); }
inline void Decode(Decoder& d, double& v) { v = d.Fixed<double>(); }
inline void Decode(Decoder& d, DateTime& v) { v.ticks = d.Fixed<int64_t>(); }
void Decode(Decoder& d, String& v);
void Decode(Decoder& d, ByteString& v);
void Decode(Decoder& d, Guid& v);

// Enumerations are Int32 on the wire.
template <class T>
  requires std::is_enum_v<T>
void Encode(Encoder& e, T v) {
  e.Fixed(static_cast<int32_t>(v));
}
template <class T>
  requires std::is_enum_v<T>
void Decode(Decoder& d, T& v) {
  v = static_cast<T>(d.Fixed<int32_t>());
}

// Smallest wire size of one element of T, used to bound array lengths; 1 unless known larger.
template <class T>
constexpr size_t MinWireSize() {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) return sizeof(T);
  else if constexpr (std::is_same_v<T, String> || std::is_same_v<T, ByteString>) return 4;
  else if constexpr (std::is_same_v<T, DateTime>) return 8;
  else if constexpr (std::is_same_v<T, Guid>) return 16;
  else return 1;
}

// Arrays. An empty vector is written with count 0; null (-1) decodes as empty.
template <class T>
void Encode(Encoder& e, const std::vector<T>& v) {
  e.Length(v.size());
  for (const T& x : v) Encode(e, x);
}
template <class T>
void Decode(Decoder& d, std::vector<T>& v) {
  v.clear();
  std::optional<size_t> n = d.Length(sizeof(T), MinWireSize<T>());
  if (!n) return;
  v.resize(*n);
  for (T& x : v) {
    Decode(d, x);
    if (!d.ok()) {
      v.clear();
      return;
    }
  }
}
// std::vector<bool> has no element references.
void Encode(Encoder& e, const std::vector<bool>& v);
void Decode(Decoder& d, std::vector<bool>& v);

// Whole-value helpers.
template <class T>
std::vector<uint8_t> EncodeToBytes(const T& v) {
  Encoder e;
  Encode(e, v);
  return e.Take();
}
// Error: the input is malformed, exceeds the limits, or has bytes left over.
template <class T>
base::Result<T> DecodeFromBytes(std::span<const uint8_t> bytes, DecodeLimits limits = {}) {
  Decoder d(bytes, limits);
  T v{};
  Decode(d, v);
  base::Status s = d.Finish();
  if (!s) return std::unexpected(s.error());
  return v;
}

}  // namespace opcua
