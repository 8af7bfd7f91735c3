// Browse and BrowseNext of the client against node-opcua: continuation points followed and released, and a
// server that refuses Browse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcua/client.h"
#include "opcua/codec/status.h"
#include "plc_sim.h"

namespace {

using opcua::BrowseResult;
using opcua::ByteString;

// Shared by both tests. Subtypes must be included: HierarchicalReferences is an abstract type, so
// the references a server holds are of its subtypes, and an exact match would find none.
opcua::BrowseDescription forwardHierarchical(const opcua::NodeId& node) {
  opcua::BrowseDescription d;
  d.node_id = node;
  d.browse_direction = opcua::BrowseDirection::kForward;
  d.reference_type_id = opcua::NodeId(0, 33);  // HierarchicalReferences
  d.include_subtypes = true;
  d.result_mask = 63;
  return d;
}

std::vector<std::string> names(const BrowseResult& r) {
  std::vector<std::string> out;
  // A null browse name becomes an empty string, so the result keeps one entry per reference and
  // the counts below stay right.
  for (const opcua::ReferenceDescription& ref : r.references) out.push_back(ref.browse_name.name.value_or(""));
  return out;
}

TEST(OpcuaBrowse, FollowsContinuationPointsAndReleasesThem) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start(0, 0, {.layout = "station7"})) << "plc-sim did not start";
  opcua::OpcuaClient client = opcua::NewOpcuaClient(sim.endpoint());
  const opcua::NodeId tags(4, std::string("Station7.Tags"));

  // 30 tags, 8 at a time: three continuation points, then none.
  base::Result<std::vector<BrowseResult>> first = client.Browse({forwardHierarchical(tags)}, 8);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first->size(), 1u);
  std::vector<std::string> seen = names((*first)[0]);
  EXPECT_EQ(seen.size(), 8u);
  ByteString point = (*first)[0].continuation_point;
  // The Browse answer counts as the first: 8 + 8 + 8 + 6 tags make 30 in 4 answers, so the loop
  // runs three times.
  int answers = 1;
  // A null or an empty continuation point both mean that nothing is left to fetch.
  while (point && !point->empty()) {
    // With false the server goes on from the point; with true, as further down, it only frees it.
    base::Result<std::vector<BrowseResult>> next = client.BrowseNext({point}, false, 8);
    ASSERT_TRUE(next) << next.error().text;
    ASSERT_EQ(next->size(), 1u);
    EXPECT_LE((*next)[0].references.size(), 8u);
    for (const std::string& n : names((*next)[0])) seen.push_back(n);
    point = (*next)[0].continuation_point;
    ++answers;
  }
  EXPECT_EQ(answers, 4);
  // Must hold before front() and back(), which are undefined on an empty vector.
  ASSERT_EQ(seen.size(), 30u);
  EXPECT_EQ(seen.front(), "Tag00");
  EXPECT_EQ(seen.back(), "Tag29");

  // Released: the server answers nothing for it, and knows it no more.
  first = client.Browse({forwardHierarchical(tags)}, 8);
  // A new Browse is needed, as the loop above ended without a live point.
  ASSERT_TRUE(first) << first.error().text;
  point = (*first)[0].continuation_point;
  ASSERT_TRUE(point && !point->empty());
  base::Result<std::vector<BrowseResult>> released = client.BrowseNext({point}, true, 8);
  ASSERT_TRUE(released) << released.error().text;
  EXPECT_TRUE((*released)[0].references.empty());
  // The call itself succeeds; the stale point shows only in the status of its own result.
  base::Result<std::vector<BrowseResult>> after = client.BrowseNext({point}, false, 8);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ((*after)[0].status_code, 0x804A0000u);  // BadContinuationPointInvalid
  client.Close();
}

TEST(OpcuaBrowse, ARefusedBrowseIsTheServersStatus) {
  for (const char* status : {"BadServiceUnsupported", "BadUserAccessDenied"}) {
    SCOPED_TRACE(status);
    testing_peer::PlcSim sim;
    ASSERT_TRUE(sim.Start(0, 0, {.refuse_browse = status})) << "plc-sim did not start";
    opcua::OpcuaClient client = opcua::NewOpcuaClient(sim.endpoint());
    base::Result<std::vector<BrowseResult>> r = client.Browse({forwardHierarchical(opcua::NodeId(0, 85))}, 100);
    // Here the whole call fails, unlike the stale point above, whose error sits inside a
    // successful answer.
    ASSERT_FALSE(r);
    // The std::string makes this compare text; two const char* would compare addresses.
    EXPECT_EQ(r.error().opcua_status, std::string(status) == "BadServiceUnsupported" ? opcua::kBadServiceUnsupported
                                                                                      : opcua::kBadUserAccessDenied);
    client.Close();
  }
}

}  // namespace
