/*
 * Drives the settings code from file text and environment to the decoded GlobalConfig, the files
 * left on disk and the log. The fixture moves both directories into a temporary directory, answers
 * environment lookups from a map and collects the logger's lines; a test prepares files and
 * variables, calls a load helper and compares the outcome. Loads of files that cannot be read run
 * in a child process and hand their result back as a string, because only the file system is
 * shared with the parent. The last tests need no fixture and check the YAML writer against the
 * reader, the key order and the endpoint text.
 */
#include "frame/config/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "frame/config/settings_yaml.h"
#include "tests/fakes/fake_files.h"
#include "tests/fakes/run_in_child.h"
#include "tests/fakes/service_files.h"
#include "tests/fakes/temp_dir.h"

namespace frame {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& content, int mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the mode is set. The separate chmod gives exactly `mode`, whatever the umask, also when the
  // file existed before.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// The mask drops the file type and keeps the permission bits; -1 stands for a missing file and
// equals no real mode.
int modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A settings directory and a working directory in a temporary directory, a fake environment and
// the settings logger's lines.
class Settings : public testing::Test {
 protected:
  void SetUp() override {
    // These paths are only named here. Just the working directory is created below, so a settings
    // directory that exists after a load was made by the load or by the test itself.
    where_.settings_dir = root_ + "/etc/korvi-gateway";
    where_.working_dir = root_ + "/work";
    where_.system_dirs = {root_ + "/var/lib/korvi-gateway", where_.settings_dir};
    // The map is read at each lookup, so a test may change env_ between two loads. A variable set
    // to "" is returned as an empty text, not as nullopt, which leaves the rule "empty counts as
    // unset" to the code under test.
    where_.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    fs::create_directories(where_.working_dir);
  }

  base::Result<LoadedSettings> Load() {
    // Without this, the lines of an earlier load in the same test would satisfy or spoil the log
    // checks of the next one.
    log_.clear();
    SettingsLogger logger([this](std::string_view line) { log_ += line; });
    return LoadSettings(where_, logger);
  }
  // Loads with `file` as the working directory's settings file and no settings directory.
  base::Result<LoadedSettings> LoadFile(const std::string& content) {
    writeFile(WorkFile(), content);
    // With no system directories to make, the load does not create the settings directory, and the
    // effective settings go to the working file instead. The list stays empty for later loads of
    // the same test.
    where_.system_dirs.clear();
    return Load();
  }
  std::string WorkFile() const { return where_.working_dir + "/korvi-pumping-logger-config.yaml"; }
  std::string EtcFile() const { return where_.settings_dir + "/korvi-pumping-logger-config.yaml"; }

  // Declared before root_, whose initialiser reads its path. Members are destroyed in reverse
  // order, so the temporary directory goes last.
  fakes::TempDir tmp_{"frame-settings"};
  std::string root_ = tmp_.path();
  SettingsLocations where_;
  std::map<std::string, std::string> env_;
  std::string log_;
};

TEST_F(Settings, FirstStartWritesTheDefaultsInBothDirectories) {
  env_["OPCUA_PORT"] = "4841";
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().text;
  // The new working file holds the bare defaults: OPCUA_PORT is set to 4841 here, yet the file
  // still says 4840. Only the copy in the settings directory carries the merged values.
  EXPECT_EQ(fakes::ReadFile(WorkFile()), fakes::kDefaultSettings);
  EXPECT_EQ(modeOf(WorkFile()), 0600);

  std::string etc = fakes::kDefaultSettings;
  // The six characters replaced are the four digits and their two quotes. The port is a text, so
  // it stays quoted; a bare 4841 would read back as a number.
  etc.replace(etc.find("\"4840\""), 6, "\"4841\"");
  EXPECT_EQ(fakes::ReadFile(EtcFile()), etc);
  EXPECT_EQ(modeOf(EtcFile()), 0600);
  EXPECT_TRUE(fs::is_directory(root_ + "/var/lib/korvi-gateway"));
  EXPECT_EQ(loaded->file_in_use, EtcFile());  // the watch goes on the settings directory's file

  EXPECT_EQ(loaded->config.KorviApiConnectionString, "https://api.korvi.example/v1");
  EXPECT_EQ(loaded->config.OpcuaIpAddress, "localhost");
  EXPECT_EQ(loaded->config.OpcuaPort, "4841");
  EXPECT_NE(log_.find("level=info msg=\"Configuration file not found. Create a new one.\"\n"), std::string::npos);
  EXPECT_NE(log_.find("msg=\"New configuration file created: korvi-pumping-logger-config.yaml\"\n"),
            std::string::npos);
}

TEST_F(Settings, ReadOnlyLoadMergesTheSameWayAndWritesNothing) {
  where_.read_only = true;
  env_["OPCUA_PORT"] = "4841";
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->config.OpcuaPort, "4841");
  EXPECT_EQ(loaded->file_in_use, "");
  EXPECT_TRUE(fs::is_empty(where_.working_dir));
  EXPECT_FALSE(fs::exists(root_ + "/var/lib/korvi-gateway"));
  EXPECT_FALSE(fs::exists(where_.settings_dir));

  // The second half repeats the load with a file present: it is read and reported as in use, but
  // its single line must not grow into the full set of settings. The variable from above is still
  // set, so there would be something to store.
  writeFile(WorkFile(), "opcua_ip_address: plc.local\n", 0640);
  loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.OpcuaIpAddress, "plc.local");
  EXPECT_EQ(loaded->file_in_use, WorkFile());
  EXPECT_EQ(fakes::ReadFile(WorkFile()), "opcua_ip_address: plc.local\n");
  EXPECT_FALSE(fs::exists(where_.settings_dir));
}

TEST_F(Settings, LaterStartFindsTheSettingsDirectoryFileAndWritesNothing) {
  // This first load leaves a default file in both directories. The second load therefore also
  // shows that the settings directory is searched first, since the working file still says
  // localhost.
  ASSERT_TRUE(Load());
  // One key and the mode 0640 make a rewrite visible: it would add the other settings, and a newly
  // created file would have 0600.
  writeFile(EtcFile(), "opcua_ip_address: plc.local\n", 0640);
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.OpcuaIpAddress, "plc.local");
  EXPECT_EQ(fakes::ReadFile(EtcFile()), "opcua_ip_address: plc.local\n");
  EXPECT_EQ(modeOf(EtcFile()), 0640);
  EXPECT_NE(log_.find("msg=\"Use configuration file: " + EtcFile() + "\""), std::string::npos) << log_;
}

TEST_F(Settings, WithoutSettingsDirectoryTheFileInUseIsRewrittenKeepingItsMode) {
  env_["TEST_MODE"] = "true";
  auto loaded = LoadFile("# comment\nOPCUA_PORT: 4840\nExtra_10: b\nextra_2: a\nnested:\n  Key: 1\n");
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_FALSE(fs::exists(EtcFile()));
  // The rewrite drops the comment, lower-cases keys at both levels, keeps unknown keys and sorts
  // digit runs by value, so extra_2 precedes extra_10. Values keep the type of their source: 4840
  // was a number in the file and stays bare, while TEST_MODE came from the environment as text and
  // is written as "true" in quotes.
  EXPECT_EQ(fakes::ReadFile(WorkFile()),
            "debug_mode: false\n"
            "extra_2: a\n"
            "extra_10: b\n"
            "korvi_api_connection_string: https://api.korvi.example/v1\n"
            "korvi_api_token: \"\"\n"
            "korvi_client_id: \"\"\n"
            "nested:\n"
            "    key: 1\n"
            "opcua_ip_address: localhost\n"
            "opcua_password: \"\"\n"
            "opcua_port: 4840\n"
            "opcua_tls_enabled: false\n"
            "opcua_username: \"\"\n"
            "sentry_organisation: \"\"\n"
            "test_mode: \"true\"\n"
            "trace_mode: false\n");
  // 0644 is what writeFile gave the file; a file the service creates itself gets 0600.
  EXPECT_EQ(modeOf(WorkFile()), 0644);
  EXPECT_TRUE(loaded->config.TestMode);
}

// A file that cannot be read is an error on the settings logger; start-up goes on with the defaults and
// the file stays as it is. A stray comma made the reader loop for ever and an alias inside its own
// value crashed it, so the load runs in a child.
TEST_F(Settings, UnparsableFileIsNeverRewritten) {
  struct Case {
    const char* file;
    const char* error;
  };
  const Case kCases[] = {
      {"opcua_port: [4840\n", "While parsing config: yaml-cpp: error at line 2, column 1"},
      {",\nopcua_port: 4841\n", "While parsing config: yaml: error at line 1, column 1: did not find the start of a value"},
      {"opcua_port: &p [*p]\n", "While parsing config: yaml: error at line 1, column 17: alias *p refers to the value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    // The child's log_ and result are lost to the parent, so both travel in the returned string.
    // The file it writes is on the shared disk and can be compared below.
    std::string got = fakes::RunInChild([&] {
      auto loaded = LoadFile(c.file);
      if (!loaded) return "failed: " + loaded.error().text;
      return loaded->file_in_use + " " + loaded->config.OpcuaPort + "\n" + log_;
    });
    // 4840 is the default. In the second case the file says 4841, so a partly applied file would
    // show up here.
    EXPECT_TRUE(got.starts_with(WorkFile() + " 4840\n")) << got;
    EXPECT_NE(got.find(std::string("level=error msg=\"Error reading configuration file: ") + c.error), std::string::npos)
        << got;
    EXPECT_EQ(fakes::ReadFile(WorkFile()), c.file);
  }
}

// The reader of the settings (the control tool's check) learns why the file in use was not read; the
// settings are then the defaults. A FIFO is not waited for, a file past 1 MiB not read.
TEST_F(Settings, AFileThatCannotBeReadKeepsItsErrorAndTheDefaultsApply) {
  where_.read_only = true;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // The oversized file is valid YAML: a setting and one comment line of 1,048,576 x's, 1,048,595
  // bytes in all. Only its size can make it fail, and a port of 4841 would reveal that it had been
  // read after all.
  const Case kCases[] = {
      {"does not parse", [&] { writeFile(WorkFile(), "opcua_port: [4840\n"); },
       "While parsing config: yaml-cpp: error at line 2, column 1"},
      {"past 1 MiB", [&] { writeFile(WorkFile(), "opcua_port: 4841\n#" + std::string(1 << 20, 'x') + "\n"); },
       WorkFile() + ": file too large"},
      {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(WorkFile().c_str(), 0600)); }, WorkFile() + ": not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh path: mkfifo fails on an existing file. Removing a file that is not
    // there is no error, which covers the first round.
    fs::remove(WorkFile());
    // Runs in the parent, before the child starts. An ASSERT inside the function leaves only that
    // function, not the test.
    c.make();
    std::string got = fakes::RunInChild([&] {
      auto loaded = Load();
      if (!loaded) return "failed: " + loaded.error().text;
      return loaded->file_in_use + " " + loaded->config.OpcuaPort + " " + loaded->file_error;
    });
    EXPECT_TRUE(got.starts_with(WorkFile() + " 4840 " + c.error)) << got;
  }
  // The last case left a FIFO at this path. Opening it for writing would wait for a reader, so it
  // has to go before writeFile.
  fs::remove(WorkFile());
  writeFile(WorkFile(), "opcua_port: 4841\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ("", loaded->file_error);
}

TEST_F(Settings, JsonNameComesFirstAndIsReadAsYaml) {
  // Each candidate holds a different port, so the decoded value tells which file was read.
  writeFile(where_.working_dir + "/korvi-pumping-logger-config.yaml", "opcua_port: 1\n");
  writeFile(where_.working_dir + "/korvi-pumping-logger-config.json", "opcua_port: 2\n");
  fs::create_directories(where_.working_dir + "/korvi-pumping-logger-config.toml");  // directories don't count
  where_.system_dirs.clear();
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.OpcuaPort, "2");
  EXPECT_EQ(loaded->file_in_use, where_.working_dir + "/korvi-pumping-logger-config.json");
}

TEST_F(Settings, BareBaseNameIsTheLastChoice) {
  writeFile(where_.working_dir + "/korvi-pumping-logger-config", "opcua_port: 3\n");
  where_.system_dirs.clear();
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.OpcuaPort, "3");
}

// Values from the file or the environment, and what they decode to.
TEST_F(Settings, ValueConversion) {
  struct Case {
    const char* file;
    const char* env_name;
    const char* env_value;
    bool tls;
    const char* port;
  };
  // The rows cover three sources: file, environment and default. Numbers become bools by being
  // non-zero (2 is true, 0.0 is false) and texts by their plain value (0x10 gives "16", 4840.50
  // gives "4840.5", true gives "1"). Variables win over the file, so "0" turns off a file's true.
  const Case kCases[] = {
      {"", "OPCUA_TLS_ENABLED", "1", true, "4840"},
      {"", "OPCUA_TLS_ENABLED", "t", true, "4840"},
      {"", "OPCUA_TLS_ENABLED", "T", true, "4840"},
      {"", "OPCUA_TLS_ENABLED", "TRUE", true, "4840"},
      {"", "OPCUA_TLS_ENABLED", "True", true, "4840"},
      {"opcua_tls_enabled: true\n", "OPCUA_TLS_ENABLED", "0", false, "4840"},
      {"opcua_tls_enabled: true\n", "OPCUA_TLS_ENABLED", "f", false, "4840"},
      {"opcua_tls_enabled: true\n", "OPCUA_TLS_ENABLED", "FALSE", false, "4840"},
      {"opcua_tls_enabled: true\n", "OPCUA_TLS_ENABLED", "", true, "4840"},  // empty variable: unset
      {"opcua_tls_enabled: 2\n", nullptr, nullptr, true, "4840"},
      {"opcua_tls_enabled: 0.0\n", nullptr, nullptr, false, "4840"},
      {"opcua_tls_enabled: \"\"\n", nullptr, nullptr, false, "4840"},
      {"Opcua_TLS_Enabled: True\n", nullptr, nullptr, true, "4840"},
      {"opcua_port: 4841\n", nullptr, nullptr, false, "4841"},
      {"opcua_port: 4840.50\n", nullptr, nullptr, false, "4840.5"},
      {"opcua_port: 1e21\n", nullptr, nullptr, false, "1000000000000000000000"},
      {"opcua_port: true\n", nullptr, nullptr, false, "1"},
      {"opcua_port:\n", nullptr, nullptr, false, "4840"},  // empty value: the default
      {"opcua_port: ~\n", "OPCUA_PORT", "4842", false, "4842"},
      {"OPCUA_Port: 0x10\n", nullptr, nullptr, false, "16"},
  };
  for (const Case& c : kCases) {
    // env_value is null in rows without a variable, and adding a null pointer to a std::string is
    // undefined behaviour.
    SCOPED_TRACE(std::string(c.file) + " / " + (c.env_value ? c.env_value : "-"));
    // Variables of the previous row must not leak into this one. The working file needs no such
    // step: the last load may have rewritten it, but LoadFile overwrites it whole.
    env_.clear();
    if (c.env_name) env_[c.env_name] = c.env_value;
    auto loaded = LoadFile(c.file);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->config.OpcuaTlsEnabled, c.tls);
    EXPECT_EQ(loaded->config.OpcuaPort, c.port);
  }
}

TEST_F(Settings, ConversionErrorsAreCollected) {
  env_["DEBUG_MODE"] = "yes";
  // Three bad values come from the file and one from the environment, and all four must appear in
  // one error. The word on is not taken as a bool: it reaches the decoder as text and fails there.
  // The checks below do not fix the order of the messages.
  auto loaded = LoadFile("opcua_port: [1, 2]\ntrace_mode: {a: 1}\ntest_mode: on\n");
  ASSERT_FALSE(loaded);
  const std::string& text = loaded.error().text;
  EXPECT_NE(text.find("4 error(s) decoding:"), std::string::npos) << text;
  EXPECT_NE(text.find("'opcua_port' expected type 'string', got unconvertible type 'slice'"), std::string::npos);
  EXPECT_NE(text.find("'trace_mode' expected type 'bool', got unconvertible type 'map'"), std::string::npos);
  EXPECT_NE(text.find("cannot parse 'test_mode' as bool: parsing \"on\": invalid syntax"), std::string::npos);
  EXPECT_NE(text.find("cannot parse 'debug_mode' as bool: parsing \"yes\": invalid syntax"), std::string::npos);
}

TEST_F(Settings, ModesAreAnnounced) {
  env_["TEST_MODE"] = "1";
  env_["TRACE_MODE"] = "true";
  ASSERT_TRUE(Load());
  // A missing Test-Mode entry gives npos and fails this check, but a missing Trace-Mode entry
  // would pass it, npos being the largest value. The next line closes that gap.
  EXPECT_LT(log_.find("msg=\"Test-Mode enabled!\""), log_.find("msg=\"Trace-Mode enabled!\""));
  EXPECT_NE(log_.find("msg=\"Trace-Mode enabled!\""), std::string::npos);
}

// Only a missing settings directory sends the effective settings to the file in use; any other failure to
// store them there is ignored without a word, and a failed rewrite is an error entry that leaves the file in
// use as it was.
TEST_F(Settings, FailuresToStoreTheSettings) {
  using Op = fakes::FakeFiles::Op;
  struct Case {
    const char* name;
    bool settings_dir;  // exists, so its file is created there
    base::ErrorKind kind;
    Op op;
    std::string failing;  // the file whose write fails
    std::string work_file_after;
    std::string log_entry;  // empty: no error entry
  };
  const std::string kFile = "opcua_port: 4840\n";
  // In the first two rows the settings directory exists, so its failed write must neither be
  // logged nor diverted to the working file. In the third it is absent, the working file is the
  // target, and the failure is logged.
  const Case kCases[] = {
      {"permission denied in the settings directory", true, base::ErrorKind::kPermissionDenied, Op::kWriteDurably,
       EtcFile(), kFile, ""},
      {"full disk in the settings directory", true, base::ErrorKind::kNoSpace, Op::kWriteDurably, EtcFile(), kFile, ""},
      {"full disk at the rewrite", false, base::ErrorKind::kNoSpace, Op::kWriteDurably, WorkFile(), kFile,
       "level=error msg=\"Failed to write config file: write " + WorkFile() + ": No space left on device\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The directory's presence selects the branch under test, so what an earlier row created is
    // removed first. LoadFile does not bring it back.
    fs::remove_all(where_.settings_dir);
    if (c.settings_dir) fs::create_directories(where_.settings_dir);
    fakes::FakeFiles files;
    // The fake lives for this round only; a load after the loop would need where_.files set anew.
    where_.files = &files;
    // The failing step matches the error: a full disk shows at the write, a missing permission at
    // the open. The step also shapes the message, as in "write <path>: No space left on device".
    files.Fail(c.op, c.failing, c.kind, c.kind == base::ErrorKind::kNoSpace ? base::FileStep::kWrite
                                                                            : base::FileStep::kOpen);
    // Makes the effective settings differ from the file's 4840. If the file held them already, no
    // rewrite would be tried and the injected failure would never occur.
    env_["OPCUA_PORT"] = "4841";
    auto loaded = LoadFile(kFile);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->config.OpcuaPort, "4841");
    EXPECT_EQ(fakes::ReadFile(WorkFile()), c.work_file_after);
    // An empty text is found in any string, so rows without an expected entry need a check of
    // their own.
    if (c.log_entry.empty()) {
      EXPECT_EQ(log_.find("level=error"), std::string::npos) << log_;
    } else {
      EXPECT_NE(log_.find(c.log_entry), std::string::npos) << log_;
    }
  }
}

TEST_F(Settings, FirstFileThatCannotBeWrittenIsAnErrorAndStartGoesOn) {
  fakes::FakeFiles files;
  where_.files = &files;
  // Only the working file's write fails; the settings directory's file goes through the same fake
  // and succeeds.
  files.Fail(fakes::FakeFiles::Op::kWriteDurably, WorkFile(), base::ErrorKind::kNoSpace, base::FileStep::kWrite);
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->config.OpcuaPort, "4840");
  EXPECT_NE(log_.find("level=error msg=\"Error creating configuration file: write " + WorkFile() +
                      ": No space left on device\""),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("New configuration file created"), std::string::npos);
  EXPECT_EQ(fakes::ReadFile(EtcFile()), fakes::kDefaultSettings) << "the settings directory still gets its file";
}

TEST_F(Settings, CreateRecursivePath) {
  EXPECT_TRUE(createRecursivePath(root_ + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  // Only the owner's bits are compared, because the umask may take bits for group and others away
  // from 0755.
  EXPECT_EQ(modeOf(root_ + "/a/b/c") & 0700, 0700);
  writeFile(root_ + "/file", "x");
  EXPECT_TRUE(createRecursivePath(root_ + "/file"));  // exists: nothing to do
  // A regular file stands where a parent directory is needed, so mkdir fails with ENOTDIR.
  auto failed = createRecursivePath(root_ + "/file/sub");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "mkdir " + root_ + "/file/sub: Not a directory");
}

// Texts as the settings writer writes them; each must read back as the same text.
TEST(SettingsWriter, QuotesOnlyWhatWouldNotReadBackAsText) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Quotes are needed where a YAML reader could see another type. That includes the YAML 1.1 words
  // yes, no, on, off, y and n and its base-60 numbers: 1:20 would be 80, but 1:60 is no such
  // number, as 60 is not a valid last part. Texts with line breaks become blocks: |- has no final
  // line feed, | has one, |+ keeps them all, and |4- states the indentation because the first line
  // itself starts with spaces. A control character forces the quoted form.
  const Case kCases[] = {
      {"localhost", "localhost"},
      {"https://api.korvi.example/v1", "https://api.korvi.example/v1"},
      {"", "\"\""},
      {"4840", "\"4840\""},
      {"-12", "\"-12\""},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"1_000", "\"1_000\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"ON", "\"ON\""},
      {"off", "\"off\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"1:20", "\"1:20\""},
      {"-190:20:30.15", "\"-190:20:30.15\""},
      {"1:60", "1:60"},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"- x", "\"- x\""},
      {"*ref", "\"*ref\""},
      {" lead", "\" lead\""},
      {"say \"hi\"", "say \"hi\""},
      {"tab\there", "\"tab\\there\""},
      {"ns=3;s=\"LogPumpingData\".\"amount\"", "ns=3;s=\"LogPumpingData\".\"amount\""},
      {"line1\nline2", "|-\n    line1\n    line2"},
      {"line1\n", "|\n    line1"},
      {"a\n\n", "|+\n    a\n"},
      {"  indented\nnext", "|4-\n      indented\n    next"},
      {"bell\a\nx", "\"bell\\x07\\nx\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string written = WriteText(c.text);
    EXPECT_EQ(written, c.written);
    // The added line feed can be part of the value: "a\n\n" is written as |+ and one line "a", and
    // this line feed supplies the blank line that follows. The block lines are indented by four,
    // which places them under k.
    auto back = ParseYaml("k: " + written + "\n");
    ASSERT_TRUE(back) << back.error().text;
    const Value* v = back->Find("k");
    ASSERT_NE(v, nullptr);
    // The kind matters as much as the text: an unquoted 4840 would come back as a number.
    EXPECT_EQ(v->kind, Value::Kind::kString);
    EXPECT_EQ(v->s, c.text);
  }
}

// A key longer than 1024 characters was written as a simple key, which no reader takes back.
TEST(SettingsWriter, LongKeysReadBack) {
  const std::string long_key(1100, 'k');
  // Unescaped it has only 301 characters, so a length check on the raw key would miss it.
  const std::string escaped_key = std::string(300, '\x15') + "x";  // 1200 characters once escaped
  Value nested;
  nested.kind = Value::Kind::kMap;
  // The same key one level down checks that the long form also keeps its indentation inside a
  // nested mapping.
  nested.entries.emplace_back(long_key, Value::Text("inner"));
  Value map;
  map.kind = Value::Kind::kMap;
  map.entries.emplace_back(long_key, Value::Text("line1\nline2"));
  map.entries.emplace_back(escaped_key, Value::Flag(true));
  map.entries.emplace_back("nested", nested);
  // A short key at the end shows that the reader finds its way back to ordinary entries after the
  // long ones.
  map.entries.emplace_back("z", Value::Text("last"));
  std::string written = WriteSettingsYaml(map);
  auto back = ParseYaml(written);
  ASSERT_TRUE(back) << back.error().text << "\n" << written;
  ASSERT_EQ(back->entries.size(), 4u);
  EXPECT_EQ(back->Find(long_key)->s, "line1\nline2");
  EXPECT_TRUE(back->Find(escaped_key)->b);
  EXPECT_EQ(back->Find("nested")->Find(long_key)->s, "inner");
  EXPECT_EQ(back->Find("z")->s, "last");
}

TEST(SettingsWriter, KeysSortWithNumericDigitRuns) {
  EXPECT_TRUE(NaturalLess("extra_2", "extra_10"));
  EXPECT_FALSE(NaturalLess("extra_10", "extra_2"));
  // The digit runs are compared as numbers, 9 before 10, and that decides before the letters b and
  // a are reached.
  EXPECT_TRUE(NaturalLess("a9b", "a10a"));
  EXPECT_TRUE(NaturalLess("a", "a1"));
  EXPECT_TRUE(NaturalLess("opcua_password", "opcua_port"));
  // A sort needs a strict order, in which no key is less than itself.
  EXPECT_FALSE(NaturalLess("x", "x"));
}

TEST(SettingsEndpoint, FillsOnlyEmptyParts) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  const Case kCases[] = {
      {"", "", "opc.tcp://localhost:4840"},
      {"10.0.0.5", "", "opc.tcp://10.0.0.5:4840"},
      {"", "4841", "opc.tcp://localhost:4841"},
      {" plc ", "not-a-port", "opc.tcp:// plc :not-a-port"},  // passed on unchecked
  };
  for (const Case& c : kCases) EXPECT_EQ(OpcuaEndpoint(c.host, c.port), c.want);
}

}  // namespace
}  // namespace frame
