// Service messages: the body of a MSG/OPN chunk sequence is the NodeId of the type's DefaultBinary
// encoding followed by the structure. Also the structures carried in ExtensionObjects (identity
// tokens, notifications, diagnostics records).
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "opcua/codec/binary.h"
#include "opcua/codec/status.h"
#include "opcua/codec/structures.h"
#include "opcua/codec/types.h"

namespace opcua {

// Type NodeId, then the body.
template <class T>
std::vector<uint8_t> EncodeMessage(const T& message) {
  Encoder e;
  Encode(e, NodeId(0, T::kBinaryEncodingId));
  Encode(e, message);
  return e.Take();
}

// The message's type NodeId, read from the start of a body. Error: no valid NodeId there.
base::Result<NodeId> PeekMessageType(std::span<const uint8_t> body);

// Every response the client can receive.
using Response = std::variant<ServiceFault, GetEndpointsResponse, OpenSecureChannelResponse,
                              CloseSecureChannelResponse, CreateSessionResponse, ActivateSessionResponse,
                              CloseSessionResponse, ReadResponse, WriteResponse, CreateSubscriptionResponse,
                              CreateMonitoredItemsResponse, PublishResponse, RepublishResponse,
                              DeleteSubscriptionsResponse, TransferSubscriptionsResponse, BrowseResponse,
                              BrowseNextResponse>;

// Decodes a response body by its type NodeId. Errors: an unknown type id (BadUnknownResponse), a
// malformed or oversized body or bytes left over (BadDecodingError / BadEncodingLimitsExceeded).
base::Result<Response> DecodeResponse(std::span<const uint8_t> body, DecodeLimits limits = {});

// The response header of any response.
const ResponseHeader& HeaderOf(const Response& response);

// Decodes a body that must hold a T. A ServiceFault in its place is returned as the error of its
// service result (StatusError, e.g. "... StatusBadSessionIdInvalid (0x80250000)"); another type id is
// BadUnknownResponse. A T whose service result is Bad is returned as it is: the caller looks at it.
template <class T>
base::Result<T> DecodeMessage(std::span<const uint8_t> body, DecodeLimits limits = {});

// An ExtensionObject with T's binary encoding.
template <class T>
ExtensionObject ToExtensionObject(const T& v) {
  return ExtensionObject{NodeId(0, T::kBinaryEncodingId), ExtensionObject::Encoding::kBinary, EncodeToBytes(v)};
}

// The T inside `eo`. Error: another type, not binary, or a malformed body.
template <class T>
base::Result<T> FromExtensionObject(const ExtensionObject& eo, DecodeLimits limits = {}) {
  if (eo.type_id != NodeId(0, T::kBinaryEncodingId) || eo.encoding != ExtensionObject::Encoding::kBinary) {
    return base::Fail("extension object of type " + ToString(eo.type_id) + " where " +
                          ToString(NodeId(0, T::kBinaryEncodingId)) + " was expected",
                      kBadDecodingError);
  }
  return DecodeFromBytes<T>(eo.body, limits);
}

// One entry of NotificationMessage.notification_data. Kinds other than these three stay undecoded.
using Notification = std::variant<DataChangeNotification, StatusChangeNotification, EventNotificationList,
                                  ExtensionObject>;

// Error: a known kind with a malformed body.
base::Result<Notification> DecodeNotification(const ExtensionObject& eo, DecodeLimits limits = {});

}  // namespace opcua
