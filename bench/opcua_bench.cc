// Our OPC UA client next to node-opcua's client doing the same job against tools/plc-sim.js:
// connect, one subscription at 1 s, a read every 25 s, idle. Prints resident memory after the run and
// CPU time over it for both, and the mean time of one Read round trip on loopback.
//
//   build-dir/opcua_bench [seconds=60]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "opcua/client.h"
#include "tests/integration/plc_sim.h"

namespace {

using namespace std::chrono_literals;

// Both fields stay zero when the figures cannot be read, and main takes a zero rss_kib as the sign
// of a client that ended early.
struct Usage {
  long rss_kib = 0;
  double cpu_s = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  // A process that has exited but is not yet waited for has no VmRSS line here, so rss_kib keeps
  // its 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The second field is the command name in parentheses and may itself hold spaces or brackets, so
  // parsing starts two characters after the last ")". From "12 (node) S 1 ..." that leaves "S 1
  // ...", whose first word is field 3, hence the loop's start; fields 14 and 15 are user and
  // system time.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: at 100 ticks a second, 150 user and 50 system ticks give 2.0 s.
  u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return u;
}

// Our client doing the service's job, in a child process of its own.
[[noreturn]] void runOurClient(const std::string& endpoint) {
  opcua::OpcuaClient c = opcua::NewOpcuaClient(endpoint);
  // Never stopped: the parent kills the child.
  c.MonitorNode(
      R"(ns=3;s="LogPumpingData"."requestStatus")", [](opcua::Subscription&, const opcua::DataChangeMessage&) {},
      std::stop_token{});
  // Reached only if MonitorNode returns. Leaving this way runs no exit handlers or static
  // destructors copied from the parent by fork.
  std::_Exit(0);
}

pid_t spawn(const std::string& endpoint, bool ours) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // runOurClient never returns, so everything below it in this branch belongs to the node
    // client.
    if (ours) runOurClient(endpoint);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execlp("node", "node", PEER_CLIENT_SCRIPT, endpoint.c_str(), "idle", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Blocks for about seconds + 3, then kills and reaps the client. Until waitpid the pid cannot be
// reused, so both samples belong to the same process.
Usage measure(pid_t pid, int seconds) {
  std::this_thread::sleep_for(3s);  // connected and subscribed
  Usage start = usageOf(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Usage end = usageOf(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Memory is the level at the end, while CPU time is the difference, which leaves out start-up
  // and connecting.
  return Usage{end.rss_kib, end.cpu_s - start.cpu_s};
}

double ourReadMicros(const std::string& endpoint, int n) {
  opcua::OpcuaClient c = opcua::NewOpcuaClient(endpoint);
  // Untimed reads first, to keep one-off costs out of the mean.
  for (int i = 0; i < 20; ++i) (void)c.ReadValues({"i=2258"});
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) (void)c.ReadValues({"i=2258"});
  auto t1 = std::chrono::steady_clock::now();
  c.Close();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

double peerReadMicros(const std::string& endpoint, int n) {
  std::string cmd = std::string("node ") + PEER_CLIENT_SCRIPT + " " + endpoint + " reads " + std::to_string(n);
  FILE* p = ::popen(cmd.c_str(), "r");
  // Stays -1 if the command cannot be started or prints no "read_us" line; other lines leave it
  // unchanged.
  double us = -1;
  char line[256];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) std::sscanf(line, "read_us %lf", &us);
  if (p != nullptr) ::pclose(p);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  testing_peer::PlcSim sim;
  if (!sim.Start()) {
    std::fprintf(stderr, "plc-sim did not start\n");
    return 1;
  }
  std::printf("idle job for %d s against %s\n", seconds, sim.endpoint().c_str());
  pid_t ours = spawn(sim.endpoint(), true);
  pid_t peer = spawn(sim.endpoint(), false);
  Usage our_usage, peer_usage;
  // The two clients are measured side by side, so they share the same period and server load. Each
  // thread writes only its own Usage, read after the joins.
  std::thread a([&] { our_usage = measure(ours, seconds); });
  std::thread b([&] { peer_usage = measure(peer, seconds); });
  a.join();
  b.join();
  std::printf("%-10s %12s %14s   (cpu in clock ticks of %ld ms)\n", "client", "rss_kib", "cpu_ms",
              1000 / ::sysconf(_SC_CLK_TCK));
  std::printf("%-10s %12ld %14.1f\n", "ours", our_usage.rss_kib, our_usage.cpu_s * 1000);
  std::printf("%-10s %12ld %14.1f\n", "node-opcua", peer_usage.rss_kib, peer_usage.cpu_s * 1000);
  if (our_usage.rss_kib == 0 || peer_usage.rss_kib == 0) std::printf("a client ended early: figures are void\n");
  std::printf("memory ratio %.3f (target <= 0.1), cpu ratio %.3f (target <= 0.05)\n",
              static_cast<double>(our_usage.rss_kib) / static_cast<double>(peer_usage.rss_kib),
              peer_usage.cpu_s > 0 ? our_usage.cpu_s / peer_usage.cpu_s : 0.0);

  constexpr int kReads = 500;
  // The two calls may run in either order, but never overlap, so neither disturbs the other's
  // timing.
  std::printf("read round trip, mean of %d: ours %.1f us, node-opcua %.1f us\n", kReads,
              ourReadMicros(sim.endpoint(), kReads), peerReadMicros(sim.endpoint(), kReads));
  return 0;
}
