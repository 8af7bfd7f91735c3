// The OPC UA client with Basic256Sha256, SignAndEncrypt and a user name, against a real node-opcua server
// (tools/plc-sim.js) on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "log/logger.h"
#include "opcua/client.h"
#include "opcua/client_tls.h"
#include "opcua/crypto/certificate.h"
#include "opcua/crypto/crypto_primitives.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/temp_dir.h"
#include "tests/integration/plc_sim.h"

namespace opcua {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

using testing_peer::kRequestStatus;
using testing_peer::kPumpstation;
using testing_peer::kAmount;

// Short channel tokens: every test also runs across renewals of the secured channel.
constexpr int kTokenLifetimeMs = 4000;

using fakes::CapturedLog;
using fakes::MessageOnly;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OpcuaTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new testing_peer::PlcSim();
    if (!sim->Start(0, kTokenLifetimeMs)) {
      delete sim;
      sim = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(sim, nullptr) << "plc-sim did not start";
    capture_ = std::make_shared<CapturedLog>();
    log_.SetOutputs({capture_});
    log_.SetFormatter(std::make_shared<MessageOnly>());
    log_.SetLevel(logging::Level::kDebug);
  }

  OpcuaOptions options(const std::string& password = "plcpass") {
    OpcuaOptions o;
    o.log = &log_;
    o.tls_enabled = true;
    o.user_name = "plcuser";
    o.password = password;
    o.pki_path = (dir_ / "pki").string();
    o.cert_file = (dir_ / "cert.pem").string();
    o.key_file = (dir_ / "key.pem").string();
    o.keep_alive_period = 1h;
    o.fatal = [this](const std::string& text) {
      std::lock_guard l(m_);
      fatal_ += text + "\n";
    };
    return o;
  }

  void trustServer() {
    fs::create_directories(dir_ / "pki" / "trusted");
    fs::copy_file(sim->ServerCertificatePath(), dir_ / "pki" / "trusted" / "plc-sim.pem",
                  fs::copy_options::overwrite_existing);
  }

  // A session made from the TLS options, not yet connected.
  std::unique_ptr<Session> secureSession(const OpcuaOptions& o) {
    SessionOptions so;
    so.endpoint_url = sim->endpoint();
    base::Status s = SecureSessionOptions(sim->endpoint(), o, base::RealClock(), log_, so);
    EXPECT_TRUE(s) << s.error().text;
    return std::make_unique<Session>(std::move(so), base::RealClock(), log_);
  }

  static testing_peer::PlcSim* sim;
  fakes::TempDir tmp_{"opcua-tls"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<CapturedLog> capture_;
  logging::Logger log_;  // writes to capture_
  std::mutex m_;
  std::string fatal_;
};

testing_peer::PlcSim* OpcuaTlsTest::sim = nullptr;

TEST_F(OpcuaTlsTest, SignedAndEncryptedSessionReadsWritesAndMonitorsAcrossRenewals) {
  trustServer();
  OpcuaClient c = NewOpcuaClient(sim->endpoint(), options());
  ASSERT_FALSE(c.empty());

  base::Result<std::vector<DataValue>> v = c.ReadValues({kPumpstation, kAmount});
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(ToString(*(*v)[0].value), "Pumpstation 1");
  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(0)));

  std::mutex m;
  std::vector<std::string> seen;
  std::jthread monitor([&c, &m, &seen](std::stop_token stop) {
    c.MonitorNode(
        kRequestStatus,
        [&m, &seen](Subscription&, const DataChangeMessage& msg) {
          std::lock_guard l(m);
          seen.push_back(msg.value.value ? ToString(*msg.value.value) : "<nil>");
        },
        stop);
  });
  // Two renewals of the channel pass (the server's tokens live 4 s) while a Publish is held.
  std::this_thread::sleep_for(9s);
  ASSERT_TRUE(c.WriteValue(kRequestStatus, Variant::Scalar<BuiltinType::kUInt16>(20)));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard l(m);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard l(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "20"})) << capture_->text();
  }
  monitor.request_stop();
  monitor.join();
  c.Close();

  std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("*http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"
                             "MessageSecurityModeSignAndEncrypt\n"));
  EXPECT_THAT(log, HasSubstr("wrote " + (dir_ / "cert.pem").string() + "\n"));
  EXPECT_THAT(log, HasSubstr("Loading cert/key from " + (dir_ / "cert.pem").string() + "/" +
                             (dir_ / "key.pem").string() + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("plcpass")));
  std::lock_guard l(m_);
  EXPECT_EQ(fatal_, "");
}

TEST_F(OpcuaTlsTest, CertificateIsKeptAcrossStartsAndAWrongPasswordIsRefused) {
  trustServer();
  std::unique_ptr<Session> first = secureSession(options());
  std::string cert = readFile(dir_ / "cert.pem");
  ASSERT_FALSE(cert.empty());
  ASSERT_TRUE(first->Connect());
  first->Close();
  EXPECT_THAT(capture_->text(), Not(HasSubstr("can be read by other users")));

  // The kept key is one that other users can read: the operator is told how to close it.
  const std::string key = (dir_ / "key.pem").string();
  ASSERT_EQ(0, ::chmod(key.c_str(), 0644));
  std::unique_ptr<Session> second = secureSession(options("wrong"));
  EXPECT_EQ(readFile(dir_ / "cert.pem"), cert);  // a server that trusts it one by one still does
  EXPECT_THAT(capture_->text(), HasSubstr(key + " can be read by other users (mode 0644): it holds the client's "
                                                "private key; chmod 600 " + key + "\n"));
  base::Status s = second->Connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().opcua_status, 0x801F0000u) << s.error().text;  // BadUserAccessDenied
  EXPECT_THAT(s.error().text, Not(HasSubstr("wrong")));
}

TEST_F(OpcuaTlsTest, UntrustedServerFailsEachAttemptUntilItsCertificateIsMovedIntoTrusted) {
  std::unique_ptr<Session> session = secureSession(options());
  base::Status s = session->Connect();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, HasSubstr("is not trusted; move "));
  std::vector<fs::path> rejected;
  for (const auto& e : fs::directory_iterator(dir_ / "pki" / "rejected")) rejected.push_back(e.path());
  ASSERT_EQ(rejected.size(), 1u);

  fs::create_directories(dir_ / "pki" / "trusted");
  fs::rename(rejected[0], dir_ / "pki" / "trusted" / rejected[0].filename());
  s = session->Connect();
  EXPECT_TRUE(s) << s.error().text;
  session->Close();
}

TEST_F(OpcuaTlsTest, ARefusedClientCertificateGetsAHintNamingItsFileAndThumbprint) {
  // A PLC that trusts client certificates one by one and has not been told about ours.
  testing_peer::PlcSim strict;
  ASSERT_TRUE(strict.Start(0, 0, {.reject_unknown_clients = true}));
  trustServer();
  OpcuaOptions o = options();
  SessionOptions so;
  so.endpoint_url = strict.endpoint();
  ASSERT_TRUE(SecureSessionOptions(strict.endpoint(), o, base::RealClock(), log_, so));
  Bytes certificate = so.client_certificate;
  Session session(std::move(so), base::RealClock(), log_);
  base::Status s = session.Connect();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().from_peer) << s.error().text;
  std::string hint = RefusalHint(s.error(), o.cert_file, certificate);
  EXPECT_THAT(hint, HasSubstr("must trust the certificate in " + o.cert_file));
  EXPECT_THAT(hint, HasSubstr("SHA-1 thumbprint " + Sha1ThumbprintHex(certificate)));
}

// The client certificate ends while the service runs: the next pair, made at the start inside the last 30
// days, takes over through a reconnect, and the PLC sees a new session with the new certificate.
TEST_F(OpcuaTlsTest, ACertificateThatExpiresWhileRunningIsReplacedThroughAReconnect) {
  const std::string events = (dir_ / "events.jsonl").string();
  testing_peer::PlcSim plc;
  ASSERT_TRUE(plc.Start(0, 0, {.events_file = events}));
  trustServer();
  OpcuaOptions o = options();
  // Made a year ago less 5 s: it expires 5 s from now.
  ASSERT_TRUE(WriteNewClientKeyPair("urn:ualink:client", o.cert_file, o.key_file,
                                    std::chrono::system_clock::now() - std::chrono::days(365) + 5s, log_));
  const std::string first = Sha1ThumbprintHex(LoadClientKeyPair(o.cert_file, o.key_file)->certificate);
  OpcuaClient c = NewOpcuaClient(plc.endpoint(), o);
  ASSERT_FALSE(c.empty());
  const std::string next_file = (dir_ / "next-cert.pem").string();
  base::Result<ClientKeyPair> next = LoadClientKeyPair(next_file, (dir_ / "next-key.pem").string());
  ASSERT_TRUE(next) << next.error().text;
  const std::string second = Sha1ThumbprintHex(next->certificate);
  EXPECT_THAT(capture_->text(), HasSubstr("the PLC must trust the next one, " + next_file + " (SHA-1 " + second));

  std::vector<std::string> sessions = testing_peer::PlcSim::EventsWith(events, "create_session", 2, 30s);
  ASSERT_EQ(sessions.size(), 2u) << capture_->text();
  EXPECT_THAT(sessions[0], HasSubstr(first));
  EXPECT_THAT(sessions[1], HasSubstr(second));
  base::Result<std::vector<DataValue>> v;
  for (int i = 0; i < 100 && !(v = c.ReadValues({kPumpstation})); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(v) << v.error().text;
  EXPECT_EQ(Sha1ThumbprintHex(LoadClientKeyPair(o.cert_file, o.key_file)->certificate), second);
  // What the pinned certificate of the simulator fails (it may not name 127.0.0.1) is said once, not at
  // every channel.
  std::string log = capture_->text();
  size_t first_warning = log.find(" pins it, although ");
  if (first_warning != std::string::npos) {
    EXPECT_EQ(log.find(" pins it, although ", first_warning + 1), std::string::npos) << log;
  }
  c.Close();
  std::lock_guard l(m_);
  EXPECT_EQ(fatal_, "");
}

// A PLC whose certificate the plant's CA issued: trusted through the CA while it names this PLC (the
// application URI it announces and the endpoint's address); another device's certificate from the same CA
// is refused with what does not match.
TEST_F(OpcuaTlsTest, ACaIssuedPlcCertificateIsTrustedOnlyWhileItNamesThisPlc) {
  const std::string d = dir_.string();
  ASSERT_TRUE(testing_peer::MakeCaIssuedCertificate(d, "plc", "URI:urn:plant:plc-1,IP:127.0.0.1"));
  ASSERT_TRUE(testing_peer::MakeCaIssuedCertificate(d, "hmi", "URI:urn:plant:hmi-3,IP:10.0.0.9"));
  fs::create_directories(dir_ / "pki" / "trusted");
  fs::copy_file(dir_ / "ca.pem", dir_ / "pki" / "trusted" / "plant-ca.pem");

  struct Case {
    std::string name;
    std::string refusal;  // empty: the session is made
  };
  const Case kCases[] = {
      {"plc", ""},
      {"hmi", " issued by /CN=plant-CA is refused: it names the application URI \"urn:plant:hmi-3\", not the "
              "server's \"urn:plant:plc-1\"; it does not name the endpoint's host 127.0.0.1 (its names: "
              "IP:10.0.0.9)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_peer::PlcSim plc;
    ASSERT_TRUE(plc.Start(0, 0, {.certificate = d + "/" + c.name + ".pem",
                                 .private_key = d + "/" + c.name + ".key",
                                 .application_uri = "urn:plant:plc-1"}));
    SessionOptions so;
    so.endpoint_url = plc.endpoint();
    ASSERT_TRUE(SecureSessionOptions(plc.endpoint(), options(), base::RealClock(), log_, so));
    Session session(std::move(so), base::RealClock(), log_);
    base::Status s = session.Connect();
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << s.error().text;
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().text, HasSubstr(c.refusal));
      EXPECT_FALSE(fs::exists(dir_ / "pki" / "rejected")) << "offered for trusted/";
    }
    session.Close();
  }
}

}  // namespace
}  // namespace opcua
