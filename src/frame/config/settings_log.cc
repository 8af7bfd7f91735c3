/*
 * Gives the settings logger its two forms: the default constructor keeps the logging::Logger as it
 * is built, while the sink form sets a formatter and one output that passes each line to the
 * caller's function.
 */
#include "frame/config/settings_log.h"

#include "log/kv_format.h"

namespace frame {
namespace {

class SinkOutput final : public logging::Output {
 public:
  explicit SinkOutput(SettingsLogger::Sink sink) : sink_(std::move(sink)) {}
  // The sink returns nothing, so every write counts as done.
  base::Status Write(std::string_view line) override {
    sink_(line);
    return {};
  }

 private:
  SettingsLogger::Sink sink_;
};

}  // namespace

SettingsLogger::SettingsLogger() : logger_(std::make_unique<logging::Logger>()) {}

SettingsLogger::SettingsLogger(Sink sink) : logger_(std::make_unique<logging::Logger>()) {
  logger_->SetFormatter(std::make_shared<logging::KvFormatter>(
      logging::KvFormatter::Options{.layout = logging::TimeLayout::kRfc3339, .terminal = false}));
  logger_->SetOutputs({std::make_shared<SinkOutput>(std::move(sink))});
}

}  // namespace frame
