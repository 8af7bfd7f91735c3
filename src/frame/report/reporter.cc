/*
 * Passes on what the health reports say to systemd, a status file and a metrics file. Reports and
 * security changes wake the main loop through an eventfd; the loop then calls Run, which takes one
 * look, updates what has changed and returns how long the next look may wait. The mutex covers
 * just the shutdown flag and the security text, which other threads may set. Start connects the
 * listener to the reporter, and the destructor disconnects it.
 */
#include "frame/report/reporter.h"

#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/clock_check.h"
#include "base/strings.h"
#include "frame/report/metrics_file.h"
#include "frame/report/status_file.h"
#include "log/logger.h"
#include "opcua/crypto/certificate.h"

namespace frame {
namespace {

using std::chrono::steady_clock;

// How often the status line is looked at when nothing reports a change.
constexpr std::chrono::seconds kStatusRefresh{10};
// The metrics file is written at least this often.
constexpr std::chrono::seconds kMetricsRefresh{60};
// How soon an overdue piece of work is looked at again.
constexpr std::chrono::seconds kOverdueRecheck{1};
// How often a clock that is not plausible is warned of.
constexpr std::chrono::hours kClockWarningInterval{1};

// Gives the time alone for today, and the date with it otherwise. Year and day of the year are
// both compared, since the day number alone would also match a year ago.
std::string localTime(std::time_t t, std::time_t now) {
  std::tm at{};
  std::tm today{};
  localtime_r(&t, &at);
  localtime_r(&now, &today);
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
  return text;
}

}  // namespace

std::string StatusLine(const StatusFacts& facts) {
  std::string line;
  if (facts.test_mode) {
    line = "Test mode, no PLC";
  } else {
    line = "PLC " + facts.endpoint;
    switch (facts.health.link) {
      case base::Health::Link::kStarting: line += " connecting (" + facts.security + ")"; break;
      case base::Health::Link::kConnected: line += " connected (" + facts.security + ")"; break;
      case base::Health::Link::kUnreachable:
        line += " not reachable (" + facts.security + "): " + facts.health.link_error;
        break;
    }
  }
  if (facts.buffered) {
    line += base::Sprintf("; %zu point%s buffered", *facts.buffered, *facts.buffered == 1 ? "" : "s");
  }
  if (facts.health.last_delivery) {
    line += "; last delivery " +
            localTime(std::chrono::system_clock::to_time_t(*facts.health.last_delivery), facts.now);
  } else {
    line += "; no delivery yet";
  }
  if (!facts.clock_plausible) line += "; clock wrong (before the build time " + opcua::UtcText(facts.build_time) + ")";
  // In a notification message a line feed starts the next assignment, so one inside an error text
  // would cut STATUS= short and pass off the rest as another field.
  std::replace(line.begin(), line.end(), '\n', ' ');  // one line, whatever an error text holds
  return line;
}

base::Result<std::unique_ptr<Reporter>> Reporter::Start(Options options, logging::Logger& log) {
  const bool notify = !options.notify_socket.empty();
  // A null reporter counts as success, so the caller must test the pointer as well as the result.
  if (!notify && options.status_file.empty() && options.metrics_file.empty()) return nullptr;
  uint64_t usec = 0;
  // With no socket, no watchdog or an error, usec is 0, which Run takes as no pings.
  if (!notify || sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
  // Nonblocking, because Run reads it on every look, also on one that falls due by time when
  // nobody has poked.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(base::ErrnoError("eventfd", errno));
  std::unique_ptr<Reporter> reporter(new Reporter(
      std::move(options), log, notify, std::chrono::microseconds(static_cast<int64_t>(usec)), wake));
  // The listener holds a plain pointer to the reporter, which stays valid when the unique_ptr is
  // moved.
  reporter->options_.health->Enable([n = reporter.get()] { n->poke(); });
  return reporter;
}

// security_ is copied from options_ because the parameter has been moved from by then; this relies
// on options_ being declared before it.
Reporter::Reporter(Options options, logging::Logger& log, bool notify,
                                 std::chrono::microseconds watchdog, int wake_fd)
    : options_(std::move(options)),
      log_(log),
      notify_(notify),
      watchdog_(watchdog),
      wake_fd_(wake_fd),
      security_(options_.security) {}

Reporter::~Reporter() {
  // This must come before the close, or a late poke() could write to another file that was given
  // the same descriptor number.
  options_.health->RemoveListener();  // no report reaches poke() from here on
  ::close(wake_fd_);
}

// Adds 1 to the eventfd's counter; several pokes before a look add up and are served by that one
// look. A write refused because the counter is full loses nothing, as the descriptor is readable
// then anyway.
void Reporter::poke() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Reporter::Stopping() {
  {
    // The flag is set before the message goes out, so a look that reads it from here on sends no
    // STATUS= over "Shutting down".
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (notify_) sd_notify(0, "STOPPING=1\nSTATUS=Shutting down");
}

void Reporter::SetSecurity(std::string security) {
  {
    std::lock_guard lock(mu_);
    security_ = std::move(security);
  }
  poke();
}

void Reporter::keepFile(const char* what, const std::string& path, std::string content,
                               steady_clock::duration refresh, KeptFile& kept, bool quiet_when_missing) {
  const steady_clock::time_point now = options_.health->clock().NowSteady();
  // With a refresh of 60 s, unchanged content is skipped at 59 s and written again at 60 s.
  if (content == kept.content && now - kept.at < refresh) return;
  base::Status written = WriteStatusFile(path, content);
  if (!written) {
    const bool quiet = quiet_when_missing && written.error().kind == base::ErrorKind::kNotFound;
    std::string hint;
    if (quiet_when_missing && written.error().kind == base::ErrorKind::kPermissionDenied) {
      hint = "; its directory must be writable for the service's user (README: Watching a fleet)";
    }
    // One line for a run of failures; `kept` keeps its old content and time, so a later look tries
    // again.
    if (!kept.warned) {
      log_.Write(quiet ? logging::Level::kInfo : logging::Level::kWarning,
                 std::string(what) + " not written: " + written.error().text + hint);
    }
    kept.warned = true;
    return;
  }
  // Recorded only after a successful write, which also lets the next failure be logged again.
  kept = {std::move(content), now, false};
}

void Reporter::watchClock(std::chrono::system_clock::time_point utc, bool plausible,
                                 steady_clock::time_point now) {
  const std::string built = opcua::UtcText(options_.clock_plausible_from);
  if (plausible) {
    if (clock_warned_) {
      log_.Info("The system clock " + opcua::UtcText(utc) + " is past this service's build time " + built + " again");
    }
    clock_warned_.reset();
    return;
  }
  // The hour is counted on the steady clock, so setting the system clock, the one in doubt here,
  // does not shift it.
  if (clock_warned_ && now - *clock_warned_ < kClockWarningInterval) return;
  log_.Warning(base::Sprintf(
      "The system clock %s is before this service's build time %s, so it is wrong: events carry its time, and no "
      "client certificate is made or replaced until it is set",
      opcua::UtcText(utc).c_str(), built.c_str()));
  clock_warned_ = now;
}

std::chrono::milliseconds Reporter::Run() {
  uint64_t pokes = 0;
  // Emptied before the facts are read: a report that comes in during the look makes the descriptor
  // readable again and brings another look, whereas a read at the end could swallow it.
  [[maybe_unused]] ssize_t drained = ::read(wake_fd_, &pokes, sizeof pokes);  // every report up to now

  const bool watchdog = watchdog_.count() > 0;
  // A third of the period leaves room for a late ping: 30 s gives one every 10 s.
  const steady_clock::duration ping_every =
      watchdog ? std::chrono::duration_cast<steady_clock::duration>(watchdog_) / 3 : kStatusRefresh;
  base::Clock& clock = options_.health->clock();
  std::string message;
  const steady_clock::time_point now = clock.NowSteady();
  if (!next_ping_) next_ping_ = now;
  // A look that a report brings on before the ping is due sends none; the first look pings at once
  // if nothing is overdue.
  if (watchdog && now >= *next_ping_) {
    std::string overdue = options_.health->Overdue(now);
    if (overdue.empty()) {
      message += "WATCHDOG=1\n";
      next_ping_ = now + ping_every;
      stuck_logged_ = false;
    } else {
      if (!stuck_logged_) {
        log_.Error("Watchdog: " + overdue + "; systemd is no longer told that the service is alive");
        stuck_logged_ = true;
      }
      // The next check comes after 1 s instead of a full ping interval, so pings resume soon after
      // the work recovers.
      next_ping_ = now + kOverdueRecheck;
    }
  }

  const std::chrono::system_clock::time_point utc = clock.NowUtc();
  const bool clock_plausible = base::ClockPlausible(utc, options_.clock_plausible_from);
  watchClock(utc, clock_plausible, now);

  base::Health::Snapshot health = options_.health->Read();
  if (health.ready && !ready_sent_) {
    message += "READY=1\n";
    ready_sent_ = true;
  }
  bool stopping;
  std::string security;
  {
    // Copied under the lock and used after it, so that no callback or file write holds up
    // Stopping() or SetSecurity().
    std::lock_guard lock(mu_);
    stopping = stopping_;
    security = security_;
  }
  const bool metrics = !options_.metrics_file.empty();
  std::optional<std::size_t> buffered;
  // Counted only when the status line or the metrics need it; the metrics go on after Stopping().
  if ((notify_ && !stopping) || metrics) buffered = options_.count_buffered ? options_.count_buffered() : std::nullopt;
  if (metrics) {
    // The values are matched to the fields by position, so a change in the order of MetricFacts
    // must be made here too. The oldest point is asked for only when the count is above 0; an
    // unknown count is treated as 0.
    MetricFacts facts{options_.version, options_.started, health, buffered,
                      buffered.value_or(0) > 0 && options_.oldest_buffered ? options_.oldest_buffered() : std::nullopt,
                      options_.count_broken ? options_.count_broken() : 0, clock_plausible,
                      options_.clock_synchronized ? options_.clock_synchronized() : std::nullopt};
    // A directory that does not exist means no collector on this gateway: said, not warned of.
    keepFile("Metrics file", options_.metrics_file, MetricsText(facts), kMetricsRefresh, metrics_file_, true);
  }
  if (notify_ && !stopping) {
    // `health` is moved from here on and must not be read below; the metrics above took a copy.
    StatusFacts facts{options_.test_mode, options_.endpoint, security, std::move(health), buffered,
                      std::chrono::system_clock::to_time_t(utc), clock_plausible, options_.clock_plausible_from};
    std::string line = StatusLine(facts);
    if (line != last_status_) {
      message += "STATUS=" + line + "\n";
      last_status_ = std::move(line);
    }
  }
  // What this look gathered goes out in one message, for example WATCHDOG=1, READY=1 and STATUS=
  // on separate lines.
  if (notify_ && !message.empty()) sd_notify(0, message.c_str());
  if (!options_.status_file.empty()) {
    // The health is read anew because the earlier snapshot may have been moved into the status
    // line's facts.
    ServiceStatus status = StatusOf(options_.pid, options_.started, options_.test_mode, options_.endpoint, security,
                                    options_.health->Read());
    status.clock_plausible = clock_plausible;
    status.build_time = opcua::UtcText(options_.clock_plausible_from);
    // With the largest possible duration as refresh, age never causes a rewrite; only changed
    // content does.
    keepFile("Status file", options_.status_file, StatusJson(status), steady_clock::duration::max(), status_file_,
             false);
  }

  // The wait is rounded up below, so 0.4 ms left becomes 1 ms, not a 0 that would repeat the look
  // before anything is due.
  steady_clock::time_point until = now + kStatusRefresh;
  if (watchdog) until = std::min(until, *next_ping_);
  // As long as the clock says is left until the next look: a test's clock, not the wall clock, decides
  // when pings and refreshes fall due.
  return std::max(std::chrono::milliseconds::zero(),
                  std::chrono::ceil<std::chrono::milliseconds>(until - clock.NowSteady()));
}

}  // namespace frame
