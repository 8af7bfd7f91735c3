/*
 * Checks Truncated against a table of texts, caps and exact results, from text that just fits to a
 * megabyte cut at 4096 bytes.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(TruncatedTest, KeepsShortTextAndCutsLongTextWithAMarkOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The literal is split before "b" because b is a hex digit and would join the \x80 escape.
  const Case kCases[] = {
      {"", 0, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\xE2\x80\xA6(truncated, 5 bytes)"},
      {"ab\xC3\xA9", 3, "ab\xE2\x80\xA6(truncated, 4 bytes)"},          // é is not cut in two
      {"a\xF0\x9F\x98\x80" "b", 4, "a\xE2\x80\xA6(truncated, 6 bytes)"},  // nor is an emoji
      {"a\xF0\x9F\x98\x80" "b", 5, "a\xF0\x9F\x98\x80\xE2\x80\xA6(truncated, 6 bytes)"},
      {"\xFF\xFF\xFF", 2, "\xFF\xFF\xE2\x80\xA6(truncated, 3 bytes)"},  // invalid bytes count one each
      {std::string(1048576, 'x'), 4096, std::string(4096, 'x') + "\xE2\x80\xA6(truncated, 1048576 bytes)"},
  };
  for (const Case& c : kCases) {
    // Names the failing row by its first 20 bytes, which keeps the megabyte row's trace short.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(Truncated(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace base
