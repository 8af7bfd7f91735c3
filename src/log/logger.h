// The levelled logger and the plain standard-library style logger.
//
// Every folder above log/ writes through a Logger it is given: the service's is owned by frame::Run and
// outlives the service. Messages are built by the caller (base::Sprintf);
// this keeps the logger free of format parsing. Thread-safe: lines never interleave.
//
// (The namespace is `logging`, not `log`: a global `log` namespace would clash with ::log from <cmath>.)
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/exit_steps.h"
#include "log/entry.h"

namespace logging {

// Writes standard error with write(2), unbuffered, so nothing is lost when the process ends at once.
class StderrOutput final : public Output {
 public:
  base::Status Write(std::string_view line) override;
};

// A levelled logger with one formatter, a chain of outputs and hooks.
//
// A default-constructed Logger writes to standard error only, at info level, with the text line
// format in the RFC 3339 layout, in its terminal form when standard error is a terminal, and has no
// hooks: that is the service's logger before SetupLogger, and the settings logger.
//
// Writing one entry: entries less severe than the level are dropped; hooks at the entry's level fire
// first, outside the write lock ("Failed to fire hook: <error>\n" on standard error when one fails);
// then, under the lock, the line goes to every output in order. The first failing output stops the
// chain and "Failed to write to log, <error>\n" goes to standard error. Fatal and panic entries then
// run the exit steps given to SetExitSteps (up to their bound) and end the process with std::_Exit(1):
// the one exit in place, for what cannot go on. FatalEntry writes a fatal entry without it.
//
// Configure it (Set*/AddHook) before other threads log on it; all other members may be called from
// any thread.
class Logger {
 public:
  Logger();
  explicit Logger(base::Clock& clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level <= GetLevel(); }

  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  // Replaces the outputs; lines are written to them in this order.
  void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
  void AddHook(std::shared_ptr<Hook> hook);
  // The steps that a fatal entry runs before the process ends; none when null (the default). `steps` must
  // outlive its use here: set null again before it goes.
  void SetExitSteps(base::ExitSteps* steps) { exit_steps_.store(steps, std::memory_order_release); }

  // One entry at `level`. A fatal or panic entry ends the process (see above).
  void Write(Level level, std::string msg, Fields fields = {});

  void Trace(std::string msg) { Write(Level::kTrace, std::move(msg)); }
  void Debug(std::string msg) { Write(Level::kDebug, std::move(msg)); }
  void Info(std::string msg) { Write(Level::kInfo, std::move(msg)); }
  void Warning(std::string msg) { Write(Level::kWarning, std::move(msg)); }
  void Error(std::string msg) { Write(Level::kError, std::move(msg)); }
  void InfoWithField(std::string key, std::string value, std::string msg);
  [[noreturn]] void Fatal(std::string msg);
  // A fatal entry, written and reported as Fatal's, that returns: for frame::Run, which ends the process
  // itself after the service's shutdown.
  void FatalEntry(std::string msg);

 private:
  // One entry at `level`, without the end of the process.
  void write(Level level, std::string msg, Fields fields);
  [[noreturn]] void exitFatal();

  base::Clock& clock_;
  std::atomic<base::ExitSteps*> exit_steps_{nullptr};
  std::atomic<Level> level_{Level::kInfo};
  mutable std::mutex config_mu_;  // guards formatter_, outputs_, hooks_
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::shared_ptr<Output>> outputs_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::mutex write_mu_;  // one line at a time on the outputs
};

// The standard-library style logger on standard error: "2006/01/02 15:04:05 message" in local time at the
// time of `clock`.
void StdLog(const std::string& msg, base::Clock& clock = base::RealClock());
// StdLog, then the end of the process with status 1 at once: it serves before the service log and its exit
// steps exist.
[[noreturn]] void StdFatal(const std::string& msg);

}  // namespace logging
