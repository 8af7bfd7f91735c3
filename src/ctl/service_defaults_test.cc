#include "ctl/service_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ctl {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::pair<std::string, std::string>>;

class ServiceDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "service_defaults_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir_.data()));
    path_ = dir_ + "/korvi-pumping-logger";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text, mode_t mode = 0600) {
    fs::remove(path_);
    std::ofstream(path_) << text;
    ASSERT_EQ(0, ::chmod(path_.c_str(), mode));
  }
  ServiceDefaults Read() { return ReadServiceDefaults(path_, ServiceVariables()); }

  std::string dir_;
  std::string path_;
};

TEST_F(ServiceDefaultsTest, TakesKnownAssignmentsAsWrittenWithoutAShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  Write("# Environment of korvi-pumping-logger\n"
        "; another comment\n"
        "\n"
        "  KORVI_CLIENT_ID = gw-0042  \n"
        "KORVI_API_TOKEN=\"a b\\\"c\"\n"
        "OPCUA_PASSWORD='p$w\\d'\n"
        "TEST_MODE=$(touch " + dir_ + "/ran)\n"
        "https_proxy=http://proxy.example:3128\n"
        "EDITOR=vi\n"
        "export HTTP_PROXY=http://other:1\n"
        "SENTRY_DSN=\"not closed\n"
        "#KORVI_PUMPING_LOGGER_STORAGE_PATH=/elsewhere\n"
        "KORVI_PUMPING_LOGGER_PKI_PATH=/etc/korvi-gateway/pki");
  ServiceDefaults d = Read();
  EXPECT_EQ(d.values, (Values{{"KORVI_CLIENT_ID", "gw-0042"},
                              {"KORVI_API_TOKEN", "a b\"c"},
                              {"OPCUA_PASSWORD", "p$w\\d"},
                              {"TEST_MODE", "$(touch " + dir_ + "/ran)"},
                              {"https_proxy", "http://proxy.example:3128"},
                              {"KORVI_PUMPING_LOGGER_PKI_PATH", "/etc/korvi-gateway/pki"}}));
  EXPECT_EQ(d.notes, (std::vector<std::string>{path_ + ":10: not NAME=VALUE; left out",
                                               path_ + ":11: not NAME=VALUE; left out"}));
  EXPECT_FALSE(fs::exists(dir_ + "/ran"));
}

// Root runs the tool: a file that someone other than root can change, or a link to one, is not read.
TEST_F(ServiceDefaultsTest, ReadsOnlyARegularFileOfRootThatOthersCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be changed by root alone";
  const std::string line = "KORVI_CLIENT_ID=gw-1\n";
  Write(line, 0644);
  EXPECT_EQ(Read().values, (Values{{"KORVI_CLIENT_ID", "gw-1"}}));

  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* want_note;
  };
  const Case kCases[] = {
      {"group-writable", 0620, 0, "mode 0620 lets others than root change it"},
      {"world-writable", 0602, 0, "mode 0602 lets others than root change it"},
      {"another owner", 0600, 65534, "owned by user 65534, not root"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(line, c.mode);
    ASSERT_EQ(0, ::chown(path_.c_str(), c.owner, 0));
    ServiceDefaults d = Read();
    EXPECT_TRUE(d.values.empty());
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_NE(d.notes[0].find(c.want_note), std::string::npos) << d.notes[0];
  }

  // A link, even to a good file of root's.
  Write(line, 0600);
  ASSERT_EQ(0, ::chown(path_.c_str(), 0, 0));
  const std::string link = dir_ + "/link";
  fs::create_symlink(path_, link);
  ServiceDefaults linked = ReadServiceDefaults(link, ServiceVariables());
  EXPECT_TRUE(linked.values.empty());
  EXPECT_EQ(linked.notes, std::vector<std::string>{link + " not read: it is a symbolic link"});

  // A FIFO is not waited on.
  fs::remove(path_);
  ASSERT_EQ(0, ::mkfifo(path_.c_str(), 0600));
  ServiceDefaults fifo = Read();
  EXPECT_TRUE(fifo.values.empty());
  EXPECT_EQ(fifo.notes, std::vector<std::string>{path_ + " not read: not a regular file"});

  // No file: nothing to say.
  fs::remove(path_);
  ServiceDefaults none = Read();
  EXPECT_TRUE(none.values.empty());
  EXPECT_TRUE(none.notes.empty());
}

TEST(ServiceVariables, AreTheSettingsOverridesAndTheEnvironmentOfTheService) {
  std::set<std::string> names = ServiceVariables();
  for (const char* name : {"KORVI_API_CONNECTION_STRING", "KORVI_API_TOKEN", "OPCUA_PASSWORD", "TEST_MODE",
                           "SENTRY_ORGANISATION", "SENTRY_DSN", "KORVI_PUMPING_LOGGER_STORAGE_PATH",
                           "KORVI_PUMPING_LOGGER_PKI_PATH", "HTTPS_PROXY", "http_proxy", "NO_PROXY"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  EXPECT_FALSE(names.contains("NOTIFY_SOCKET"));
  EXPECT_FALSE(names.contains("PATH"));
}

}  // namespace
}  // namespace ctl
