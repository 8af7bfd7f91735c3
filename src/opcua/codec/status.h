// OPC UA status codes: the symbolic names and descriptions of the standard table, their error text,
// and errors that carry a status code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "opcua/codec/binary.h"

namespace opcua {

// Status codes the client itself raises or checks.
inline constexpr StatusCode kBadUnexpectedError = 0x80010000;
inline constexpr StatusCode kBadInternalError = 0x80020000;
inline constexpr StatusCode kBadCommunicationError = 0x80050000;
inline constexpr StatusCode kBadEncodingError = 0x80060000;
inline constexpr StatusCode kBadDecodingError = 0x80070000;
inline constexpr StatusCode kBadEncodingLimitsExceeded = 0x80080000;
inline constexpr StatusCode kBadUnknownResponse = 0x80090000;
inline constexpr StatusCode kBadTimeout = 0x800A0000;
inline constexpr StatusCode kBadServiceUnsupported = 0x800B0000;
inline constexpr StatusCode kBadShutdown = 0x800C0000;
inline constexpr StatusCode kBadServerNotConnected = 0x800D0000;
inline constexpr StatusCode kBadSecurityChecksFailed = 0x80130000;
inline constexpr StatusCode kBadUserAccessDenied = 0x801F0000;
inline constexpr StatusCode kBadIdentityTokenInvalid = 0x80200000;
inline constexpr StatusCode kBadIdentityTokenRejected = 0x80210000;
inline constexpr StatusCode kBadSecureChannelIdInvalid = 0x80220000;
inline constexpr StatusCode kBadNonceInvalid = 0x80240000;
inline constexpr StatusCode kBadSessionIdInvalid = 0x80250000;
inline constexpr StatusCode kBadSessionClosed = 0x80260000;
inline constexpr StatusCode kBadSubscriptionIdInvalid = 0x80280000;
inline constexpr StatusCode kBadNodeIdUnknown = 0x80340000;
inline constexpr StatusCode kBadNoContinuationPoints = 0x804B0000;
inline constexpr StatusCode kBadTooManySessions = 0x80560000;
inline constexpr StatusCode kBadNoValidCertificates = 0x80590000;
inline constexpr StatusCode kBadTooManySubscriptions = 0x80770000;
inline constexpr StatusCode kBadTypeMismatch = 0x80740000;
inline constexpr StatusCode kBadTooManyPublishRequests = 0x80780000;
inline constexpr StatusCode kBadNoSubscription = 0x80790000;
inline constexpr StatusCode kBadSequenceNumberUnknown = 0x807A0000;
inline constexpr StatusCode kBadMessageNotAvailable = 0x807B0000;
inline constexpr StatusCode kBadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr StatusCode kBadTcpMessageTooLarge = 0x80800000;
inline constexpr StatusCode kBadTcpNotEnoughResources = 0x80810000;
inline constexpr StatusCode kBadTcpInternalError = 0x80820000;
inline constexpr StatusCode kBadSecureChannelClosed = 0x80860000;
inline constexpr StatusCode kBadSequenceNumberInvalid = 0x80880000;
inline constexpr StatusCode kBadRequestTooLarge = 0x80B80000;
inline constexpr StatusCode kBadResponseTooLarge = 0x80B90000;
inline constexpr StatusCode kBadConnectionClosed = 0x80AE0000;
inline constexpr StatusCode kGoodSubscriptionTransferred = 0x002D0000;

struct StatusInfo {
  StatusCode code;
  const char* name;         // symbolic name as in the table: "BadNodeIdUnknown"
  const char* description;  // may be empty
};

// The table entry of `code`. A code that is not in the table is looked up without its low 16 info
// bits (the same condition with flags set); nullptr when that is not in the table either.
const StatusInfo* FindStatus(StatusCode code);

// "<description> Status<Name> (0x<CODE>)", with "Id" written "ID" in the name and the code in
// upper-case hex, e.g. "The node id refers to a node that does not exist in the server address
// space. StatusBadNodeIDUnknown (0x80340000)". A code without a description begins with the blank;
// a code unknown to the table is written as "0x<CODE>".
std::string StatusText(StatusCode code);

// An error whose text is StatusText(code) and whose opcua_status is `code`.
base::Error StatusError(StatusCode code);
// "context: <StatusText(code)>" carrying `code`.
base::Error StatusError(std::string_view context, StatusCode code);

}  // namespace opcua
