// Fuzz target for the point decoder: any input either fails to decode or decodes to a point whose encoding
// is stable, i.e. decode(encode(decode(x))) == decode(x) and encoding it again gives the same text.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "buffer/point_json.h"

namespace {

// Equal as far as the JSON form can tell: an absent tag map and an empty one are encoded alike. Values are
// compared bit for bit, so -0 and 0 differ.
bool sameForm(const buffer::IPoint& a, const buffer::IPoint& b) {
  bool a_tags = a.Tags && !a.Tags->empty();
  bool b_tags = b.Tags && !b.Tags->empty();
  return a.Measurement == b.Measurement && a.Time == b.Time &&
         std::bit_cast<uint64_t>(a.Value) == std::bit_cast<uint64_t>(b.Value) && a.TagKey == b.TagKey &&
         a.TagValue == b.TagValue && a_tags == b_tags && (!a_tags || *a.Tags == *b.Tags);
}

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "point_json fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  base::Result<buffer::IPoint> first = buffer::DecodePoint(input);
  if (!first) return 0;

  base::Result<std::string> encoded = buffer::EncodePoint(*first);
  if (!encoded) fail("a decoded point does not encode", encoded.error().text);
  base::Result<buffer::IPoint> second = buffer::DecodePoint(*encoded);
  if (!second) fail("an encoded point does not decode", second.error().text);
  if (!sameForm(*first, *second)) fail("decoding the encoding changed the point", *encoded);
  base::Result<std::string> again = buffer::EncodePoint(*second);
  if (!again || *again != *encoded) fail("encoding is not stable", *encoded);
  return 0;
}
