// korvi-pumping-logger-ctl as an operator runs it: check against plc-sim and a loopback API, status and
// buffer commands next to the running service.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/broken_store.h"
#include "buffer/store.h"
#include "ctl_harness.h"
#include "opcua/client.h"
#include "opcua/crypto/certificate.h"
#include "plc_sim.h"
#include "service_test.h"
#include "tests/fakes/loopback_http.h"
#include "tests/fakes/seen_values.h"

namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

using ctl_harness::CtlRun;
using ctl_harness::GiveToServiceUser;
using ctl_harness::kServiceGroup;
using ctl_harness::kServiceUser;
using ctl_harness::LocalApi;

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

  // The tool as root runs it on the working directory, started in `from` (default: the working directory
  // itself). As on a gateway, everything in the working directory is the service user's, and the tool
  // works as that user (nobody here, unless `env` names another).
  CtlRun Ctl(const std::vector<std::string>& args, const Env& env, const std::string& from = "") {
    GiveToServiceUser(wd_);
    std::vector<std::string> all = {"-C", wd_};
    all.insert(all.end(), args.begin(), args.end());
    return RunCtl(all, ctl_harness::WithServiceUser(env), from.empty() ? wd_ : from);
  }

  // The tool as root runs it with `args` and `env` as they are, started in `from`.
  CtlRun RunCtl(const std::vector<std::string>& args, const Env& env, const std::string& from) {
    auto p = box_.Start({.binary = KORVI_CTL_BINARY, .args = args, .working_dir = from, .env = env});
    auto exit = p->Wait(90s);
    EXPECT_TRUE(exit.has_value()) << "ctl did not end: " << p->Stdout();
    return {exit ? exit->code : -1, p->Stdout(), p->Stderr()};
  }

  // The service in the working directory, run as the service's user, as systemd runs it.
  std::unique_ptr<harness::Process> StartService(const Env& env) {
    GiveToServiceUser(wd_);
    EXPECT_EQ(box_.Run({"install", "-d", "-o", "nobody", "-g", "nogroup", "/etc/korvi-gateway",
                        "/var/lib/korvi-gateway", "/var/log/korvi-pumping-logger"})
                  .code,
              0);
    return box_.Start({.binary = "setpriv",
                       .args = {"--reuid=nobody", "--regid=nogroup", "--init-groups", "--", harness::ServiceBinary()},
                       .working_dir = wd_,
                       .env = env});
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

  // The PLC logs a pumping event; true once it hears 30 for it and the request status is back at 0.
  bool PlcLogsAnEvent(const testing_peer::PlcSim& sim) {
    opcua::OpcuaClient plc = opcua::NewOpcuaClient(sim.endpoint());
    auto write = [&](const std::string& node, const opcua::Variant& v) { return plc.WriteValue(node, v).has_value(); };
    using opcua::BuiltinType;
    using opcua::Variant;
    bool written = write(testing_peer::kPumpstation, Variant::Scalar<BuiltinType::kString>(std::string("P7"))) &&
                   write(testing_peer::kAmount, Variant::Scalar<BuiltinType::kInt32>(700));
    fakes::SeenValues seen;
    std::jthread observer([&](std::stop_token stop) {
      plc.MonitorNode(
          testing_peer::kRequestStatus, [&](opcua::Subscription&, const opcua::DataChangeMessage& m) { seen.Add(m); }, stop);
    });
    seen.WaitFor(1);
    written = written && write(testing_peer::kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(10));
    std::vector<std::string> values = seen.WaitForTail({"30", "0"});
    observer.request_stop();
    observer.join();
    plc.Close();
    return written && values.size() >= 2 && values[values.size() - 2] == "30";
  }

  // A point buffer of three points at <working directory>/storage, as the service leaves it.
  void MakeBuffer(const std::string& pumpstation = "P1") {
    logging::Logger log;
    auto store = buffer::Store::Open(wd_ + "/storage", log);
    ASSERT_TRUE(store.has_value()) << store.error().text;
    std::vector<buffer::IPoint> points;
    for (int i = 0; i < 3; ++i) {
      points.push_back({"logPumping", "2025-06-30T10:1" + std::to_string(i) + ":00Z", 100.0 + i, "", "",
                        std::map<std::string, std::string>{{"pumpstation", pumpstation}, {"source", "A"}, {"destination", "B"}}});
    }
    ASSERT_TRUE((*store)->SavePoints(points).has_value());
  }

  void PlantLink(const std::string& at, const std::string& target) {
    std::filesystem::remove(at);
    std::filesystem::create_symlink(target, at);
    GiveToServiceUser(at);
  }
  // The package's user korvi, made in the sandbox (whose /etc is its own) as the package makes it.
  struct SandboxUser {
    uid_t uid;
    gid_t gid;
  };
  SandboxUser MakePackageUser() {
    EXPECT_EQ(box_.Run({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                        "/var/lib/korvi-pumping-logger", "--shell", "/usr/sbin/nologin", "korvi"})
                  .code,
              0);
    std::istringstream passwd(box_.ReadFile("/etc/passwd").value_or(""));
    for (std::string line; std::getline(passwd, line);) {
      unsigned uid = 0, gid = 0;
      if (line.starts_with("korvi:") && std::sscanf(line.c_str(), "korvi:%*[^:]:%u:%u:", &uid, &gid) == 2) {
        return {uid, gid};
      }
    }
    ADD_FAILURE() << "no user korvi in the sandbox";
    return {kServiceUser, kServiceGroup};
  }
  static void Own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(0, ::lchown(path.c_str(), uid, gid)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
  }
  // A point buffer at `dir` that `uid` owns.
  void MakeBufferAt(const std::string& dir, uid_t uid, gid_t gid) {
    {
      logging::Logger log;
      auto store = buffer::Store::Open(dir, log);
      ASSERT_TRUE(store.has_value()) << store.error().text;
    }
    for (const auto& e : std::filesystem::directory_iterator(dir)) ASSERT_EQ(0, ::lchown(e.path().c_str(), uid, gid));
    ASSERT_EQ(0, ::lchown(dir.c_str(), uid, gid));
  }

  static uid_t OwnerOf(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  // A file of root's, mode 0600, that a link planted by the service's user points to.
  static constexpr const char* kVictim = "/etc/korvi-victim";
  static constexpr const char* kVictimText = "root:x:0:0:root:/root:/bin/bash\n";
  void MakeVictim() { ASSERT_TRUE(box_.WriteFile(kVictim, kVictimText, 0600)); }
  void ExpectVictimUnchanged() {
    std::string now = box_.ReadFile(kVictim).value_or("(gone)");
    EXPECT_TRUE(now == kVictimText) << kVictim << " changed: " << now.size() << " bytes now";
    EXPECT_EQ(box_.Mode(kVictim), 0600);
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
                           "ok   node.Amount: ns=3;s=\"LogPumpingData\".\"amount\": Int32 = 1234", "ok   buffer",
                           "node_map: (none: the built-in ids apply)\n",
                           "ok   node map: no file at /etc/korvi-gateway/pumping-logger-nodes.yaml; the built-in ids "
                           "apply"}) {
    EXPECT_NE(good.out.find(line), std::string::npos) << line << "\n" << good.out;
  }
  // What api.reach tried, so that nobody reads it as "the API takes our points".
  EXPECT_NE(good.out.find("ok   api.reach: " + api.base() +
                          "/livedata/gw-9/values reached directly over TCP; no request sent, the token not tried\n"),
            std::string::npos)
      << good.out;
  EXPECT_EQ(good.out.find("tok-secret-9"), std::string::npos) << "the token is shown";
  EXPECT_NE(good.out.find("korvi_api_token: ********"), std::string::npos);
  EXPECT_EQ(api.posts(), 0) << "check posted a point";
  EXPECT_FALSE(std::filesystem::exists(wd_ + "/korvi-pumping-logger-config.yaml")) << "check wrote settings";

  // An http:// API behind a proxy: only the proxy (here the local API's port) is connected to.
  Env proxied = LiveEnv(sim.port(), "http://api.korvi.invalid/v1");
  const std::string proxy = api.base().substr(0, api.base().size() - 3);
  proxied.emplace_back("HTTP_PROXY", proxy);
  CtlRun json = Ctl({"check", "--json"}, proxied);
  EXPECT_EQ(json.code, 0);
  EXPECT_TRUE(json.out.starts_with("{\"facts\":{")) << json.out;
  EXPECT_NE(json.out.find("\"ok\":true}\n"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("http://api.korvi.invalid/v1/livedata/gw-9/values through proxy " + proxy +
                          ": proxy reachable; the API itself not tried"),
            std::string::npos)
      << json.out;

  // A node that does not exist and one of the wrong type; an API host that does not listen.
  WriteNodeMap(R"(ns=3;s="LogPumpingData"."requestStatus")", R"(ns=3;s="LogPumpingData"."nope")");
  Env env = LiveEnv(sim.port(), "http://127.0.0.1:1/v1");
  CtlRun bad = Ctl({"check"}, env);
  EXPECT_EQ(bad.code, 1) << bad.out;
  for (const char* line : {"FAIL node.SourceName: ns=3;s=\"LogPumpingData\".\"nope\": no such node",
                           "FAIL node.Amount: ns=3;s=\"LogPumpingData\".\"requestStatus\": type UInt16, the handshake "
                           "needs a scalar of type Int32",
                           "FAIL api.reach: cannot reach \"http://127.0.0.1:1/v1/livedata/gw-9/values\"",
                           "ok   node.PumpstationName", "ok   node map: pumping-logger-nodes.yaml\n"}) {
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
  logging::Logger log;
  ASSERT_TRUE(opcua::WriteNewClientKeyPair("urn:ualink:client", wd_ + "/cert.pem", wd_ + "/key.pem",
                                           now - std::chrono::days(340), log));
  ASSERT_TRUE(
      opcua::WriteNewClientKeyPair("urn:ualink:client", wd_ + "/next-cert.pem", wd_ + "/next-key.pem", now, log));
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
  ASSERT_TRUE(sim.Start(0, 0, {.certificate = wd_ + "/hmi.pem", .private_key = wd_ + "/hmi.key",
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

// The security policy setting: `check` lists what the PLC offers and which policy the setting picks; the
// service with `best` uses the strongest, and its status names it.
TEST_F(CtlProcess, CheckAndStatusNameTheSecurityPolicyTheSettingPicks) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start(0, 0, {.security_policies = "Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss"}))
      << "plc-sim did not start";
  LocalApi api;
  Env env = LiveEnv(sim.port(), api.base());
  env.insert(env.end(), {{"OPCUA_TLS_ENABLED", "true"}, {"OPCUA_USERNAME", "plcuser"}, {"OPCUA_PASSWORD", "plcpass"}});
  std::filesystem::create_directories(wd_ + "/pki/trusted");
  std::filesystem::copy_file(testing_peer::PlcSim::ServerCertificatePath(), wd_ + "/pki/trusted/plc.pem");

  Env aes128 = env;
  aes128.emplace_back("KORVI_PUMPING_LOGGER_SECURITY_POLICY", "Aes128_Sha256_RsaOaep");
  CtlRun check = Ctl({"check"}, aes128);
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("ok   plc.security: Aes128_Sha256_RsaOaep/SignAndEncrypt (setting Aes128_Sha256_RsaOaep; "
                           "with SignAndEncrypt the PLC offers Aes256_Sha256_RsaPss, Aes128_Sha256_RsaOaep, "
                           "Basic256Sha256)"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("ok   plc.session: activated as user \"plcuser\""), std::string::npos) << check.out;

  env.emplace_back("KORVI_PUMPING_LOGGER_SECURITY_POLICY", "best");
  auto service = StartService(env);
  ASSERT_TRUE(service->WaitUntilCatching(SIGINT, 60s)) << service->Stderr();
  const std::string connected =
      "plc: connected (opc.tcp://127.0.0.1:" + std::to_string(sim.port()) + ", Aes256_Sha256_RsaPss) since ";
  CtlRun status = StatusOnceItShows(connected, env);
  EXPECT_NE(status.out.find(connected), std::string::npos) << status.out << service->Stderr();
  EXPECT_NE(service->Stderr().find("OPC UA security policy Aes256_Sha256_RsaPss with SignAndEncrypt (setting best; "),
            std::string::npos)
      << service->Stderr();
  service->Signal(SIGINT);
  EXPECT_TRUE(service->Wait(30s).has_value());
}

// On a gateway the tool reads the environment that systemd gives the service; a value given to the tool
// wins, and a file that others than root could change is not read.
TEST_F(CtlProcess, ReadsTheServiceEnvironmentFileAsTheServiceSeesIt) {
  const std::string file = "/etc/default/korvi-pumping-logger";
  ASSERT_TRUE(box_.WriteFile(file,
                             "# as installed, with two values set\n"
                             "KORVI_CLIENT_ID=gw-from-file\n"
                             "OPCUA_IP_ADDRESS=127.0.0.1\nOPCUA_PORT=1\n"
                             "KORVI_API_CONNECTION_STRING=http://127.0.0.1:1/v1\n"
                             "KORVI_PUMPING_LOGGER_STORAGE_PATH='" + wd_ + "/from-file'\n",
                             0600));
  CtlRun from_file = Ctl({"check"}, {});
  EXPECT_EQ(from_file.code, 1);  // nothing listens on port 1
  const std::vector<std::string> from_file_lines = {"korvi_client_id: gw-from-file\n", "opcua: opc.tcp://127.0.0.1:1\n",
                                                    "ok   buffer: " + wd_ + "/from-file writable"};
  for (const std::string& line : from_file_lines) {
    EXPECT_NE(from_file.out.find(line), std::string::npos) << line << "\n" << from_file.out;
  }
  EXPECT_EQ(from_file.err, "");

  CtlRun given = Ctl({"check"}, {{"KORVI_CLIENT_ID", "gw-given"}});
  EXPECT_NE(given.out.find("korvi_client_id: gw-given\n"), std::string::npos) << given.out;
  EXPECT_NE(given.out.find("opcua: opc.tcp://127.0.0.1:1\n"), std::string::npos) << given.out;

  ASSERT_EQ(box_.Run({"chmod", "666", file}).code, 0);
  CtlRun open_file = Ctl({"check"}, {});
  EXPECT_NE(open_file.out.find("korvi_client_id: \n"), std::string::npos) << open_file.out;
  EXPECT_NE(open_file.err.find(file + " not read: mode 0666 lets others than root change it"), std::string::npos)
      << open_file.err;
}

TEST_F(CtlProcess, StatusAndBufferWhileTheServiceRunsThenPurgeAfterItStops) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  MakeBuffer();
  // The API does not listen: the service keeps the points.
  Env env = LiveEnv(sim.port(), "http://127.0.0.1:1/v1");
  auto service = StartService(env);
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
  auto service = StartService(env);
  ASSERT_TRUE(service->WaitUntilCatching(SIGINT, 60s)) << service->Stderr();

  CtlRun status = StatusOnceItShows("\nlast_delivery: 20", env);
  EXPECT_GT(api.posts(), 0);
  EXPECT_NE(status.out.find("plc: none, test mode\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nlast_delivery: 20"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("which no longer runs"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nclock: plausible\n"), std::string::npos) << status.out;
  service->Signal(SIGINT);
  EXPECT_TRUE(service->Wait(30s).has_value());
}

// The clock line of check: the machine's clock is past the build time, and what systemd-timesyncd's run-time
// directory says of its synchronisation (a tmpfs over /run in the sandbox plays it).
TEST_F(CtlProcess, CheckShowsTheClockAndWhatTimeSynchronisationSays) {
  ASSERT_EQ(box_.Run({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"}).code, 0);
  const Env env = LiveEnv(1, "http://127.0.0.1:1/v1");
  struct Case {
    std::vector<std::string> prepare;
    const char* says;
  };
  const Case kCases[] = {
      {{"true"}, "; no time synchronisation says whether it was set since boot\n"},
      {{"mkdir", "-p", "/run/systemd/timesync"}, "; not synchronised since boot (systemd-timesyncd)\n"},
      {{"touch", "/run/systemd/timesync/synchronized"}, "; synchronised since boot (systemd-timesyncd)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.says);
    ASSERT_EQ(box_.Run(c.prepare).code, 0);
    CtlRun check = Ctl({"check"}, env);
    const std::size_t line = check.out.find("\nok   clock: 20");
    ASSERT_NE(line, std::string::npos) << check.out;
    const std::string text = check.out.substr(line + 1, check.out.find('\n', line + 1) - line);
    EXPECT_NE(text.find(", not before this build's time 20"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(c.says)) << text;
  }
}

// Damage a gateway's buffer meets, on a store of 300 points (every page after the two meta pages is a page
// of its tree). Each start after the damage moves the store aside, answers the PLC's next event, and the tool
// salvages what the moved store still holds.
struct BufferDamage {
  const char* name;
  std::vector<std::string> command;  // run in the sandbox with the data file's path appended
  const char* reason;                // in the report
  int min_salvaged;
};

const BufferDamage kBufferDamages[] = {
    {"first pages overwritten", {"dd", "if=/dev/urandom", "bs=4096", "count=2", "conv=notrunc", "status=none"},
     "MDB_INVALID", 300},
    {"a page in the middle", {"dd", "if=/dev/zero", "bs=4096", "seek=12", "count=1", "conv=notrunc", "status=none"},
     "", 250},
    {"truncated", {"truncate", "--size=49152"}, "the file was cut short", 50},
    {"another LMDB version",
     // the meta page's version field, after the page number (pointer-sized), 8 bytes of header and the magic
     {"sh", "-c",
      "printf '\\347\\003\\000\\000' | dd bs=1 seek=" + std::to_string(sizeof(std::size_t) + 12) +
          " conv=notrunc status=none of=\"$0\""},
     "MDB_VERSION_MISMATCH", 300},
};

TEST_F(CtlProcess, DamagedBufferIsMovedAsideTheServiceAnswersEventsAndTheToolSalvagesIt) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  for (const BufferDamage& d : kBufferDamages) {
    SCOPED_TRACE(d.name);
    const std::string dir = wd_ + "/storage-" + std::to_string(&d - kBufferDamages);
    {
      logging::Logger log;
      auto store = buffer::Store::Open(dir, log);
      ASSERT_TRUE(store.has_value()) << store.error().text;
      std::vector<buffer::IPoint> points;
      for (int i = 0; i < 300; ++i) {
        points.push_back({"logPumping", "2025-06-30T10:00:00Z", 1.0 + i, "", "",
                          std::map<std::string, std::string>{{"pumpstation", "P1"}, {"source", "A"}, {"destination", "B"}}});
      }
      ASSERT_TRUE((*store)->SavePoints(points).has_value());
    }
    ASSERT_GE(std::filesystem::file_size(dir + "/data.mdb"), 20u * 4096) << "fewer pages than the damage needs";
    std::vector<std::string> damage = d.command;
    damage.push_back(dir + "/data.mdb");
    if (damage[0] == "dd") damage.back() = "of=" + damage.back();
    ASSERT_EQ(box_.Run(damage).code, 0);

    Env env = LiveEnv(sim.port(), api.base());
    env.back().second = dir;  // KORVI_PUMPING_LOGGER_STORAGE_PATH
    const int posts_before = api.posts();
    auto service = StartService(env);
    ASSERT_TRUE(service->WaitForStderr("[MONITOR-START]", 60s)) << service->Stderr();
    std::vector<std::string> moved;
    for (const auto& e : std::filesystem::directory_iterator(wd_)) {
      if (e.path().filename().string().starts_with("storage-" + std::to_string(&d - kBufferDamages) + ".broken-")) {
        moved.push_back(e.path().string());
      }
    }
    ASSERT_EQ(moved.size(), 1u) << service->Stderr();
    const std::string err = service->Stderr();
    EXPECT_NE(err.find("level=error msg=\"The point buffer in " + dir + " cannot be read ("), std::string::npos) << err;
    EXPECT_NE(err.find(d.reason), std::string::npos) << err;
    EXPECT_NE(err.find("it was moved aside to " + moved[0] + ", which may hold "), std::string::npos) << err;

    EXPECT_TRUE(PlcLogsAnEvent(sim)) << service->Stderr();
    EXPECT_EQ(api.posts(), posts_before + 1);  // the new point alone: the fresh buffer is empty
    CtlRun status = Ctl({"status"}, env);
    EXPECT_NE(status.out.find("broken_buffer: " + moved[0] + " (moved aside as damaged; may hold "), std::string::npos)
        << status.out;
    service->Signal(SIGINT);
    ASSERT_TRUE(service->Wait(30s).has_value());

    CtlRun salvaged = Ctl({"buffer", "export", "--store", moved[0], wd_ + "/salvaged.jsonl"}, env);
    int count = -1;
    ASSERT_EQ(std::sscanf(salvaged.err.c_str(), "salvaged %d points from ", &count), 1) << salvaged.err;
    EXPECT_GE(count, d.min_salvaged) << salvaged.err;
    EXPECT_LE(count, 300) << salvaged.err;
    std::ifstream lines(wd_ + "/salvaged.jsonl");
    std::string first;
    EXPECT_TRUE(std::getline(lines, first));
    EXPECT_TRUE(first.starts_with(R"({"measurement":"logPumping","time":"2025-06-30T10:00:00Z","value":)")) << first;
    // The export never replaces a file, nor follows a link.
    CtlRun again = Ctl({"buffer", "export", "--store", moved[0], wd_ + "/salvaged.jsonl"}, env);
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
    std::filesystem::remove(wd_ + "/salvaged.jsonl");
  }
}

// A buffer file that another user owns is named with the cure and left where it is; the service goes on
// without a buffer and answers events it can deliver.
TEST_F(CtlProcess, BufferFileOfAnotherOwnerIsNamedAndTheServiceGoesOnWithoutIt) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  const std::string dir = wd_ + "/storage";
  {
    logging::Logger log;
    auto store = buffer::Store::Open(dir, log);
    ASSERT_TRUE(store.has_value()) << store.error().text;
  }
  // The service runs as nobody; the data file stays root's, as after a restore by root.
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"chown", "-R", "nobody:nogroup", wd_},
           {"chown", "root:root", dir + "/data.mdb"},
           {"install", "-d", "-o", "nobody", "-g", "nogroup", "/etc/korvi-gateway", "/var/lib/korvi-gateway",
            "/var/log/korvi-pumping-logger"}}) {
    ASSERT_EQ(box_.Run(cmd).code, 0) << cmd[0];
  }
  Env env = LiveEnv(sim.port(), api.base());
  auto service = box_.Start({.binary = "setpriv",
                             .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                      harness::ServiceBinary()},
                             .working_dir = wd_,
                             .env = env});
  ASSERT_TRUE(service->WaitForStderr("[MONITOR-START]", 60s)) << service->Stderr();
  const std::string err = service->Stderr();
  EXPECT_NE(err.find("The point buffer in " + dir + " cannot be used: " + dir +
                     "/data.mdb belongs to root, not to nobody: chown -h nobody:nogroup " + dir + "/data.mdb"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::filesystem::exists(dir + "/data.mdb"));
  EXPECT_TRUE(buffer::BrokenStores(dir).empty()) << "a store of the wrong owner was moved";
  EXPECT_TRUE(PlcLogsAnEvent(sim)) << service->Stderr();
  EXPECT_EQ(api.posts(), 1);
  service->Signal(SIGINT);
  EXPECT_TRUE(service->Wait(30s).has_value());
}

// Run by root, the tool works as the service's user: LMDB's lock.mdb, which even
// a reader opens for writing (and creates), and the purge's buffer.lock, replaced by links to a file of
// root's, are opened with the service user's rights, so the file stays as it is.
TEST_F(CtlProcess, AsRootBufferCommandsWriteThroughNoLinkThatTheServiceUserPlanted) {
  MakeBuffer();
  GiveToServiceUser(wd_);
  MakeVictim();
  const std::string store = wd_ + "/storage";
  const Env env = {{"KORVI_PUMPING_LOGGER_STORAGE_PATH", store}};
  PlantLink(store + "/lock.mdb", kVictim);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"buffer", "list"}, {"buffer", "export", "-"}, {"buffer", "purge", "--yes"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const bool purge = args.size() > 1 && args[1] == "purge";
    if (purge) PlantLink(store + "/buffer.lock", kVictim);
    CtlRun r = Ctl(args, env);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The buffer's own lock file is never opened through a link, whoever opens it.
    EXPECT_NE(r.err.find(purge ? "Too many levels of symbolic links" : "Permission denied"),
              std::string::npos)
        << r.err;
    ExpectVictimUnchanged();
  }

  // A buffer restored as data.mdb alone: the lock file the tool makes is the service's, which can open it.
  std::filesystem::remove(store + "/lock.mdb");
  std::filesystem::remove(store + "/buffer.lock");
  CtlRun status = Ctl({"status"}, env);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("buffered_points: 3\n"), std::string::npos) << status.out;
  EXPECT_EQ(OwnerOf(store + "/lock.mdb"), kServiceUser);
}

// `buffer export FILE` creates FILE where the operator started it, anew: never over a file, never through a
// link, neither the service user's nor one beside it.
TEST_F(CtlProcess, AsRootExportCreatesTheFileWhereTheOperatorIsAndNeverThroughALink) {
  MakeBuffer();
  GiveToServiceUser(wd_);
  MakeVictim();
  const Env env = {{"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd_ + "/storage"}};
  const std::string operator_dir = box_.MakeWorkDir();
  PlantLink(wd_ + "/points.jsonl", kVictim);

  CtlRun exported = Ctl({"buffer", "export", "points.jsonl"}, env, operator_dir);
  EXPECT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported 3 points to points.jsonl\n");
  const std::string file = operator_dir + "/points.jsonl";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find(R"("time":"2025-06-30T10:12:00Z")"), std::string::npos) << text;
  EXPECT_EQ(box_.Mode(file), 0600);
  EXPECT_EQ(OwnerOf(file), 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(wd_ + "/points.jsonl"));
  ExpectVictimUnchanged();

  CtlRun again = Ctl({"buffer", "export", "points.jsonl"}, env, operator_dir);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "korvi-pumping-logger-ctl: cannot write points.jsonl: open points.jsonl: File exists\n");
  std::filesystem::create_symlink(kVictim, operator_dir + "/link.jsonl");
  CtlRun linked = Ctl({"buffer", "export", "link.jsonl"}, env, operator_dir);
  EXPECT_EQ(linked.code, 1);
  EXPECT_NE(linked.err.find("cannot write link.jsonl: open link.jsonl: File exists"), std::string::npos)
      << linked.err;
  ExpectVictimUnchanged();

  // In a directory that every user may write, anyone could plant links for the service's user to follow.
  CtlRun tmp = Ctl({"-C", "/tmp", "buffer", "list"}, env);
  EXPECT_EQ(tmp.code, 1);
  EXPECT_EQ(tmp.err, "korvi-pumping-logger-ctl: refusing to work as root in /tmp, which every user may write\n");
}

// `check` as root: the trust store it fills is the service user's, a trust store that the user turned into
// a link to a directory of root's gains nothing, and the buffer line says whether the service's user (not
// root) may write there.
TEST_F(CtlProcess, AsRootCheckWorksAsTheServiceUser) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  GiveToServiceUser(wd_);
  Env env = LiveEnv(sim.port(), api.base());
  env.insert(env.end(), {{"OPCUA_TLS_ENABLED", "true"}, {"OPCUA_USERNAME", "plcuser"}, {"OPCUA_PASSWORD", "plcpass"}});
  ASSERT_TRUE(box_.Run({"mkdir", "-m", "0755", "/var/lib/korvi-root-only"}).code == 0);
  for (auto& [name, value] : env) {
    if (name == "KORVI_PUMPING_LOGGER_STORAGE_PATH") value = "/var/lib/korvi-root-only/storage";
  }

  CtlRun untrusted = Ctl({"check"}, env);
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_NE(untrusted.out.find("FAIL plc.certificate: subject "), std::string::npos) << untrusted.out;
  EXPECT_NE(untrusted.out.find("FAIL buffer: /var/lib/korvi-root-only/storage not writable (/var/lib/korvi-root-only)"),
            std::string::npos)
      << untrusted.out;
  ASSERT_TRUE(std::filesystem::is_directory(wd_ + "/pki/rejected")) << untrusted.out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(wd_ + "/pki")) {
    EXPECT_EQ(OwnerOf(e.path()), kServiceUser) << e.path();
  }
  EXPECT_EQ(OwnerOf(wd_ + "/pki"), kServiceUser);

  ASSERT_EQ(box_.Run({"mkdir", "-m", "0755", "/etc/korvi-victim-pki"}).code, 0);
  std::filesystem::remove_all(wd_ + "/pki");
  PlantLink(wd_ + "/pki", "/etc/korvi-victim-pki");  // as the tool in the sandbox sees it
  CtlRun linked = Ctl({"check"}, env);
  EXPECT_EQ(linked.code, 1);
  EXPECT_TRUE(std::filesystem::is_empty(box_.HostPath("/etc/korvi-victim-pki")))
      << "check wrote into root's directory:\n" << linked.out;
}

// A settings file that does not parse is a failure: the service runs on the defaults until it is fixed.
// Passwords in the API's URL and the proxy's are not shown.
TEST_F(CtlProcess, CheckFailsASettingsFileThatDoesNotParseAndShowsNoPassword) {
  LocalApi proxy;  // listens: the check reaches the proxy
  std::ofstream(wd_ + "/korvi-pumping-logger-config.yaml") << "korvi_api_token: [unclosed\n";
  const Env env = {{"KORVI_API_CONNECTION_STRING", "http://apiuser:apisecret@api.korvi.test/v1"},
                   {"HTTP_PROXY", "http://proxyuser:proxysecret@127.0.0.1:" + std::to_string(proxy.port())},
                   {"OPCUA_PORT", "1"}};
  CtlRun json = Ctl({"check", "--json"}, env);
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out.find("secret"), std::string::npos) << json.out;
  CtlRun text = Ctl({"check"}, env);
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out.find("secret"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("korvi_api_connection_string: http://apiuser:***@api.korvi.test/v1\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("through proxy http://proxyuser:***@127.0.0.1:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("FAIL settings: While parsing config: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("     hint: the service runs on the defaults and the environment until " + wd_ +
                          "/korvi-pumping-logger-config.yaml is fixed"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("ok   settings"), std::string::npos) << text.out;
}

// What the status file, the buffer and the PLC say reaches the terminal with its control characters escaped;
// a FIFO at the status file's path is not waited for.
TEST_F(CtlProcess, StatusAndListEscapeControlCharactersAndStatusReadsNoFifo) {
  MakeBuffer("P\x1b[2J\x1b]0;owned\x07");
  const Env env = {{"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd_ + "/storage"}};
  std::ofstream(wd_ + "/korvi-pumping-logger-status.json")
      << R"({"pid":1,"test_mode":false,"started":"2026-12-16T13:05:00Z","ready":false,"endpoint":"opc.tcp://plc:4840",)"
      << R"("security":"None","plc":"not reachable","plc_error":"refused\u001b[31m\nforged: line"})";
  CtlRun status = Ctl({"status"}, env);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(": refused\\x1b[31m\\nforged: line (last reported by process 1"), std::string::npos)
      << status.out;
  CtlRun list = Ctl({"buffer", "list"}, env);
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  P\\x1b[2J\\x1b]0;owned\\a  A  B  100\n"), std::string::npos) << list.out;

  std::filesystem::remove(wd_ + "/korvi-pumping-logger-status.json");
  ASSERT_EQ(0, ::mkfifo((wd_ + "/korvi-pumping-logger-status.json").c_str(), 0600));
  CtlRun fifo = Ctl({"status"}, env);
  EXPECT_EQ(fifo.code, 0) << fifo.err;
  EXPECT_NE(fifo.out.find("plc: unknown: korvi-pumping-logger-status.json: not a regular file\n"), std::string::npos)
      << fifo.out;
}

// Run by root, the tool becomes the service's user whoever owns the working directory: root's, shared with
// the service's group (root:korvi 0770), root's home with the buffer's absolute path, or the directory the
// tool was started in when /var/lib/korvi-pumping-logger is absent. A lock.mdb that the service's user
// linked to a file of root's is then opened with that user's rights.
TEST_F(CtlProcess, AsRootTheToolWorksAsTheServiceUserWhoeverOwnsTheWorkingDirectory) {
  ASSERT_EQ(box_.Run({"rm", "-rf", "/var/lib/korvi-pumping-logger"}).code, 0);
  const SandboxUser korvi = MakePackageUser();
  MakeVictim();
  // Root's directory that the service's group may write, with the buffer at its default place.
  const std::string shared = box_.MakeWorkDir();
  Own(shared, 0, korvi.gid, 0770);
  std::filesystem::create_directories(shared + "/storage");
  Own(shared + "/storage", korvi.uid, korvi.gid, 0700);
  MakeBufferAt(shared + "/storage/bufferdb", korvi.uid, korvi.gid);
  PlantLink(shared + "/storage/bufferdb/lock.mdb", kVictim);
  ASSERT_EQ(0, ::lchown((shared + "/storage/bufferdb/lock.mdb").c_str(), korvi.uid, korvi.gid));
  // A buffer elsewhere, named by its absolute path as the environment file suggests.
  const std::string elsewhere = box_.MakeWorkDir();
  Own(elsewhere, korvi.uid, korvi.gid, 0700);
  MakeBufferAt(elsewhere + "/bufferdb", korvi.uid, korvi.gid);
  PlantLink(elsewhere + "/bufferdb/lock.mdb", kVictim);
  ASSERT_EQ(0, ::lchown((elsewhere + "/bufferdb/lock.mdb").c_str(), korvi.uid, korvi.gid));

  struct Layout {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string from;
  };
  const Layout kLayouts[] = {
      {"root:korvi 0770", {"-C", shared, "status"}, {}, "/"},
      {"root's home and an absolute buffer path",
       {"-C", "/root", "status"},
       {{"KORVI_PUMPING_LOGGER_STORAGE_PATH", elsewhere + "/bufferdb"}},
       "/"},
      {"no /var/lib/korvi-pumping-logger: the current directory", {"status"}, {}, shared},
  };
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    CtlRun r = RunCtl(l.args, l.env, l.from);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    ExpectVictimUnchanged();
  }

  // Where the service's user may work, the tool does: the buffer is read as that user.
  std::filesystem::remove(shared + "/storage/bufferdb/lock.mdb");
  CtlRun status = RunCtl({"-C", shared, "status"}, {}, "/");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("buffered_points: 0\n"), std::string::npos) << status.out;
  EXPECT_EQ(OwnerOf(shared + "/storage/bufferdb/lock.mdb"), korvi.uid);
}

// `check` in a directory of root's whose pki is a link to another directory of root's: the server
// certificate it does not trust is not stored there, since the service's user may not write there.
TEST_F(CtlProcess, AsRootCheckStoresNothingInRootsDirectoryThroughALinkedTrustStore) {
  testing_peer::PlcSim sim;
  ASSERT_TRUE(sim.Start()) << "plc-sim did not start";
  LocalApi api;
  const std::string roots = box_.MakeWorkDir();
  Own(roots, 0, 0, 0755);
  const std::string victim_dir = box_.MakeWorkDir();
  Own(victim_dir, 0, 0, 0755);
  std::filesystem::create_directory_symlink(victim_dir, roots + "/pki");
  Env env = LiveEnv(sim.port(), api.base());
  env.insert(env.end(), {{"OPCUA_TLS_ENABLED", "true"}, {"OPCUA_USERNAME", "plcuser"}, {"OPCUA_PASSWORD", "plcpass"},
                         {"KORVI_PUMPING_LOGGER_USER", "nobody"}});
  for (auto& [name, value] : env) {
    if (name == "KORVI_PUMPING_LOGGER_PKI_PATH") value = "pki";  // in the working directory
  }

  CtlRun check = RunCtl({"-C", roots, "check"}, env, "/");
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("FAIL plc.certificate: subject "), std::string::npos) << check.out;
  EXPECT_TRUE(std::filesystem::is_empty(victim_dir)) << "check wrote into root's directory:\n" << check.out;
  std::vector<std::string> in_roots;
  for (const auto& e : std::filesystem::directory_iterator(roots)) in_roots.push_back(e.path().filename());
  EXPECT_EQ(in_roots, std::vector<std::string>{"pki"});
}

// The user the tool becomes is the operator's choice, never root: a missing user, root, a user of the group
// root or a member of it is refused before anything is made, export file included.
TEST_F(CtlProcess, AsRootTheToolRefusesAServiceUserThatIsMissingOrRoot) {
  ASSERT_EQ(box_.Run({"useradd", "--system", "--no-create-home", "--gid", "root", "korvi-root-group"}).code, 0);
  ASSERT_EQ(box_.Run({"useradd", "--system", "--user-group", "--no-create-home", "--groups", "root",
                      "korvi-root-member"}).code,
            0);
  GiveToServiceUser(wd_);
  const std::string operator_dir = box_.MakeWorkDir();
  struct Case {
    std::vector<std::string> user_args;
    Env env;
    const char* want;
  };
  const Case kCases[] = {
      {{}, {}, "the service's user korvi does not exist; name the user the service runs as with --user NAME or "
               "KORVI_PUMPING_LOGGER_USER\n"},
      {{}, {{"KORVI_PUMPING_LOGGER_USER", "korvi-nobody-has"}}, "the service's user korvi-nobody-has does not exist"},
      {{"--user", "root"}, {}, "the service's user root is root (user id 0)\n"},
      {{"--user=korvi-root-group"}, {}, "the service's user korvi-root-group has the group root\n"},
      {{}, {{"KORVI_PUMPING_LOGGER_USER", "korvi-root-member"}},
       "the service's user korvi-root-member is a member of the group root\n"},
      // The option wins over the variable.
      {{"--user", "root"}, {{"KORVI_PUMPING_LOGGER_USER", "nobody"}}, "the service's user root is root"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.user_args) + testing::PrintToString(c.env));
    std::vector<std::string> args = {"-C", wd_};
    args.insert(args.end(), c.user_args.begin(), c.user_args.end());
    args.insert(args.end(), {"buffer", "export", "points.jsonl"});
    CtlRun r = RunCtl(args, c.env, operator_dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with("korvi-pumping-logger-ctl: refusing to work as root: ")) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(operator_dir + "/points.jsonl"));
  }
}

// A working directory that others than root and the service's user may write, by its owner, its group or
// its access control list, is refused like one every user may write: links planted there would lead the
// service's user, and no export file is left behind.
TEST_F(CtlProcess, AsRootTheToolRefusesAWorkingDirectoryThatOthersMayWrite) {
  const std::string operator_dir = box_.MakeWorkDir();
  // A POSIX access control list as the kernel takes it: version 2, then {tag, permissions, id} entries in
  // tag order, little-endian: the owner rwx, user daemon (1) rwx, the owning group r-x, mask rwx, others ---.
  auto acl_with_daemon = [] {
    std::string a;
    auto le = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) a += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le(2, 4);
    constexpr std::uint32_t kNoId = 0xFFFFFFFF;
    for (auto [tag, perm, id] : std::vector<std::array<std::uint32_t, 3>>{
             {0x01, 7, kNoId}, {0x02, 7, 1}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 0, kNoId}}) {
      le(tag, 2), le(perm, 2), le(id, 4);
    }
    return a;
  }();
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool acl;
    const char* want;  // empty: accepted
  };
  const Case kCases[] = {
      {"another group may write", kServiceUser, 100, 0770, false, ", which group users may write\n"},
      {"another owner", 1, kServiceGroup, 0750, false, ", which its owner daemon may write\n"},
      {"a user by the access control list", kServiceUser, kServiceGroup, 0750, true,
       ", which user daemon by its access control list may write\n"},
      {"the service's own group", 0, kServiceGroup, 0770, false, ""},
      {"root's group", kServiceUser, 0, 0770, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = box_.MakeWorkDir();
    Own(dir, c.owner, c.group, c.mode);
    if (c.acl) {
      ASSERT_EQ(0, ::setxattr(dir.c_str(), "system.posix_acl_access", acl_with_daemon.data(),
                              acl_with_daemon.size(), 0))
          << std::strerror(errno);
    }
    CtlRun r = RunCtl({"-C", dir, "buffer", "export", "points.jsonl"}, {{"KORVI_PUMPING_LOGGER_USER", "nobody"}},
                      operator_dir);
    if (*c.want == '\0') {
      EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
      std::filesystem::remove(operator_dir + "/points.jsonl");
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "korvi-pumping-logger-ctl: refusing to work as root in " + dir + c.want);
    EXPECT_FALSE(std::filesystem::exists(operator_dir + "/points.jsonl"));
  }
}

// A buffer the service's user may not look into is an error, not an empty buffer; an export that fails
// leaves no file behind, so that the next one can be made.
TEST_F(CtlProcess, AsRootABufferTheServiceUserCannotReadIsNamedAsSuchAndAFailedExportLeavesNoFile) {
  const std::string roots = box_.MakeWorkDir();  // root's, 0700
  MakeBufferAt(roots + "/bufferdb", 0, 0);
  const Env env = {{"KORVI_PUMPING_LOGGER_STORAGE_PATH", roots + "/bufferdb"}};
  const std::string denied =
      "korvi-pumping-logger-ctl: cannot read the point buffer in " + roots + "/bufferdb: " + roots +
      "/bufferdb/data.mdb: Permission denied";
  CtlRun status = Ctl({"status"}, env);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, denied + "\n");
  CtlRun purge = Ctl({"buffer", "purge", "--yes"}, env);
  EXPECT_EQ(purge.code, 1);
  EXPECT_EQ(purge.out, "");
  EXPECT_EQ(purge.err, denied + "; nothing was removed\n");

  const std::string operator_dir = box_.MakeWorkDir();
  CtlRun exported = Ctl({"buffer", "export", "points.jsonl"}, env, operator_dir);
  EXPECT_EQ(exported.code, 1);
  EXPECT_TRUE(
      exported.err.ends_with("korvi-pumping-logger-ctl: the export did not complete; points.jsonl was removed\n"))
      << exported.err;
  EXPECT_FALSE(std::filesystem::exists(operator_dir + "/points.jsonl"));
  // Nor when the tool cannot even enter the working directory as the service's user.
  CtlRun root_home = RunCtl({"-C", "/root", "buffer", "export", "points.jsonl"},
                            {{"KORVI_PUMPING_LOGGER_USER", "nobody"}}, operator_dir);
  EXPECT_EQ(root_home.code, 1);
  EXPECT_NE(root_home.err.find("cannot change to /root: Permission denied\n"), std::string::npos) << root_home.err;
  EXPECT_FALSE(std::filesystem::exists(operator_dir + "/points.jsonl"));
  // A complete export stays.
  MakeBuffer();
  const Env buffer_env = {{"KORVI_PUMPING_LOGGER_STORAGE_PATH", wd_ + "/storage"}};
  CtlRun complete = Ctl({"buffer", "export", "points.jsonl"}, buffer_env, operator_dir);
  EXPECT_EQ(complete.code, 0) << complete.err;
  EXPECT_EQ(complete.out, "exported 3 points to points.jsonl\n");
  EXPECT_TRUE(std::filesystem::exists(operator_dir + "/points.jsonl"));
}

}  // namespace
