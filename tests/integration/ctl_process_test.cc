// korvi-pumping-logger-ctl as an operator runs it: check against plc-sim and a loopback API, status and
// buffer commands next to the running service.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/store.h"
#include "opcua/certificate.h"
#include "plc_sim.h"
#include "service_test.h"
#include "tests/fakes/loopback_http.h"

namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

class LocalApi {
 public:
  LocalApi()
      : http_([this](httplib::Server& s) {
          s.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++posts_;
            res.set_content(R"([{"success":true}])", "application/json");
          });
        }) {}
  std::string base() const { return http_.Url("/v1"); }
  int posts() const { return posts_; }

 private:
  std::atomic<int> posts_{0};
  fakes::LoopbackHttp http_;
};

struct CtlRun {
  int code;
  std::string out;
  std::string err;
};

class CtlProcess : public harness::ServiceTest {
 protected:

  Env LiveEnv(int plc_port, const std::string& api_base) const {
    return {{"OPCUA_IP_ADDRESS", "127.0.0.1"},
            {"OPCUA_PORT", std::to_string(plc_port)},
            {"KORVI_API_CONNECTION_STRING", api_base},
            {"KORVI_CLIENT_ID", "gw-9"},
            {"KORVI_API_TOKEN", "tok-secret-9"},
            {"KORVI_PUMPING_LOGGER_PKI_PATH", wd_ + "/pki"},
            {"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd_ + "/storage"}};
  }

  CtlRun Ctl(const std::vector<std::string>& args, const Env& env) {
    std::vector<std::string> all = {"-C", wd_};
    all.insert(all.end(), args.begin(), args.end());
    auto p = box_.Start({.binary = KORVI_CTL_BINARY, .args = all, .working_dir = wd_, .env = env});
    auto exit = p->Wait(90s);
    EXPECT_TRUE(exit.has_value()) << "ctl did not end: " << p->Stdout();
    return {exit ? exit->code : -1, p->Stdout(), p->Stderr()};
  }

  // `status` once its output holds `text`, or after 60 s whatever it says.
  CtlRun StatusOnceItShows(const std::string& text, const Env& env) {
    CtlRun run = Ctl({"status"}, env);
    for (auto until = std::chrono::steady_clock::now() + 60s;
         run.out.find(text) == std::string::npos && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      run = Ctl({"status"}, env);
    }
    return run;
  }

  void WriteNodeMap(const std::string& amount, const std::string& source) {
    std::ofstream(wd_ + "/pumping-logger-nodes.yaml")
        << "LogPumpingNode:\n"
           "  RequestStatus: 'ns=3;s=\"LogPumpingData\".\"requestStatus\"'\n"
           "  PumpstationName: 'ns=3;s=\"LogPumpingData\".\"pumpstation\"'\n"
           "  SourceName: '" << source << "'\n"
           "  DestinationName: 'ns=3;s=\"LogPumpingData\".\"destination\"'\n"
           "  Amount: '" << amount << "'\n";
  }

};

TEST_F(CtlProcess, UsageErrorsExitTwoAndHelpAndVersionZero) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"check", "--bogus"}, {"buffer"}, {"buffer", "export"}, {"status", "--yes"}, {}}) {
    CtlRun r = Ctl(args, {});
    EXPECT_EQ(r.code, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("Try 'korvi-pumping-logger-ctl --help'"), std::string::npos) << r.err;
  }
  CtlRun help = Ctl({"--help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("buffer purge [--yes]"), std::string::npos);
  CtlRun version = Ctl({"--version"}, {});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("korvi-pumping-logger-ctl ")) << version.out;
}

TEST_F(CtlProcess, CheckPassesAGoodSetUpAndNamesEachFault) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;

  CtlRun good = Ctl({"check"}, LiveEnv(sim.port(), api.base()));
  EXPECT_EQ(good.code, 0) << good.out << good.err;
  for (const char* line : {"ok   plc.tcp", "ok   plc.endpoints", "ok   plc.security: None offered",
                           "ok   plc.session: activated as anonymous",
                           "ok   node.RequestStatus: ns=3;s=\"LogPumpingData\".\"requestStatus\": UInt16 = 0, writable",
                           "ok   node.SourceName: ns=3;s=\"LogPumpingData\".\"source\": String = Tank A",
                           "ok   node.Amount: ns=3;s=\"LogPumpingData\".\"amount\": Int32 = 1234", "ok   api.reach",
                           "ok   buffer"}) {
    EXPECT_NE(good.out.find(line), std::string::npos) << line << "\n" << good.out;
  }
  EXPECT_EQ(good.out.find("tok-secret-9"), std::string::npos) << "the token is shown";
  EXPECT_NE(good.out.find("korvi_api_token: ********"), std::string::npos);
  EXPECT_EQ(api.posts(), 0) << "check posted a point";
  EXPECT_FALSE(std::filesystem::exists(wd_ + "/korvi-pumping-logger-config.yaml")) << "check wrote settings";

  CtlRun json = Ctl({"check", "--json"}, LiveEnv(sim.port(), api.base()));
  EXPECT_EQ(json.code, 0);
  EXPECT_TRUE(json.out.starts_with("{\"facts\":{")) << json.out;
  EXPECT_NE(json.out.find("\"ok\":true}\n"), std::string::npos) << json.out;

  // A node that does not exist and one of the wrong type; an API host that does not listen.
  WriteNodeMap(R"(ns=3;s="LogPumpingData"."requestStatus")", R"(ns=3;s="LogPumpingData"."nope")");
  Env env = LiveEnv(sim.port(), "http://127.0.0.1:1/v1");
  CtlRun bad = Ctl({"check"}, env);
  EXPECT_EQ(bad.code, 1) << bad.out;
  for (const char* line : {"FAIL node.SourceName: ns=3;s=\"LogPumpingData\".\"nope\": no such node",
                           "FAIL node.Amount: ns=3;s=\"LogPumpingData\".\"requestStatus\": type UInt16, the handshake "
                           "needs a scalar of type Int32",
                           "FAIL api.reach: cannot reach \"http://127.0.0.1:1/v1/livedata/gw-9/values\"",
                           "ok   node.PumpstationName"}) {
    EXPECT_NE(bad.out.find(line), std::string::npos) << line << "\n" << bad.out;
  }
}

TEST_F(CtlProcess, CheckWithSecurityNamesAnUntrustedCertificateAndAWrongPassword) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  Env env = LiveEnv(sim.port(), api.base());
  env.insert(env.end(), {{"OPCUA_TLS_ENABLED", "true"}, {"OPCUA_USERNAME", "plcuser"}, {"OPCUA_PASSWORD", "wrong"}});

  CtlRun untrusted = Ctl({"check"}, env);
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_NE(untrusted.out.find("FAIL plc.certificate: subject "), std::string::npos) << untrusted.out;
  EXPECT_NE(untrusted.out.find("hint: after comparing the thumbprint with the PLC's: mv " + wd_ + "/pki/rejected/"),
            std::string::npos)
      << untrusted.out;

  std::filesystem::create_directories(wd_ + "/pki/trusted");
  std::filesystem::copy_file(testing_peer::PlcSim::ServerCertificatePath(), wd_ + "/pki/trusted/plc.pem");
  CtlRun wrong = Ctl({"check"}, env);
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.out.find("ok   plc.certificate: subject "), std::string::npos) << wrong.out;
  EXPECT_NE(wrong.out.find("FAIL plc.session: user \"plcuser\""), std::string::npos) << wrong.out;
  EXPECT_NE(wrong.out.find("hint: wrong user name or password"), std::string::npos) << wrong.out;
  EXPECT_EQ(wrong.out.find("wrong\n"), std::string::npos);

  env.back().second = "plcpass";
  CtlRun good = Ctl({"check"}, env);
  EXPECT_EQ(good.code, 0) << good.out;
  EXPECT_NE(good.out.find("ok   plc.session: activated as user \"plcuser\""), std::string::npos) << good.out;
  EXPECT_FALSE(std::filesystem::exists(wd_ + "/key.pem")) << "check made the service's key";
}

// The client certificate in use and the next one, made before its end, with their thumbprints and ends; the
// tool reads them and writes neither.
TEST_F(CtlProcess, StatusAndCheckShowTheClientCertificateAndTheNextOne) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(opcua::WriteNewClientKeyPair("urn:ualink:client", wd_ + "/cert.pem", wd_ + "/key.pem",
                                           now - std::chrono::days(340)));
  ASSERT_TRUE(opcua::WriteNewClientKeyPair("urn:ualink:client", wd_ + "/next-cert.pem", wd_ + "/next-key.pem", now));
  auto shown = [&](const std::string& name) {
    opcua::ClientKeyPair pair = *opcua::LoadClientKeyPair(wd_ + "/" + name, wd_ + "/" + (name == "cert.pem" ? "key.pem" : "next-key.pem"));
    opcua::CertificateFacts facts = *opcua::ReadCertificateFacts(pair.certificate);
    return name + ": SHA-1 " + facts.thumbprint + ", valid until " + opcua::UtcText(facts.not_after);
  };
  const std::string current = shown("cert.pem"), next = shown("next-cert.pem");
  Env env = LiveEnv(sim.port(), api.base());
  env.insert(env.end(), {{"OPCUA_TLS_ENABLED", "true"}, {"OPCUA_USERNAME", "plcuser"}, {"OPCUA_PASSWORD", "plcpass"}});
  std::filesystem::create_directories(wd_ + "/pki/trusted");
  std::filesystem::copy_file(testing_peer::PlcSim::ServerCertificatePath(), wd_ + "/pki/trusted/plc.pem");

  CtlRun status = Ctl({"status"}, env);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nclient_certificate: " + current + "\nnext_client_certificate: " + next + "\n"),
            std::string::npos)
      << status.out;
  CtlRun check = Ctl({"check"}, env);
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("\nclient_certificate: cert.pem of the working directory; " + current +
                           "\nnext_client_certificate: " + next + "\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("ok   plc.certificate: subject "), std::string::npos) << check.out;
  EXPECT_EQ(shown("cert.pem"), current);
  EXPECT_EQ(shown("next-cert.pem"), next);
}

// A PLC certificate from a trusted CA that names another device: check names what fails and the two cures.
TEST_F(CtlProcess, CheckNamesWhatACaIssuedPlcCertificateFails) {
  ASSERT_TRUE(testing_peer::MakeCaIssuedCertificate(wd_, "hmi", "URI:urn:plant:hmi-3,IP:10.0.0.9"));
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start(0, 0, {.certificate_file = wd_ + "/hmi.pem", .private_key_file = wd_ + "/hmi.key",
                               .application_uri = "urn:plant:plc-1"}));
  LocalApi api;
  Env env = LiveEnv(sim.port(), api.base());
  env.insert(env.end(), {{"OPCUA_TLS_ENABLED", "true"}, {"OPCUA_USERNAME", "plcuser"}, {"OPCUA_PASSWORD", "plcpass"}});
  std::filesystem::create_directories(wd_ + "/pki/trusted");
  std::filesystem::copy_file(wd_ + "/ca.pem", wd_ + "/pki/trusted/plant-ca.pem");

  CtlRun check = Ctl({"check"}, env);
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("FAIL plc.certificate: subject /CN=hmi, SHA-1 "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(" issued by /CN=plant-CA is refused: it names the application URI \"urn:plant:hmi-3\", "
                           "not the server's \"urn:plant:plc-1\"; it does not name the endpoint's host 127.0.0.1 "
                           "(its names: IP:10.0.0.9)\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("hint: give the PLC a certificate from its CA that passes these checks, or copy this very "
                           "certificate into " + wd_ + "/pki/trusted/ to accept it as it is"),
            std::string::npos)
      << check.out;
  EXPECT_FALSE(std::filesystem::exists(wd_ + "/pki/rejected")) << "offered for trusted/";
}

TEST_F(CtlProcess, StatusAndBufferWhileTheServiceRunsThenPurgeAfterItStops) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  {
    auto store = buffer::Store::Open(wd_ + "/storage");
    ASSERT_TRUE(store.has_value()) << store.error().text;
    std::vector<buffer::IPoint> points;
    for (int i = 0; i < 3; ++i) {
      points.push_back({"logPumping", "2025-06-30T10:1" + std::to_string(i) + ":00Z", 100.0 + i, "", "",
                        std::map<std::string, std::string>{{"pumpstation", "P1"}, {"source", "A"}, {"destination", "B"}}});
    }
    ASSERT_TRUE((*store)->SavePoints(points).has_value());
  }
  // The API does not listen: the service keeps the points.
  Env env = LiveEnv(sim.port(), "http://127.0.0.1:1/v1");
  auto service = box_.Start({.working_dir = wd_, .env = env});
  ASSERT_TRUE(service->WaitUntilCatching(SIGINT, 60s)) << service->Stderr();

  // The session's state reaches the status file soon after the service connects.
  const std::string connected = "plc: connected (opc.tcp://127.0.0.1:" + std::to_string(sim.port()) + ", None) since ";
  CtlRun status = StatusOnceItShows(connected, env);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("service: running (process " + std::to_string(service->pid())), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find(connected), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nlast_delivery: none since the service started at 20"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("buffered_points: 3\noldest_point: 2025-06-30T10:10:00Z\nnewest_point: 2025-06-30T10:12:00Z\n"),
            std::string::npos)
      << status.out;
  CtlRun json = Ctl({"status", "--json"}, env);
  EXPECT_NE(json.out.find("\"service_running\":true"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"plc\":\"connected\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"status_current\":true"), std::string::npos) << json.out;

  CtlRun list = Ctl({"buffer", "list"}, env);
  EXPECT_NE(list.out.find("2025-06-30T10:11:00Z  P1  A  B  101\n"), std::string::npos) << list.out;
  CtlRun exported = Ctl({"buffer", "export", "-"}, env);
  EXPECT_NE(exported.out.find(
                R"({"measurement":"logPumping","time":"2025-06-30T10:10:00Z","value":100,"tagkey":"","tagvalue":"","tags":{"destination":"B","pumpstation":"P1","source":"A"}})"
                "\n"),
            std::string::npos)
      << exported.out;

  CtlRun refused = Ctl({"buffer", "purge", "--yes"}, env);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("the service is running"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing was removed"), std::string::npos);

  service->Signal(SIGINT);
  ASSERT_TRUE(service->Wait(30s).has_value());
  CtlRun stopped = Ctl({"status"}, env);
  EXPECT_NE(stopped.out.find("service: not running"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("(last reported by process " + std::to_string(service->pid()) + ", which no longer runs)"),
            std::string::npos)
      << stopped.out;
  CtlRun purged = Ctl({"buffer", "purge", "--yes"}, env);
  EXPECT_EQ(purged.code, 0) << purged.err;
  EXPECT_EQ(purged.out, "removed 3 points\n");
  EXPECT_NE(Ctl({"status"}, env).out.find("buffered_points: 0"), std::string::npos);
}

TEST_F(CtlProcess, StatusShowsTheLastDeliveryOfTheRunningService) {
  LocalApi api;
  Env env = LiveEnv(1, api.base());
  env.emplace_back("TEST_MODE", "true");
  auto service = box_.Start({.working_dir = wd_, .env = env});
  ASSERT_TRUE(service->WaitUntilCatching(SIGINT, 60s)) << service->Stderr();

  CtlRun status = StatusOnceItShows("\nlast_delivery: 20", env);
  EXPECT_GT(api.posts(), 0);
  EXPECT_NE(status.out.find("plc: none, test mode\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nlast_delivery: 20"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("which no longer runs"), std::string::npos) << status.out;
  service->Signal(SIGINT);
  EXPECT_TRUE(service->Wait(30s).has_value());
}

}  // namespace
