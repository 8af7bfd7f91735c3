// What the service manager hears about the service: whether it does its job yet, what an operator should see
// in its status line, and whether its long-running work is alive (the watchdog).
//
// The layers report through the HealthReports they are given (the OPC UA client when it connects and when
// the request status is monitored, the test source when it starts, the API client when a post is accepted,
// the handshake, delivery and keep-alive around each piece of work); frame/ owns the one Health of the
// service, reads the state and passes it to systemd. Until Enable() every report returns after one atomic
// load, so a run without a service manager pays nothing for them.
//
// Thread-safe: any thread may report and read at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/health_reports.h"

namespace base {

class Health final : public HealthReports {
 public:
  // The link's times and the limits of pieces of work are read from `clock`, which must outlive the health.
  explicit Health(Clock& clock = RealClock()) : clock_(clock) {}
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // The link to the PLC as the status line shows it.
  enum class Link { kStarting, kUnreachable, kConnected };

  struct Snapshot {
    bool ready = false;
    Link link = Link::kStarting;
    std::string link_error;  // why the last connect attempt failed (kUnreachable)
    std::optional<std::chrono::system_clock::time_point> link_since;  // when `link` took its value
    std::optional<std::chrono::system_clock::time_point> last_delivery;
    // Counted since the process started.
    std::uint64_t plc_connects = 0;
    std::uint64_t plc_connect_failures = 0;
    std::array<std::uint64_t, kOutcomes> events{};  // by Outcome
    std::uint64_t api_requests_ok = 0;
    std::uint64_t api_requests_failed = 0;
    std::optional<std::chrono::system_clock::time_point> last_event;
    // The end of validity of our client certificate and of the PLC's, once they are in use (secured mode).
    std::optional<std::chrono::system_clock::time_point> client_certificate_expiry;
    std::optional<std::chrono::system_clock::time_point> plc_certificate_expiry;
  };

  // Turns reporting on and makes `changed` the listener (replacing one set before): it is called on the
  // reporting thread, without the state's lock held, after every report that may change what the service
  // manager is told, and at the end of every Busy. Calls of it never overlap.
  void Enable(std::function<void()> changed);
  // Removes the listener and returns once no call of it is under way: whatever it refers to may then go.
  // Reports are still taken. Not from within the listener.
  void RemoveListener();
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // The clock that the health reads the time from.
  Clock& clock() const { return clock_; }

  // The reports (see HealthReports); nothing is taken until Enable(). A Busy ending calls the listener too.
  void Ready() override;
  void Connected() override;
  void ConnectFailed(std::string error) override;
  void Delivered(std::chrono::system_clock::time_point at) override;
  void Event(Outcome outcome, std::chrono::system_clock::time_point at) override;
  void ApiRequest(bool ok) override;
  void ClientCertificate(std::optional<std::chrono::system_clock::time_point> expiry) override;
  void PlcCertificate(std::optional<std::chrono::system_clock::time_point> expiry) override;

  Snapshot Read() const;

  // "<what> (<n> s past its limit)" for the piece of work furthest past its limit at `now` (a time of the
  // health's clock); empty when none is.
  std::string Overdue(std::chrono::steady_clock::time_point now) const;

 private:
  struct Work {
    std::uint64_t id;
    const char* what;
    std::chrono::steady_clock::time_point due;
  };

  std::uint64_t BeginWork(const char* what, std::chrono::seconds limit) override;
  void EndWork(std::uint64_t id) override;
  void changed();
  // Applies `change` to the state under the lock and tells of it; nothing while reporting is off.
  template <class F>
  void report(F&& change);

  Clock& clock_;
  std::atomic<bool> enabled_{false};
  std::mutex listener_mu_;         // guards changed_ and is held while it runs
  std::function<void()> changed_;  // the listener; empty when there is none
  mutable std::mutex mu_;          // guards state_, work_ and last_work_
  Snapshot state_;
  std::vector<Work> work_;  // the pieces of work under way
  std::uint64_t last_work_ = 0;
};

}  // namespace base
