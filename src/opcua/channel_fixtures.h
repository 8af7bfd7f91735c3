// Hand-written chunks of a server on channel 5 / token 7 under policy None, for the channel tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/codec/message.h"
#include "opcua/security_policy.h"

namespace opcua::fixtures {

inline const std::string kNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

// Little-endian byte building.
struct B {
  Bytes b;
  B& s(std::string_view t) {
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  B& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  B& str(std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    return s(t);
  }
  B& raw(const Bytes& r) {
    b.insert(b.end(), r.begin(), r.end());
    return *this;
  }
  // Patches the message size at offset 4.
  Bytes done() {
    uint32_t n = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
  }
};

inline Bytes Ack(uint32_t recv = 65535, uint32_t send = 65535) {
  return B().s("ACKF").u32(0).u32(0).u32(recv).u32(send).u32(16777216).u32(256).done();
}

// The server's OPN response: channel 5, token `token`, lifetime `lifetime_ms`.
inline Bytes OpnResponse(uint32_t seq, uint32_t request_id, uint32_t token, uint32_t lifetime_ms) {
  OpenSecureChannelResponse r;
  r.security_token = ChannelSecurityToken{5, token, {}, lifetime_ms};
  return B().s("OPNF").u32(0).u32(5).str(kNoneUri).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(seq).u32(request_id)
      .raw(EncodeMessage(r)).done();
}

// A MSG chunk of channel 5, token 7.
inline Bytes Msg(char chunk_type, uint32_t seq, uint32_t request_id, const Bytes& body) {
  return B().s("MSG").s(std::string(1, chunk_type)).u32(0).u32(5).u32(7).u32(seq).u32(request_id).raw(body).done();
}

}  // namespace opcua::fixtures
