#include "frame/lifecycle.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/exit_steps.h"
#include "base/files.h"
#include "base/strings.h"
#include "cloud/url_rules.h"
#include "frame/config/environment.h"
#include "frame/config/node_map.h"
#include "frame/config/readable_secrets.h"
#include "frame/config/settings.h"
#include "frame/event_loop.h"
#include "frame/service.h"
#include "log/logger.h"
#include "log/setup.h"

namespace frame {
namespace {

// The interrupts, to the main loop: the handler counts them on an eventfd that the loop reads.
int g_interrupt_fd = -1;

void onInterrupt(int) {
  const int saved = errno;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_interrupt_fd, &one, sizeof one);
  errno = saved;
}

// The main loop's source for the interrupt: the first one ends the loop.
class Interrupts final : public EventLoop::Source {
 public:
  explicit Interrupts(EventLoop& loop) : loop_(loop) {}
  int Fd() const override { return g_interrupt_fd; }
  std::chrono::milliseconds Run() override {
    uint64_t count = 0;
    if (::read(g_interrupt_fd, &count, sizeof count) == sizeof count && count > 0) loop_.Quit();
    return EventLoop::kNoTimer;
  }

 private:
  EventLoop& loop_;
};

// From here on, SIGINT starts the shutdown (before, its default action ends the process). Any thread.
void catchInterrupts() {
  struct sigaction sa{};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

void writeStdout(const std::string& text) {
  std::fflush(stdout);
  (void)base::WriteAll(STDOUT_FILENO, text, "standard output");  // nothing to tell if it fails
}

}  // namespace

bool ExitRequest::Ask(int status, const std::function<void()>& first) {
  std::lock_guard lock(mu_);
  if (closed_ || status_) return false;
  status_ = status;
  if (first) first();
  if (loop_ != nullptr) loop_->Quit();
  return true;
}

void ExitRequest::Attach(EventLoop& loop) {
  std::lock_guard lock(mu_);
  loop_ = &loop;
  if (status_) loop_->Quit();
}

std::optional<int> ExitRequest::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  loop_ = nullptr;
  return status_;
}

std::string ShutdownLine(std::string_view msg, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return "pumping-logger" + std::string(stamp) + std::string(msg) + "\n";
}

int Run() {
  // Before an exit other than the interrupt's: the queued error reports are sent (the service log adds that
  // step). Kept by the log below, so it goes last.
  base::ExitSteps exit_steps;
  // The ends that the settings watch and the Service ask for; they outlive both.
  ExitRequest exit;
  // The service log: set up once the settings are read; until then standard error at info level. It runs the
  // exit steps on a fatal entry, so it comes after them, and it outlives the Service and the settings watch.
  logging::Logger log;
  SettingsLogger settings_log;  // standard error, for the settings and the node map; kept by the settings watch

  // Everything the service is told comes in here: the environment, the settings, the node map.
  Environment env = ReadEnvironment();
  // A changed settings file ends the service with status 0: the service manager starts it with the new one.
  const LoadedSettings settings = SetupGlobalConfig(settings_log, [&exit] { exit.Ask(0); });
  const GlobalConfig& cfg = settings.config;
  const LoadedNodes nodes = SetupServiceConfig(settings_log);

  // The service log and error reporting.
  logging::LoggerSetup log_setup;
  log_setup.debug_mode = cfg.DebugMode;
  log_setup.organisation = cfg.SentryOrganisation;
  log_setup.dsn = env.sentry_dsn;
  // The reports go through the proxy that the API's requests would take to the same place.
  if (base::Result<cloud::UrlParts> dsn = cloud::ParseUrl(env.sentry_dsn)) {
    log_setup.proxy = cloud::ProxyFor(*dsn, env.proxies);
  }
  log_setup.no_proxy = env.proxies.no_proxy;
  log_setup.exit_steps = &exit_steps;
  logging::SetupLogger(log, log_setup);
  WarnReadableSecrets(settings.file_in_use, env.storage_path, kEnvironmentFile, log);

  // A security policy setting that names no policy ends the service at start: never a quiet fallback.
  base::Result<std::string> policy = CheckSecurityPolicy(env);
  if (!policy) log.Fatal(policy.error().text);
  env.security_policy = *policy;

  // The handshake cannot work without its node ids, so outside test mode (which needs none) a node map
  // that could not be loaded, or an id in it that does not parse, ends the service, in the log file and
  // reported: found at start, not at the first event.
  ServiceSetup setup{cfg, env, {}};
  if (!cfg.TestMode) {
    base::Result<plc::HandshakeNodes> ids =
        nodes.status ? ParseNodeIds(nodes.nodes.LogPumpingNode) : std::unexpected(nodes.status.error());
    if (!ids) {
      log.Fatal(base::Sprintf("Unable to load the node map file %s: %s", nodes.path.c_str(),
                              ids.error().text.c_str()));
    }
    setup.nodes = std::move(*ids);
  }

  // One loop on this thread waits for all that the process is told: the interrupt, a change of the settings
  // file, the ends that other threads ask for, and the reports that systemd and the status files are kept
  // up to date with.
  base::Result<std::unique_ptr<EventLoop>> loop = EventLoop::Make();
  if (!loop) log.Fatal("Unable to start the main loop: " + loop.error().text);
  g_interrupt_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_interrupt_fd < 0) log.Fatal("Unable to start the main loop: " + base::ErrnoError("eventfd", errno).text);
  Interrupts interrupts(**loop);
  setup.on_started = catchInterrupts;  // once the PLC is connected and the publisher runs
  // The Service cannot go on: a fatal entry now, status 1 after the shutdown.
  setup.on_fatal = [&exit, &log](const std::string& reason) {
    if (!exit.Ask(1, [&] { log.FatalEntry(reason); })) log.Error(reason);  // the service is ending already
  };
  std::optional<int> asked;
  {
    Service service(setup, log);
    (*loop)->Add(interrupts);
    if (settings.watch != nullptr) (*loop)->Add(*settings.watch);
    if (service.reporter() != nullptr) (*loop)->Add(*service.reporter());
    exit.Attach(**loop);
    if (base::Status ran = (*loop)->Run(); !ran) {
      exit.Ask(1, [&] { log.FatalEntry("The main loop failed: " + ran.error().text); });
    }
    asked = exit.Close();
    // An exit on purpose ends soon: the PLC's answer to the session's close is waited for up to the bound.
    if (asked) service.BoundTheShutdown(base::kExitStepsBound);
    // The first interrupt; later ones only count up on a descriptor that is not read again.
    if (!asked) writeStdout(ShutdownLine("Recieved terminate, graceful shutdown interrupt", std::time(nullptr)));
  }  // the service's shutdown
  if (!asked) return 0;
  exit_steps.Run();  // the reports, the fatal one among them, up to their bound
  return *asked;
}

}  // namespace frame
