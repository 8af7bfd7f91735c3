// Log output for tests: collects the lines the logger writes, and a formatter that keeps only the message
// so lines can be matched as the service writes them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace fakes {

class CapturedLog : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard l(m_);
    text_ += line;
    return {};
  }
  std::string text() {
    std::lock_guard l(m_);
    return text_;
  }

 private:
  std::mutex m_;
  std::string text_;
};

class MessageOnly : public logging::Formatter {
 public:
  std::string Format(const logging::Entry& e) const override { return e.message + "\n"; }
};

}  // namespace fakes
