#include "opcua/codec/message.h"

#include <gtest/gtest.h>

#include "tests/fakes/hex_bytes.h"

namespace opcua {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;

// A ReadResponse: one Good UInt16 with a source time stamp, one BadNodeIdUnknown.
std::vector<uint8_t> ReadResponseFixture() {
  return Hex(
      "01 00 7a02"                 // type id: ReadResponse_Encoding_DefaultBinary 634, four-byte form
      "0100000000000000"           // ResponseHeader.timestamp
      "07000000"                   // .request_handle 7
      "00000000"                   // .service_result Good
      "00"                         // .service_diagnostics: empty mask
      "ffffffff"                   // .string_table: null
      "00 00 00"                   // .additional_header: null extension object
      "02000000"                   // results: 2 data values
      "05 05 1400 0200000000000000"  // value UInt16 20, source timestamp 2
      "02 00003480"                // status only: BadNodeIdUnknown
      "ffffffff");                 // diagnostic_infos: null
}

TEST(MessageTest, ReadRequestBytes) {
  ReadRequest req;
  req.request_header.authentication_token = NodeId(0, std::vector<uint8_t>{0xAB});
  req.request_header.timestamp = DateTime{1};
  req.request_header.request_handle = 5;
  req.request_header.timeout_hint = 10000;
  req.timestamps_to_return = TimestampsToReturn::kBoth;
  ReadValueId item;
  item.node_id = NodeId(3, std::string("\"LogPumpingData\".\"amount\""));
  item.attribute_id = 13;
  req.nodes_to_read.push_back(item);

  std::vector<uint8_t> want = Concat({
      Hex("01 00 7702"),          // type id: ReadRequest 631
      Hex("05 0000 01000000 ab"   // RequestHeader.authentication_token: opaque node id, 1 byte
          "0100000000000000"      // .timestamp
          "05000000"              // .request_handle
          "00000000"              // .return_diagnostics
          "ffffffff"              // .audit_entry_id: null
          "10270000"              // .timeout_hint 10000 ms
          "00 00 00"),            // .additional_header: null
      Hex("0000000000000000"      // max_age 0.0
          "02000000"              // timestamps_to_return Both
          "01000000"              // nodes_to_read: 1
          "03 0300 19000000"),    // node id: string form, ns 3, 25 bytes
      Bytes("\"LogPumpingData\".\"amount\""),
      Hex("0d000000"              // attribute_id Value
          "ffffffff"              // index_range: null
          "0000 ffffffff"),       // data_encoding: ns 0, null name
  });
  EXPECT_EQ(EncodeMessage(req), want);
  base::Result<ReadRequest> back = DecodeMessage<ReadRequest>(want);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, req);
}

// The request header of the browse fixtures: null token, time 1, handle 3, 10 s hint.
constexpr const char* kBrowseRequestHeaderHex =
    "00 00"             // RequestHeader.authentication_token: null, two-byte form
    "0100000000000000"  // .timestamp
    "03000000"          // .request_handle
    "00000000"          // .return_diagnostics
    "ffffffff"          // .audit_entry_id: null
    "10270000"          // .timeout_hint 10000 ms
    "00 00 00";         // .additional_header: null

RequestHeader BrowseRequestHeader() {
  RequestHeader h;
  h.timestamp = DateTime{1};
  h.request_handle = 3;
  h.timeout_hint = 10000;
  return h;
}

TEST(MessageTest, BrowseRequestBytes) {
  BrowseRequest req;
  req.request_header = BrowseRequestHeader();
  req.requested_max_references_per_node = 1000;
  BrowseDescription objects;
  objects.node_id = NodeId(0, 85);
  objects.browse_direction = BrowseDirection::kForward;
  objects.reference_type_id = NodeId(0, 33);
  objects.include_subtypes = true;
  objects.node_class_mask = 0;
  objects.result_mask = 63;
  req.nodes_to_browse.push_back(objects);

  std::vector<uint8_t> want = Concat({
      Hex("01 00 0f02"),         // type id: BrowseRequest 527, four-byte form
      Hex(kBrowseRequestHeaderHex),
      Hex("00 00"                // view.view_id: null (the whole address space)
          "0000000000000000"     // view.timestamp
          "00000000"             // view.view_version
          "e8030000"             // requested_max_references_per_node 1000
          "01000000"             // nodes_to_browse: 1
          "00 55"                // node_id i=85 (Objects), two-byte form
          "00000000"             // browse_direction Forward
          "00 21"                // reference_type_id i=33 (HierarchicalReferences)
          "01"                   // include_subtypes
          "00000000"             // node_class_mask: every class
          "3f000000"),           // result_mask: All
  });
  EXPECT_EQ(EncodeMessage(req), want);
  base::Result<BrowseRequest> back = DecodeMessage<BrowseRequest>(want);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, req);
}

// A BrowseResponse: one result, Good, with a continuation point and one Organizes reference to a folder.
std::vector<uint8_t> BrowseResponseFixture() {
  return Concat({
      Hex("01 00 1202"              // type id: BrowseResponse 530
          "0100000000000000"        // ResponseHeader.timestamp
          "03000000"                // .request_handle 3
          "00000000"                // .service_result Good
          "00"                      // .service_diagnostics: empty mask
          "ffffffff"                // .string_table: null
          "00 00 00"                // .additional_header: null
          "01000000"                // results: 1
          "00000000"                // [0].status_code Good
          "04000000 0a0b0c0d"       // [0].continuation_point: 4 bytes
          "01000000"                // [0].references: 1
          "00 23"                   // reference_type_id i=35 (Organizes)
          "01"                      // is_forward
          "03 0400 08000000"),      // node_id: string form, ns 4, 8 bytes
      Bytes("Station7"),
      Hex("0400 08000000"),         // browse_name: ns 4, 8 bytes
      Bytes("Station7"),
      Hex("02 08000000"),           // display_name: text only, 8 bytes
      Bytes("Station7"),
      Hex("01000000"                // node_class Object
          "00 3d"                   // type_definition i=61 (FolderType)
          "ffffffff"),              // diagnostic_infos: null
  });
}

TEST(MessageTest, BrowseResponseBytes) {
  base::Result<BrowseResponse> r = DecodeMessage<BrowseResponse>(BrowseResponseFixture());
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->results.size(), 1u);
  const BrowseResult& result = r->results[0];
  EXPECT_EQ(result.status_code, kGood);
  EXPECT_EQ(result.continuation_point, ByteString(std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d}));
  ASSERT_EQ(result.references.size(), 1u);
  const ReferenceDescription& ref = result.references[0];
  EXPECT_EQ(ref.reference_type_id, NodeId(0, 35));
  EXPECT_TRUE(ref.is_forward);
  EXPECT_EQ(ref.node_id.node_id, NodeId(4, std::string("Station7")));
  EXPECT_EQ(ref.browse_name, (QualifiedName{4, std::string("Station7")}));
  EXPECT_EQ(ref.display_name.text, std::string("Station7"));
  EXPECT_EQ(ref.node_class, NodeClass::kObject);
  EXPECT_EQ(ref.type_definition.node_id, NodeId(0, 61));
  EXPECT_EQ(DecodeMessage<BrowseResponse>(EncodeMessage(*r)), *r);  // null arrays come back empty

  std::vector<uint8_t> full = BrowseResponseFixture();
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(DecodeResponse(std::span(full).first(n))) << n;
}

TEST(MessageTest, BrowseResponseCountsBeyondTheBytesAreRefused) {
  // A result that claims 2^31-1 references, and one that claims a 2^31-1 byte continuation point, in a few bytes:
  // refused before anything is allocated for them.
  for (const char* tail : {"00000000 ffffffff ffffff7f 00 00", "00000000 ffffff7f 00000000"}) {
    SCOPED_TRACE(tail);
    std::vector<uint8_t> body = Concat({Hex("01 00 1202 0100000000000000 03000000 00000000 00 ffffffff 00 00 00"
                                            "01000000"),
                                        Hex(tail), Hex("ffffffff")});
    base::Result<BrowseResponse> r = DecodeMessage<BrowseResponse>(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().opcua_status, kBadDecodingError);
  }
}

TEST(MessageTest, BrowseNextRequestBytes) {
  BrowseNextRequest req;
  req.request_header = BrowseRequestHeader();
  req.release_continuation_points = true;
  req.continuation_points = {ByteString(std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d})};
  std::vector<uint8_t> want = Concat({
      Hex("01 00 1502"),            // type id: BrowseNextRequest 533
      Hex(kBrowseRequestHeaderHex),
      Hex("01"                      // release_continuation_points
          "01000000"                // continuation_points: 1
          "04000000 0a0b0c0d"),     // the point, 4 bytes
  });
  EXPECT_EQ(EncodeMessage(req), want);
  base::Result<BrowseNextRequest> back = DecodeMessage<BrowseNextRequest>(want);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, req);
}

TEST(MessageTest, DecodesResponseByItsTypeId) {
  base::Result<Response> r = DecodeResponse(ReadResponseFixture());
  ASSERT_TRUE(r) << r.error().text;
  const ReadResponse* read = std::get_if<ReadResponse>(&*r);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(HeaderOf(*r).request_handle, 7u);
  ASSERT_EQ(read->results.size(), 2u);
  EXPECT_EQ(*read->results[0].value->Get<BuiltinType::kUInt16>(), 20);
  EXPECT_EQ(read->results[0].source_timestamp, DateTime{2});
  EXPECT_EQ(read->results[1].StatusOrGood(), kBadNodeIdUnknown);
  EXPECT_FALSE(read->results[1].value);
}

TEST(MessageTest, EveryTruncationOrExtraByteIsAnError) {
  std::vector<uint8_t> full = ReadResponseFixture();
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeResponse(std::span(full).first(n)));
  }
  full.push_back(0);
  EXPECT_FALSE(DecodeResponse(full));
}

TEST(MessageTest, ServiceFaultBecomesTheStatusError) {
  std::vector<uint8_t> fault = Hex(
      "01 00 8d01"            // ServiceFault 397
      "0000000000000000"      // timestamp
      "09000000"              // request_handle
      "00002580"              // service_result BadSessionIdInvalid
      "00 00000000 000000");  // diagnostics, empty string table, null additional header
  base::Result<ReadResponse> r = DecodeMessage<ReadResponse>(fault);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().opcua_status, kBadSessionIdInvalid);
  EXPECT_EQ(r.error().text, "The session id is not valid. StatusBadSessionIDInvalid (0x80250000)");

  base::Result<Response> any = DecodeResponse(fault);
  ASSERT_TRUE(any);
  EXPECT_TRUE(std::holds_alternative<ServiceFault>(*any));
  EXPECT_EQ(HeaderOf(*any).request_handle, 9u);
}

TEST(MessageTest, UnexpectedTypesAreUnknownResponses) {
  for (const char* hex : {"01 00 7702", "02 0100 7a020000", "03 0000 01000000 61"}) {
    SCOPED_TRACE(hex);
    base::Result<Response> r = DecodeResponse(Hex(hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().opcua_status, kBadUnknownResponse);
  }
  base::Result<WriteResponse> w = DecodeMessage<WriteResponse>(ReadResponseFixture());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().opcua_status, kBadUnknownResponse);
}

TEST(MessageTest, PublishResponseCarriesNotifications) {
  DataChangeNotification change;
  change.monitored_items.push_back({101, DataValue{Variant::Scalar<BuiltinType::kUInt16>(10)}});
  change.monitored_items.push_back({101, DataValue{}});  // a change without a value
  StatusChangeNotification status;
  status.status = kGoodSubscriptionTransferred;
  ExtensionObject other{NodeId(0, 999), ExtensionObject::Encoding::kBinary, {1, 2}};

  PublishResponse resp;
  resp.subscription_id = 42;
  resp.available_sequence_numbers = {3, 4};
  resp.notification_message.sequence_number = 4;
  resp.notification_message.notification_data = {ToExtensionObject(change), ToExtensionObject(status), other};
  resp.results = {kGood};
  std::vector<uint8_t> bytes = EncodeMessage(resp);
  // The data change's extension object: type 811 in the four-byte form, then a binary body.
  std::vector<uint8_t> eo = EncodeToBytes(resp.notification_message.notification_data[0]);
  EXPECT_EQ(std::vector<uint8_t>(eo.begin(), eo.begin() + 5), Hex("01 00 2b03 01"));

  base::Result<PublishResponse> back = DecodeMessage<PublishResponse>(bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, resp);
  const auto& data = back->notification_message.notification_data;
  ASSERT_EQ(data.size(), 3u);
  base::Result<Notification> n0 = DecodeNotification(data[0]);
  ASSERT_TRUE(n0);
  EXPECT_EQ(std::get<DataChangeNotification>(*n0), change);
  EXPECT_EQ(std::get<StatusChangeNotification>(*DecodeNotification(data[1])).status, kGoodSubscriptionTransferred);
  EXPECT_EQ(std::get<ExtensionObject>(*DecodeNotification(data[2])), other);

  ExtensionObject broken = data[0];
  broken.body.pop_back();
  EXPECT_FALSE(DecodeNotification(broken));
}

TEST(MessageTest, IdentityTokensAsExtensionObjects) {
  UserNameIdentityToken token;
  token.policy_id = std::string("usernamePassword");
  token.user_name = std::string("plcuser");
  token.password = ToByteString("secret");
  ExtensionObject eo = ToExtensionObject(token);
  EXPECT_EQ(eo.type_id, NodeId(0, 324));
  base::Result<UserNameIdentityToken> back = FromExtensionObject<UserNameIdentityToken>(eo);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, token);
  EXPECT_FALSE(FromExtensionObject<AnonymousIdentityToken>(eo));

  // Anonymous with an empty policy id: type 321, body = String "".
  EXPECT_EQ(EncodeToBytes(ToExtensionObject(AnonymousIdentityToken{std::string()})),
            Hex("01 00 4101 01 04000000 00000000"));
}

TEST(MessageTest, SubscriptionDiagnosticsFromAReadValue) {
  SubscriptionDiagnosticsDataType diag;
  diag.session_id = NodeId(1, 77);
  diag.subscription_id = 12;
  Variant v = Variant::Array<BuiltinType::kExtensionObject>({ToExtensionObject(diag)});
  base::Result<Variant> back = DecodeFromBytes<Variant>(EncodeToBytes(v));
  ASSERT_TRUE(back);
  const auto* records = back->Values<BuiltinType::kExtensionObject>();
  ASSERT_NE(records, nullptr);
  base::Result<SubscriptionDiagnosticsDataType> rec =
      FromExtensionObject<SubscriptionDiagnosticsDataType>(records->front());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->subscription_id, 12u);
}

}  // namespace
}  // namespace opcua
