// The running service: the point buffer store, the link to systemd, the OPC UA client, the cloud API
// client, the handshake and the publisher with its thread, in one object. Its construction and its thread's
// start are the start-up order, its destruction the shutdown order.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/health.h"
#include "buffer/broken_store.h"
#include "buffer/store.h"
#include "cloud/api_client.h"
#include "cloud/delivery.h"
#include "cloud/publisher.h"
#include "frame/config/environment.h"
#include "frame/config/settings.h"
#include "frame/plc_link.h"
#include "frame/report/reporter.h"
#include "frame/report/status_file.h"
#include "opcua/client_options.h"
#include "plc/event_source.h"
#include "plc/handshake.h"

namespace frame {

// The values the service starts with, all read by the frame before it.
struct ServiceSetup {
  GlobalConfig config;
  Environment environment;
  plc::HandshakeNodes nodes;  // not used in test mode
  std::string status_file = kStatusFileName;  // kept for the control tool; relative to the working directory
  // Called on the service's thread once start-up is complete: the PLC connected (outside test mode) and the
  // publisher about to run.
  std::function<void()> on_started;
  // Called with the reason, on the thread that found it, when the service cannot go on: the PLC session is
  // lost for good (its keep-alive read failed), the subscription cannot be made, or the TLS set-up failed.
  // The caller ends the service (frame::Run: a fatal entry, the shutdown, status 1); the Service goes on
  // until then, starting nothing more when it comes during the start-up. Empty: the log's Fatal.
  std::function<void(const std::string& reason)> on_fatal;
};

// The parts that tests replace; an empty one is the real thing.
struct ServiceParts {
  // Connects to the PLC at `endpoint`, blocking and retrying until it succeeds. Outside test mode only.
  std::function<std::unique_ptr<PlcLink>(const std::string& endpoint, const opcua::OpcuaOptions& options)> connect;
  // The cloud API client.
  std::function<std::unique_ptr<cloud::PointPoster>(const cloud::ApiSettings& settings)> api;
  base::Clock* clock = nullptr;  // the real clock when null
};

class Service {
 public:
  // Start-up. On the calling thread: opens the point buffer store (buffer::OpenServiceStore: a damaged
  // store is moved aside, a store this process may not open leaves it without a buffer, each said once at
  // error level; other failures, such as a second instance or a full disk, are fatal with the store's error
  // text alone) and makes the reporter, which the caller's main loop runs. Then on the publisher's
  // thread: connects to the PLC outside test mode (retrying until it succeeds), makes the API client, the
  // event source, the delivery and the publisher, calls `on_started`, re-sends the buffer and hands every event of the
  // source to the publisher. Everything it
  // makes logs on `log`, which must outlive the Service.
  Service(const ServiceSetup& setup, logging::Logger& log, ServiceParts parts = {});

  // Shutdown, on the thread that made it: tells systemd, ends the handshake's writes to the PLC (once a
  // write under way is answered), cancels the API call under way, closes the OPC UA session (its keep-alive
  // first) and then the store, and then stops the publisher's thread and waits for it. Whatever that thread
  // still tries on the session, the store or the API fails at once. A start-up still connecting ends there.
  // Last, the exit step lets go of the session, and the OPC UA client ends.
  ~Service();

  // The reporter (systemd, the status and metrics files), a source for the main loop; null when there is nothing to
  // tell or keep.
  Reporter* reporter() const { return reporter_.get(); }

  // For an exit on purpose (a settings change, a client that cannot go on): the shutdown that follows waits
  // at most `bound` for the PLC's answer to the session's close, so that the process ends soon. Main thread,
  // before the destruction.
  void BoundTheShutdown(std::chrono::milliseconds bound);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  // The start-up's part on the publisher's thread, then the publisher's run.
  void startAndPublish(const ServiceSetup& setup, const ServiceParts& parts, std::stop_token stop);

  base::Clock& clock_;
  logging::Logger& log_;
  base::Health health_{clock_};  // what the parts report, for systemd, the status and the metrics files
  std::unique_ptr<buffer::Store> store_;                   // null when no buffer can be used
  std::unique_ptr<buffer::UnusableStore> unusable_store_;  // then: refuses every save
  std::unique_ptr<Reporter> reporter_;
  std::unique_ptr<PlcLink> plc_;  // none in test mode; owns the OPC UA client
  std::optional<std::chrono::milliseconds> close_bound_;  // set by BoundTheShutdown; with start_mu_
  std::unique_ptr<cloud::PointPoster> api_;
  std::unique_ptr<plc::PumpingEventsStore> events_;
  std::unique_ptr<cloud::Delivery> delivery_;
  std::unique_ptr<cloud::PumpingEvents> publisher_;
  std::stop_source handshake_stop_;  // requested first at shutdown: the handshake writes nothing more
  // The parts above from plc_ on are made on the publisher's thread, under start_mu_, unless the shutdown
  // came first; the shutdown reads them after it has said so, under start_mu_.
  std::mutex start_mu_;
  bool ending_ = false;              // with start_mu_
  std::atomic<bool> lost_{false};    // on_fatal was called: the start-up makes nothing more
  std::stop_source connect_stop_;    // ends the connect attempts at a shutdown during them
  std::jthread publisher_thread_;
};

}  // namespace frame
