#include "frame/service.h"

#include <unistd.h>

#include <utility>

#include "base/clock_check.h"
#include "log/logger.h"

namespace frame {

Service::Service(const ServiceSetup& setup, logging::Logger& log, ServiceParts parts)
    : clock_(parts.clock != nullptr ? *parts.clock : base::RealClock()), log_(log) {
  const GlobalConfig& cfg = setup.config;
  const Environment& env = setup.environment;

  // The point buffer store; it is closed at shutdown after the session. A damaged one is moved aside and a
  // fresh one used; one this process may not open leaves the service without a buffer. Either is said once.
  base::Result<buffer::ServiceStore> opened = buffer::OpenServiceStore(env.storage_path, clock_.NowUtc(), log_);
  if (!opened) log_.Fatal(opened.error().text);
  if (!opened->report.empty()) log_.Error(opened->report);
  store_ = std::move(opened->store);
  unusable_store_ = std::move(opened->unusable);

  // systemd (ready, status lines and the watchdog; only with its notification socket) and the status file.
  const std::string endpoint = OpcuaEndpoint(cfg.OpcuaIpAddress, cfg.OpcuaPort);
  Reporter::Options notify;
  notify.notify_socket = env.notify_socket;
  notify.test_mode = cfg.TestMode;
  notify.endpoint = endpoint;
  // With "best" the policy is known once the PLC's endpoints are: the reporter is told then.
  notify.security = cfg.OpcuaTlsEnabled ? env.security_policy : "None";
  notify.status_file = setup.status_file;
  notify.pid = static_cast<long>(::getpid());
  notify.started = clock_.NowUtc();
  notify.count_buffered = [store = store_.get()]() -> std::optional<std::size_t> {
    if (store == nullptr) return std::nullopt;
    base::Result<std::size_t> n = store->Count();
    if (!n) return std::nullopt;
    return *n;
  };
  notify.metrics_file = env.metrics_file;
  notify.version = KORVI_VERSION;
  notify.oldest_buffered = [store = store_.get()]() -> std::optional<std::chrono::system_clock::time_point> {
    return store != nullptr ? store->OldestPointTime() : std::nullopt;
  };
  notify.count_broken = [dir = env.storage_path] { return buffer::BrokenStores(dir).size(); };
  notify.health = &health_;
  // A clock before the build time is wrong: shown and warned of; the OPC UA client makes no certificate by it.
  notify.clock_plausible_from = base::BuildTime();
  notify.clock_synchronized = [] { return base::ClockSynchronized(base::RealFiles()); };
  base::Result<std::unique_ptr<Reporter>> reporter = Reporter::Start(std::move(notify), log_);
  if (!reporter) log_.Fatal("Unable to tell systemd about the service: " + reporter.error().text);
  reporter_ = std::move(*reporter);

  // The rest on the publisher's thread, so that the main loop runs while the PLC is not yet reachable.
  publisher_thread_ = std::jthread([this, setup, parts = std::move(parts)](std::stop_token stop) {
    startAndPublish(setup, parts, std::move(stop));
  });
}

void Service::startAndPublish(const ServiceSetup& setup, const ServiceParts& parts, std::stop_token stop) {
  const GlobalConfig& cfg = setup.config;
  const Environment& env = setup.environment;

  // The OPC UA session, outside test mode; retries every 5 s until the server can be reached.
  std::unique_ptr<PlcLink> plc;
  if (!cfg.TestMode) {
    opcua::OpcuaOptions options;
    options.tls_enabled = cfg.OpcuaTlsEnabled;
    options.security_policy = env.security_policy;
    options.on_security_policy = [reporter = reporter_.get()](const std::string& name) {
      if (reporter != nullptr) reporter->SetSecurity(name);
    };
    options.user_name = cfg.OpcuaUsername;
    options.password = cfg.OpcuaPassword;
    options.pki_path = env.pki_path;
    options.clock = &clock_;
    options.clock_plausible_from = base::BuildTime();
    options.log = &log_;
    options.health = &health_;
    options.stop_connecting = connect_stop_.get_token();
    // The client cannot go on: the caller ends the service.
    options.fatal = [this, on_fatal = setup.on_fatal](const std::string& reason) {
      lost_ = true;
      if (!on_fatal) log_.Fatal(reason);
      on_fatal(reason);
    };
    const std::string endpoint = OpcuaEndpoint(cfg.OpcuaIpAddress, cfg.OpcuaPort);
    plc = parts.connect ? parts.connect(endpoint, options)
                        : std::make_unique<OpcuaPlcLink>(opcua::NewOpcuaClient(endpoint, options));
  }

  {
    std::lock_guard lock(start_mu_);
    if (ending_ || lost_) {  // the shutdown came during the connect attempts, or the client cannot go on
      if (plc != nullptr) plc->Close(close_bound_);
      return;
    }
    plc_ = std::move(plc);

    // The event source: the live handshake on the session with the node map's ids, or the test source.
    plc::LiveWatcher live;
    if (plc_ != nullptr) {
      live = [&plc = *plc_, ids = setup.nodes, &clock = clock_, &health = health_, &log = log_,
              end_writes = handshake_stop_.get_token()](const plc::LogPumpingCallback& callback,
                                                        std::stop_token stop) {
        plc::WatchLive(plc, ids, clock, health, log, callback, std::move(stop), end_writes);
      };
    }
    events_ = std::make_unique<plc::PumpingEventsStore>(cfg.TestMode, clock_, health_, log_, std::move(live));

    cloud::ApiSettings api{cfg.KorviApiConnectionString, cfg.KorviClientId, cfg.KorviApiToken, env.proxies};
    api_ = parts.api ? parts.api(api) : std::make_unique<cloud::ApiClient>(std::move(api), clock_, health_, log_);
    buffer::PointStore& points = store_ != nullptr ? static_cast<buffer::PointStore&>(*store_) : *unusable_store_;
    delivery_ = std::make_unique<cloud::Delivery>(*api_, points, clock_, health_, log_);
    publisher_ = std::make_unique<cloud::PumpingEvents>(*delivery_, clock_, log_);
  }
  if (setup.on_started) setup.on_started();
  // What earlier runs buffered goes first; new events are taken whether that succeeded or not.
  publisher_->InitPumpingEventKorvApi();
  events_->WatchLogPumping(
      [&publisher = *publisher_](plc::LogPumping e) {
        return publisher.Publish(cloud::PumpingEvent{std::move(e.PumpstationName), std::move(e.SourceName),
                                                     std::move(e.DestinationName), e.Amount});
      },
      std::move(stop));
}

void Service::BoundTheShutdown(std::chrono::milliseconds bound) {
  std::lock_guard lock(start_mu_);  // a start-up that gives up reads it on the publisher's thread
  close_bound_ = bound;
}

Service::~Service() {
  if (reporter_ != nullptr) reporter_->Stopping();
  {
    // The start-up on the publisher's thread makes nothing more; one still connecting gives up.
    std::lock_guard lock(start_mu_);
    ending_ = true;
    connect_stop_.request_stop();
  }
  // The handshake first: from here on it writes nothing more to the PLC (a write under way is answered
  // before request_stop returns), and a request in flight stays on the PLC for the next start.
  handshake_stop_.request_stop();
  // A post under way ends now; the event it carried is buffered while the store is still open.
  if (api_ != nullptr) api_->Cancel();
  // The session, its keep-alive before it (a tick after the close would count as a lost PLC), then the store.
  if (plc_ != nullptr) plc_->Close(close_bound_);
  if (store_ != nullptr) store_->Close();
  // Then the publisher: its pauses end at the stop request, and what it still tries fails at once.
  publisher_thread_.request_stop();
  if (publisher_thread_.joinable()) publisher_thread_.join();
}

}  // namespace frame
