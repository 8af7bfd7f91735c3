// Numbers and names that several parts of the OPC UA client share, each defined here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace opcua {

// Attribute ids: the Value (Read, Write, monitored items) and what the tool reads of a node it browses.
inline constexpr uint32_t kAttributeNodeClass = 2;
inline constexpr uint32_t kAttributeBrowseName = 3;
inline constexpr uint32_t kAttributeDisplayName = 4;
inline constexpr uint32_t kAttributeValue = 13;
inline constexpr uint32_t kAttributeDataType = 14;
inline constexpr uint32_t kAttributeValueRank = 15;
inline constexpr uint32_t kAttributeAccessLevel = 17;
inline constexpr uint32_t kAttributeUserAccessLevel = 18;
// The HierarchicalReferences reference type (i=33), whose subtypes make the address space's tree.
inline constexpr uint32_t kHierarchicalReferences = 33;
// The timeout hint every request carries: the time the client waits for an answer.
inline constexpr uint32_t kTimeoutHintMs = 10000;
// The application URI of this client: in its sessions and in the URI of its certificate.
inline constexpr std::string_view kApplicationUri = "urn:ualink:client";
// Request ids with this bit set are the link's own (OpenSecureChannel, CloseSecureChannel); the session
// numbers its requests below it.
inline constexpr uint32_t kLinkRequestIds = 0x80000000u;
// The longest browse continuation point taken from a server (they are handles of a few bytes); it goes back
// to the server in BrowseNext.
inline constexpr size_t kMaxContinuationPoint = 1024;
// Why connecting to an endpoint failed when no address answered in time, or there was none to try.
inline constexpr std::string_view kConnectTimedOut = "connect: timed out";
inline constexpr std::string_view kConnectNoAddress = "connect: no address";

}  // namespace opcua
