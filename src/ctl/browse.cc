/*
 * Prints the part of a PLC's address space below one node, as an indented tree or as JSON. Browse
 * parses the node id, opens the session, walks, reads the variables, looks up names for their data
 * types and renders the result into one string. That string is written only when these steps are
 * done, so a failure leaves standard output empty and puts one line on standard error. typeNames
 * has to come after ReadVariables, since the data types are unknown before, and both need the
 * session still open.
 */
#include "ctl/browse.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/strings.h"
#include "ctl/address_walk.h"
#include "ctl/plc_session.h"
#include "ctl/report.h"
#include "opcua/codec/status.h"
#include "opcua/core/constants.h"

namespace ctl {
namespace {

constexpr const char* kProgram = "korvi-pumping-logger-ctl";
// Bytes of a name or a value in a line of the tree; the JSON form carries values up to kValueTextCap.
constexpr std::size_t kNameCap = 64;
constexpr std::size_t kValueCap = 60;
// Bits of the AccessLevel attribute. The tree shows just these two; the JSON form gives the whole
// number.
constexpr uint8_t kCurrentRead = 0x01;
constexpr uint8_t kCurrentWrite = 0x02;

// Returns the exit code, so that callers can report and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, Printable(text).c_str());
  return 1;
}

// Gives "2:Pump" for the name Pump in namespace 2, and "2:" when the name is absent.
std::string qualified(const opcua::QualifiedName& q) {
  return std::to_string(q.ns) + ":" + q.name.value_or("");
}

template <opcua::BuiltinType T>
const opcua::ElementOf<T>* scalarOf(const opcua::DataValue& v) {
  // Null for a bad status, a missing value or a value of another type, so callers need just one
  // test. The pointer leads into `v` and is valid only as long as that is.
  return opcua::IsGood(v.StatusOrGood()) && v.value ? v.value->Get<T>() : nullptr;
}

std::string valueRankText(int32_t rank) {
  switch (rank) {
    case -3: return "scalar or array";
    case -2: return "any rank";
    case -1: return "scalar";
    case 0: return "array of any rank";
    case 1: return "array";
    // Takes the ranks from 2 up, so 3 reads "array of rank 3", and also unexpected values below
    // -3.
    default: return base::Sprintf("array of rank %d", rank);
  }
}

// 3 gives "rw" and 1 gives "r"; a level with neither bit, such as 0 or 4, gives "-".
std::string accessText(uint8_t level) {
  std::string out;
  if (level & kCurrentRead) out += 'r';
  if (level & kCurrentWrite) out += 'w';
  return out.empty() ? "-" : out;
}

// The names of the data types of the walk's variables, by node id text: the built-in ones by DataTypeName, the
// others by their browse name when the server gives it (e.g. "UtcTime" for i=294), else the id.
using TypeNames = std::map<std::string, std::string>;
TypeNames typeNames(opcua::Session& session, const Walk& walk) {
  constexpr std::size_t kPerRead = 50;
  TypeNames names;
  std::vector<opcua::NodeId> others;
  for (const WalkedNode& n : walk.nodes) {
    const opcua::NodeId type = DataTypeOf(n);
    // Null for nodes that are not variables and for variables whose type could not be read.
    if (type.IsNull()) continue;
    auto [it, added] = names.emplace(opcua::ToString(type), DataTypeName(type));
    // DataTypeName returns the id's own text when it knows no name, so equal key and value mark a
    // type to ask the server about: i=294 maps to "i=294" at first. `added` keeps a type used by
    // many variables from being asked for twice.
    if (added && it->second == it->first) others.push_back(type);
  }
  for (std::size_t at = 0; at < others.size(); at += kPerRead) {
    std::vector<opcua::NodeId> batch(others.begin() + static_cast<long>(at),
                                     others.begin() + static_cast<long>(std::min(others.size(), at + kPerRead)));
    base::Result<std::vector<opcua::DataValue>> read = session.ReadAttribute(batch, opcua::kAttributeBrowseName);
    if (!read) break;  // the ids then stand for themselves
    // Bounded by the answer as well: types beyond its end keep their id as name.
    for (std::size_t k = 0; k < batch.size() && k < read->size(); ++k) {
      const opcua::QualifiedName* q = scalarOf<opcua::BuiltinType::kQualifiedName>((*read)[k]);
      // A bad status or an empty name leaves the id in place, so a type has some text to show in
      // either case.
      if (q != nullptr && q->name && !q->name->empty()) {
        names[opcua::ToString(batch[k])] = base::Truncated(*q->name, kNameCap);
      }
    }
  }
  return names;
}

std::string typeText(const TypeNames& names, const opcua::NodeId& type) {
  auto it = names.find(opcua::ToString(type));
  return it != names.end() ? it->second : DataTypeName(type);
}

// "UInt16 scalar rw = 0" for a variable that was read.
std::string variableText(const TypeNames& names, const WalkedNode& n) {
  // Missing parts shrink the line rather than fail it: "?" replaces an unknown type, and a rank or
  // access level that could not be read is left out.
  std::string out = DataTypeOf(n).IsNull() ? "?" : typeText(names, DataTypeOf(n));
  if (const int32_t* rank = scalarOf<opcua::BuiltinType::kInt32>(n.value_rank)) out += " " + valueRankText(*rank);
  if (const uint8_t* level = scalarOf<opcua::BuiltinType::kByte>(n.access_level)) out += " " + accessText(*level);
  // Shortened a second time: the text was already cut at kValueTextCap when it was read.
  return out + " = " + base::Truncated(n.value_text, kValueCap);
}

// Writes a node before its children, in the server's order. A node is listed as a child of just
// one parent, so the recursion ends even where the address space has loops, and it goes no deeper
// than the walk did.
void appendTree(std::string& out, const TypeNames& names, const Walk& walk, int index) {
  const WalkedNode& n = walk.nodes[static_cast<std::size_t>(index)];
  // Two spaces per level: a node at depth 3 starts after six.
  std::string line(static_cast<std::size_t>(n.depth) * 2, ' ');
  line += opcua::ToString(n.id) + "  " + base::Truncated(qualified(n.browse_name), kNameCap);
  // Shown only when it differs, as many servers repeat the browse name here.
  if (n.display_name != n.browse_name.name.value_or("")) {
    line += " \"" + base::Truncated(n.display_name, kNameCap) + "\"";
  }
  line += std::string("  ") + NodeClassName(n.node_class);
  if (n.read) line += "  " + variableText(names, n);
  // The line break is added after Printable, so it is not part of the text that function treats.
  out += Printable(line) + "\n";
  for (int child : n.children) appendTree(out, names, walk, child);
}

std::string treeText(const std::string& endpoint, const BrowseOptions& options, const TypeNames& names,
                     const Walk& walk) {
  std::string out = Printable(endpoint) + ", below " + Printable(options.node) + " to depth " +
                    std::to_string(options.depth) + ":\n";
  // Index 0 exists in a walk that succeeded, because the start node is recorded before any
  // browsing.
  appendTree(out, names, walk, 0);
  out += "\n" + std::to_string(walk.nodes.size()) + " nodes";
  if (walk.capped) {
    // Walk has one flag for both limits, so the node count tells them apart: 5000 nodes mean the
    // node limit, fewer the reference limit. This holds because Browse changes only the depth in
    // WalkLimits.
    out += walk.nodes.size() >= kMaxNodesVisited
               ? "; stopped at the limit of " + std::to_string(kMaxNodesVisited) + " nodes"
               : "; stopped at the limit of " + std::to_string(WalkLimits{}.max_references) + " references";
    out += ": browse a node further down, or with a smaller --depth";
  }
  out += "\n";
  for (const std::string& p : walk.problems) out += "could not browse " + Printable(p) + "\n";
  return out;
}

// Serves both the Int32 value rank and the Byte access levels. An attribute that could not be read
// becomes null, so its key is still present.
void writeAttribute(base::json::Writer& w, const char* key, const opcua::DataValue& v) {
  w.Key(key);
  if (const int32_t* i = scalarOf<opcua::BuiltinType::kInt32>(v)) {
    w.Number(*i);
  } else if (const uint8_t* b = scalarOf<opcua::BuiltinType::kByte>(v)) {
    w.Number(static_cast<unsigned>(*b));
  } else {
    w.Null();
  }
}

// The nodes form a flat array in walk order, tied together by the parent's node id. A parent
// stands before its children, so a reader can build the tree in one pass.
std::string treeJson(const std::string& endpoint, const BrowseOptions& options, const TypeNames& names,
                     const Walk& walk) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject().Key("endpoint").String(endpoint).Key("start").String(options.node).Key("depth").Number(options.depth);
  w.Key("nodes").BeginArray();
  for (const WalkedNode& n : walk.nodes) {
    w.BeginObject().Key("nodeId").String(opcua::ToString(n.id)).Key("parent");
    // Only the start node has no parent.
    if (n.parent < 0) {
      w.Null();
    } else {
      w.String(opcua::ToString(walk.nodes[static_cast<std::size_t>(n.parent)].id));
    }
    w.Key("depth").Number(n.depth).Key("browseName").String(n.browse_name.name.value_or(""));
    w.Key("namespaceIndex").Number(static_cast<unsigned>(n.browse_name.ns)).Key("displayName").String(n.display_name);
    w.Key("nodeClass").String(NodeClassName(n.node_class));
    // Nodes that were not read, such as objects and methods, lack these keys altogether.
    if (n.read) {
      opcua::NodeId type = DataTypeOf(n);
      w.Key("dataType");
      if (type.IsNull()) {
        w.Null();
      } else {
        w.String(typeText(names, type));
      }
      w.Key("dataTypeId");
      if (type.IsNull()) {
        w.Null();
      } else {
        w.String(opcua::ToString(type));
      }
      writeAttribute(w, "valueRank", n.value_rank);
      writeAttribute(w, "accessLevel", n.access_level);
      writeAttribute(w, "userAccessLevel", n.user_access_level);
      // The value is text even for numbers. When the read failed it holds the status name in angle
      // brackets, and valueStatus tells that apart from a real string.
      w.Key("value").String(n.value_text).Key("valueStatus").String(StatusName(n.value_status));
    }
    w.EndObject();
  }
  w.EndArray().Key("visited").Number(walk.nodes.size()).Key("limit").Number(kMaxNodesVisited);
  w.Key("capped").Bool(walk.capped).Key("problems").BeginArray();
  for (const std::string& p : walk.problems) w.String(p);
  w.EndArray().EndObject();
  return out + "\n";
}

}  // namespace

int Browse(const BrowseOptions& options, logging::Logger& log) {
  base::Result<opcua::NodeId> start = opcua::ParseNodeId(options.node);
  // Checked before the session is opened, so a mistyped id costs no connection to the PLC.
  if (!start) return fail("node id " + base::Quote(options.node) + " does not parse: " + start.error().text);
  base::Clock& clock = base::RealClock();
  base::Result<std::unique_ptr<PlcSession>> plc = PlcSession::Open(log, clock);
  if (!plc) {
    return fail("no session with the PLC: " + plc.error().text + " ('" + kProgram + " check' tells more)");
  }
  WalkLimits limits;
  // The other limits keep their defaults, which treeText and treeJson name in their output.
  limits.depth = options.depth;
  base::Result<Walk> walk = WalkAddressSpace((*plc)->session(), *start, limits);
  if (!walk) {
    const uint32_t code = walk.error().opcua_status;
    // Here the PLC refuses the service itself, so another node id would not help; the message
    // points to the PLC's settings instead.
    if (code == opcua::kBadServiceUnsupported || code == opcua::kBadUserAccessDenied) {
      return fail("the PLC at " + (*plc)->endpoint() + " refuses to browse its address space (" + StatusName(code) +
                  "): allow Browse for this user on the PLC, or take the node ids from the PLC's program");
    }
    // This text already names the node and says what happened, so it gets no prefix.
    if (code == opcua::kBadNodeIdUnknown) return fail(walk.error().text);
    return fail("browse of " + options.node + " failed: " + walk.error().text);
  }
  // All indices go in; ReadVariables picks out the variables.
  std::vector<int> all(walk->nodes.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  // An attribute read that fails as a request ends the command and the tree found so far is not
  // printed. Bad statuses of single nodes do not come here; they show up in the output.
  if (base::Status read = ReadVariables((*plc)->session(), *walk, all); !read) {
    return fail("reading the variables below " + options.node + " failed: " + read.error().text);
  }
  const TypeNames names = typeNames((*plc)->session(), *walk);
  std::string out = options.json ? treeJson((*plc)->endpoint(), options, names, *walk)
                                 : treeText((*plc)->endpoint(), options, names, *walk);
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace ctl
