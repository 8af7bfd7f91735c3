// What the service tells about itself: one Reporter, fed by the health reports, keeps three sinks up to
// date. To systemd (Type=notify): READY=1 once it does its job, STATUS= lines for operators, WATCHDOG=1
// while its work is alive, STOPPING=1 at the orderly shutdown. The status file (frame/report/status_file.h)
// that korvi-pumping-logger-ctl reads, and the metrics file (frame/report/metrics_file.h).
//
// systemd is told only when it gave the process a notification socket (NOTIFY_SOCKET, read by the frame's
// environment); without one and without a status file nothing is started, tracked or sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/health.h"
#include "frame/event_loop.h"
#include "log/logger.h"

namespace frame {

// What the status line is made of.
struct StatusFacts {
  bool test_mode = false;
  std::string endpoint;  // "opc.tcp://10.0.0.5:4840"
  std::string security;  // "None" or the policy: "Basic256Sha256", "Aes256_Sha256_RsaPss", ...
  base::Health::Snapshot health;
  std::optional<std::size_t> buffered;  // none when the buffer cannot be counted
  std::time_t now = 0;                  // a last delivery on another day shows its date
  bool clock_plausible = true;          // the system clock is not before the build time
  std::chrono::system_clock::time_point build_time;
};

// The operator's one-line summary, for example
//   "PLC opc.tcp://10.0.0.5:4840 connected (Basic256Sha256); 0 points buffered; last delivery 12:00:03"
//   "PLC opc.tcp://10.0.0.5:4840 not reachable (None): <error>; 3 points buffered; no delivery yet"
//   "Test mode, no PLC; 0 points buffered; last delivery 2025-06-29 23:59:58"
//   "...; no delivery yet; clock wrong (before the build time 2026-12-17T10:00:00Z)"
// Times are local, but the build time (UTC).
std::string StatusLine(const StatusFacts& facts);

class Reporter final : public EventLoop::Source {
 public:
  struct Options {
    std::string notify_socket;  // NOTIFY_SOCKET; empty: no systemd notification
    bool test_mode = false;
    std::string endpoint;
    std::string security;
    // The number of buffered points, or none; called on the main loop's thread.
    std::function<std::optional<std::size_t>()> count_buffered;
    // The reports to watch; required, and it must outlive the reporter. The reporter reads the time from its
    // clock, the one that the limits of its pieces of work count on.
    base::Health* health = nullptr;
    // The status file to keep; none when empty. Its process id and start time:
    std::string status_file;
    long pid = 0;
    std::chrono::system_clock::time_point started;
    // The fleet metrics file (metrics_file.h) to keep; none when empty. With the service's version, the time
    // of the oldest buffered point and the number of moved-aside buffers (both called on the main loop's
    // thread).
    std::string metrics_file;
    std::string version;
    std::function<std::optional<std::chrono::system_clock::time_point>()> oldest_buffered;
    std::function<std::size_t()> count_broken;
    // A clock earlier than this is wrong (the service's build time, base::BuildTime(); the epoch believes
    // every clock).
    std::chrono::system_clock::time_point clock_plausible_from;
    // Whether systemd's time synchronisation set the clock since boot (base::ClockSynchronized), or none when
    // nobody says; for the metrics, called on the main loop's thread. None when empty.
    std::function<std::optional<bool>()> clock_synchronized;
  };

  // None when notify_socket is empty and there is neither a status file nor a metrics file. Otherwise enables
  // the health reports; the reporter is then a source of the main loop (Fd, Run), which looks at them after
  // every report and at least every 10 s. To
  // systemd it sends READY=1 once they say the service is ready, STATUS= whenever the line changes, and,
  // when systemd set WATCHDOG_USEC, WATCHDOG=1 every third of that period as long as no piece of work is
  // past its limit. An overdue piece of work is logged at error level once; systemd then ends the process
  // when the period runs out. The status file is rewritten whenever its content changes; a failed write
  // is logged as a warning once and tried again each time the reports are looked at. The metrics file
  // likewise, and also rewritten when 60 s passed since its last write, so that its age shows a service
  // that no longer writes it. A clock before options.clock_plausible_from shows in the status line, the
  // status file and the metrics, and is warned of at the first look and then once an hour while it lasts
  // (an info line when it is plausible again). The reporter listens to the health reports until it is
  // destroyed; reports after that reach nothing of it. It logs on `log`, which must outlive it. Error: no
  // descriptor for the wake-ups can be made.
  static base::Result<std::unique_ptr<Reporter>> Start(Options options, logging::Logger& log);

  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Sends STOPPING=1 with the status "Shutting down". Any thread.
  void Stopping();

  // The PLC link's security from now on ("Aes256_Sha256_RsaPss"), in the status line and file. Any thread.
  void SetSecurity(std::string security);

  // The loop's side: the descriptor that a report or a change makes readable, and one look at the reports.
  int Fd() const override { return wake_fd_; }
  std::chrono::milliseconds Run() override;

 private:
  Reporter(Options options, logging::Logger& log, bool notify, std::chrono::microseconds watchdog,
                  int wake_fd);
  // What was last written to a file that the reporter keeps.
  struct KeptFile {
    std::string content;
    std::chrono::steady_clock::time_point at;
    bool warned = false;
  };
  // Replaces `path` with `content` when that differs from what was written, or when `refresh` has passed
  // since; a failure is a warning once (`what` names the file). With `quiet_when_missing` (the metrics file)
  // a directory that does not exist is an info line, and a refused one names the cure.
  void keepFile(const char* what, const std::string& path, std::string content, std::chrono::steady_clock::duration refresh,
                KeptFile& kept, bool quiet_when_missing);
  void poke();
  // Warns of a clock that is not plausible, at the first look and then hourly; says when it is again.
  void watchClock(std::chrono::system_clock::time_point utc, bool plausible, std::chrono::steady_clock::time_point now);

  Options options_;
  logging::Logger& log_;
  bool notify_ = false;                 // systemd gave a notification socket
  std::chrono::microseconds watchdog_;  // zero: systemd expects no pings
  int wake_fd_;                         // an eventfd
  std::mutex mu_;
  bool stopping_ = false;  // with mu_
  std::string security_;   // with mu_; options_.security at first

  // What the looks remember, on the loop's thread.
  bool ready_sent_ = false;
  bool stuck_logged_ = false;
  std::string last_status_;
  KeptFile status_file_, metrics_file_;
  std::optional<std::chrono::steady_clock::time_point> next_ping_;  // none before the first look
  std::optional<std::chrono::steady_clock::time_point> clock_warned_;  // while the clock is not plausible
};

}  // namespace frame
