// korvi-pumping-logger-ctl browse and check's search for the nodes, against plc-sim whose variables sit in
// another namespace and folder (ns=4;s=Station7.Logger.*), with a loop in its references and at most 10
// references per Browse answer; then the service with the node map that check printed.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "ctl_harness.h"
#include "opcua/client.h"
#include "plc_sim.h"
#include "service_test.h"
#include "tests/fakes/loopback_http.h"
#include "tests/fakes/seen_values.h"

namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// This id is a prefix of kLogger and of every other id in the layout, so a search meant for the
// station alone adds the two spaces that follow an id in the tool's text output.
const std::string kStation = "ns=4;s=Station7";
const std::string kLogger = "ns=4;s=Station7.Logger";

using ctl_harness::CtlRun;
using ctl_harness::LocalApi;

// A JSON text flattened to "path" -> scalar text: {"a":[{"b":1}]} gives "a.0.b" -> "1"; null is "null".
bool flatten(base::json::Reader& r, const std::string& path, std::map<std::string, std::string>& out) {
  // The root has an empty path and adds no dot, so a top-level key stays "depth" and does not
  // become ".depth". Array elements go through the same join with their index as the key.
  auto at = [&](const std::string& key) { return path.empty() ? key : path + "." + key; };
  // Each case returns whether its read succeeded, and a failure inside a nested value passes up
  // through the ReadObject and ReadArray callbacks to parseJson. Only scalars make entries, so an
  // empty object or array leaves no trace in the map.
  switch (r.Peek()) {
    case base::json::Kind::kObject:
      return r.ReadObject([&](const std::string& key) { return flatten(r, at(key), out); });
    case base::json::Kind::kArray:
      return r.ReadArray([&](std::size_t i) { return flatten(r, at(std::to_string(i)), out); });
    case base::json::Kind::kString:
      return r.ReadString(&out[path]);
    case base::json::Kind::kNumber: {
      // The number keeps its own spelling and is never converted, so tests compare it as text,
      // such as "-1" or "5000".
      std::string_view text;
      if (!r.ReadNumber(text)) return false;
      out[path] = std::string(text);
      return true;
    }
    case base::json::Kind::kBool: {
      bool b = false;
      if (!r.ReadBool(b)) return false;
      out[path] = b ? "true" : "false";
      return true;
    }
    case base::json::Kind::kNull:
      // A null gets an entry of its own, so a test can tell it from a key that is absent. The JSON
      // string "null" would look the same here.
      out[path] = "null";
      return r.ReadNull();
  }
  return false;
}

// Bad JSON fails the test but does not end it: the caller gets the entries gathered so far. A test
// that then looks up a key that is not there with [] reads an empty string, so its comparison
// fails too.
std::map<std::string, std::string> parseJson(const std::string& text) {
  std::map<std::string, std::string> out;
  base::json::Reader r(text);
  EXPECT_TRUE(r.Begin() && flatten(r, "", out) && r.End()) << r.error().text << "\n" << text;
  return out;
}

// The search moves on by one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fixture that runs the real tool in the sandbox against a simulated PLC. A test calls StartPlc
// first and then Ctl as often as it likes; gtest builds a new fixture for each test, so no test
// sees another's simulator.
class CtlBrowse : public harness::ServiceTest {
 protected:
  // The station7 PLC, 10 references per Browse answer at most.
  void StartPlc(testing_peer::PlcSimOptions options = {}) {
    // Only options left at their empty or zero value are filled in, so a test can name just the
    // one it cares about, such as events_file, and still get this layout and the limit of 10. A
    // zero limit cannot be asked for, as it counts as not set.
    if (options.layout.empty()) options.layout = "station7";
    if (options.max_references_per_node == 0) options.max_references_per_node = 10;
    ASSERT_TRUE(sim_.Start(0, 0, options)) << "plc-sim did not start";
  }

  // The port is asked of the running simulator, which is why StartPlc has to come before the first
  // call.
  Env PlcEnv() const {
    return {{"OPCUA_IP_ADDRESS", "127.0.0.1"},
            {"OPCUA_PORT", std::to_string(sim_.port())},
            {"KORVI_PUMPING_LOGGER_PKI_PATH", wd_ + "/pki"},
            {"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd_ + "/storage"}};
  }

  // The tool as root runs it, working as the service's user (ctl_harness.h), who owns the working directory.
  CtlRun Ctl(const std::vector<std::string>& args, Env env = {}) {
    // A given environment replaces the default one as a whole. A test that wants to add to it
    // starts from PlcEnv() and appends.
    if (env.empty()) env = PlcEnv();
    ctl_harness::GiveToServiceUser(wd_);
    // The working directory option goes before the subcommand: {"browse", "--depth", "1"} runs as
    // -C <wd> browse --depth 1.
    std::vector<std::string> all = {"-C", wd_};
    all.insert(all.end(), args.begin(), args.end());
    auto p = box_.Start(
        {.binary = KORVI_CTL_BINARY, .args = all, .working_dir = wd_, .env = ctl_harness::WithServiceUser(env)});
    auto exit = p->Wait(120s);
    EXPECT_TRUE(exit.has_value()) << "ctl did not end: " << p->Stdout();
    // A tool that did not end in time gives -1, a code no test expects, so the caller's own check
    // of the code fails as well.
    return {exit ? exit->code : -1, p->Stdout(), p->Stderr()};
  }

  testing_peer::PlcSim sim_;
};

// Runs the tool several times against one simulator: from the default start, from a node inside
// the loop, at depth 0, and with ids that cannot be browsed.
TEST_F(CtlBrowse, ShowsEachNodeOnceAtTheDepthAndBelowTheNodeAsked) {
  StartPlc();

  // Objects, to depth 3 by default: Objects/Station7/Logger/<variable> is as deep as it goes; Station7's 30 tags
  // come in answers of 10 (continuation points), and Logger's reference back to Station7 lists nothing twice.
  CtlRun all = Ctl({"browse"});
  ASSERT_EQ(all.code, 0) << all.out << all.err;
  // Indentation is two spaces per level, so Objects has none, Station7 two, Logger four and the
  // variables six. The newline at the end of each text makes sure that nothing follows the value.
  // Tag00 and Tag29 are the two ends of the 30 tags, which do not fit into one answer of 10.
  for (const std::string& line : std::vector<std::string>{
           "i=85  0:Objects  Object\n",
           "  " + kStation + "  4:Station7  Object\n",
           "    " + kLogger + "  4:Logger  Object\n",
           "      " + kLogger + ".requestStatus  4:RequestStatus  Variable  UInt16 scalar rw = 0\n",
           "      " + kLogger + ".pumpstation  4:PumpStation  Variable  String scalar rw = Pumpstation 1\n",
           "      " + kLogger + ".amount  4:Amount  Variable  Int32 scalar rw = 1234\n",
           "      ns=4;s=Station7.Tank.amount  4:amount  Variable  Double scalar rw = 17.5\n",
           "      ns=4;s=Station7.Tags.Tag00  4:Tag00  Variable  Int32 scalar rw = 0\n",
           "      ns=4;s=Station7.Tags.Tag29  4:Tag29  Variable  Int32 scalar rw = 29\n"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line << all.out;
  }
  // The two spaces end the id, so the lines of Logger and the variables, whose ids begin with the
  // same text, are not counted.
  EXPECT_EQ(count(all.out, kStation + "  "), 1u) << all.out;
  EXPECT_EQ(count(all.out, kLogger + "  "), 1u) << all.out;
  EXPECT_EQ(all.out.find("ns=3;"), std::string::npos) << "namespace 3 is empty in this layout\n" << all.out;

  // Below Logger, one level: its five variables and, through the loop, Station7.
  CtlRun logger = Ctl({"browse", kLogger, "--depth", "1"});
  ASSERT_EQ(logger.code, 0) << logger.out << logger.err;
  // The report opens with the endpoint, the start node and the depth, and the start node itself
  // stands without indentation.
  EXPECT_TRUE(logger.out.starts_with(sim_.endpoint() + ", below " + kLogger + " to depth 1:\n" + kLogger +
                                     "  4:Logger  Object\n"))
      << logger.out;
  // Station7 is indented as a child of Logger here, because the walk follows the reference in the
  // direction it is given, even though Station7 is above Logger when seen from Objects.
  EXPECT_NE(logger.out.find("  " + kStation + "  4:Station7  Object\n"), std::string::npos) << logger.out;
  EXPECT_NE(logger.out.find("\n7 nodes\n"), std::string::npos) << logger.out;  // Logger, 5 variables, Station7
  // Deeper, the loop leads back to Logger, which is not listed again.
  CtlRun looped = Ctl({"browse", kLogger, "--depth=4"});
  ASSERT_EQ(looped.code, 0) << looped.err;
  EXPECT_EQ(count(looped.out, kLogger + "  "), 1u) << looped.out;
  // From Logger at depth 0 the loop reaches Station7 at 1, its Tags folder at 2 and Tag29 at 3, so
  // a limit of 4 is deep enough to list the tags by way of the loop.
  EXPECT_NE(looped.out.find("Tag29"), std::string::npos) << looped.out;

  // Depth 0: the node alone.
  CtlRun alone = Ctl({"browse", kLogger + ".amount", "--depth", "0"});
  ASSERT_EQ(alone.code, 0) << alone.err;
  // The start node counts as one of the nodes, and its type and value are read even when nothing
  // below it is browsed.
  EXPECT_NE(alone.out.find(kLogger + ".amount  4:Amount  Variable  Int32 scalar rw = 1234\n\n1 nodes\n"),
            std::string::npos)
      << alone.out;

  // A node the PLC does not have, and one that does not parse: one line each.
  CtlRun unknown = Ctl({"browse", "ns=4;s=Station8"});
  EXPECT_EQ(unknown.code, 1);
  // The whole of stderr is compared, so any extra line would fail here.
  EXPECT_EQ(unknown.err, "korvi-pumping-logger-ctl: ns=4;s=Station8: no such node on the PLC (BadNodeIdUnknown)\n");
  CtlRun bad = Ctl({"browse", "ns=4;x=1"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(count(bad.err, "\n"), 1u) << bad.err;
  EXPECT_NE(bad.err.find("node id \"ns=4;x=1\" does not parse"), std::string::npos) << bad.err;
}

// Checks the JSON form with Station7 as the start. Depth counts from the start node, so
// requestStatus is at 2 here, while it is three levels below Objects.
TEST_F(CtlBrowse, JsonListsTheNodesWithTheirParentsAndVariables) {
  StartPlc();
  CtlRun r = Ctl({"browse", kStation, "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::map<std::string, std::string> j = parseJson(r.out);
  EXPECT_EQ(j["start"], kStation);
  EXPECT_EQ(j["depth"], "3");
  EXPECT_EQ(j["capped"], "false");
  // Station7, Logger, Tank, Tags, 5 + 1 + 30 variables.
  EXPECT_EQ(j["visited"], "40");
  std::map<std::string, std::map<std::string, std::string>> by_id;
  for (const auto& [path, value] : j) {
    if (!path.starts_with("nodes.")) continue;
    // Splits "nodes.12.parent" into the index and the field: the search from 6, just past
    // "nodes.", finds the dot at 8, which gives index "12" and field "parent". The id is then
    // looked up under "nodes.12.nodeId". That lookup may add a key to the map being walked, which
    // leaves the iterators of a std::map valid.
    std::size_t dot = path.find('.', 6);
    by_id[j["nodes." + path.substr(6, dot - 6) + ".nodeId"]][path.substr(dot + 1)] = value;
  }
  // Entries with the same id fall together into one, so 40 ids beside 40 visited nodes mean that
  // no node was listed twice.
  EXPECT_EQ(by_id.size(), 40u);
  std::map<std::string, std::string>& status = by_id[kLogger + ".requestStatus"];
  EXPECT_EQ(status["parent"], kLogger);
  EXPECT_EQ(status["depth"], "2");
  EXPECT_EQ(status["browseName"], "RequestStatus");
  EXPECT_EQ(status["namespaceIndex"], "4");
  EXPECT_EQ(status["displayName"], "RequestStatus");
  EXPECT_EQ(status["nodeClass"], "Variable");
  EXPECT_EQ(status["dataType"], "UInt16");
  EXPECT_EQ(status["dataTypeId"], "i=5");
  // In OPC UA a value rank of -1 is a scalar, and access level 3 is the read bit 1 plus the write
  // bit 2; the text form shows the same pair as "scalar rw".
  EXPECT_EQ(status["valueRank"], "-1");
  EXPECT_EQ(status["accessLevel"], "3");
  EXPECT_EQ(status["value"], "0");
  EXPECT_EQ(status["valueStatus"], "Good");
  // The start node has no parent in the listing, although Logger refers back to it.
  EXPECT_EQ(by_id[kStation]["parent"], "null");
  EXPECT_EQ(by_id[kStation]["nodeClass"], "Object");
  // An object carries no such key at all. The check uses count because [] would add the key and
  // yield an empty string.
  EXPECT_EQ(by_id[kStation].count("dataType"), 0u);
  EXPECT_EQ(by_id["ns=4;s=Station7.Tank.amount"]["dataType"], "Double");
}

// The walk stops at 5000 nodes, says so, and releases the continuation points it holds.
TEST_F(CtlBrowse, StopsAtTheNodeLimitAndReleasesItsContinuationPoints) {
  const std::string events = wd_ + "/events.jsonl";
  // 5200 extra nodes are more than the limit of 5000, so the walk cannot finish.
  StartPlc({.events_file = events, .extra_nodes = 5200});
  CtlRun r = Ctl({"browse", "--depth", "4"});
  // Reaching the limit is not an error: the tool lists what it has and exits with 0.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n5000 nodes; stopped at the limit of 5000 nodes: browse a node further down, or with a "
                       "smaller --depth\n"),
            std::string::npos)
      << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
  // The simulator's event file is the only witness of the release, as the tool's output does not
  // mention it.
  EXPECT_FALSE(testing_peer::PlcSim::EventsWith(events, "\"release\":true").empty());
  std::map<std::string, std::string> j = parseJson(Ctl({"browse", "--depth", "4", "--json"}).out);
  EXPECT_EQ(j["capped"], "true");
  EXPECT_EQ(j["visited"], "5000");
  EXPECT_EQ(j["limit"], "5000");
}

// A server whose continuation points bring nothing, forever: the walk releases them, names the node and ends.
TEST_F(CtlBrowse, ContinuationPointsThatBringNothingAreReleased) {
  const std::string events = wd_ + "/events.jsonl";
  StartPlc({.events_file = events, .endless_browse_next = true});
  CtlRun r = Ctl({"browse", "ns=4;s=Station7.Tags"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The 11 nodes are the Tags folder and the 10 tags of the first answer. The next answer has a
  // continuation point but no references, so the walk gives up on this node, keeps what it found
  // and still exits with 0.
  EXPECT_NE(r.out.find("\n11 nodes\ncould not browse ns=4;s=Station7.Tags: a continuation point without references\n"),
            std::string::npos)
      << r.out;
  // Exactly one release: the point is neither left open on the server nor released again and
  // again.
  EXPECT_EQ(testing_peer::PlcSim::EventsWith(events, "\"release\":true").size(), 1u);
}

TEST_F(CtlBrowse, ARefusedBrowseIsOneClearLine) {
  for (const char* status : {"BadServiceUnsupported", "BadUserAccessDenied"}) {
    SCOPED_TRACE(status);
    // The refusal is fixed when a simulator starts, so each status needs its own. The fixture's
    // sim_ stays unstarted, and the environment is therefore built by hand from this one's port.
    testing_peer::PlcSim refusing;
    ASSERT_TRUE(refusing.Start(0, 0, {.layout = "station7", .refuse_browse = status})) << "plc-sim did not start";
    Env env = {{"OPCUA_IP_ADDRESS", "127.0.0.1"}, {"OPCUA_PORT", std::to_string(refusing.port())},
               {"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd_ + "/storage"}};
    CtlRun r = Ctl({"browse"}, env);
    EXPECT_EQ(r.code, 1);
    // browse has nothing to show and writes only to stderr, while check below puts the same
    // refusal into its report on stdout.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvi-pumping-logger-ctl: the PLC at " + refusing.endpoint() +
                         " refuses to browse its address space (" + status +
                         "): allow Browse for this user on the PLC, or take the node ids from the PLC's program\n");
    CtlRun check = Ctl({"check"}, env);
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.out.find(std::string("\nnode search: cannot search the PLC for the nodes: the PLC refuses to "
                                         "browse its address space (") + status + ")\n"),
              std::string::npos)
        << check.out;
  }
}

// check names the candidates and prints a node map with which the service then hands an event over.
TEST_F(CtlBrowse, CheckFindsTheNodesAndTheServiceRunsWithItsNodeMap) {
  // Order matters from here on: check finds the ids, its node map goes into the sandbox, the
  // service handles one event with it, and a second check confirms the result.
  StartPlc();
  LocalApi api;
  Env env = PlcEnv();
  env.insert(env.end(), {{"KORVI_API_CONNECTION_STRING", api.base()},
                         {"KORVI_CLIENT_ID", "gw-7"},
                         {"KORVI_API_TOKEN", "tok-7"}});

  CtlRun check = Ctl({"check"}, env);
  // The search succeeds, but the node ids in use still point into namespace 3, where this PLC has
  // nothing, so check fails all the same.
  EXPECT_EQ(check.code, 1);
  const std::string& out = check.out;
  // Amount has two candidates: the one of type Int32 comes first, and the Double from the tank is
  // still shown, with the reason why it does not suit.
  for (const std::string& line : std::vector<std::string>{
           "FAIL node.RequestStatus: ns=3;s=\"LogPumpingData\".\"requestStatus\": no such node (BadNodeIdUnknown)\n",
           "  RequestStatus (requestStatus):\n    " + kLogger + ".requestStatus  4:RequestStatus  UInt16, writable\n",
           "  PumpstationName (pumpstation):\n    " + kLogger + ".pumpstation  4:PumpStation  String\n",
           "  SourceName (source):\n    " + kLogger + ".source  4:Source  String\n",
           "  DestinationName (destination):\n    " + kLogger + ".destination  4:Destination  String\n",
           "  Amount (amount):\n    " + kLogger + ".amount  4:Amount  Int32\n"
           "    ns=4;s=Station7.Tank.amount  4:amount  Double  (does not suit: type Double, the handshake needs "
           "Int32)\n",
           "all five are under " + kLogger + " (4:Logger)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  const std::string kIntro = "node map with these ids (pumping-logger-nodes.yaml):\n";
  ASSERT_NE(out.find(kIntro), std::string::npos) << out;
  // Takes everything after the heading to the end of the output, so the comparison below also
  // proves that nothing follows the node map and it can be pasted unchanged.
  const std::string node_map = out.substr(out.find(kIntro) + kIntro.size());
  EXPECT_EQ(node_map, "LogPumpingNode:\n"
                      "  RequestStatus: " + kLogger + ".requestStatus\n"
                      "  PumpstationName: " + kLogger + ".pumpstation\n"
                      "  SourceName: " + kLogger + ".source\n"
                      "  DestinationName: " + kLogger + ".destination\n"
                      "  Amount: " + kLogger + ".amount\n");

  // --json carries the same.
  std::map<std::string, std::string> j = parseJson(Ctl({"check", "--json"}, env).out);
  EXPECT_EQ(j["nodeSearch.commonParent"], kLogger);
  EXPECT_EQ(j["nodeSearch.nodeMap"], node_map);
  // Indexes count from 0: keys.4 is the fifth key and candidates.1 the second candidate, the
  // tank's Double.
  EXPECT_EQ(j["nodeSearch.keys.4.key"], "Amount");
  EXPECT_EQ(j["nodeSearch.keys.4.candidates.1.nodeId"], "ns=4;s=Station7.Tank.amount");
  EXPECT_EQ(j["nodeSearch.keys.4.candidates.1.suits"], "false");

  // The node map pasted as it is: the service hands over an event at the PLC's own ids.
  // The service runs as the service's user, as systemd runs it.
  ASSERT_EQ(box_.Run({"install", "-d", "-o", "nobody", "-g", "nogroup", "/etc/korvi-gateway", "/var/lib/korvi-gateway",
                      "/var/log/korvi-pumping-logger"})
                .code,
            0);
  ASSERT_TRUE(box_.WriteFile("/etc/korvi-gateway/pumping-logger-nodes.yaml", node_map));
  // The file was written after the directories were given away, so it needs its own change of
  // owner.
  ASSERT_EQ(box_.Run({"chown", "nobody:nogroup", "/etc/korvi-gateway/pumping-logger-nodes.yaml"}).code, 0);
  ctl_harness::GiveToServiceUser(wd_);
  // setpriv drops to the service's user and then executes the service in its own place, leaving no
  // parent process in between that would have to pass on the SIGINT sent below.
  auto service = box_.Start({.binary = "setpriv",
                             .args = {"--reuid=nobody", "--regid=nogroup", "--init-groups", "--", harness::ServiceBinary()},
                             .working_dir = wd_,
                             .env = env});
  // The trigger must not be written before the service watches the node, so the test waits for its
  // log line.
  ASSERT_TRUE(service->WaitForStderr("[MONITOR-START]", 60s)) << service->Stderr();
  EXPECT_NE(service->Stderr().find("node=" + kLogger + ".requestStatus"), std::string::npos) << service->Stderr();
  {
    opcua::OpcuaClient plc = opcua::NewOpcuaClient(sim_.endpoint());
    using opcua::BuiltinType;
    using opcua::Variant;
    // The amount is set before the request status, so that it is already in place when the status
    // change starts the event. The last check reads the same 700 back.
    ASSERT_TRUE(plc.WriteValue(kLogger + ".amount", Variant::Scalar<BuiltinType::kInt32>(700)).has_value());
    // Declared before the observer thread, so it is destroyed after it: the handler writes into it
    // until that thread has been joined.
    fakes::SeenValues seen;
    std::jthread observer([&](std::stop_token stop) {
      plc.MonitorNode(
          kLogger + ".requestStatus", [&](opcua::Subscription&, const opcua::DataChangeMessage& m) { seen.Add(m); }, stop);
    });
    // The first value shows that the subscription is delivering. Writing the trigger earlier could
    // let the status changes pass unseen.
    seen.WaitFor(1);
    ASSERT_TRUE(plc.WriteValue(kLogger + ".requestStatus", Variant::Scalar<BuiltinType::kUInt16>(10)).has_value());
    std::vector<std::string> values = seen.WaitForTail({"30", "0"});
    // The thread is stopped and joined before Close, because MonitorNode is using the client until
    // it returns.
    observer.request_stop();
    observer.join();
    plc.Close();
    // WaitForTail also returns when its time runs out, perhaps with fewer values. With one value,
    // size() - 2 would wrap around to a huge index, so the test stops here instead.
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values[values.size() - 2], "30") << service->Stderr();
  }
  // The status has gone back to 0 by now, and the one event must have made one request, not
  // several.
  EXPECT_EQ(api.posts(), 1);
  service->Signal(SIGINT);
  // The service has to be gone before check runs again with the same environment and storage path.
  ASSERT_TRUE(service->Wait(30s).has_value());

  // With the new node map, check passes the nodes and searches no more.
  CtlRun again = Ctl({"check"}, env);
  // The values come from the run above: the status is back at 0, and the amount is the 700 written
  // by the test.
  EXPECT_NE(again.out.find("ok   node.RequestStatus: " + kLogger + ".requestStatus: UInt16 = 0, writable\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("ok   node.Amount: " + kLogger + ".amount: Int32 = 700\n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("node search"), std::string::npos) << again.out;
}

}  // namespace
