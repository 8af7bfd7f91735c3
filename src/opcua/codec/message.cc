/*
 * Turns a message body into a typed structure by reading the type NodeId at its front and then
 * running the decoder that matches it. DecodeResponse chooses among the alternatives of Response
 * at run time, while DecodeMessage expects one type fixed at compile time and turns a ServiceFault
 * into an error. Each uses a single Decoder for the NodeId and the structure, so one allocation
 * budget and one sticky failure cover the whole body. DecodeNotification makes a similar choice
 * for the content of an ExtensionObject.
 */
#include "opcua/codec/message.h"

#include <utility>

#include "base/strings.h"

namespace opcua {
namespace {

// Stores a value in `out` even when decoding failed part way, so the caller must check the decoder
// before using it.
template <class T>
void decodeAs(Decoder& d, base::Result<Response>& out) {
  T v{};
  Decode(d, v);
  out = Response(std::in_place_type<T>, std::move(v));
}

base::Error unknownType(const NodeId& type) {
  return base::Error{"unexpected message type " + ToString(type), kBadUnknownResponse};
}

// The decoder of each response type, by encoding id.
template <size_t... I>
bool dispatch(uint32_t id, Decoder& d, base::Result<Response>& out, std::index_sequence<I...>) {
  // The fold does not stop at a match, so the encoding ids within Response must be distinct: a
  // repeated id would decode a second time from where the first decode ended. Without a match, `d`
  // and `out` stay untouched and the result is false.
  bool found = false;
  ((std::variant_alternative_t<I, Response>::kBinaryEncodingId == id
        ? (decodeAs<std::variant_alternative_t<I, Response>>(d, out), found = true)
        : false),
   ...);
  return found;
}

}  // namespace

base::Result<NodeId> PeekMessageType(std::span<const uint8_t> body) {
  Decoder d(body);
  NodeId type;
  Decode(d, type);
  // Uses status() and not Finish(), because the structure normally follows the NodeId and its
  // bytes are still unread here.
  base::Status s = d.status();
  if (!s) return std::unexpected(s.error());
  return type;
}

base::Result<Response> DecodeResponse(std::span<const uint8_t> body, DecodeLimits limits) {
  Decoder d(body, limits);
  NodeId type;
  Decode(d, type);
  if (!d.ok()) return std::unexpected(d.status().error());
  const uint32_t* id = type.numeric();
  // Starts as an error, so that `out` can hold a value only after decodeAs() has stored one.
  base::Result<Response> out = std::unexpected(unknownType(type));
  // The order matters: dispatch() dereferences `id`, so the null test has to come first. Id 634 in
  // namespace 0 selects ReadResponse, but 634 in namespace 1 is an unknown type.
  if (type.ns != 0 || id == nullptr ||
      !dispatch(*id, d, out, std::make_index_sequence<std::variant_size_v<Response>>())) {
    return std::unexpected(unknownType(type));
  }
  // dispatch() reports only that the id was known; a malformed structure or left-over bytes show
  // up here.
  base::Status s = d.Finish();
  if (!s) return std::unexpected(s.error());
  return out;
}

// The reference points into `response` and must not be used after that object is destroyed or
// reassigned. Each alternative of Response needs a `response_header` member for this to compile.
const ResponseHeader& HeaderOf(const Response& response) {
  return std::visit([](const auto& r) -> const ResponseHeader& { return r.response_header; }, response);
}

template <class T>
base::Result<T> DecodeMessage(std::span<const uint8_t> body, DecodeLimits limits) {
  Decoder d(body, limits);
  NodeId type;
  Decode(d, type);
  if (!d.ok()) return std::unexpected(d.status().error());
  // Tested before T's own id, so a fault gives an error even when T is ServiceFault itself.
  if (type == NodeId(0, ServiceFault::kBinaryEncodingId)) {
    ServiceFault fault;
    Decode(d, fault);
    if (!d.ok()) return std::unexpected(d.status().error());
    StatusCode result = fault.response_header.service_result;
    // A fault must not produce an error with a status that is not Bad. 0x80250000 has the top bit
    // set and is kept; a result of 0 is replaced by kBadUnknownResponse.
    base::Error e = StatusError(IsBad(result) ? result : kBadUnknownResponse);
    // Tells a failure reported by the other side from one found while decoding here; the other
    // error paths do not set it.
    e.from_peer = true;
    return std::unexpected(std::move(e));
  }
  if (type != NodeId(0, T::kBinaryEncodingId)) return std::unexpected(unknownType(type));
  T v{};
  Decode(d, v);
  base::Status s = d.Finish();
  if (!s) return std::unexpected(s.error());
  return v;
}

// Every message type the client sends or receives.
#define OPCUA_MESSAGE_TYPE(T) template base::Result<T> DecodeMessage<T>(std::span<const uint8_t>, DecodeLimits);
// The template's body is visible only in this source file, so a message type absent from this list
// compiles in other callers but fails to link.
OPCUA_MESSAGE_TYPE(ServiceFault)
OPCUA_MESSAGE_TYPE(GetEndpointsRequest)
OPCUA_MESSAGE_TYPE(GetEndpointsResponse)
OPCUA_MESSAGE_TYPE(OpenSecureChannelRequest)
OPCUA_MESSAGE_TYPE(OpenSecureChannelResponse)
OPCUA_MESSAGE_TYPE(CloseSecureChannelRequest)
OPCUA_MESSAGE_TYPE(CloseSecureChannelResponse)
OPCUA_MESSAGE_TYPE(CreateSessionRequest)
OPCUA_MESSAGE_TYPE(CreateSessionResponse)
OPCUA_MESSAGE_TYPE(ActivateSessionRequest)
OPCUA_MESSAGE_TYPE(ActivateSessionResponse)
OPCUA_MESSAGE_TYPE(CloseSessionRequest)
OPCUA_MESSAGE_TYPE(CloseSessionResponse)
OPCUA_MESSAGE_TYPE(ReadRequest)
OPCUA_MESSAGE_TYPE(ReadResponse)
OPCUA_MESSAGE_TYPE(WriteRequest)
OPCUA_MESSAGE_TYPE(WriteResponse)
OPCUA_MESSAGE_TYPE(CreateSubscriptionRequest)
OPCUA_MESSAGE_TYPE(CreateSubscriptionResponse)
OPCUA_MESSAGE_TYPE(CreateMonitoredItemsRequest)
OPCUA_MESSAGE_TYPE(CreateMonitoredItemsResponse)
OPCUA_MESSAGE_TYPE(PublishRequest)
OPCUA_MESSAGE_TYPE(PublishResponse)
OPCUA_MESSAGE_TYPE(RepublishRequest)
OPCUA_MESSAGE_TYPE(RepublishResponse)
OPCUA_MESSAGE_TYPE(DeleteSubscriptionsRequest)
OPCUA_MESSAGE_TYPE(DeleteSubscriptionsResponse)
OPCUA_MESSAGE_TYPE(TransferSubscriptionsRequest)
OPCUA_MESSAGE_TYPE(TransferSubscriptionsResponse)
OPCUA_MESSAGE_TYPE(BrowseRequest)
OPCUA_MESSAGE_TYPE(BrowseResponse)
OPCUA_MESSAGE_TYPE(BrowseNextRequest)
OPCUA_MESSAGE_TYPE(BrowseNextResponse)
#undef OPCUA_MESSAGE_TYPE

base::Result<Notification> DecodeNotification(const ExtensionObject& eo, DecodeLimits limits) {
  const uint32_t* id = eo.type_id.numeric();
  if (eo.type_id.ns == 0 && id != nullptr) {
    switch (*id) {
      // FromExtensionObject also requires the binary encoding, so a known id with another encoding
      // is an error and does not fall through to the undecoded case.
      case DataChangeNotification::kBinaryEncodingId: {
        auto r = FromExtensionObject<DataChangeNotification>(eo, limits);
        if (!r) return std::unexpected(r.error());
        return Notification(std::move(*r));
      }
      case StatusChangeNotification::kBinaryEncodingId: {
        auto r = FromExtensionObject<StatusChangeNotification>(eo, limits);
        if (!r) return std::unexpected(r.error());
        return Notification(std::move(*r));
      }
      case EventNotificationList::kBinaryEncodingId: {
        auto r = FromExtensionObject<EventNotificationList>(eo, limits);
        if (!r) return std::unexpected(r.error());
        return Notification(std::move(*r));
      }
    }
  }
  // An unknown kind is no error: an id without a case above, such as 999, another namespace or a
  // non-numeric id comes back as a copy of `eo`.
  return Notification(eo);
}

}  // namespace opcua
