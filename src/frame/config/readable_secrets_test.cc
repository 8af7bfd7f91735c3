/*
 * Sets combinations of modes on a real settings file, buffer directory and environment file, and
 * compares the exact log lines that WarnReadableSecrets adds for them. Each case notes the length
 * of the captured log, runs the check, and looks only at the text after that point with the time
 * fields removed. The modes are read back afterwards to show that the check changes nothing.
 */
#include "frame/config/readable_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/strings.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/temp_dir.h"

namespace frame {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
  // compares directly with a chmod argument.
  return st.st_mode & 07777;
}

// The lines with their leading time="..." field removed.
std::string withoutTimes(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // The newline stays with its line, and a last line without one is kept as well.
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    // Erases up to and including the closing quote and the space after it: time="12:00"
    // level=warning becomes level=warning. Lines that start otherwise pass unchanged.
    if (line.starts_with("time=\"")) line.erase(0, line.find("\" ") + 2);
    out += line;
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(ReadableSecrets, WarnsForEachSecretThatGroupOrOthersCanReadAndLeavesTheModes) {
  fakes::TempDir tmp{"secrets"};
  const std::string dir = tmp.path();
  const std::string settings = dir + "/korvi-pumping-logger-config.yaml";
  const std::string buffer = dir + "/bufferdb";
  const std::string environment = dir + "/korvi-pumping-logger";
  std::ofstream(settings) << "korvi_api_token: t\n";
  std::ofstream(environment) << "KORVI_API_TOKEN=t\n";
  ASSERT_EQ(0, ::mkdir(buffer.c_str(), 0700));
  // As the lines are written: each a warning of its own.
  const std::string settings_warning = "level=warning msg=\"" + settings +
                                       " can be read by other users (mode %04o): it holds the API token and the OPC UA "
                                       "password; chmod 600 " +
                                       settings + "\"\n";
  const std::string buffer_warning = "level=warning msg=\"" + buffer +
                                     " can be read by other users (mode %04o): it holds the points not yet delivered; "
                                     "chmod 700 " +
                                     buffer + "\"\n";
  const std::string environment_warning = "level=warning msg=\"" + environment +
                                          " can be read by other users (mode %04o): it may hold the API token, the "
                                          "error-report DSN and proxy passwords; chmod 600 " +
                                          environment + "\"\n";

  struct Case {
    mode_t settings_mode;
    mode_t buffer_mode;
    mode_t environment_mode;
    bool want_settings;
    bool want_buffer;
    bool want_environment;
  };
  // Read permission for either group or others is enough for a warning: 0640 and 0604 both count.
  // 0711 gives them only the execute bit, so it does not.
  const Case kCases[] = {
      {0644, 0755, 0644, true, true, true},
      {0640, 0750, 0640, true, true, true},
      {0600, 0700, 0600, false, false, false},
      {0400, 0711, 0400, false, false, false},  // others may pass through the directory but not list it
      {0604, 0700, 0600, true, false, false},
      {0600, 0700, 0604, false, false, true},
  };
  auto capture = std::make_shared<fakes::CapturedLog>();
  logging::Logger log;
  log.SetOutputs({capture});
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Sprintf("%04o %04o %04o", c.settings_mode, c.buffer_mode, c.environment_mode));
    // chmod is not subject to the umask, so the files get exactly the mode of the case.
    ASSERT_EQ(0, ::chmod(settings.c_str(), c.settings_mode));
    ASSERT_EQ(0, ::chmod(buffer.c_str(), c.buffer_mode));
    ASSERT_EQ(0, ::chmod(environment.c_str(), c.environment_mode));
    // The capture keeps growing over the cases; this marks where the lines of this one begin.
    std::size_t before = capture->text().size();
    WarnReadableSecrets(settings, buffer, environment, log);
    // Built in the order in which the warnings are logged. Comparing the whole text also catches
    // an extra line.
    std::string want;
    if (c.want_settings) want += base::Sprintf(settings_warning.c_str(), c.settings_mode);
    if (c.want_buffer) want += base::Sprintf(buffer_warning.c_str(), c.buffer_mode);
    if (c.want_environment) want += base::Sprintf(environment_warning.c_str(), c.environment_mode);
    EXPECT_EQ(withoutTimes(capture->text().substr(before)), want);
    EXPECT_EQ(modeOf(settings), c.settings_mode);
    EXPECT_EQ(modeOf(buffer), c.buffer_mode);
    EXPECT_EQ(modeOf(environment), c.environment_mode);
  }

  // A settings file or buffer directory that is not there (yet) is nothing to warn about.
  std::size_t before = capture->text().size();
  // Covers both forms of absence: an empty path and paths that do not exist.
  WarnReadableSecrets("", dir + "/missing", dir + "/missing-environment", log);
  EXPECT_EQ(capture->text().substr(before), "");
}

}  // namespace
}  // namespace frame
