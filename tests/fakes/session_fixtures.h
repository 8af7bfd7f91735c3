// Service bodies of a server for the session tests: the CreateSession answer with its token as the server
// wrote it, endpoints, data changes.
#pragma once

#include <string>
#include <vector>

#include "opcua/codec/message.h"
#include "opcua/crypto/rsa_policies.h"
#include "opcua/crypto/security_policy.h"

namespace opcua::fixtures {

// A token the codec would write shorter (numeric ns=0;i=5 in the four-byte numeric form).
inline const Bytes kToken = {0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
inline constexpr uint32_t kSubscriptionId = 42;

template <class T>
Bytes Respond(T response) {
  response.response_header.service_result = kGood;
  return EncodeMessage(response);
}

// An endpoint offering a user name and, second, anonymous access under `anonymous_id`.
inline EndpointDescription Endpoint(std::string policy_uri, MessageSecurityMode mode, std::string anonymous_id) {
  EndpointDescription d;
  d.endpoint_url = std::string("opc.tcp://127.0.0.1:4840");
  d.security_policy_uri = std::move(policy_uri);
  d.security_mode = mode;
  UserTokenPolicy user;
  user.policy_id = std::string("username");
  user.token_type = UserTokenType::kUserName;
  UserTokenPolicy anonymous;
  anonymous.policy_id = std::move(anonymous_id);
  anonymous.token_type = UserTokenType::kAnonymous;
  d.user_identity_tokens = {user, anonymous};
  return d;
}

inline NotificationMessage Changes(uint32_t seq, std::vector<uint16_t> values) {
  DataChangeNotification n;
  for (uint16_t v : values) {
    MonitoredItemNotification m;
    m.client_handle = 101;
    m.value.value = Variant::Scalar<BuiltinType::kUInt16>(v);
    n.monitored_items.push_back(m);
  }
  NotificationMessage msg;
  msg.sequence_number = seq;
  msg.notification_data.push_back(ToExtensionObject(n));
  return msg;
}

// A CreateSessionResponse with `token` written as this server writes it, and endpoints that name
// different anonymous policy ids, as on servers that check them.
inline Bytes CreateSessionResponseWithEndpoints(const Bytes& token = kToken) {
  Encoder e;
  Encode(e, NodeId(0, CreateSessionResponse::kBinaryEncodingId));
  Encode(e, ResponseHeader{});
  Encode(e, NodeId(1, 77u));  // session id
  e.Raw(token);               // authentication token
  Encode(e, 120000.0);
  Encode(e, ByteString(Bytes(32, 1)));
  Encode(e, ByteString());
  std::vector<EndpointDescription> endpoints = {
      Endpoint(std::string(kSecurityPolicyBasic256Sha256Uri), MessageSecurityMode::kSignAndEncrypt, "anonymous_b256"),
      Endpoint(std::string(kSecurityPolicyNoneUri), MessageSecurityMode::kNone, "anonymous_none")};
  e.Length(static_cast<int32_t>(endpoints.size()));
  for (const EndpointDescription& d : endpoints) Encode(e, d);
  e.Length(0);  // software certificates
  Encode(e, SignatureData{});
  Encode(e, uint32_t{0});
  return e.Take();
}

}  // namespace opcua::fixtures
