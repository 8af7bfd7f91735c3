// The real service outside test mode, in a sandbox, against plc-sim and a local API on 127.0.0.1: one
// pumping event raised by the PLC side goes end to end to the API, and the PLC hears 30 and then 0.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "opcua/client.h"
#include "process_harness.h"
#include "tests/fakes/loopback_http.h"
#include "tests/fakes/seen_values.h"
#include "tests/fakes/thread_count.h"
#include "tests/integration/plc_sim.h"

namespace {

using namespace std::chrono_literals;
using opcua::BuiltinType;
using opcua::Variant;

using testing_peer::kRequestStatus;

// A loopback HTTP receiver: records "<path> <body>" of the POSTs whose path matches and answers them
// with `reply`; with `hold`, only once the receiver is destroyed. By default the cloud API, accepting
// every point at once.
class LocalApi {
 public:
  explicit LocalApi(const std::string& pattern = ".*", std::string reply = R"([{"success":true}])", bool hold = false)
      : http_([&](httplib::Server& s) {
          s.Post(pattern, [this, reply, hold](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock l(mu_);
            bodies_.push_back(req.path + " " + req.body);
            cv_.notify_all();
            if (hold) cv_.wait(l, [&] { return ending_; });
            res.set_content(reply, "application/json");
          });
        }) {}
  ~LocalApi() {
    std::lock_guard l(mu_);
    ending_ = true;  // held posts are answered, so that the server can stop
    cv_.notify_all();
  }
  std::string base() const { return http_.Url("/v1"); }
  int port() const { return http_.port(); }
  std::vector<std::string> WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return bodies_.size() >= n; });
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  bool ending_ = false;
  fakes::LoopbackHttp http_;
};


// A file for plc-sim's session events, removed at the end.
class EventsFile {
 public:
  EventsFile() {
    char tmpl[] = "/tmp/plc-sim-events-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
  }
  ~EventsFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::pair<std::string, std::string>> liveEnv(const testing_peer::PlcSim& sim, const LocalApi& api,
                                                         const std::string& wd) {
  return {{"OPCUA_IP_ADDRESS", "127.0.0.1"},
          {"OPCUA_PORT", std::to_string(sim.port())},
          {"KORVI_API_CONNECTION_STRING", api.base()},
          {"KORVI_CLIENT_ID", "gw-9"},
          {"KORVI_API_TOKEN", "tok-9"},
          {"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd + "/storage"}};
}

TEST(HandshakeProcess, LiveEventIsDeliveredAndAnsweredThirtyThenZero) {
  if (!harness::Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  harness::Sandbox box;
  ASSERT_TRUE(box.ok()) << box.error();
  std::string wd = box.MakeWorkDir();

  // The PLC side: the event's values, and a watch on the request status.
  opcua::OpcuaClient plc = opcua::NewOpcuaClient(sim.endpoint());
  auto write = [&](const std::string& leaf, const Variant& v) {
    ASSERT_TRUE(plc.WriteValue(R"(ns=3;s="LogPumpingData".")" + leaf + "\"", v));
  };
  write("pumpstation", Variant::Scalar<BuiltinType::kString>(std::string("Station P")));
  write("source", Variant::Scalar<BuiltinType::kString>(std::string("Tank S")));
  write("destination", Variant::Scalar<BuiltinType::kString>(std::string("Tank D")));
  write("amount", Variant::Scalar<BuiltinType::kInt32>(1500));
  write("requestStatus", Variant::Scalar<BuiltinType::kUInt16>(0));
  fakes::SeenValues seen;
  std::jthread observer([&](std::stop_token stop) {
    plc.MonitorNode(
        kRequestStatus, [&](opcua::Subscription&, const opcua::DataChangeMessage& m) { seen.Add(m); }, stop);
  });

  auto p = box.Start({.working_dir = wd, .env = liveEnv(sim, api, wd)});
  ASSERT_TRUE(p);
  // The watcher has reset the status (or left a pending request) before it starts monitoring.
  ASSERT_TRUE(p->WaitForStderr("[MONITOR-START]", 30s)) << p->Stderr();
  write("requestStatus", Variant::Scalar<BuiltinType::kUInt16>(10));

  std::vector<std::string> bodies = api.WaitFor(1, 30s);
  ASSERT_EQ(bodies.size(), 1u) << p->Stderr();
  EXPECT_EQ(bodies[0].rfind("/v1/livedata/gw-9/values [{\"measurement\":\"logPumping\",", 0), 0u) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("value":1500,"tagkey":"","tagvalue":"",)"
                           R"("tags":{"destination":"Tank D","pumpstation":"Station P","source":"Tank S"}}])"),
            std::string::npos)
      << bodies[0];
  std::vector<std::string> values = seen.WaitForTail({"10", "20", "30", "0"});
  ASSERT_GE(values.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(values.end() - 4, values.end()), (std::vector<std::string>{"10", "20", "30", "0"}))
      << p->Stderr();

  // Idle, the service waits on four threads at most: the main loop, the session's I/O, the publisher that
  // also runs the deliveries, and room for one more (a log file upkeep or a name lookup comes and goes).
  std::size_t threads = 0;
  for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    threads = fakes::ThreadCount(p->pid());
    if (threads <= 4) break;
  }
  EXPECT_LE(threads, 4u);

  ASSERT_TRUE(p->WaitUntilCatching(SIGINT, 30s));
  ASSERT_TRUE(p->Signal(SIGINT));
  auto exit = p->Wait(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << p->Stderr();

  observer.request_stop();
  observer.join();
  plc.Close();
}

// SIGINT in the middle of a handshake: from the shutdown on the service writes nothing to the PLC, whether
// it comes between the 10 and the 20, between the 20 and the delivery, or during the delivery (the
// cancelled post leaves the event in the buffer). The request stays on the PLC as it was: a pending 10 is
// processed at the next start.
TEST(HandshakeProcess, AnInterruptDuringAHandshakeWritesNothingMoreToThePlc) {
  if (!harness::Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  opcua::OpcuaClient plc = opcua::NewOpcuaClient(sim.endpoint());
  harness::Sandbox box;
  ASSERT_TRUE(box.ok()) << box.error();

  struct Case {
    const char* name;
    bool hold_post;         // the API keeps the post: the interrupt comes during the delivery
    std::string interrupt_after;  // in standard error
    std::string want_status;      // the PLC's request status after the end
  };
  const Case kCases[] = {
      {"between the 10 and the 20", false, "Request status changed too: 10", "10"},
      {"between the 20 and the delivery", false, "Value: 20", "20"},
      {"during the delivery", true, "", "20"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plc.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(0)));
    LocalApi api(".*", R"([{"success":true}])", c.hold_post);
    std::string wd = box.MakeWorkDir();
    auto env = liveEnv(sim, api, wd);
    env.emplace_back("DEBUG_MODE", "true");
    auto p = box.Start({.working_dir = wd, .env = env});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForStderr("[MONITOR-START]", 30s)) << p->Stderr();
    ASSERT_TRUE(p->WaitUntilCatching(SIGINT, 30s));
    ASSERT_TRUE(plc.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(10)));
    if (c.hold_post) {
      ASSERT_EQ(api.WaitFor(1, 30s).size(), 1u) << p->Stderr();
    } else {
      ASSERT_TRUE(p->WaitForStderr(c.interrupt_after, 30s)) << p->Stderr();
    }
    size_t before = p->Stderr().size();
    ASSERT_TRUE(p->Signal(SIGINT));
    auto exit = p->Wait(60s);
    ASSERT_TRUE(exit.has_value()) << p->Stderr();
    EXPECT_EQ(exit->code, 0) << p->Stderr();
    EXPECT_NE(p->Stdout().find("graceful shutdown interrupt"), std::string::npos) << p->Stdout();

    std::string after = p->Stderr().substr(before);
    EXPECT_EQ(after.find("Writing Node"), std::string::npos) << after;
    EXPECT_EQ(after.find("Write OPCUA Value failed"), std::string::npos) << after;
    base::Result<std::vector<opcua::DataValue>> status = plc.ReadValues(std::vector<std::string>{kRequestStatus});
    ASSERT_TRUE(status) << status.error().text;
    ASSERT_TRUE(status->at(0).value);
    EXPECT_EQ(opcua::ToString(*status->at(0).value), c.want_status) << p->Stderr();
  }
  plc.Close();
}

// The service asks for a short session timeout and closes its session before it ends itself, so that
// restarts never pile sessions up on the PLC: on a settings change (status 0) and on a fatal error
// (status 1; here a request-status node the PLC does not have).
TEST(HandshakeProcess, ExitsCloseTheSessionOnThePlc) {
  if (!harness::Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
  EventsFile events;
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start(0, 0, {.events_file = events.path()})) << "plc-sim did not start";
  LocalApi api;
  harness::Sandbox box;
  ASSERT_TRUE(box.ok()) << box.error();
  const std::string settings = "/etc/korvi-gateway/korvi-pumping-logger-config.yaml";

  {
    SCOPED_TRACE("settings changed");
    std::string wd = box.MakeWorkDir();
    auto p = box.Start({.working_dir = wd, .env = liveEnv(sim, api, wd)});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForStderr("[MONITOR-START]", 30s)) << p->Stderr();
    std::vector<std::string> created = testing_peer::PlcSim::EventsWith(events.path(), "create_session");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find("\"requestedTimeout\":120000,"), std::string::npos) << created[0];

    std::optional<std::string> text = box.ReadFile(settings);
    ASSERT_TRUE(text);
    ASSERT_TRUE(box.WriteFile(settings, *text + "\n", 0600));
    auto exit = p->Wait(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0) << p->Stderr();
    // Closed by the client: a session left behind would end only by its timeout, minutes later.
    std::vector<std::string> closed = testing_peer::PlcSim::EventsWith(events.path(), "session_closed");
    ASSERT_EQ(closed.size(), 1u) << p->Stderr();
    EXPECT_NE(closed[0].find("\"reason\":\"CloseSession\""), std::string::npos) << closed[0];
  }
  {
    SCOPED_TRACE("fatal error");
    ASSERT_TRUE(box.WriteFile("/etc/korvi-gateway/pumping-logger-nodes.yaml",
                              "LogPumpingNode:\n"
                              "  RequestStatus: ns=3;s=\"LogPumpingData\".\"missing\"\n"
                              "  PumpstationName: ns=3;s=\"LogPumpingData\".\"pumpstation\"\n"
                              "  SourceName: ns=3;s=\"LogPumpingData\".\"source\"\n"
                              "  DestinationName: ns=3;s=\"LogPumpingData\".\"destination\"\n"
                              "  Amount: ns=3;s=\"LogPumpingData\".\"amount\"\n"));
    std::string wd = box.MakeWorkDir();
    auto p = box.Start({.working_dir = wd, .env = liveEnv(sim, api, wd)});
    ASSERT_TRUE(p);
    auto exit = p->Wait(60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1) << p->Stderr();
    EXPECT_NE(p->Stderr().find("level=fatal"), std::string::npos) << p->Stderr();
    std::vector<std::string> closed = testing_peer::PlcSim::EventsWith(events.path(), "session_closed", 2);
    ASSERT_EQ(closed.size(), 2u) << p->Stderr();
    EXPECT_NE(closed[1].find("\"reason\":\"CloseSession\""), std::string::npos) << closed[1];
  }
}

// A wrong password: the PLC refuses every activation and the service tries again every 5 s. Each session
// it made is closed again at once instead of holding one of the PLC's slots until its timeout.
TEST(HandshakeProcess, SessionsWhoseActivationIsRefusedAreClosedOnThePlc) {
  if (!harness::Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
  EventsFile events;
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start(0, 0, {.events_file = events.path()})) << "plc-sim did not start";
  LocalApi api;
  harness::Sandbox box;
  ASSERT_TRUE(box.ok()) << box.error();
  std::string wd = box.MakeWorkDir();
  std::filesystem::create_directories(wd + "/pki/trusted");
  std::filesystem::copy_file(testing_peer::PlcSim::ServerCertificatePath(), wd + "/pki/trusted/plc.pem");
  auto env = liveEnv(sim, api, wd);
  env.insert(env.end(), {{"OPCUA_TLS_ENABLED", "true"},
                         {"OPCUA_USERNAME", "plcuser"},
                         {"OPCUA_PASSWORD", "wrong"},
                         {"KORVI_PUMPING_LOGGER_PKI_PATH", wd + "/pki"}});
  auto p = box.Start({.working_dir = wd, .env = env});
  ASSERT_TRUE(p);

  constexpr size_t kAttempts = 3;
  std::vector<std::string> closed = testing_peer::PlcSim::EventsWith(events.path(), "session_closed", kAttempts, 60s);
  std::vector<std::string> created = testing_peer::PlcSim::EventsWith(events.path(), "create_session", kAttempts);
  ASSERT_GE(created.size(), kAttempts) << p->Stderr();
  ASSERT_GE(closed.size(), kAttempts) << p->Stderr();
  for (size_t i = 0; i < kAttempts; ++i) {
    // {"event":"create_session",...,"sessionName":"ualink-..."}: the session of the same name was closed by
    // the client, and the PLC was left with none.
    size_t at = created[i].find("\"sessionName\":");
    ASSERT_NE(at, std::string::npos) << created[i];
    std::string name = created[i].substr(at, created[i].find('"', at + 15) + 1 - at);
    SCOPED_TRACE(name);
    auto it = std::find_if(closed.begin(), closed.end(), [&](const std::string& l) { return l.find(name) != std::string::npos; });
    ASSERT_NE(it, closed.end()) << p->Stderr();
    EXPECT_NE(it->find("\"reason\":\"CloseSession\""), std::string::npos) << *it;
    EXPECT_NE(it->find("\"sessions\":0}"), std::string::npos) << *it;
  }
  // What the service reports is the refused activation.
  EXPECT_NE(p->Stderr().find("activate session: "), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("BadUserAccessDenied"), std::string::npos) << p->Stderr();
}

// The report that matters most arrives: when the PLC is lost, the fatal entry's report is sent before
// the process ends.
TEST(HandshakeProcess, TheFatalReportOfALostPlcReachesTheReceiver) {
  if (!harness::Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  LocalApi reports(R"(/api/(\d+)/envelope/)", R"({"id":"0"})");  // error reports
  harness::Sandbox box;
  ASSERT_TRUE(box.ok()) << box.error();
  std::string wd = box.MakeWorkDir();
  auto env = liveEnv(sim, api, wd);
  env.emplace_back("SENTRY_DSN",
                   "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(reports.port()) + "/7");
  auto p = box.Start({.working_dir = wd, .env = env});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr("[MONITOR-START]", 30s)) << p->Stderr();
  sim.Stop();
  auto exit = p->Wait(90s);  // the keep-alive notices within 25 s plus a read's time-out
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1) << p->Stderr();
  bool fatal_reported = false;
  for (const std::string& b : reports.WaitFor(0, 0s)) fatal_reported |= b.find(R"("level":"fatal")") != std::string::npos;
  EXPECT_TRUE(fatal_reported) << p->Stderr();
}

// A PLC whose session slots are all taken refuses the service's session; the service says why and
// connects as soon as a slot is free.
TEST(HandshakeProcess, NoFreeSessionSlotIsExplainedAndTheServiceConnectsOnceOneIsFree) {
  if (!harness::Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start(0, 0, {.max_sessions = 1})) << "plc-sim did not start";
  LocalApi api;
  harness::Sandbox box;
  ASSERT_TRUE(box.ok()) << box.error();
  std::string wd = box.MakeWorkDir();

  opcua::OpcuaClient other = opcua::NewOpcuaClient(sim.endpoint());  // an HMI holding the only slot
  auto p = box.Start({.working_dir = wd, .env = liveEnv(sim, api, wd)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr("no session slot left (BadTooManySessions)", 30s)) << p->Stderr();
  EXPECT_NE(p->Stderr().find("StatusBadTooManySessions"), std::string::npos) << p->Stderr();
  EXPECT_EQ(p->Stderr().find("OPCUA connected"), std::string::npos) << p->Stderr();
  other.Close();
  // node-opcua limited to one session now and then refuses the first subscription of the new session
  // (BadSessionIdInvalid), which ends the service: what counts here is that the session is made.
  EXPECT_TRUE(p->WaitForStderr("OPCUA connected", 30s)) << p->Stderr();
  p->Signal(SIGINT);
  EXPECT_TRUE(p->Wait(30s).has_value()) << p->Stderr();
}

}  // namespace
