// Error reports to a Sentry service: a small envelope sender of our own over libcurl.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/worker.h"
#include "log/entry.h"

namespace logging {

// A parsed DSN: <scheme>://<public key>@<host>[:port][/<path prefix>]/<project id>.
struct Dsn {
  std::string scheme;      // "https"; "http" only for a loopback host
  std::string public_key;  // 32 hexadecimal digits
  std::string host;        // host with optional port, as written
  std::string path_prefix; // "" or "/prefix"
  std::string project_id;  // decimal digits

  // <scheme>://<host><prefix>/api/<project id>/envelope/
  std::string EnvelopeUrl() const;
};

// Error "invalid DSN: <reason>"; the text never repeats the DSN or its key.
base::Result<Dsn> ParseDsn(std::string_view dsn);

struct ReportOptions {
  std::string dsn;  // empty: events are accepted and dropped, nothing is sent
  std::string server_name = "korvi-pumping-logger-service";
  std::string release = "1.0.0";
  std::string environment = "production";
  Fields tags;                           // e.g. {"organisation", <SentryOrganisation>}
  std::size_t queue_size = 30;           // events waiting to be sent; more are refused
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds timeout{30};      // whole request
  // The proxy for the DSN's scheme ("" = direct) and the hosts reached directly, as the service's
  // environment gives them: libcurl itself reads no proxy variable.
  std::string proxy;
  std::string no_proxy;
  base::Clock* clock = nullptr;  // the time an envelope is sent at; the real clock when null
};

struct ReportEvent {
  std::string event_id;  // 32 lower-case hex digits; Capture fills it in when empty
  Level level = Level::kError;
  std::string message;
  std::chrono::system_clock::time_point time;
  Fields extra;
};

// A report's message, tags and extra values are cut to this many bytes with the mark of base::Truncated:
// a log entry may quote outside texts of any length.
inline constexpr std::size_t kReportTextCap = 8192;

// "fatal" for panic and fatal, then "error", "warning", "info", "debug" (trace reads as debug).
std::string_view EventLevel(Level level);

// The envelope body for one event sent at `sent_at`: envelope header, item header and event JSON, one line
// each. Always valid JSON: bytes that are not valid UTF-8 become U+FFFD, and long texts are cut to
// kReportTextCap.
std::string BuildEnvelope(const ReportOptions& options, const ReportEvent& event,
                          std::chrono::system_clock::time_point sent_at);

// Queues events and posts them from a sender thread (base::Worker), started by an accepted event when none
// runs and ended once the queue is empty. A failed
// post drops the event (no retry): a report is a diagnosis aid, never worth blocking or growing memory.
// Thread-safe.
class ErrorReporter {
 public:
  // Error: the DSN is malformed ("invalid DSN: ...").
  static base::Result<std::unique_ptr<ErrorReporter>> Create(ReportOptions options);
  ~ErrorReporter();  // stops the sender after its current post; queued events are dropped

  // Queues the event. False when it is refused: the queue is full. With an empty DSN always true.
  bool Capture(ReportEvent event);

  // Waits until nothing is queued or in flight; false when `timeout` passed first.
  bool Flush(std::chrono::milliseconds timeout);

  struct Counts {
    uint64_t sent = 0;    // accepted by the service (2xx)
    uint64_t failed = 0;  // transport error or refused by the service
  };
  Counts Stats();

 private:
  ErrorReporter(ReportOptions options, std::optional<Dsn> dsn);
  void sendQueued();
  bool post(const std::string& body, std::string& error);

  const ReportOptions options_;
  const std::optional<Dsn> dsn_;
  const std::string url_;
  const std::string auth_header_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;  // envelopes
  bool in_flight_ = false;
  bool ending_ = false;
  Counts counts_;
  base::Worker sender_;  // last: ended first
};

// The hook that reports panic, fatal, error and warning entries through its own ErrorReporter.
class ErrorReportHook final : public Hook {
 public:
  // Error: the reporter cannot be made (malformed DSN).
  static base::Result<std::shared_ptr<ErrorReportHook>> Create(ReportOptions options);

  bool Fires(Level level) const override;
  // Error "failed to send to sentry" when the reporter refuses the event.
  base::Status Fire(const Entry& entry) override;

  ErrorReporter& Reporter() { return *reporter_; }

 private:
  explicit ErrorReportHook(std::unique_ptr<ErrorReporter> reporter) : reporter_(std::move(reporter)) {}
  std::unique_ptr<ErrorReporter> reporter_;
};

}  // namespace logging
