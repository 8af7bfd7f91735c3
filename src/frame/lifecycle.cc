#include "frame/lifecycle.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/exit_steps.h"
#include "base/strings.h"
#include "buffer/store.h"
#include "cloud/api_client.h"
#include "cloud/delivery.h"
#include "cloud/publisher.h"
#include "frame/node_map.h"
#include "frame/readable_secrets.h"
#include "frame/settings.h"
#include "frame/settings_log.h"
#include "frame/systemd_notify.h"
#include "log/logger.h"
#include "log/setup.h"
#include "opcua/client.h"
#include "plc/handshake.h"
#include "plc/pumping_events_store.h"

namespace frame {
namespace {

// The interrupt queue: the handler posts, the main thread takes one.
sem_t g_interrupt;

void onInterrupt(int) { sem_post(&g_interrupt); }

void writeStdout(const std::string& text) {
  std::fflush(stdout);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Shutdown actions, run last registered first.
class ShutdownActions {
 public:
  void Register(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void Run() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace

std::string ShutdownLine(std::string_view msg, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return "pumping-logger" + std::string(stamp) + std::string(msg) + "\n";
}

std::string OpcuaEndpoint(const std::string& host, const std::string& port) {
  return base::Sprintf("opc.tcp://%s:%s", host.empty() ? "localhost" : host.c_str(),
                       port.empty() ? "4840" : port.c_str());
}

int Run() {
  // 1. The shutdown logger is ShutdownLine on standard output.
  ShutdownActions shutdown;

  // 2. Settings, then the node map.
  const GlobalConfig& cfg = SetupGlobalConfig();
  LoadedNodes nodes = SetupServiceConfig();

  // 3. Shared log and error reporting.
  logging::SetupLogger(cfg.DebugMode, cfg.SentryOrganisation);
  WarnReadableSecrets(SettingsFileInUse(), buffer::storagePath());

  // The handshake cannot work without its node ids, so outside test mode (which needs none) a node
  // map that could not be loaded ends the service, in the log file and reported.
  if (!nodes.status && !cfg.TestMode) {
    logging::Fatal(base::Sprintf("Unable to load the node map file %s: %s", nodes.path.c_str(),
                                 nodes.status.error().text.c_str()));
  }

  // 4. Point buffer store; its close is the first shutdown action registered (so it runs last).
  buffer::InitDB();
  shutdown.Register([] { buffer::CloseDB(); });

  // systemd: ready, status lines and the watchdog; nothing at all without its notification socket.
  NotifyServiceManager(cfg.TestMode, OpcuaEndpoint(cfg.OpcuaIpAddress, cfg.OpcuaPort), cfg.OpcuaTlsEnabled);

  // 5. OPC UA session (in test mode an empty client without a session).
  // Blocks, retrying every 5 s, until the server can be reached.
  opcua::OpcuaOptions opcua_options;
  opcua_options.test_mode = cfg.TestMode;
  opcua_options.tls_enabled = cfg.OpcuaTlsEnabled;
  opcua_options.user_name = cfg.OpcuaUsername;
  opcua_options.password = cfg.OpcuaPassword;
  opcua::OpcuaClient client = opcua::NewOpcuaClient(OpcuaEndpoint(cfg.OpcuaIpAddress, cfg.OpcuaPort), opcua_options);

  // 6. Outside test mode, close the session held now at shutdown (runs before the store's close).
  // The client's Close stops its keep-alive first, so no read can fail on the closed session.
  // The other ways out (settings changed, fatal errors) close it too: a session left open would hold
  // one of the PLC's few session slots until it times out.
  if (!cfg.TestMode) {
    shutdown.Register([client] { client.Close(); });
    base::AddExitStep([client] { client.EndSession(); });
  }

  // 7.-8. Publisher on a thread of its own, never awaited.
  // The publisher and what it uses live until the process ends (never destroyed, never awaited).
  // Outside test mode the watcher runs the live handshake on the session, with the node map's ids.
  plc::LiveWatcher live;
  if (!cfg.TestMode) {
    const LogPumpingNode& n = Nodes()->LogPumpingNode;
    live = plc::MakeLiveWatcher(client, {n.RequestStatus, n.PumpstationName, n.SourceName, n.DestinationName, n.Amount},
                                base::RealClock());
  }
  auto* events = new plc::PumpingEventsStore(cfg.TestMode, base::RealClock(), std::move(live));
  auto* api = new cloud::ApiClient({cfg.KorviApiConnectionString, cfg.KorviClientId, cfg.KorviApiToken});
  auto* delivery = new cloud::Delivery(*api, *buffer::db);
  auto* publisher = new cloud::PumpingEvents(*events, *delivery, base::RealClock());
  std::thread([publisher] { publisher->InitPumpingEventKorvApi(); }).detach();

  // 9. From here on, SIGINT starts the shutdown.
  sem_init(&g_interrupt, 0, 0);
  struct sigaction sa{};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);

  // 10. Wait for the first interrupt; later ones only post to the queue that is not read again.
  while (sem_wait(&g_interrupt) != 0 && errno == EINTR) {
  }

  writeStdout(ShutdownLine("Recieved terminate, graceful shutdown interrupt", std::time(nullptr)));
  NotifyStopping();
  shutdown.Run();
  return 0;
}

}  // namespace frame
