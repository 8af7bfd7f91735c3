/*
 * Runs ReadServiceDefaults against real files in a temporary directory, since owner, mode, link
 * and file type decide whether a file is read at all. The fixture writes a text with a chosen mode
 * and reads it back with the names of ServiceVariables. From there the tests cover the order and
 * filtering of values, the parsing rules one text at a time, and the refusals with their notes.
 * Tests that write a file are skipped unless run as root, because a file made by another user
 * would be refused before its text mattered.
 */
#include "ctl/service_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "tests/fakes/temp_dir.h"

namespace ctl {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::pair<std::string, std::string>>;

// The file in `path_` does not exist until a test calls Write, and each test gets a fresh fixture
// with its own TempDir.
class ServiceDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/korvi-pumping-logger";
  }

  // Removes the old entry first, so that the owner, mode or file type of an earlier case does not
  // carry over. The temporary stream closes at the end of its statement, so the text is on file
  // before the mode is set. The chmod is needed because the mode a stream creates a file with
  // depends on the umask.
  void Write(const std::string& text, mode_t mode = 0600) {
    fs::remove(path_);
    std::ofstream(path_) << text;
    ASSERT_EQ(0, ::chmod(path_.c_str(), mode));
  }
  ServiceDefaults Read() { return ReadServiceDefaults(path_, ServiceVariables()); }

  // Must stay declared before `dir_`, which is initialised from it: members are initialised in the
  // order of declaration.
  fakes::TempDir tmp_{"service_defaults"};
  std::string dir_ = tmp_.path();
  std::string path_;
};

TEST_F(ServiceDefaultsTest, TakesKnownVariablesInOrderWithoutAShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  // EDITOR is not in the known set, and the last line has no line feed, so this text also checks
  // that neither leads to a note.
  Write("# Environment of korvi-pumping-logger\n"
        "KORVI_CLIENT_ID=gw-0042\n"
        "EDITOR=vi\n"
        "TEST_MODE=$(touch " + dir_ + "/ran)\n"
        "https_proxy=http://proxy.example:3128\n"
        "KORVI_CLIENT_ID=gw-0043\n"
        "KORVI_PUMPING_LOGGER_PKI_PATH=/etc/korvi-gateway/pki");
  ServiceDefaults d = Read();
  // KORVI_CLIENT_ID keeps the place of its first assignment but has the value of its last one,
  // gw-0043, although https_proxy comes between the two.
  EXPECT_EQ(d.values, (Values{{"KORVI_CLIENT_ID", "gw-0043"},
                              {"TEST_MODE", "$(touch " + dir_ + "/ran)"},
                              {"https_proxy", "http://proxy.example:3128"},
                              {"KORVI_PUMPING_LOGGER_PKI_PATH", "/etc/korvi-gateway/pki"}}));
  EXPECT_TRUE(d.notes.empty()) << testing::PrintToString(d.notes);
  // The file would exist had anything run the $(touch ...) in the value of TEST_MODE.
  EXPECT_FALSE(fs::exists(dir_ + "/ran"));
}

// The file as systemd hands it to the service: what KORVI_CLIENT_ID is after each text (nullopt: unset), and
// the note the tool prints, if any.
TEST_F(ServiceDefaultsTest, ReadsTheFileAsSystemdDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
    // The text expected right after the path in the single note; nullptr means that no note may
    // appear.
    const char* want_note = nullptr;
  };
  // The NUL case passes its length, 38, because a std::string made from the bare literal would
  // stop at the NUL: 17 characters before it, the NUL, "b" and a line feed make 20, and the second
  // assignment adds 18. In the export case the name would be "export KORVI_CLIENT_ID", which the
  // blank makes invalid. The comment that ends in a backslash swallows the assignment on the next
  // line, so the variable stays unset.
  const Case kCases[] = {
      {"the last assignment wins", "KORVI_CLIENT_ID=a\nKORVI_CLIENT_ID=b\n", "b"},
      {"an empty last assignment wins too", "KORVI_CLIENT_ID=a\nKORVI_CLIENT_ID=\n", ""},
      {"blanks around the name and the value", "  KORVI_CLIENT_ID =\t gw 42  \n", "gw 42"},
      {"a backslash at the line end joins lines", "KORVI_CLIENT_ID=gw-\\\n0042\n", "gw-0042"},
      {"a backslash takes the next character as it is", "KORVI_CLIENT_ID=a\\ \\#b\\\\ \\\"c \n", "a #b\\ \"c"},
      {"an escaped blank at the end stays", "KORVI_CLIENT_ID=a\\ \n", "a "},
      {"single quotes: as written", "KORVI_CLIENT_ID=' a \\\"b\\\\ $x '\n", " a \\\"b\\\\ $x "},
      {"double quotes: four characters escaped, other backslashes stay",
       "KORVI_CLIENT_ID=\"a\\\"b\\\\c\\`d\\$e\\nf\"\n", "a\"b\\c`d$e\\nf"},
      {"double quotes: a backslash at the line end joins lines", "KORVI_CLIENT_ID=\"a\\\nb\"\n", "ab"},
      {"double quotes: a line end is kept", "KORVI_CLIENT_ID=\"a\nb\"\n", "a\nb"},
      {"quoted parts and what follows are one value", "KORVI_CLIENT_ID=\"a b\" 'c d'e  \n", "a bc de"},
      {"a quote inside an unquoted value is a character", "KORVI_CLIENT_ID=a\"b c\"\n", "a\"b c\""},
      {"comments with # and ;, after blanks too",
       "; KORVI_CLIENT_ID=x\n#KORVI_CLIENT_ID=y\n  # KORVI_CLIENT_ID=z\nKORVI_CLIENT_ID=w\n", "w"},
      {"# after a value is part of it", "KORVI_CLIENT_ID=a # b\n", "a # b"},
      {"a comment ending in a backslash takes the next line", "# note \\\nKORVI_CLIENT_ID=x\n", std::nullopt},
      {"carriage returns end lines", "KORVI_CLIENT_ID=a\r\nOPCUA_PORT=1\r\n", "a"},
      {"no newline at the end", "KORVI_CLIENT_ID=a  ", "a"},
      {"the text ends at a NUL byte", std::string("KORVI_CLIENT_ID=a\0b\nKORVI_CLIENT_ID=c\n", 38), "a"},
      {"export is no keyword", "export KORVI_CLIENT_ID=x\n", std::nullopt, ":1: not NAME=VALUE; left out"},
      {"a line without =", "KORVI_CLIENT_ID\nKORVI_CLIENT_ID=x\n", "x", ":1: not NAME=VALUE; left out"},
      {"a name that starts with a digit", "1KORVI=x\nKORVI_CLIENT_ID=y\n", "y", ":1: not NAME=VALUE; left out"},
      {"a quote not closed runs to the end of the file", "KORVI_CLIENT_ID=\"a\nOPCUA_PORT=1\n",
       "a\nOPCUA_PORT=1\n", ":1: the quote is not closed: the value runs to the end of the file"},
      {"not UTF-8: systemd refuses the file", "OPCUA_PORT=1\nKORVI_CLIENT_ID=\xff\n", std::nullopt,
       " not read: line 2 is not UTF-8 text (systemd refuses the file too)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    ServiceDefaults d = Read();
    // Stays nullopt when the name is missing, which keeps "unset" apart from the empty value that
    // "KORVI_CLIENT_ID=" gives.
    std::optional<std::string> got;
    for (const auto& [name, value] : d.values) {
      if (name == "KORVI_CLIENT_ID") got = value;
    }
    EXPECT_EQ(got, c.want);
    if (c.want_note == nullptr) {
      EXPECT_TRUE(d.notes.empty()) << testing::PrintToString(d.notes);
    } else {
      // Asserted, not expected, because the next line indexes the first note.
      ASSERT_EQ(d.notes.size(), 1u) << testing::PrintToString(d.notes);
      EXPECT_EQ(d.notes[0], path_ + c.want_note);
    }
  }
}

// Root runs the tool: a file that someone other than root can change, or a link to one, is not read.
TEST_F(ServiceDefaultsTest, ReadsOnlyARegularFileOfRootThatOthersCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be changed by root alone";
  const std::string line = "KORVI_CLIENT_ID=gw-1\n";
  Write(line, 0644);
  // Mode 0644 is accepted: reading by others does not matter, only their write bits do.
  EXPECT_EQ(Read().values, (Values{{"KORVI_CLIENT_ID", "gw-1"}}));

  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* want_note;
  };
  // Each case breaks one condition only. 0620 and 0602 each add one write bit to a file of root's,
  // and the last case keeps the good mode 0600 and changes the owner.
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
  // Makes the target acceptable in itself, so that the refusal below can only come from the link.
  ASSERT_EQ(0, ::chown(path_.c_str(), 0, 0));
  const std::string link = dir_ + "/link";
  fs::create_symlink(path_, link);
  ServiceDefaults linked = ReadServiceDefaults(link, ServiceVariables());
  EXPECT_TRUE(linked.values.empty());
  EXPECT_EQ(linked.notes, std::vector<std::string>{link + " not read: it is a symbolic link"});

  // A FIFO is not waited on.
  fs::remove(path_);
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here: a reader
  // that opened it that way would hang the test.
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
  // Neither name is in the set, so an assignment to one of them in the file is not taken by a
  // reader given these names, even though ReadEnvironment does look up NOTIFY_SOCKET.
  EXPECT_FALSE(names.contains("NOTIFY_SOCKET"));
  EXPECT_FALSE(names.contains("PATH"));
}

}  // namespace
}  // namespace ctl
