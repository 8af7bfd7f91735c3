// The bounded walk of a PLC's address space that `browse` shows and `check` searches: hierarchical forward
// references from a start node to a depth, each node once (an address space may hold loops), at most
// kMaxNodesVisited nodes; then, for the variables wanted, their data type, value rank, access levels and value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "opcua/codec/structures.h"
#include "opcua/codec/types.h"
#include "opcua/session.h"

namespace ctl {

inline constexpr std::size_t kMaxNodesVisited = 5000;
inline constexpr std::size_t kValueTextCap = 1024;

struct WalkedNode {
  opcua::NodeId id;
  opcua::QualifiedName browse_name;
  std::string display_name;
  opcua::NodeClass node_class{};
  int depth = 0;    // 0: the start node
  int parent = -1;  // index in Walk::nodes of the node that referenced it first; -1 for the start node
  std::vector<int> children;  // indices, in the order the server gave them

  // Variables, once ReadVariables has read them.
  bool read = false;
  opcua::DataValue data_type;  // the DataType attribute (a NodeId), with its status
  opcua::DataValue value_rank;
  opcua::DataValue access_level;
  opcua::DataValue user_access_level;
  // The value's text (opcua::ToString, at most kValueTextCap bytes), or "<status name>" when it could not be read;
  // the value itself is not kept, so that a walk of large arrays stays small.
  std::string value_text;
  opcua::StatusCode value_status = 0;
};

struct Walk {
  std::vector<WalkedNode> nodes;  // nodes[0] is the start node; each node after the node that referenced it
  bool capped = false;            // the walk stopped at its node or reference limit
  // Nodes whose references could not be had, each "<node id>: <status name>".
  std::vector<std::string> problems;
};

struct WalkLimits {
  int depth = 3;  // references followed from the start node; 0: the start node alone
  std::size_t max_nodes = kMaxNodesVisited;
  std::size_t nodes_per_request = 50;          // nodes in one Browse or Read (servers limit them)
  uint32_t max_references_per_node = 1000;     // asked of the server for one answer
  // References taken in all, repeated ones included: a server that sends the same references again and again
  // ends the walk here.
  std::size_t max_references = 50000;
};

// Walks from `start` breadth first: Browse of up to nodes_per_request nodes at once (forward
// HierarchicalReferences and their subtypes, every node class, every result field), continuation points
// followed with BrowseNext and released when the walk stops at a limit or on an error. References to other
// servers are not followed. A node whose browse fails (or that gets no continuation point after a retry of its
// own, or whose continuation points bring nothing) is a problem of the walk, not an error.
// Error: the start node is not on the server (BadNodeIdUnknown), or a request failed (its status: a server that
// refuses Browse answers BadServiceUnsupported or BadUserAccessDenied).
base::Result<Walk> WalkAddressSpace(opcua::Session& session, const opcua::NodeId& start, const WalkLimits& limits);

// Reads the variable attributes of the variables among `which` (indices into walk.nodes), up to
// `nodes_per_request` nodes per Read; values that do not fit in one answer together are read one by one.
// Error: a Read of the attributes failed.
base::Status ReadVariables(opcua::Session& session, Walk& walk, const std::vector<int>& which,
                           std::size_t nodes_per_request = 50);

// The name of a built-in data type ("UInt16" for i=5), else the node id's text form.
std::string DataTypeName(const opcua::NodeId& id);
// "Object", "Variable", ...
const char* NodeClassName(opcua::NodeClass c);
// The data type of a variable that was read; the null node id when it could not be read.
opcua::NodeId DataTypeOf(const WalkedNode& n);
// The name of a status code ("BadNodeIdUnknown"), else its hex form.
std::string StatusName(opcua::StatusCode code);

}  // namespace ctl
