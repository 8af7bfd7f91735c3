/*
 * Turns each accepted message into one entry, offers it to the hooks, formats it once and passes
 * the line to the outputs in order. Logging calls meet in the private write(), which works on a
 * snapshot of the configuration; ending the process is kept apart in exitFatal(), so FatalEntry
 * can share the path and still return. Two mutexes split the work: one covers the configuration,
 * the other the output chain. StdLog and StdFatal need no Logger and go straight to standard
 * error.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/exit_steps.h"
#include "base/files.h"
#include "base/strings.h"
#include "log/kv_format.h"

namespace logging {
namespace {

// The result is dropped because standard error is the last place a failure can be reported.
void writeStderr(std::string_view text) { (void)base::WriteAll(STDERR_FILENO, text, "/dev/stderr"); }

bool isFatal(Level level) { return level == Level::kFatal || level == Level::kPanic; }

}  // namespace

base::Status StderrOutput::Write(std::string_view line) {
  return base::WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

Logger::Logger() : Logger(base::RealClock()) {}

Logger::Logger(base::Clock& clock)
    : clock_(clock),
      formatter_(std::make_shared<KvFormatter>(
          KvFormatter::Options{
              .layout = TimeLayout::kRfc3339, .terminal = ::isatty(STDERR_FILENO) == 1, .clock = &clock})),
      outputs_{std::make_shared<StderrOutput>()} {}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(config_mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  std::lock_guard lock(config_mu_);
  outputs_ = std::move(outputs);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(config_mu_);
  hooks_.push_back(std::move(hook));
}

// A fatal entry that the level filters out returns from here; Fatal makes its own exitFatal call
// for that case.
void Logger::Write(Level level, std::string msg, Fields fields) {
  write(level, std::move(msg), std::move(fields));
  if (isFatal(level) && Enabled(level)) exitFatal();
}

void Logger::FatalEntry(std::string msg) { write(Level::kFatal, std::move(msg), {}); }

void Logger::write(Level level, std::string msg, Fields fields) {
  if (!Enabled(level)) return;
  Entry entry{clock_.NowUtc(), level, std::move(msg), std::move(fields)};

  // Copies taken under the lock let hooks and outputs run without config_mu_ held, so a slow one
  // doesn't block the setters, and the shared pointers keep each object alive even if it is
  // replaced meanwhile.
  std::shared_ptr<const Formatter> formatter;
  std::vector<std::shared_ptr<Output>> outputs;
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(config_mu_);
    formatter = formatter_;
    outputs = outputs_;
    hooks = hooks_;
  }

  for (const auto& hook : hooks) {
    if (!hook->Fires(level)) continue;
    base::Status st = hook->Fire(entry);
    if (!st) writeStderr(base::Sprintf("Failed to fire hook: %s\n", st.error().text.c_str()));
  }

  std::string line = formatter->Format(entry);
  {
    std::lock_guard lock(write_mu_);
    for (const auto& out : outputs) {
      base::Status st = out->Write(line);
      if (!st) {
        writeStderr(base::Sprintf("Failed to write to log, %s\n", st.error().text.c_str()));
        break;
      }
    }
  }
}

void Logger::exitFatal() {
  // The exit steps (sending the queued error reports, the fatal one included) get up to their bound, then
  // status 1.
  if (base::ExitSteps* steps = exit_steps_.load(std::memory_order_acquire)) steps->Run();
  // _Exit skips atexit handlers and static destructors, so whatever must still happen belongs in
  // the exit steps.
  std::_Exit(1);
}

void Logger::InfoWithField(std::string key, std::string value, std::string msg) {
  Fields fields;
  fields.emplace_back(std::move(key), std::move(value));
  Write(Level::kInfo, std::move(msg), std::move(fields));
}

void Logger::Fatal(std::string msg) {
  Write(Level::kFatal, std::move(msg));
  exitFatal();  // also when fatal entries are filtered out by the level
}

void StdLog(const std::string& msg, base::Clock& clock) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock.NowUtc());
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += msg;
  // A message that brings its own newline doesn't get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  writeStderr(line);
}

void StdFatal(const std::string& msg) {
  StdLog(msg);
  std::_Exit(1);
}

}  // namespace logging
