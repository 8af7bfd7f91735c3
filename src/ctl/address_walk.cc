/*
 * Walks an OPC UA address space breadth first over an open session, then fills in the variables
 * found. Run records the start node and goes level by level: browse asks for a batch of nodes and
 * hands the results to take, which appends nodes not yet seen, while follow fetches the rest of
 * long results and feeds take as well. They share walk_, whose capped flag, set by take at a
 * limit, stops the loops. Nodes refer to one another by index, so entries may be appended but not
 * reordered or removed. ReadVariables is a separate pass over a finished walk.
 */
#include "ctl/address_walk.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "opcua/codec/status.h"
#include "opcua/core/constants.h"

namespace ctl {
namespace {

using opcua::BrowseResult;
using opcua::ByteString;

using opcua::kAttributeAccessLevel;
using opcua::kAttributeBrowseName;
using opcua::kAttributeDataType;
using opcua::kAttributeDisplayName;
using opcua::kAttributeNodeClass;
using opcua::kAttributeUserAccessLevel;
using opcua::kAttributeValueRank;
using opcua::kBadNoContinuationPoints;
using opcua::kHierarchicalReferences;

// take copies names and node class straight from the references, so a narrower mask would leave
// those fields of WalkedNode blank.
constexpr uint32_t kResultMaskAll = 63;

opcua::BrowseDescription hierarchicalForward(const opcua::NodeId& node) {
  opcua::BrowseDescription d;
  d.node_id = node;
  d.browse_direction = opcua::BrowseDirection::kForward;
  d.reference_type_id = opcua::NodeId(0, kHierarchicalReferences);
  // Servers link nodes with concrete subtypes such as Organizes or HasComponent; without the
  // subtypes the browse would miss them.
  d.include_subtypes = true;
  d.node_class_mask = 0;  // every node class
  d.result_mask = kResultMaskAll;
  return d;
}

// A server may say "nothing left" with an absent or an empty continuation point; both count as
// finished.
bool hasMore(const BrowseResult& r) { return r.continuation_point && !r.continuation_point->empty(); }

// Good for one walk: Run moves walk_ out at the end, while seen_ and references_ keep their
// contents. The session and the limits are held by reference and must outlive the object.
class Walker {
 public:
  Walker(opcua::Session& session, const WalkLimits& limits) : session_(session), limits_(limits) {}

  base::Result<Walk> Run(const opcua::NodeId& start) {
    if (base::Status s = addStart(start); !s) return std::unexpected(s.error());
    // Indices rather than pointers, because walk_.nodes grows during the walk and may move its
    // elements.
    std::vector<int> level{0};
    // A pass browses the nodes at `depth` and adds those one deeper. With a limit of 3 the passes
    // browse depths 0, 1 and 2; nodes at depth 3 are listed but not browsed. With 0 only the start
    // node remains.
    for (int depth = 0; depth < limits_.depth && !level.empty() && !walk_.capped; ++depth) {
      const std::size_t first_new = walk_.nodes.size();
      // nodes_per_request must be above zero, or `i` would not advance. 120 nodes at 50 per
      // request go out as 0-49, 50-99 and 100-119.
      for (std::size_t i = 0; i < level.size() && !walk_.capped; i += limits_.nodes_per_request) {
        const std::size_t end = std::min(level.size(), i + limits_.nodes_per_request);
        std::vector<int> batch(level.begin() + static_cast<long>(i), level.begin() + static_cast<long>(end));
        if (base::Status s = browse(batch); !s) return std::unexpected(s.error());
      }
      level.clear();
      // Nodes appended since first_new were found through this level, so they are exactly the next
      // one.
      for (std::size_t k = first_new; k < walk_.nodes.size(); ++k) level.push_back(static_cast<int>(k));
    }
    // walk_ is a member, so without the explicit move the whole node list would be copied.
    return std::move(walk_);
  }

 private:
  base::Status addStart(const opcua::NodeId& start) {
    auto read = [&](uint32_t attribute) { return session_.ReadAttribute({start}, attribute); };
    base::Result<std::vector<opcua::DataValue>> node_class = read(kAttributeNodeClass);
    if (!node_class) return std::unexpected(node_class.error());
    // An empty answer becomes kBad, which also keeps the front() below from being reached on an
    // empty vector.
    opcua::StatusCode status = node_class->empty() ? opcua::kBad : node_class->front().StatusOrGood();
    // Only an unknown node ends the walk here. With another bad status the node keeps its default
    // class and the walk goes on; a browse that fails for it is then recorded by take.
    if (status == opcua::kBadNodeIdUnknown) {
      return base::Fail(opcua::ToString(start) + ": no such node on the PLC (BadNodeIdUnknown)", status);
    }
    WalkedNode n;
    n.id = start;
    if (opcua::IsGood(status) && node_class->front().value) {
      // OPC UA sends the NodeClass attribute as an Int32, like its other enumerations.
      if (const int32_t* c = node_class->front().value->Get<opcua::BuiltinType::kInt32>()) {
        n.node_class = static_cast<opcua::NodeClass>(*c);
      }
    }
    // The names are optional: a failed read leaves them empty and does not end the walk.
    base::Result<std::vector<opcua::DataValue>> name = read(kAttributeBrowseName);
    if (name && !name->empty() && name->front().value) {
      if (const auto* q = name->front().value->Get<opcua::BuiltinType::kQualifiedName>()) n.browse_name = *q;
    }
    base::Result<std::vector<opcua::DataValue>> display = read(kAttributeDisplayName);
    if (display && !display->empty() && display->front().value) {
      if (const auto* t = display->front().value->Get<opcua::BuiltinType::kLocalizedText>()) {
        n.display_name = t->text.value_or("");
      }
    }
    // Marked as seen before the first browse, so that a loop leading back to the start does not
    // list it again.
    seen_.insert(opcua::ToString(start));
    walk_.nodes.push_back(std::move(n));
    return {};
  }

  // The references of one result, for the node at `parent`.
  void take(int parent, const BrowseResult& r) {
    // A bad result costs only this node's references; the rest of the batch is still taken.
    if (opcua::IsBad(r.status_code)) {
      walk_.problems.push_back(opcua::ToString(walk_.nodes[static_cast<std::size_t>(parent)].id) + ": " +
                               StatusName(r.status_code));
      return;
    }
    for (const opcua::ReferenceDescription& ref : r.references) {
      if (walk_.capped) return;
      // Counted before the filters below, so repeated and foreign references use up the limit too.
      // With 50000 allowed, number 50001 caps the walk and is not taken.
      if (++references_ > limits_.max_references) {
        walk_.capped = true;
        return;
      }
      if (ref.node_id.server_index != 0 || ref.node_id.namespace_uri) continue;  // on another server
      // The insertion fails for a known id. This breaks loops and makes the first node that refers
      // to another its parent.
      if (!seen_.insert(opcua::ToString(ref.node_id.node_id)).second) continue;
      // Checked only once a new node is at hand: a walk that ends with exactly max_nodes nodes is
      // complete, not capped.
      if (walk_.nodes.size() >= limits_.max_nodes) {
        walk_.capped = true;
        return;
      }
      WalkedNode n;
      n.id = ref.node_id.node_id;
      n.browse_name = ref.browse_name;
      n.display_name = ref.display_name.text.value_or("");
      n.node_class = ref.node_class;
      n.parent = parent;
      n.depth = walk_.nodes[static_cast<std::size_t>(parent)].depth + 1;
      // The size before the push_back is the index the new node is about to get, so this line has
      // to come first.
      walk_.nodes[static_cast<std::size_t>(parent)].children.push_back(static_cast<int>(walk_.nodes.size()));
      walk_.nodes.push_back(std::move(n));
    }
  }

  // Browses the nodes of `batch`, with the continuation points that follow; the nodes that found no
  // continuation point free are browsed again one by one.
  base::Status browse(const std::vector<int>& batch) {
    std::vector<opcua::BrowseDescription> descriptions;
    for (int i : batch) descriptions.push_back(hierarchicalForward(walk_.nodes[static_cast<std::size_t>(i)].id));
    base::Result<std::vector<BrowseResult>> results = session_.Browse(descriptions, limits_.max_references_per_node);
    if (!results) return std::unexpected(results.error());
    std::vector<int> retry;
    std::vector<std::pair<int, ByteString>> points;
    // Results are matched to the nodes of the batch by position.
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const BrowseResult& r = (*results)[k];
      // Only a batch of several nodes is retried. In a batch of one the status goes to take and
      // becomes a problem, so the recursion below goes no deeper than one call.
      if (r.status_code == kBadNoContinuationPoints && batch.size() > 1) {
        retry.push_back(batch[k]);
        continue;
      }
      take(batch[k], r);
      if (hasMore(r)) points.emplace_back(batch[k], r.continuation_point);
    }
    // Runs before the retries because using up the open continuation points frees them on the
    // server for the nodes that got none. It is also called when take has just capped the walk, as
    // follow then releases the points.
    if (base::Status s = follow(std::move(points)); !s) return s;
    for (int i : retry) {
      if (walk_.capped) break;
      if (base::Status s = browse({i}); !s) return s;
    }
    return {};
  }

  // Follows continuation points until none is left; releases those left when the walk is capped or a request
  // fails.
  base::Status follow(std::vector<std::pair<int, ByteString>> points) {
    while (!points.empty()) {
      std::vector<ByteString> handles;
      for (const auto& p : points) handles.push_back(p.second);
      // Tested at the top of each round, so it covers points handed over by browse as well as
      // those gathered in the round that hit the limit. The release is best effort; its result
      // changes nothing.
      if (walk_.capped) {
        (void)session_.BrowseNext(handles, true, limits_.max_references_per_node);
        return {};
      }
      base::Result<std::vector<BrowseResult>> results =
          session_.BrowseNext(handles, false, limits_.max_references_per_node);
      if (!results) {
        (void)session_.BrowseNext(handles, true, limits_.max_references_per_node);
        return std::unexpected(results.error());
      }
      std::vector<std::pair<int, ByteString>> more;
      std::vector<ByteString> empty;  // points that brought no reference and another point: released
      for (std::size_t k = 0; k < points.size(); ++k) {
        const BrowseResult& r = (*results)[k];
        take(points[k].first, r);
        if (!hasMore(r)) continue;
        // Such answers add nothing to references_, so max_references could not stop a server that
        // repeats them. The point is given up and noted as a problem instead.
        if (r.references.empty() && opcua::IsGood(r.status_code)) {
          empty.push_back(r.continuation_point);
          walk_.problems.push_back(opcua::ToString(walk_.nodes[static_cast<std::size_t>(points[k].first)].id) +
                                   ": a continuation point without references");
        } else {
          more.emplace_back(points[k].first, r.continuation_point);
        }
      }
      if (!empty.empty()) (void)session_.BrowseNext(empty, true, limits_.max_references_per_node);
      // Only points from the latest answers go into the next round; the loop ends when no result
      // brings one.
      points = std::move(more);
    }
    return {};
  }

  opcua::Session& session_;
  const WalkLimits& limits_;
  Walk walk_;
  std::set<std::string> seen_;  // node ids in text form
  std::size_t references_ = 0;  // taken so far
};

}  // namespace

base::Result<Walk> WalkAddressSpace(opcua::Session& session, const opcua::NodeId& start, const WalkLimits& limits) {
  Walker walker(session, limits);
  return walker.Run(start);
}

base::Status ReadVariables(opcua::Session& session, Walk& walk, const std::vector<int>& which,
                           std::size_t nodes_per_request) {
  // Other node classes are passed over and keep `read` false, so callers may hand in every index
  // of the walk.
  std::vector<int> variables;
  for (int i : which) {
    if (walk.nodes[static_cast<std::size_t>(i)].node_class == opcua::NodeClass::kVariable) variables.push_back(i);
  }
  for (std::size_t at = 0; at < variables.size(); at += nodes_per_request) {
    std::vector<int> batch(variables.begin() + static_cast<long>(at),
                           variables.begin() + static_cast<long>(std::min(variables.size(), at + nodes_per_request)));
    std::vector<opcua::NodeId> ids;
    for (int i : batch) ids.push_back(walk.nodes[static_cast<std::size_t>(i)].id);
    base::Result<std::vector<opcua::DataValue>> values = session.Read(ids);
    // A batch of one is not repeated: its error is returned below. After the one-by-one reads
    // `values` is set, so a node that fails there costs only its own value.
    if (!values && ids.size() > 1) {
      // Too large together (long arrays), or one node spoils the request: each alone.
      values = std::vector<opcua::DataValue>{};
      for (const opcua::NodeId& id : ids) {
        base::Result<std::vector<opcua::DataValue>> one = session.Read({id});
        opcua::DataValue failed;
        // An error without an OPC UA status carries 0, which means Good; it is turned into kBad so
        // that the failed read does not pass for a value.
        failed.status = one ? opcua::kBad : (one.error().opcua_status != 0 ? one.error().opcua_status : opcua::kBad);
        values->push_back(one && !one->empty() ? std::move(one->front()) : failed);
      }
    }
    if (!values) return std::unexpected(values.error());
    std::vector<std::vector<opcua::DataValue>> attributes;
    // The order fixes the positions 0 to 3 used when the nodes are filled in below.
    for (uint32_t a : {kAttributeDataType, kAttributeValueRank, kAttributeAccessLevel, kAttributeUserAccessLevel}) {
      base::Result<std::vector<opcua::DataValue>> r = session.ReadAttribute(ids, a);
      // Nodes of earlier batches keep what was read; those of this batch stay unread.
      if (!r) return std::unexpected(r.error());
      attributes.push_back(std::move(*r));
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      WalkedNode& n = walk.nodes[static_cast<std::size_t>(batch[k])];
      // An answer shorter than the batch yields default values for the nodes it lacks, not an
      // access past its end.
      auto at_k = [&](const std::vector<opcua::DataValue>& v) { return k < v.size() ? v[k] : opcua::DataValue{}; };
      opcua::DataValue value = at_k(*values);
      n.value_status = value.StatusOrGood();
      if (!opcua::IsGood(n.value_status)) {
        n.value_text = "<" + StatusName(n.value_status) + ">";
      } else {
        n.value_text = base::Truncated(value.value ? opcua::ToString(*value.value) : "<nil>", kValueTextCap);
      }
      n.data_type = at_k(attributes[0]);
      n.value_rank = at_k(attributes[1]);
      n.access_level = at_k(attributes[2]);
      n.user_access_level = at_k(attributes[3]);
      // Says that the fields were filled, not that the reads succeeded; the value and the
      // attributes carry their own statuses.
      n.read = true;
    }
  }
  return {};
}

// The table is indexed by the numeric id in namespace 0: i=5 gives "UInt16" and i=25
// "DiagnosticInfo". The null entry only keeps the positions aligned, and i=0 is kept away from it.
// typeNames in browse.cc relies on the fallback being exactly opcua::ToString(id).
std::string DataTypeName(const opcua::NodeId& id) {
  static constexpr const char* kBuiltIn[] = {
      nullptr,      "Boolean",  "SByte",      "Byte",       "Int16",          "UInt16",     "Int32",
      "UInt32",     "Int64",    "UInt64",     "Float",      "Double",         "String",     "DateTime",
      "Guid",       "ByteString", "XmlElement", "NodeId",   "ExpandedNodeId", "StatusCode", "QualifiedName",
      "LocalizedText", "Structure", "DataValue", "BaseDataType", "DiagnosticInfo"};
  const uint32_t* n = id.numeric();
  if (id.ns == 0 && n != nullptr && *n >= 1 && *n < std::size(kBuiltIn)) return kBuiltIn[*n];
  return opcua::ToString(id);
}

const char* NodeClassName(opcua::NodeClass c) {
  switch (c) {
    case opcua::NodeClass::kObject: return "Object";
    case opcua::NodeClass::kVariable: return "Variable";
    case opcua::NodeClass::kMethod: return "Method";
    case opcua::NodeClass::kObjectType: return "ObjectType";
    case opcua::NodeClass::kVariableType: return "VariableType";
    case opcua::NodeClass::kReferenceType: return "ReferenceType";
    case opcua::NodeClass::kDataType: return "DataType";
    case opcua::NodeClass::kView: return "View";
    // addStart casts whatever number the server sent, so values outside the enumeration can arrive
    // here.
    default: return "Unspecified";
  }
}

opcua::NodeId DataTypeOf(const WalkedNode& n) {
  // The null id covers a node not read, a bad status and a missing value; a value of another type
  // gives it below.
  if (!n.read || !opcua::IsGood(n.data_type.StatusOrGood()) || !n.data_type.value) return {};
  const opcua::NodeId* id = n.data_type.value->Get<opcua::BuiltinType::kNodeId>();
  return id != nullptr ? *id : opcua::NodeId{};
}

std::string StatusName(opcua::StatusCode code) {
  const opcua::StatusInfo* info = opcua::FindStatus(code);
  // The number is padded to eight digits: an unlisted code 0x1234 reads "0x00001234".
  return info != nullptr ? info->name : base::Sprintf("0x%08X", code);
}

}  // namespace ctl
