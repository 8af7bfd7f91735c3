// What the layers tell of the service's health: the link to the PLC, the end of each pumping event, the
// requests to the cloud API, the certificates in use, and the pieces of work that must end within a limit
// (the watchdog's matter). The frame's Health (base/health.h) takes the reports; a layer is given it as
// this interface and never reaches for one of its own.
//
// Implementations are thread-safe: any thread may report at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace base {

class HealthReports {
 public:
  virtual ~HealthReports() = default;

  // How a pumping event ended: delivered (posted; the PLC hears 30), buffered (the post failed and the point
  // was saved; 30), invalid (its values were refused; 40), refused (neither posted nor saved; 40).
  enum class Outcome { kDelivered, kBuffered, kInvalid, kRefused };
  static constexpr std::size_t kOutcomes = 4;

  // The service does its job: the request status is monitored, or the test source runs.
  virtual void Ready() = 0;
  virtual void Connected() = 0;  // counts a connect, and so does ConnectFailed a failed attempt
  virtual void ConnectFailed(std::string error) = 0;
  virtual void Delivered(std::chrono::system_clock::time_point at) = 0;
  // A pumping event that ended as `outcome` at `at`.
  virtual void Event(Outcome outcome, std::chrono::system_clock::time_point at) = 0;
  // A request to the cloud API that was accepted, or not.
  virtual void ApiRequest(bool ok) = 0;
  // The end of validity of our client certificate and of the PLC's, once they are in use (secured mode).
  virtual void ClientCertificate(std::optional<std::chrono::system_clock::time_point> expiry) = 0;
  virtual void PlcCertificate(std::optional<std::chrono::system_clock::time_point> expiry) = 0;

  // Work that must end within `limit` of its start, for as long as this object lives:
  // `HealthReports::Busy busy(health, "delivery to Korvi-API", std::chrono::minutes(3));`
  // With no reports (null) it tracks nothing. Neither copied nor moved.
  class Busy {
   public:
    Busy(HealthReports* reports, const char* what, std::chrono::seconds limit)
        : reports_(reports), id_(reports != nullptr ? reports->BeginWork(what, limit) : 0) {}
    Busy(HealthReports& reports, const char* what, std::chrono::seconds limit) : Busy(&reports, what, limit) {}
    ~Busy() {
      if (id_ != 0) reports_->EndWork(id_);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    HealthReports* reports_;
    std::uint64_t id_;  // 0: not tracked
  };

 protected:
  // A piece of work `what` (a text that outlives it) begins and must end within `limit`: its id, or 0 when
  // it is not tracked.
  virtual std::uint64_t BeginWork(const char* what, std::chrono::seconds limit) = 0;
  // The work of a non-zero id from BeginWork has ended.
  virtual void EndWork(std::uint64_t id) = 0;
};

}  // namespace base
