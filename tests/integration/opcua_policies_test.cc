// The security policies against a real node-opcua server (tools/plc-sim.js) on loopback: each one offered
// alone and all offered together, with a user name and anonymously, across renewals of the channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "log/logger.h"
#include "opcua/client.h"
#include "opcua/client_tls.h"
#include "opcua/crypto/rsa_policies.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/temp_dir.h"
#include "tests/integration/plc_sim.h"

namespace opcua {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

using testing_peer::kPumpstation;

// Short channel tokens: every session below lives through renewals.
constexpr int kTokenLifetimeMs = 3000;
constexpr auto kAcrossRenewals = 5s;

struct Sims {
  fakes::TempDir tmp{"opcua-policies"};
  testing_peer::PlcSim all;     // None and the three RSA policies
  testing_peer::PlcSim aes128;  // Aes128_Sha256_RsaOaep alone
  testing_peer::PlcSim aes256;  // Aes256_Sha256_RsaPss alone, with a 4096-bit server key
  fs::path dir = tmp.path();    // the 4096-bit certificate and key
};

class OpcuaPoliciesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sims = new Sims;
    // A server key of 4096 bits, the largest the policies take; some clients fail on it.
    std::string make = "openssl req -x509 -newkey rsa:4096 -nodes -days 30 -subj /CN=plc-sim-4096 -keyout " +
                       (sims->dir / "key.pem").string() + " -out " + (sims->dir / "cert.pem").string() +
                       " -addext subjectAltName=URI:urn:plc-sim,IP:127.0.0.1 -addext "
                       "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment "
                       "2>/dev/null";
    ok = std::system(make.c_str()) == 0;
    ok = ok && sims->all.Start(0, kTokenLifetimeMs,
                               {.security_policies = "None,Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss"});
    ok = ok && sims->aes128.Start(0, kTokenLifetimeMs, {.security_policies = "Aes128_Sha256_RsaOaep"});
    ok = ok && sims->aes256.Start(0, kTokenLifetimeMs,
                                  {.security_policies = "Aes256_Sha256_RsaPss",
                                   .certificate = (sims->dir / "cert.pem").string(),
                                   .private_key = (sims->dir / "key.pem").string()});
  }
  static void TearDownTestSuite() {
    delete sims;
    sims = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ok) << "plc-sim did not start";
    fs::create_directories(dir_ / "pki" / "trusted");
    fs::copy_file(testing_peer::PlcSim::ServerCertificatePath(), dir_ / "pki" / "trusted" / "plc-sim.pem");
    fs::copy_file(sims->dir / "cert.pem", dir_ / "pki" / "trusted" / "plc-sim-4096.pem");
    capture_ = std::make_shared<fakes::CapturedLog>();
    log_.SetOutputs({capture_});
    log_.SetFormatter(std::make_shared<fakes::MessageOnly>());
    log_.SetLevel(logging::Level::kDebug);
  }

  OpcuaOptions options(const std::string& setting) {
    OpcuaOptions o;
    o.log = &log_;
    o.tls_enabled = true;
    o.security_policy = setting;
    o.user_name = "plcuser";
    o.password = "plcpass";
    o.pki_path = (dir_ / "pki").string();
    o.cert_file = (dir_ / "cert.pem").string();
    o.key_file = (dir_ / "key.pem").string();
    return o;
  }

  // The session options for `setting` against `sim`; the policy SecureSessionOptions reported in `chosen`.
  base::Status secureOptions(const testing_peer::PlcSim& sim, const std::string& setting, SessionOptions& out,
                             std::string* chosen = nullptr) {
    OpcuaOptions o = options(setting);
    o.on_security_policy = [chosen](const std::string& name) {
      if (chosen != nullptr) *chosen = name;
    };
    out.endpoint_url = sim.endpoint();
    return SecureSessionOptions(sim.endpoint(), o, base::RealClock(), log_, out);
  }

  // Connects with `so`, reads, waits across renewals of the channel and reads again.
  void connectAndReadAcrossRenewals(SessionOptions so) {
    Session session(std::move(so), base::RealClock(), log_);
    base::Status connected = session.Connect();
    ASSERT_TRUE(connected) << connected.error().text << "\n" << capture_->text();
    for (int round = 0; round < 2; ++round) {
      base::Result<std::vector<DataValue>> v = session.Read({*ParseNodeId(kPumpstation)});
      ASSERT_TRUE(v) << v.error().text;
      ASSERT_EQ(v->size(), 1u);
      EXPECT_EQ(ToString(*(*v)[0].value), "Pumpstation 1");
      if (round == 0) std::this_thread::sleep_for(kAcrossRenewals);
    }
    session.Close();
  }

  static inline Sims* sims = nullptr;
  static inline bool ok = false;
  fakes::TempDir tmp_{"opcua-policies"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<fakes::CapturedLog> capture_;
  logging::Logger log_;  // writes to capture_
};

TEST_F(OpcuaPoliciesTest, EachSettingConnectsWithItsPolicyWithAUserNameAndAnonymously) {
  struct Case {
    const char* setting;
    std::string_view want_uri;
  };
  const Case kCases[] = {
      {"Basic256Sha256", kSecurityPolicyBasic256Sha256Uri},
      {"Aes128_Sha256_RsaOaep", kSecurityPolicyAes128Sha256RsaOaepUri},
      {"Aes256_Sha256_RsaPss", kSecurityPolicyAes256Sha256RsaPssUri},
      {"best", kSecurityPolicyAes256Sha256RsaPssUri},
  };
  for (const Case& c : kCases) {
    for (bool anonymous : {false, true}) {
      SCOPED_TRACE(std::string(c.setting) + (anonymous ? ", anonymous" : ", user name"));
      SessionOptions so;
      std::string chosen;
      ASSERT_TRUE(secureOptions(sims->all, c.setting, so, &chosen));
      EXPECT_EQ(so.channel_policy_uri, c.want_uri);
      EXPECT_EQ(chosen, PolicyName(c.want_uri));
      if (anonymous) so.user.reset();
      ASSERT_NO_FATAL_FAILURE(connectAndReadAcrossRenewals(std::move(so)));
    }
  }
  EXPECT_THAT(capture_->text(),
              HasSubstr("OPC UA security policy Aes256_Sha256_RsaPss with SignAndEncrypt (setting best; the PLC offers "
                        "None/None, Basic256Sha256/SignAndEncrypt, Aes128_Sha256_RsaOaep/SignAndEncrypt, "
                        "Aes256_Sha256_RsaPss/SignAndEncrypt)\n"));
}

TEST_F(OpcuaPoliciesTest, EachNewerPolicyOfferedAloneConnectsAFourThousandBitServerKeyIncluded) {
  for (const testing_peer::PlcSim* sim : {&sims->aes128, &sims->aes256}) {
    SCOPED_TRACE(sim->endpoint());
    for (const char* setting : {"best", sim == &sims->aes128 ? "Aes128_Sha256_RsaOaep" : "Aes256_Sha256_RsaPss"}) {
      SCOPED_TRACE(setting);
      SessionOptions so;
      ASSERT_TRUE(secureOptions(*sim, setting, so));
      ASSERT_NO_FATAL_FAILURE(connectAndReadAcrossRenewals(std::move(so)));
    }
  }
}

// A PLC hardened to the newer policies: Basic256Sha256 is not chosen, and the log says what the PLC offers.
// A channel opened with it all the same is refused by the server. node-opcua (2.182) refuses it with a
// message of type ERR that is laid out as an unsecured OPN chunk, not as the ERR message (error code and
// reason, nothing more):
//   45525246 4c040000            "ERRF", 1100 bytes
//   03000000                     secure channel id 3 (where the error code belongs)
//   39000000 "http://...#Basic256Sha256"   then its certificate (824 bytes) and our thumbprint
//   01000000 01000080            sequence header
//   0100 8d01 ...                ServiceFault, service result 0x80550000 BadSecurityPolicyRejected
// so the client can only report an ERR message that does not decode; a conforming server's ERR carries
// BadSecurityPolicyRejected itself.
TEST_F(OpcuaPoliciesTest, AServerWithOnlyTheNewerPoliciesRefusesBasic256Sha256AndTheServiceSaysWhy) {
  SessionOptions so;
  base::Status s = secureOptions(sims->aes128, "Basic256Sha256", so);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "Failed to find suitable endpoint");
  EXPECT_THAT(capture_->text(), HasSubstr("The PLC offers no endpoint with Basic256Sha256 and SignAndEncrypt "
                                          "(security policy setting Basic256Sha256); it offers "
                                          "Aes128_Sha256_RsaOaep/SignAndEncrypt\n"));
  EXPECT_THAT(capture_->text(), Not(HasSubstr("Connecting to OPCUA")));

  SessionOptions forced;
  ASSERT_TRUE(secureOptions(sims->aes128, "Aes128_Sha256_RsaOaep", forced));
  forced.channel_policy_uri = std::string(kSecurityPolicyBasic256Sha256Uri);
  forced.new_policy = [key = forced.client_key, cert = forced.client_certificate, server = forced.server_certificate] {
    return NewRsaSecurityPolicy(kBasic256Sha256, SecurityMode::kSignAndEncrypt, key, cert, server);
  };
  Session session(std::move(forced), base::RealClock(), log_);
  base::Status refused = session.Connect();
  ASSERT_FALSE(refused);
  const bool conforming = refused.error().opcua_status == 0x80550000u;  // BadSecurityPolicyRejected
  EXPECT_TRUE(conforming || refused.error().text.find("malformed ERR") != std::string::npos) << refused.error().text;
}

// The client as the service makes it: `best` against a server offering all three picks the strongest.
TEST_F(OpcuaPoliciesTest, TheClientWithBestUsesAes256Sha256RsaPss) {
  OpcuaOptions o = options("best");
  std::string fatal;
  o.fatal = [&](const std::string& text) { fatal += text; };
  o.keep_alive_period = 1h;
  OpcuaClient c = NewOpcuaClient(sims->all.endpoint(), o);
  ASSERT_FALSE(c.empty()) << fatal;
  base::Result<std::vector<DataValue>> v = c.ReadValues(std::vector<std::string>{kPumpstation});
  ASSERT_TRUE(v) << v.error().text;
  c.Close();
  EXPECT_THAT(capture_->text(), HasSubstr("*http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"
                                          "MessageSecurityModeSignAndEncrypt\n"));
  EXPECT_EQ(fatal, "");
}

}  // namespace
}  // namespace opcua
