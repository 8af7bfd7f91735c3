// Log output for tests: collects what the logger writes, as one text and line by line; formatters that keep
// only the message (and its level), so that lines can be matched as the service writes them; and a logger
// whose lines are caught.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/kv_format.h"
#include "log/logger.h"

namespace fakes {

class CapturedLog : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard l(m_);
    text_ += line;
    lines_.emplace_back(line);
    return {};
  }
  // Everything written, in order.
  std::string text() {
    std::lock_guard l(m_);
    return text_;
  }
  // Each line as the formatter made it (with its line end, if it writes one).
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  // Whether a line holds `part`.
  bool Has(std::string_view part) {
    std::lock_guard l(m_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Forgets what was written so far.
  void Clear() {
    std::lock_guard l(m_);
    text_.clear();
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::string text_;
  std::vector<std::string> lines_;
};

// "message\n"
class MessageOnly : public logging::Formatter {
 public:
  std::string Format(const logging::Entry& e) const override { return e.message + "\n"; }
};

// "level: message", without a line end.
class LevelAndMessage : public logging::Formatter {
 public:
  std::string Format(const logging::Entry& e) const override {
    return std::string(logging::LevelWord(e.level)) + ": " + e.message;
  }
};

// A logger at `level` whose lines are caught, in the logger's own format unless `formatter` is given. It
// must outlive what logs on it.
class CapturingLogger {
 public:
  explicit CapturingLogger(std::shared_ptr<const logging::Formatter> formatter = nullptr,
                           logging::Level level = logging::Level::kInfo) {
    logger_.SetOutputs({captured_});
    if (formatter != nullptr) logger_.SetFormatter(std::move(formatter));
    logger_.SetLevel(level);
  }

  logging::Logger& logger() { return logger_; }
  std::string text() { return captured_->text(); }
  std::vector<std::string> lines() { return captured_->lines(); }
  bool Has(std::string_view part) { return captured_->Has(part); }
  void Clear() { captured_->Clear(); }

 private:
  std::shared_ptr<CapturedLog> captured_ = std::make_shared<CapturedLog>();
  logging::Logger logger_;
};

}  // namespace fakes
