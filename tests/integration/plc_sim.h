// Runs tools/plc-sim.js (a node-opcua server on loopback) as a child process for integration tests.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_peer {

// The node ids of the simulator's pumping-log variables (those of the default node map).
inline const std::string kRequestStatus = R"(ns=3;s="LogPumpingData"."requestStatus")";
inline const std::string kPumpstation = R"(ns=3;s="LogPumpingData"."pumpstation")";
inline const std::string kSource = R"(ns=3;s="LogPumpingData"."source")";
inline const std::string kDestination = R"(ns=3;s="LogPumpingData"."destination")";
inline const std::string kAmount = R"(ns=3;s="LogPumpingData"."amount")";

// What the server records and how many sessions it takes.
struct PlcSimOptions {
  std::string events_file;  // one JSON line per session event (see tools/plc-sim.js); none when empty
  int max_sessions = 0;     // 0: node-opcua's default
  bool reject_unknown_clients = false;  // client certificates must be in its trust list
  std::string security_policies;  // comma-separated policy names; empty: None and Basic256Sha256
  std::string certificate;        // the server's certificate and key (PEM); empty: the one it keeps in PkiDir()
  std::string private_key;
  std::string application_uri;     // the server's; empty: node-opcua's default
  // "station7": the five variables under ns=4;s=Station7.Logger (see tools/plc-sim.js); empty: the default.
  std::string layout;
  int max_references_per_node = 0;  // > 0: at most this many references per node in one Browse answer
  std::string refuse_browse;        // a status name every Browse is answered with; empty: Browse works
  int extra_nodes = 0;              // variables added under Objects/Bulk
  bool endless_browse_next = false;  // every BrowseNext answers no reference and its continuation point again
};

// With the openssl command: a CA in <dir>/ca.pem (key ca.key, /CN=plant-CA) unless there is one, and a server
// certificate <dir>/<name>.pem (key <name>.key, /CN=<name>) that it issued for the subject alternative name
// `san`, with the key usage a server needs. False when a command failed.
inline bool MakeCaIssuedCertificate(const std::string& dir, const std::string& name, const std::string& san) {
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  if (::access((dir + "/ca.pem").c_str(), F_OK) != 0 &&
      !run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/ca.key -out " + dir +
           "/ca.pem -days 30 -subj /CN=plant-CA")) {
    return false;
  }
  std::ofstream(dir + "/" + name + ".cnf")
      << "subjectAltName=" << san << "\nkeyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment\n";
  static int serial = 0;
  return run("openssl req -newkey rsa:2048 -nodes -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
             ".csr -subj /CN=" + name) &&
         run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
             "/ca.key -set_serial " + std::to_string(++serial) + " -days 30 -out " + dir + "/" + name + ".pem -extfile " +
             dir + "/" + name + ".cnf");
}

class PlcSim {
 public:
  ~PlcSim() { Stop(); }

  // Starts the server on `port` (0: a free port) and waits until it listens. False when it did not start.
  // `token_lifetime_ms` > 0 makes the server revise channel lifetimes down to it (renewals come sooner).
  bool Start(int port = 0, int token_lifetime_ms = 0, const PlcSimOptions& extra = {}) {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test even when the test cannot stop it (a crash, a sanitizer report): a server left
      // running holds the test's output open and ctest waits for it until the time-out.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string p = std::to_string(port);
      // The server's certificate is made once and kept for later runs.
      std::string pki = PkiDir();
      std::string lifetime = std::to_string(token_lifetime_ms);
      std::string max_sessions = std::to_string(extra.max_sessions);
      std::vector<const char*> argv = {"node", PLC_SIM_SCRIPT, "--port", p.c_str(), "--pki", pki.c_str(),
                                       "--token-lifetime", lifetime.c_str(), "--max-sessions", max_sessions.c_str(),
                                       "--quiet"};
      if (extra.reject_unknown_clients) argv.push_back("--reject-unknown-clients");
      if (!extra.security_policies.empty()) {
        argv.push_back("--security-policies");
        argv.push_back(extra.security_policies.c_str());
      }
      if (!extra.certificate.empty()) {
        argv.insert(argv.end(),
                    {"--certificate", extra.certificate.c_str(), "--private-key", extra.private_key.c_str()});
      }
      if (!extra.application_uri.empty()) {
        argv.push_back("--application-uri");
        argv.push_back(extra.application_uri.c_str());
      }
      std::string max_references = std::to_string(extra.max_references_per_node);
      std::string extra_nodes = std::to_string(extra.extra_nodes);
      if (!extra.layout.empty()) argv.insert(argv.end(), {"--layout", extra.layout.c_str()});
      if (extra.max_references_per_node > 0) {
        argv.insert(argv.end(), {"--max-references-per-node", max_references.c_str()});
      }
      if (!extra.refuse_browse.empty()) argv.insert(argv.end(), {"--refuse-browse", extra.refuse_browse.c_str()});
      if (extra.extra_nodes > 0) argv.insert(argv.end(), {"--extra-nodes", extra_nodes.c_str()});
      if (extra.endless_browse_next) argv.push_back("--endless-browse-next");
      if (!extra.events_file.empty()) {
        argv.push_back("--events");
        argv.push_back(extra.events_file.c_str());
      }
      argv.push_back(nullptr);
      ::execvp("node", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    bool ok = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string s(line);
      size_t at = s.find("opc.tcp://");
      if (at != std::string::npos) {
        endpoint_ = s.substr(at, s.find_last_not_of("\r\n") + 1 - at);
        port_ = std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1));
        ok = true;
        break;
      }
    }
    std::fclose(f);  // the server ignores a closed standard output afterwards (it prints nothing more)
    return ok;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Where the server keeps its certificate and key, and the certificate (PEM) a client has to trust.
  static std::string PkiDir() { return "/tmp/korvi-plc-sim-pki-" + std::to_string(::getuid()); }
  static std::string ServerCertificatePath() { return PkiDir() + "/server-pki/own/certs/certificate.pem"; }

  // The lines of an events file that contain `text`, waiting up to `timeout` for at least `n` of them.
  static std::vector<std::string> EventsWith(const std::string& events_file, const std::string& text, size_t n = 1,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> found;
      std::ifstream in(events_file);
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
      if (found.size() >= n || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string endpoint_;
};

}  // namespace testing_peer
