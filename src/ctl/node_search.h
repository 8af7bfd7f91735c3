// What `check` adds when the node map's ids are not where the PLC keeps the five handshake variables: it
// searches the address space by browse name (ctl/address_walk.h) and prints the candidates and the node map
// lines to paste.
#pragma once

#include <string>

#include "frame/config/node_map.h"
#include "opcua/session.h"

namespace ctl {

// The browse names searched for, by node map key; a name matches in any letter case.
struct SearchedName {
  const char* key;   // "RequestStatus"
  const char* name;  // "requestStatus"
};
inline constexpr SearchedName kSearchedNames[] = {
    {"RequestStatus", "requestStatus"}, {"PumpstationName", "pumpstation"}, {"SourceName", "source"},
    {"DestinationName", "destination"}, {"Amount", "amount"},
};

struct NodeSearch {
  bool searched = false;  // false: every id of the node map suits, nothing was searched
  std::string text;       // the lines to print after the checks; empty when not searched
  std::string json;       // a JSON object with the same, for --json; empty when not searched
};

// Reads the five nodes of `nodes` on `session`; when one is unknown to the PLC or does not suit the handshake
// (the request status a writable UInt16 scalar, the three names String scalars, the amount an Int32 scalar),
// walks the address space below the Objects folder and lists, for each such key, the variables whose browse
// name is the key's name (or ends in "." and that name), those inside a parent whose name contains
// "LogPumping" first; a candidate that does not suit is marked with the reason. Then the node map's lines with
// the best candidate of each such key (the ids that suit kept), and whether all five share one parent. A
// failed read or walk (a PLC that refuses Browse) is said in the text, not returned.
NodeSearch SearchNodes(opcua::Session& session, const frame::LogPumpingNode& nodes);

}  // namespace ctl
