/*
 * Tests the five node ids of the node map against the PLC and, when one does not suit, walks the
 * address space for variables with the expected browse names. Matches are judged by misfit, ranked
 * so that suitable ones under a shared parent come first, and the best becomes the proposed id.
 * The result is built twice side by side, as text and as JSON, and ends with a node map to copy.
 * Keys are handled by position, so the arrays indexed by key must keep one order.
 */
#include "ctl/node_search.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "ctl/address_walk.h"
#include "ctl/report.h"
#include "opcua/codec/status.h"

namespace ctl {
namespace {

constexpr int kSearchDepth = 8;
// Caps the text per key; the JSON lists all candidates.
constexpr std::size_t kCandidatesShown = 10;
// The CurrentWrite bit of an OPC UA access level: level 3 (read and write) has it, level 1 (read)
// does not.
constexpr uint8_t kCurrentWrite = 0x02;
// Must stay in lower case, because it is looked for in names that went through lower().
constexpr std::string_view kPreferredParent = "logpumping";
constexpr opcua::StatusCode kBadAttributeIdInvalid = 0x80350000;

// The data type each key needs, as the handshake reads and writes it.
constexpr uint32_t kNeededType[] = {5 /* UInt16 */, 12 /* String */, 12, 12, 6 /* Int32 */};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Case is ignored, and a dotted prefix is allowed: "Station1.Amount" matches "Amount", while
// "TotalAmount" does not, because the dot is part of the suffix compared.
bool nameMatches(const opcua::QualifiedName& browse_name, std::string_view wanted) {
  const std::string name = lower(browse_name.name.value_or(""));
  const std::string want = lower(wanted);
  return name == want || (name.size() > want.size() && name.ends_with("." + want));
}

// Why the variable `n` (read) does not suit key `k`; empty when it suits.
std::string misfit(const WalkedNode& n, std::size_t k) {
  if (!n.read) return "not read";
  // The status of the data type read tells first whether the node exists and is a variable; the
  // type itself means something only after these three tests.
  opcua::StatusCode status = n.data_type.StatusOrGood();
  if (status == opcua::kBadNodeIdUnknown) return "no such node on the PLC (BadNodeIdUnknown)";
  if (status == kBadAttributeIdInvalid) return "not a variable";
  if (!opcua::IsGood(status)) return "its data type cannot be read (" + StatusName(status) + ")";
  const opcua::NodeId needed(0, kNeededType[k]);
  const opcua::NodeId type = DataTypeOf(n);
  if (type != needed) {
    return "type " + (type.IsNull() ? std::string("?") : DataTypeName(type)) + ", the handshake needs " +
           DataTypeName(needed);
  }
  // A value rank of 0 or more means an array; -1 is a scalar, and the other negative ranks also
  // allow one. A rank that is missing or could not be read is let through.
  if (n.value_rank.value && opcua::IsGood(n.value_rank.StatusOrGood())) {
    const int32_t* rank = n.value_rank.value->Get<opcua::BuiltinType::kInt32>();
    if (rank != nullptr && *rank >= 0) return "an array, the handshake needs a scalar";
  }
  // The first key is the one that must be writable. Unlike the value rank, an access level that is
  // missing or unreadable counts against the node.
  if (k == 0) {
    const uint8_t* level = n.user_access_level.value && opcua::IsGood(n.user_access_level.StatusOrGood())
                               ? n.user_access_level.value->Get<opcua::BuiltinType::kByte>()
                               : nullptr;
    if (level == nullptr || (*level & kCurrentWrite) == 0) return "not writable by this user";
  }
  return "";
}

std::string qualified(const opcua::QualifiedName& q) { return std::to_string(q.ns) + ":" + q.name.value_or(""); }

struct Candidate {
  int index;          // in the walk
  std::string why;    // empty: suits
};

// What is learnt about one key. Candidates are gathered only while current_why is not empty; a key
// whose own id suits keeps it.
struct KeyResult {
  std::string current;      // the node map's id
  std::string current_why;  // why it does not suit; empty: it suits
  std::vector<Candidate> candidates;  // best first
  std::string chosen;       // the id for the node map lines
  std::string comment;      // for the node map line; empty when none
};

// The node map's text with `comments` after the lines of their keys.
std::string nodeMapLines(const frame::OpcuaNodes& nodes, const std::map<std::string, std::string>& comments) {
  std::string yaml = frame::NodeMapYaml(nodes);
  std::string out;
  std::size_t at = 0;
  while (at < yaml.size()) {
    std::size_t end = yaml.find('\n', at);
    // A last line without a newline is taken up to the end of the text and gets one on output; a
    // text that already ends in a newline gains no blank line.
    if (end == std::string::npos) end = yaml.size();
    std::string line = yaml.substr(at, end - at);
    for (const auto& [key, comment] : comments) {
      // The indent and the colon make this match a whole key, so a key that is the beginning of
      // another does not take its comment.
      if (line.starts_with("  " + key + ":")) line += "  # " + comment;
    }
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace

// Leaves `searched` unset when the node map's ids cannot be read or all suit. Once it is set, text
// and JSON are both filled, also when the walk fails.
NodeSearch SearchNodes(opcua::Session& session, const frame::LogPumpingNode& nodes) {
  NodeSearch out;
  const std::string* ids[] = {&nodes.RequestStatus, &nodes.PumpstationName, &nodes.SourceName,
                              &nodes.DestinationName, &nodes.Amount};
  constexpr std::size_t kKeys = std::size(kSearchedNames);

  // The node map's own ids first.
  KeyResult keys[kKeys];
  // A Walk filled by hand, so that ReadVariables can read the node map's ids just as it reads the
  // nodes found by browsing.
  Walk current;
  std::vector<int> parsed;
  for (std::size_t k = 0; k < kKeys; ++k) {
    keys[k].current = *ids[k];
    base::Result<opcua::NodeId> id = opcua::ParseNodeId(*ids[k]);
    if (!id) {
      keys[k].current_why = "does not parse";
      continue;
    }
    WalkedNode n;
    n.id = *id;
    // Assumed, since the id comes from the node map and was not browsed; misfit reports "not a
    // variable" when the node has no data type attribute.
    n.node_class = opcua::NodeClass::kVariable;
    parsed.push_back(static_cast<int>(current.nodes.size()));
    current.nodes.push_back(std::move(n));
  }
  if (!ReadVariables(session, current, parsed)) return out;  // the check's own lines say why
  // `p` counts the parsed ids alone. If the second of five does not parse, key 2 uses parsed[1];
  // advancing `p` for the skipped key would shift the later results to the wrong keys.
  for (std::size_t k = 0, p = 0; k < kKeys; ++k) {
    if (!keys[k].current_why.empty()) continue;
    keys[k].current_why = misfit(current.nodes[static_cast<std::size_t>(parsed[p++])], k);
  }
  if (std::all_of(std::begin(keys), std::end(keys), [](const KeyResult& r) { return r.current_why.empty(); })) {
    return out;
  }
  out.searched = true;

  // The walk, and the variables of the names searched.
  WalkLimits limits;
  limits.depth = kSearchDepth;
  const opcua::NodeId objects(0, 85);
  base::Result<Walk> walk = WalkAddressSpace(session, objects, limits);
  std::string json;
  base::json::Writer w(json);
  w.BeginObject();
  if (!walk) {
    // A refusal to browse gets its own wording with the status name; other failures keep the
    // walk's error text.
    const uint32_t code = walk.error().opcua_status;
    std::string why = code == opcua::kBadServiceUnsupported || code == opcua::kBadUserAccessDenied
                          ? "the PLC refuses to browse its address space (" + StatusName(code) + ")"
                          : walk.error().text;
    out.text = "\nnode search: cannot search the PLC for the nodes: " + Printable(why) + "\n";
    w.Key("error").String(why).EndObject();
    out.json = json;
    return out;
  }
  std::vector<int> matching;
  for (std::size_t i = 0; i < walk->nodes.size(); ++i) {
    const WalkedNode& n = walk->nodes[i];
    if (n.node_class != opcua::NodeClass::kVariable) continue;
    // Stops at the first name that fits, so a node enters `matching` once and is read once,
    // whichever keys it may serve.
    for (const SearchedName& s : kSearchedNames) {
      if (nameMatches(n.browse_name, s.name)) {
        matching.push_back(static_cast<int>(i));
        break;
      }
    }
  }
  // A failed read does not end the search: its error becomes the reason each candidate does not
  // suit, and the candidates are still listed.
  base::Status read = ReadVariables(session, *walk, matching);
  auto parentOf = [&](int i) { return walk->nodes[static_cast<std::size_t>(i)].parent; };
  auto inPreferredParent = [&](int i) {
    int p = parentOf(i);
    return p >= 0 && lower(walk->nodes[static_cast<std::size_t>(p)].browse_name.name.value_or(""))
                             .find(kPreferredParent) != std::string::npos;
  };

  // The candidates of each key that needs one; the parent that holds suitable ones of the most keys.
  std::map<int, int> keys_under;  // parent -> keys with a suitable candidate there
  for (std::size_t k = 0; k < kKeys; ++k) {
    if (keys[k].current_why.empty()) continue;
    std::vector<int> parents;
    for (int i : matching) {
      if (!nameMatches(walk->nodes[static_cast<std::size_t>(i)].browse_name, kSearchedNames[k].name)) continue;
      Candidate c{i, read ? misfit(walk->nodes[static_cast<std::size_t>(i)], k) : read.error().text};
      // Each parent is noted once per key, so two suitable variables of one name in a folder do
      // not count as two keys there.
      if (c.why.empty() && std::find(parents.begin(), parents.end(), parentOf(i)) == parents.end()) {
        parents.push_back(parentOf(i));
      }
      keys[k].candidates.push_back(std::move(c));
    }
    for (int p : parents) ++keys_under[p];
  }
  // -2 equals no parent, as nodes without one have a negative index of their own, -1 below. It
  // stays when no candidate suits. On a tie the lowest parent index wins, because the map is
  // ordered and the test is strict.
  int common = -2;
  int most = 0;
  for (const auto& [p, n] : keys_under) {
    if (n > most) common = p, most = n;
  }
  for (KeyResult& key : keys) {
    // Compares suitability first, then the common parent, then the preferred parent's name. A
    // suitable node elsewhere (1,0,0) therefore beats an unsuitable one in the common parent
    // (0,1,1). Equal ranks keep the order of the walk.
    std::stable_sort(key.candidates.begin(), key.candidates.end(), [&](const Candidate& a, const Candidate& b) {
      auto rank = [&](const Candidate& c) {
        return std::make_tuple(c.why.empty(), parentOf(c.index) == common, inPreferredParent(c.index));
      };
      return rank(a) > rank(b);
    });
  }

  // What the node map becomes.
  frame::OpcuaNodes chosen;
  std::string* chosen_ids[] = {&chosen.LogPumpingNode.RequestStatus, &chosen.LogPumpingNode.PumpstationName,
                               &chosen.LogPumpingNode.SourceName, &chosen.LogPumpingNode.DestinationName,
                               &chosen.LogPumpingNode.Amount};
  std::map<std::string, std::string> comments;
  // A suitable id is kept; otherwise the best candidate is taken, even an unsuitable one, with the
  // reason as its comment. Without candidates the old id stays, so no key is left empty.
  for (std::size_t k = 0; k < kKeys; ++k) {
    KeyResult& key = keys[k];
    if (key.current_why.empty()) {
      key.chosen = key.current;
    } else if (!key.candidates.empty()) {
      const Candidate& best = key.candidates.front();
      key.chosen = opcua::ToString(walk->nodes[static_cast<std::size_t>(best.index)].id);
      if (!best.why.empty()) key.comment = "does not suit: " + best.why;
    } else {
      key.chosen = key.current;
      key.comment = std::string("not found on the PLC: ") + key.current_why;
    }
    *chosen_ids[k] = key.chosen;
    if (!key.comment.empty()) comments[kSearchedNames[k].key] = key.comment;
  }
  // Whether the five share one parent in the walk.
  std::optional<int> shared;
  bool one_parent = true;
  // A kept id that the walk did not reach has no known parent and rules out a common one. `shared`
  // may then be -1, so it must not be used as an index unless one_parent holds.
  for (const KeyResult& key : keys) {
    auto found = std::find_if(walk->nodes.begin(), walk->nodes.end(),
                              [&](const WalkedNode& n) { return opcua::ToString(n.id) == key.chosen; });
    int p = found == walk->nodes.end() ? -1 : found->parent;
    if (p < 0 || (shared && *shared != p)) one_parent = false;
    shared = p;
  }

  std::string text = "\nnode search: " + std::to_string(walk->nodes.size()) +
                     " nodes below i=85 searched by browse name";
  // Which limit stopped the walk is told from the node count: below kMaxNodesVisited it must have
  // been the references.
  if (walk->capped) {
    text += " (stopped at the limit of " +
            (walk->nodes.size() >= kMaxNodesVisited ? std::to_string(kMaxNodesVisited) + " nodes"
                                                    : std::to_string(limits.max_references) + " references") +
            ": the variables may lie beyond it; find them with 'korvi-pumping-logger-ctl browse NODE')";
  }
  text += "\n";
  w.Key("searched").Number(walk->nodes.size()).Key("capped").Bool(walk->capped).Key("keys").BeginArray();
  for (std::size_t k = 0; k < kKeys; ++k) {
    const KeyResult& key = keys[k];
    if (key.current_why.empty()) continue;
    text += std::string("  ") + kSearchedNames[k].key + " (" + kSearchedNames[k].name + "):";
    w.BeginObject().Key("key").String(kSearchedNames[k].key).Key("name").String(kSearchedNames[k].name);
    w.Key("current").String(key.current).Key("currentProblem").String(key.current_why);
    w.Key("candidates").BeginArray();
    text += key.candidates.empty() ? " no variable of that name\n" : "\n";
    std::size_t shown = 0;
    for (const Candidate& c : key.candidates) {
      const WalkedNode& n = walk->nodes[static_cast<std::size_t>(c.index)];
      const opcua::NodeId type = DataTypeOf(n);
      const std::string type_name = type.IsNull() ? "?" : DataTypeName(type);
      const std::string parent =
          n.parent >= 0 ? opcua::ToString(walk->nodes[static_cast<std::size_t>(n.parent)].id) : "";
      w.BeginObject().Key("nodeId").String(opcua::ToString(n.id));
      w.Key("browseName").String(n.browse_name.name.value_or(""));
      w.Key("namespaceIndex").Number(static_cast<unsigned>(n.browse_name.ns)).Key("parent").String(parent);
      w.Key("dataType").String(type_name).Key("suits").Bool(c.why.empty());
      if (!c.why.empty()) w.Key("problem").String(c.why);
      w.EndObject();
      // Comes after the JSON object is closed, so it cuts the text alone. `shown` goes on
      // counting: 12 candidates give 10 lines and "and 2 more".
      if (++shown > kCandidatesShown) continue;
      text += "    " + Printable(opcua::ToString(n.id) + "  " + base::Truncated(qualified(n.browse_name), 64) + "  " +
                                 type_name +
                                 (c.why.empty() ? (k == 0 ? ", writable" : "") : "  (does not suit: " + c.why + ")")) +
              "\n";
    }
    if (shown > kCandidatesShown) text += "    and " + std::to_string(shown - kCandidatesShown) + " more\n";
    w.EndArray().EndObject();
  }
  w.EndArray().Key("commonParent");
  if (one_parent && shared) {
    const WalkedNode& p = walk->nodes[static_cast<std::size_t>(*shared)];
    text += "all five are under " + Printable(opcua::ToString(p.id)) + " (" + Printable(qualified(p.browse_name)) +
            ")\n";
    w.String(opcua::ToString(p.id));
  } else {
    w.Null();
  }
  const std::string lines = nodeMapLines(chosen, comments);
  text += "\nnode map with these ids (" + std::string(frame::kNodeMapFileName) + "):\n" + lines;
  w.Key("nodeMap").String(lines).EndObject();
  out.text = std::move(text);
  out.json = std::move(json);
  return out;
}

}  // namespace ctl
