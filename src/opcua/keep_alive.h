// The two timed loops around the session: connecting until it works, and the periodic keep-alive read.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace opcua {

inline constexpr std::chrono::milliseconds kConnectRetry{5000};
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{25000};

// Logs "Connecting to OPCUA", calls `connect`; on error logs its text at warning level (then
// `after_failure`, when given, with the error), sleeps 5 s on `clock` and repeats, without limit. Logs
// "OPCUA connected" on success. Returns false only when `stop` was requested first. Runs on the
// caller's thread.
bool ConnectWithRetry(base::Clock& clock, const std::function<base::Status()>& connect, std::stop_token stop = {},
                      const std::function<void(const base::Error&)>& after_failure = {});

// Reads the server's current time every 25 s (first 25 s after Start) on a thread of its own.
// A failed read calls `on_failure` with the error's text (the service passes logging::Fatal, which ends the
// process). Stop() ends the thread at once, even mid-sleep; after it no read starts.
class KeepAlive {
 public:
  using ReadFn = std::function<base::Status()>;
  using FailFn = std::function<void(const std::string&)>;

  KeepAlive(base::Clock& clock, ReadFn read, FailFn on_failure, std::chrono::milliseconds period = kKeepAlivePeriod);
  ~KeepAlive() { Stop(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Requests the end and waits for the thread; safe to call twice and from any thread but its own.
  void Stop();
  // Requests the end without waiting: no failure is reported after it. Any thread, its own included.
  void RequestStop() { thread_.request_stop(); }

 private:
  void run(std::stop_token stop);

  base::Clock& clock_;
  ReadFn read_;
  FailFn on_failure_;
  std::chrono::milliseconds period_;
  std::jthread thread_;
};

}  // namespace opcua
