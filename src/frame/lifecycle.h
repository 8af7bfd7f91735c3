// The service's life: start-up in a fixed order, then waiting for the end, then shutdown.
//
// Start-up: environment, settings, node map, shared log, then the Service (point buffer store, then on the
// publisher's thread the OPC UA session and the publisher); once the session is up SIGINT is caught (before
// that its default action ends the process). Meanwhile the main thread runs the one loop that waits for the
// interrupt, the settings watch, the ends that other threads ask for (ExitRequest) and the reporter.
// The loop ends at the first of them, and Run decides how the process ends:
// - the interrupt: the shutdown line on standard output, the Service's shutdown (the OPC UA session, not in
//   test mode, then the store; the publisher's thread ends), status 0. A second interrupt during shutdown
//   changes nothing.
// - a changed settings file: its line is on the log already; the Service's shutdown, the queued error
//   reports sent (up to 2 s), status 0.
// - the service cannot go on (the PLC session lost for good, a subscription or a client certificate that
//   cannot be made, the main loop failed): a fatal entry with the reason, written and reported at once; the
//   Service's shutdown, the reports sent (up to 2 s), status 1.
// Other fatal entries (start-up failures) end the process in place with status 1. SIGTERM and SIGHUP keep
// their default action.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "frame/event_loop.h"

namespace frame {

// "pumping-logger2025/06/30 10:15:00 <msg>\n" in local time at `now`.
std::string ShutdownLine(std::string_view msg, std::time_t now);

// The ends of the service other than the interrupt, asked for from any thread (the settings watch on the
// main loop, the OPC UA client's I/O thread, the publisher's thread) and carried out by Run on the main
// thread: the first request decides the exit status and ends the main loop. Thread-safe.
class ExitRequest {
 public:
  // Asks for the end with `status`. The first request calls `first` (it writes its reason on the log) and
  // then ends the loop given to Attach, and returns true; a later request, or one after Close, changes
  // nothing and returns false.
  bool Ask(int status, const std::function<void()>& first = {});

  // The loop that the first request ends: at once when it came before. Before the loop runs.
  void Attach(EventLoop& loop);

  // Takes no more requests; the status asked for, none when no request came.
  std::optional<int> Close();

 private:
  std::mutex mu_;
  EventLoop* loop_ = nullptr;  // with mu_
  std::optional<int> status_;  // with mu_
  bool closed_ = false;        // with mu_
};

// Runs the service and returns the exit status once it has ended and shut down (see above). Fatal entries
// of the start-up do not return.
int Run();

}  // namespace frame
