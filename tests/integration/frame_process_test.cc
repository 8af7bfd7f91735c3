// The service frame as a whole process, in a sandbox: files written at the first start, environment
// overrides, the settings watch, the interrupt shutdown and a fatal settings error.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "service_test.h"
#include "tests/fakes/service_files.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;
const std::string kEtcSettings = "/etc/korvi-gateway/korvi-pumping-logger-config.yaml";
const std::string kEtcNodeMap = "/etc/korvi-gateway/pumping-logger-nodes.yaml";

int hostMode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class FrameProcess : public harness::ServiceTest {
 protected:
  // Starts the service in test mode and waits until it handles SIGINT, i.e. start-up is complete.
  std::unique_ptr<harness::Process> StartRunning(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("TEST_MODE", "true");
    return ServiceTest::StartRunning({.working_dir = wd_, .env = env}, kTimeout);
  }
};

TEST_F(FrameProcess, FirstStartWritesSettingsAndNodeMap) {
  auto p = StartRunning();
  ASSERT_TRUE(p);
  std::string wd_settings = wd_ + "/korvi-pumping-logger-config.yaml";
  EXPECT_EQ(fakes::ReadFile(wd_settings), fakes::kDefaultSettings);
  EXPECT_EQ(hostMode(wd_settings), 0600);

  // The settings directory gets the effective settings: test mode from the environment, as text.
  std::string etc = box_.ReadFile(kEtcSettings).value_or("<missing>");
  std::string expected = fakes::kDefaultSettings;
  expected.replace(expected.find("test_mode: false"), 16, "test_mode: \"true\"");
  EXPECT_EQ(etc, expected);
  EXPECT_EQ(box_.Mode(kEtcSettings), 0600);
  EXPECT_TRUE(box_.Exists("/var/lib/korvi-gateway"));

  EXPECT_EQ(box_.ReadFile(kEtcNodeMap).value_or("<missing>"), fakes::kDefaultNodeMap);
  EXPECT_NE(p->Stdout().find("configuration file not found. creating the standard configuration.\n"
                             "default configuration was created in /etc/korvi-gateway/pumping-logger-nodes.yaml.\n"),
            std::string::npos)
      << p->Stdout();
  EXPECT_NE(p->Stderr().find("msg=\"Configuration file not found. Create a new one.\""), std::string::npos);
  EXPECT_NE(p->Stderr().find("msg=\"Test-Mode enabled!\""), std::string::npos);
  EXPECT_EQ(p->Stderr().find("can be read by other users"), std::string::npos) << p->Stderr();
  StopWithInterrupt(*p);
}

TEST_F(FrameProcess, WarnsAboutASettingsFileAndBufferThatOtherUsersCanRead) {
  ASSERT_TRUE(box_.Run({"mkdir", "-p", "/etc/korvi-gateway"}).code == 0);
  ASSERT_TRUE(box_.WriteFile(kEtcSettings, fakes::kDefaultSettings, 0644));
  const std::string buffer = wd_ + "/storage/bufferdb";
  ASSERT_TRUE(std::filesystem::create_directories(buffer));
  ASSERT_EQ(chmod(buffer.c_str(), 0755), 0);
  auto p = StartRunning();
  ASSERT_TRUE(p);
  // Standard error reaches the test through a pipe: wait for the lines rather than race the reader.
  EXPECT_TRUE(p->WaitForStderr("level=warning msg=\"" + kEtcSettings +
                                   " can be read by other users (mode 0644): it holds the API token and the OPC UA "
                                   "password; chmod 600 " +
                                   kEtcSettings + "\"",
                               kTimeout))
      << p->Stderr();
  EXPECT_TRUE(p->WaitForStderr("/storage/bufferdb can be read by other users (mode 0755): it holds the points not "
                               "yet delivered; chmod 700 ",
                               kTimeout))
      << p->Stderr();
  // The operator is told; the modes stay.
  EXPECT_EQ(box_.Mode(kEtcSettings), 0644);
  EXPECT_EQ(hostMode(buffer), 0755);
  StopWithInterrupt(*p);
}

TEST_F(FrameProcess, EnvironmentOverrideReachesTheWrittenFile) {
  ASSERT_TRUE(box_.Run({"mkdir", "-p", "/etc/korvi-gateway"}).code == 0);
  ASSERT_TRUE(box_.WriteFile("/etc/korvi-gateway/korvi-pumping-logger-config.yml",
                             "OPCUA_Port: 4840\nextra_2: a\nextra_10: b\n", 0640));
  auto p = StartRunning({{"OPCUA_PORT", "4841"}, {"DEBUG_MODE", ""}});
  ASSERT_TRUE(p);
  EXPECT_NE(p->Stderr().find("Use configuration file: /etc/korvi-gateway/korvi-pumping-logger-config.yml"),
            std::string::npos)
      << p->Stderr();
  // The .yml file is in use; the settings directory still gets the .yaml file with the overrides.
  std::string written = box_.ReadFile(kEtcSettings).value_or("<missing>");
  EXPECT_NE(written.find("\nextra_2: a\nextra_10: b\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nopcua_port: \"4841\"\n"), std::string::npos) << written;
  EXPECT_TRUE(written.starts_with("debug_mode: false\n")) << written;  // an empty variable is ignored
  StopWithInterrupt(*p);
}

TEST_F(FrameProcess, ReadOnlySystemDirectoriesLeaveEverythingInTheWorkingDirectory) {
  ASSERT_EQ(box_.Run({"mount", "-o", "remount,ro", "/etc"}).code, 0);
  ASSERT_EQ(box_.Run({"mount", "-o", "remount,ro", "/var/lib"}).code, 0);
  auto p = StartRunning({{"OPCUA_PORT", "4841"}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(box_.Exists("/etc/korvi-gateway"));
  EXPECT_FALSE(box_.Exists("/var/lib/korvi-gateway"));
  // The file created with the defaults is brought up to date with the environment's values.
  std::string settings = fakes::ReadFile(wd_ + "/korvi-pumping-logger-config.yaml");
  EXPECT_NE(settings.find("\nopcua_port: \"4841\"\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\ntest_mode: \"true\"\n"), std::string::npos) << settings;
  EXPECT_EQ(fakes::ReadFile(wd_ + "/pumping-logger-nodes.yaml"), fakes::kDefaultNodeMap);
  EXPECT_NE(p->Stderr().find("level=warning msg=\"Could not create directory /etc/korvi-gateway: mkdir "),
            std::string::npos)
      << p->Stderr();

  // That file is the one watched.
  std::ofstream(wd_ + "/korvi-pumping-logger-config.yaml", std::ios::app) << "debug_mode: true\n";
  auto exit = p->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

TEST_F(FrameProcess, WritingTheWatchedFileEndsWithZeroButChmodDoesNot) {
  auto p = StartRunning();
  ASSERT_TRUE(p);
  ASSERT_EQ(box_.Run({"chmod", "0640", kEtcSettings}).code, 0);
  EXPECT_FALSE(p->Wait(1500ms).has_value()) << "a permission change must not end the service";

  ASSERT_EQ(box_.Run({"sh", "-c", "echo 'debug_mode: true' >> " + kEtcSettings}).code, 0);
  auto exit = p->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(p->Stderr().find("msg=\"Configuration file was changed: " + kEtcSettings + "\\n\""), std::string::npos)
      << p->Stderr();
  EXPECT_EQ(p->Stdout().find("graceful shutdown"), std::string::npos);
}

TEST_F(FrameProcess, InterruptWritesTheShutdownLineAndEndsWithZero) {
  auto p = StartRunning();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Signal(SIGINT));
  p->Signal(SIGINT);  // a second interrupt during shutdown does not cut it short
  auto exit = p->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(exit->signal, 0);
  EXPECT_TRUE(std::regex_search(
      p->Stdout(),
      std::regex(R"((^|\n)pumping-logger\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Recieved terminate, graceful shutdown interrupt\n$)")))
      << p->Stdout();
}

TEST_F(FrameProcess, TerminateKeepsItsDefaultAction) {
  auto p = StartRunning();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto exit = p->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(p->Stdout().find("graceful shutdown"), std::string::npos);
}

TEST_F(FrameProcess, UnconvertibleFlagIsFatal) {
  auto p = box_.Start({.working_dir = wd_, .env = {{"TEST_MODE", "true"}, {"DEBUG_MODE", "yes"}}});
  ASSERT_TRUE(p);
  auto exit = p->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(p->Stderr().find("level=fatal msg=\"Unable to decode into struct, "), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("cannot parse 'debug_mode' as bool"), std::string::npos) << p->Stderr();
}

TEST_F(FrameProcess, BrokenNodeMapIsFatalOutsideTestModeOnly) {
  ASSERT_TRUE(box_.Run({"mkdir", "-p", "/etc/korvi-gateway"}).code == 0);
  ASSERT_TRUE(box_.WriteFile(kEtcNodeMap, ""));
  {
    auto p = box_.Start({.working_dir = wd_});
    ASSERT_TRUE(p);
    auto exit = p->Wait(kTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1);
    EXPECT_NE(p->Stdout().find("error loading configuration: error decoding yaml file: EOF\n"), std::string::npos)
        << p->Stdout();
    EXPECT_NE(p->Stderr().find("level=fatal"), std::string::npos);
    EXPECT_NE(p->Stderr().find(kEtcNodeMap), std::string::npos) << p->Stderr();
  }
  auto p = StartRunning();  // test mode goes on without a node map
  ASSERT_TRUE(p);
  EXPECT_EQ(box_.ReadFile(kEtcNodeMap).value_or("<missing>"), "");  // never rewritten
  StopWithInterrupt(*p);
}

// A node id that does not parse is found at start, before any connect attempt: the fatal line names the
// node map file and the key.
TEST_F(FrameProcess, NodeIdThatDoesNotParseIsFatalAtStart) {
  ASSERT_TRUE(box_.Run({"mkdir", "-p", "/etc/korvi-gateway"}).code == 0);
  ASSERT_TRUE(box_.WriteFile(kEtcNodeMap, "LogPumpingNode:\n  Amount: ns=3;x=oops\n"));
  auto p = box_.Start({.working_dir = wd_});
  ASSERT_TRUE(p);
  auto exit = p->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value()) << p->Stderr();
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(p->Stderr().find("level=fatal msg=\"Unable to load the node map file " + kEtcNodeMap +
                             ": node id Amount \\\"ns=3;x=oops\\\" does not parse: "),
            std::string::npos)
      << p->Stderr();
}

// A security policy setting that names no policy ends the service at start, whatever the settings: never a
// quiet fallback to another policy or to None.
TEST_F(FrameProcess, UnknownSecurityPolicyIsFatalAtStartNamingTheAllowedValues) {
  auto p = box_.Start(
      {.working_dir = wd_, .env = {{"TEST_MODE", "true"}, {"KORVI_PUMPING_LOGGER_SECURITY_POLICY", "Basic128Rsa15"}}});
  ASSERT_TRUE(p);
  auto exit = p->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value()) << p->Stderr();
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(p->Stderr().find("level=fatal msg=\"KORVI_PUMPING_LOGGER_SECURITY_POLICY=\\\"Basic128Rsa15\\\" is not a "
                             "security policy of this service; allowed: Aes256_Sha256_RsaPss, Aes128_Sha256_RsaOaep, "
                             "Basic256Sha256, best\""),
            std::string::npos)
      << p->Stderr();
}

}  // namespace
