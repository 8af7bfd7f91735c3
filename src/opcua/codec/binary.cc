/*
 * Encodes and decodes the basic OPC UA values, and converts GUIDs and times to and from their C++
 * forms. The Decoder keeps its first failure: later reads return empty or default values, so
 * callers can read several fields in a row and look at ok() or status() once at the end. Strings,
 * byte strings and arrays pass through Length, which checks a count from the wire before memory is
 * reserved for it.
 */
#include "opcua/codec/binary.h"

#include <limits>

#include "base/strings.h"

namespace opcua {

ByteString ToByteString(std::string_view bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string GuidToString(const Guid& g) {
  return base::Sprintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.data1),
                       g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                       g.data4[6], g.data4[7]);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Guid> ParseGuid(std::string_view text) {
  // 8-4-4-4-12 hex digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    // Testing the size first keeps the fixed dash positions within the text; braces or blanks
    // around the GUID are refused.
    return base::Fail("invalid guid " + base::Quote(text));
  }
  uint8_t b[16];
  size_t n = 0;
  // Holds the first digit of a pair, or -1 between pairs. With the dashes skipped there are 32
  // digits, so exactly 16 bytes are filled and no digit is left over.
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;  // the dashes, checked above
    int v = hexValue(text[i]);
    if (v < 0) return base::Fail("invalid guid " + base::Quote(text));
    if (high < 0) {
      high = v;
    } else {
      b[n++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  Guid g;
  // The text shows the first three fields with the highest byte first: "0102" in the second group
  // gives 0x0102, whatever the byte order of the machine.
  g.data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.data4, b + 8, 8);
  return g;
}

DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point t) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  int64_t since_unix = std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count();
  // Times before the tick count's own epoch become 0, the smallest value, rather than a negative
  // count.
  if (since_unix < -kUnixEpochTicks) return DateTime{0};
  return DateTime{since_unix + kUnixEpochTicks};
}

std::chrono::system_clock::time_point DateTime::ToTimePoint() const {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  using Clock = std::chrono::system_clock;
  // Zero and negative ticks are treated alike, as the start of the tick epoch. That lies before
  // what a nanosecond clock can hold, so such a clock yields its minimum below.
  int64_t since_unix = (ticks <= 0 ? 0 : ticks) - kUnixEpochTicks;
  // Clamp to what the clock's duration can hold (nanoseconds: about 1678..2262).
  constexpr int64_t kMax = std::chrono::duration_cast<Ticks>(Clock::duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<Ticks>(Clock::duration::min()).count();
  // The bounds were rounded to whole ticks; the margin of one tick keeps the conversion back to
  // the clock's finer unit from overflowing.
  if (since_unix > kMax - 1) return Clock::time_point::max();
  if (since_unix < kMin + 1) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Ticks(since_unix)));
}

base::Status Decoder::status() const {
  if (ok_) return {};
  return base::Fail(base::Sprintf("decoding failed at byte %zu: %s", fail_pos_, fail_what_.c_str()), fail_status_);
}

base::Status Decoder::Finish() const {
  if (!ok_) return status();
  if (remaining() != 0) {
    return base::Fail(base::Sprintf("decoding failed: %zu bytes left over at byte %zu", remaining(), pos_),
                      0x80070000);
  }
  return {};
}

void Decoder::Fail(std::string_view what, uint32_t opcua_status) {
  // Only the first failure is recorded, since later ones are mere consequences and would hide the
  // position that matters.
  if (!ok_) return;
  ok_ = false;
  fail_pos_ = pos_;
  fail_what_ = std::string(what);
  fail_status_ = opcua_status;
}

// Returns a view into the input, not a copy, so it is valid only as long as that data. It moves
// forward by all n bytes or not at all.
std::span<const uint8_t> Decoder::Raw(size_t n) {
  if (!ok_) return {};
  if (n > remaining()) {
    Fail(base::Sprintf("need %zu bytes, %zu left", n, remaining()));
    return {};
  }
  std::span<const uint8_t> out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<size_t> Decoder::Length(size_t element_size, size_t min_wire_size) {
  int32_t n = Fixed<int32_t>();
  // No value means either a null (-1) or a failure; callers that must tell them apart ask ok().
  if (!ok_ || n == -1) return std::nullopt;
  if (n < 0) {
    Fail(base::Sprintf("negative length %d", static_cast<int>(n)));
    return std::nullopt;
  }
  size_t count = static_cast<size_t>(n);
  if (min_wire_size == 0) min_wire_size = 1;
  // Dividing avoids the overflow that multiplying a hostile count could cause: with 80 bytes left
  // and at least 8 per element, 10 passes and 11 fails.
  if (count > remaining() / min_wire_size) {
    Fail(base::Sprintf("length %zu exceeds the %zu bytes left", count, remaining()));
    return std::nullopt;
  }
  if (element_size != 0 && count > budget_ / element_size) {
    Fail(base::Sprintf("length %zu exceeds the decoding limits", count), 0x80080000);
    return std::nullopt;
  }
  // The budget counts memory for decoded elements and is shared by all lengths read with this
  // decoder, so many moderate arrays are limited together as well as one large one.
  budget_ -= count * element_size;
  return count;
}

bool Decoder::Enter() {
  if (!ok_) return false;
  if (depth_left_ <= 0) {
    Fail("nesting too deep", 0x80080000);
    return false;
  }
  --depth_left_;
  return true;
}

void Encode(Encoder& e, const String& v) {
  if (!v) return e.NullLength();
  e.Length(v->size());
  e.Raw(*v);
}

void Encode(Encoder& e, const ByteString& v) {
  if (!v) return e.NullLength();
  e.Length(v->size());
  e.Raw(*v);
}

void Encode(Encoder& e, const Guid& v) {
  e.Fixed(v.data1);
  e.Fixed(v.data2);
  e.Fixed(v.data3);
  e.Raw(std::span<const uint8_t>(v.data4, 8));
}

void Decode(Decoder& d, String& v) {
  v.reset();
  std::optional<size_t> n = d.Length(1, 1);
  if (!n) return;
  std::span<const uint8_t> b = d.Raw(*n);
  // A length of 0 gets this far and gives an empty string, which stays distinct from the null that
  // the return above leaves.
  if (!d.ok()) return;
  v.emplace(b.begin(), b.end());
}

void Decode(Decoder& d, ByteString& v) {
  v.reset();
  std::optional<size_t> n = d.Length(1, 1);
  if (!n) return;
  std::span<const uint8_t> b = d.Raw(*n);
  if (!d.ok()) return;
  v.emplace(b.begin(), b.end());
}

void Decode(Decoder& d, Guid& v) {
  v.data1 = d.Fixed<uint32_t>();
  v.data2 = d.Fixed<uint16_t>();
  v.data3 = d.Fixed<uint16_t>();
  std::span<const uint8_t> b = d.Raw(8);
  if (d.ok()) std::memcpy(v.data4, b.data(), 8);
}

void Encode(Encoder& e, const std::vector<bool>& v) {
  e.Length(v.size());
  for (bool x : v) Encode(e, x);
}

void Decode(Decoder& d, std::vector<bool>& v) {
  v.clear();
  std::optional<size_t> n = d.Length(1, 1);
  if (!n) return;
  v.reserve(*n);
  for (size_t i = 0; i < *n && d.ok(); ++i) v.push_back(d.Fixed<uint8_t>() != 0);
  // A failure part way drops the elements already read, so callers never see a shortened array. A
  // null array also decodes as an empty one.
  if (!d.ok()) v.clear();
}

}  // namespace opcua
