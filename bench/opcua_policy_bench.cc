// The handshake of each security policy against Basic256Sha256's, in the same run against one node-opcua
// server (tools/plc-sim.js on loopback) that offers all three: one iteration is a whole connect (TCP,
// Hello, OpenSecureChannel, CreateSession, ActivateSession with an encrypted user-name token) and the
// close, timed on the wall clock (the work is on the session's I/O thread and in the server). The server's RSA
// work is in the figures as much as ours, as it is with a PLC.
//
//   build-dir/opcua_policy_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "log/logger.h"
#include "opcua/client.h"
#include "opcua/client_tls.h"
#include "opcua/crypto/rsa_policies.h"
#include "tests/integration/plc_sim.h"

namespace {

namespace fs = std::filesystem;

struct Peer {
  testing_peer::PlcSim sim;
  fs::path dir;
  bool ok = false;

  Peer() {
    char tmpl[] = "/tmp/opcua-policy-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ok = sim.Start(0, 0, {.security_policies = "Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss"});
    fs::create_directories(dir / "pki" / "trusted");
    if (ok) fs::copy_file(testing_peer::PlcSim::ServerCertificatePath(), dir / "pki" / "trusted" / "plc-sim.pem");
  }
  ~Peer() { fs::remove_all(dir); }
};

Peer& peer() {
  static Peer p;
  return p;
}

void handshake(benchmark::State& state, const char* policy) {
  Peer& p = peer();
  if (!p.ok) {
    state.SkipWithError("plc-sim did not start");
    return;
  }
  opcua::OpcuaOptions o;
  o.tls_enabled = true;
  o.security_policy = policy;
  o.user_name = "plcuser";
  o.password = "plcpass";
  o.pki_path = (p.dir / "pki").string();
  o.cert_file = (p.dir / "cert.pem").string();
  o.key_file = (p.dir / "key.pem").string();
  logging::Logger log;
  log.SetLevel(logging::Level::kWarning);  // the connect lines of every iteration
  o.log = &log;
  opcua::SessionOptions so;
  so.endpoint_url = p.sim.endpoint();
  if (base::Status s = opcua::SecureSessionOptions(p.sim.endpoint(), o, base::RealClock(), log, so); !s) {
    state.SkipWithError(s.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    opcua::Session session(so, base::RealClock(), log);
    base::Status connected = session.Connect();
    if (!connected) {
      state.SkipWithError(connected.error().text.c_str());
      return;
    }
    session.Close();
  }
}

void BM_Handshake_Basic256Sha256(benchmark::State& state) { handshake(state, "Basic256Sha256"); }
void BM_Handshake_Aes128_Sha256_RsaOaep(benchmark::State& state) { handshake(state, "Aes128_Sha256_RsaOaep"); }
void BM_Handshake_Aes256_Sha256_RsaPss(benchmark::State& state) { handshake(state, "Aes256_Sha256_RsaPss"); }

BENCHMARK(BM_Handshake_Basic256Sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_Handshake_Aes128_Sha256_RsaOaep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_Handshake_Aes256_Sha256_RsaPss)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
