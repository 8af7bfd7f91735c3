// Fuzz target for the settings file reader, on the functions start-up uses: any bytes either fail to
// read or give effective settings that decode or fail to decode; the settings file the service writes
// from them reads back to the same settings, and writing those again gives the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/config/settings.h"
#include "frame/config/settings_yaml.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "settings_yaml fuzz: %s:\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  base::Result<frame::Value> file = frame::ParseSettingsFile(input);
  if (!file) return 0;
  frame::Value effective = frame::DefaultsWithFile(*file);
  base::Result<frame::GlobalConfig> config = frame::DecodeSettings(effective);

  std::string written = frame::WriteSettingsYaml(effective);
  base::Result<frame::Value> reread = frame::ParseSettingsFile(written);
  if (!reread) fail("the written settings do not read back", reread.error().text + "\n" + written);
  frame::Value effective_again = frame::DefaultsWithFile(*reread);
  base::Result<frame::GlobalConfig> config_again = frame::DecodeSettings(effective_again);
  if (config.has_value() != config_again.has_value() || (config && *config != *config_again)) {
    fail("the written settings decode differently", written);
  }
  if (frame::WriteSettingsYaml(effective_again) != written) fail("writing is not stable", written);
  return 0;
}
