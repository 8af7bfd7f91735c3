#include "opcua/codec/status.h"

#include <gtest/gtest.h>

namespace opcua {
namespace {

TEST(StatusTest, TextHasDescriptionNameAndUpperCaseHex) {
  struct Case {
    StatusCode code;
    const char* text;
  } cases[] = {
      {0x80340000, "The node id refers to a node that does not exist in the server address space. "
                   "StatusBadNodeIDUnknown (0x80340000)"},
      {0x00000000, "The operation succeeded. StatusGood (0x0)"},
      {0x80000000, "The operation failed. StatusBad (0x80000000)"},
      // "Id" is a word only when no lower-case letter follows: Identity keeps its spelling.
      {0x80200000, "The user identity token is not valid. StatusBadIdentityTokenInvalid (0x80200000)"},
      {0x80250000, "The session id is not valid. StatusBadSessionIDInvalid (0x80250000)"},
      // Descriptions with commas in the table survive its parsing.
      {0x00EB0000, "The value is derived from multiple sources and has the required number of Good sources, but "
                   "less than the full number of Good sources. StatusGoodSubNormal (0xEB0000)"},
      // Info bits in the low half: the condition's description and name, the full code.
      {0x80340400, "The node id refers to a node that does not exist in the server address space. "
                   "StatusBadNodeIDUnknown (0x80340400)"},
      // Not in the table at all.
      {0x80FF0000, "0x80FF0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusText(c.code), c.text);
  }
  const StatusInfo* s = FindStatus(0x80B70000);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, "BadMaxConnectionsReached");  // the table's own spelling
}

TEST(StatusTest, ErrorCarriesTheCode) {
  base::Error e = StatusError("write", kBadTypeMismatch);
  EXPECT_EQ(e.opcua_status, kBadTypeMismatch);
  EXPECT_EQ(e.text, "write: The value supplied for the attribute is not of the same type as the attribute's value. "
                    "StatusBadTypeMismatch (0x80740000)");
}

}  // namespace
}  // namespace opcua
