/*
 * Exercises node map loading, saving and id parsing, mostly on real files in a temporary
 * directory. The fixture names a preferred settings directory and a fallback file below one root,
 * and gathers printed text in out_ and log lines in log_lines_. A test prepares files or injects a
 * failure through FakeFiles, loads, and then compares the ids, the path in use, the messages and
 * what is left on disk. The node id parsing test needs no files and stands outside the fixture.
 */
#include "frame/config/node_map.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/fakes/fake_files.h"
#include "tests/fakes/run_in_child.h"
#include "tests/fakes/service_files.h"
#include "tests/fakes/temp_dir.h"

namespace frame {
namespace {

namespace fs = std::filesystem;

class NodeMap : public testing::Test {
 protected:
  void SetUp() override {
    // The settings directory is only named here, not created: the first-start test relies on the
    // load making it, the read-only test on it staying absent.
    where_.settings_dir = root_ + "/etc/korvi-gateway";
    where_.fallback_path = root_ + "/pumping-logger-nodes.yaml";
    // Text is appended over all loads of a test, so a test that checks out_ after each of several
    // loads has to clear it in between.
    where_.print = [this](std::string_view text) { out_ += text; };
  }

  std::string Preferred() const { return where_.settings_dir + "/pumping-logger-nodes.yaml"; }
  void WritePreferred(const std::string& content) {
    fs::create_directories(where_.settings_dir);
    // Opening truncates, so each call replaces the former content. Binary mode writes the bytes
    // unchanged, and the temporary stream closes at the end of the statement, before a load can
    // read the file.
    std::ofstream(Preferred(), std::ios::binary) << content;
  }

  // Declared before root_, which is initialised from it; members are initialised in this order.
  fakes::TempDir tmp_{"frame-nodemap"};
  std::string root_ = tmp_.path();
  NodeMapLocations where_;
  std::string out_;
  std::string log_lines_;
  SettingsLogger log_{[this](std::string_view line) { log_lines_ += line; }};
};

TEST_F(NodeMap, FirstStartWritesTheSixLinesInTheSettingsDirectory) {
  LoadedNodes loaded = LoadConfig(log_, where_);
  ASSERT_TRUE(loaded.status) << loaded.status.error().text;
  EXPECT_EQ(loaded.path, Preferred());
  EXPECT_EQ(fakes::ReadFile(Preferred()), fakes::kDefaultNodeMap);
  EXPECT_EQ(out_, "configuration file not found. creating the standard configuration.\n"
                  "default configuration was created in " + Preferred() + ".\n");
  EXPECT_EQ(loaded.nodes.LogPumpingNode.RequestStatus, R"(ns=3;s="LogPumpingData"."requestStatus")");
  EXPECT_EQ(fs::directory_iterator(where_.settings_dir)->path(), Preferred());  // no probe file left
}

// Three loads in growing order of files: none, the fallback alone, then both. The fallback is
// still there for the last one, which shows that the preferred file wins.
TEST_F(NodeMap, ReadOnlyLoadReadsTheFileInUseAndCreatesNothing) {
  where_.read_only = true;
  LoadedNodes loaded = LoadConfig(log_, where_);
  ASSERT_TRUE(loaded.status);
  // The path names the preferred place even though nothing exists there; built_in is what tells
  // this case from a file that was read.
  EXPECT_EQ(loaded.path, Preferred());
  EXPECT_EQ(out_, "configuration file not found. the standard configuration applies.\n");
  EXPECT_TRUE(loaded.built_in);
  EXPECT_EQ(loaded.nodes.LogPumpingNode.Amount, R"(ns=3;s="LogPumpingData"."amount")");
  EXPECT_FALSE(fs::exists(where_.settings_dir));

  std::ofstream(where_.fallback_path) << "LogPumpingNode:\n  Amount: ns=1;i=7\n";
  loaded = LoadConfig(log_, where_);
  EXPECT_EQ(loaded.path, where_.fallback_path);
  EXPECT_FALSE(loaded.built_in);
  EXPECT_EQ(loaded.nodes.LogPumpingNode.Amount, "ns=1;i=7");

  WritePreferred("LogPumpingNode:\n  Amount: ns=2;i=8\n");
  loaded = LoadConfig(log_, where_);
  EXPECT_EQ(loaded.path, Preferred());
  EXPECT_EQ(loaded.nodes.LogPumpingNode.Amount, "ns=2;i=8");
}

TEST_F(NodeMap, SettingsDirectoryThatCannotBeMadeFallsBack) {
  // A regular file takes the name of the parent directory, so making etc/korvi-gateway below it
  // fails whatever rights the test runs with.
  std::ofstream(root_ + "/etc") << "a file";
  LoadedNodes loaded = LoadConfig(log_, where_);
  ASSERT_TRUE(loaded.status);
  EXPECT_EQ(loaded.path, where_.fallback_path);
  EXPECT_EQ(fakes::ReadFile(where_.fallback_path), fakes::kDefaultNodeMap);
  EXPECT_NE(log_lines_.find("level=warning msg=\"Could not create directory " + where_.settings_dir + ": mkdir "),
            std::string::npos)
      << log_lines_;
}

// What an existing file decodes to. `want` lists the five ids; an error text when one is expected.
TEST_F(NodeMap, DecodingRules) {
  struct Case {
    const char* file;
    std::vector<std::string> want;  // RequestStatus, PumpstationName, SourceName, DestinationName, Amount
    const char* error;              // substring of the error, or nullptr
  };
  // The built-in ids, in the order of `want`; a field keeps its own when the file does not set it.
  const std::string d0 = R"(ns=3;s="LogPumpingData"."requestStatus")";
  const std::string d1 = R"(ns=3;s="LogPumpingData"."pumpstation")";
  const std::string d2 = R"(ns=3;s="LogPumpingData"."source")";
  const std::string d3 = R"(ns=3;s="LogPumpingData"."destination")";
  const std::string d4 = R"(ns=3;s="LogPumpingData"."amount")";
  // Keys match by exact case, and scalars keep their spelling, so 0x1F stays "0x1F". A key with a
  // null value clears its field, and a null LogPumpingNode clears all five, while a missing key
  // changes nothing. A bad field does not stop the others: with RequestStatus: [1] and Amount: 7
  // the load fails, yet Amount is "7" and RequestStatus keeps its default.
  const Case kCases[] = {
      {"LogPumpingNode:\n  RequestStatus: ns=2;i=42\n", {"ns=2;i=42", d1, d2, d3, d4}, nullptr},
      {"LogPumpingNode:\n  requestStatus: ns=2;i=42\n", {d0, d1, d2, d3, d4}, nullptr},
      {"LogPumpingNode:\n  Amount: 5\n  SourceName: true\n  PumpstationName: 0x1F\n", {d0, "0x1F", "true", d3, "5"}, nullptr},
      {"LogPumpingNode:\n  Amount:\n  SourceName: ~\n  DestinationName: \"\"\n", {d0, d1, "", "", ""}, nullptr},
      {"LogPumpingNode:\n", {"", "", "", "", ""}, nullptr},
      {"Other: 1\n", {d0, d1, d2, d3, d4}, nullptr},
      {"", {d0, d1, d2, d3, d4}, "error decoding yaml file: EOF"},
      {"# only a comment\n", {d0, d1, d2, d3, d4}, "error decoding yaml file: EOF"},
      {"- a\n", {d0, d1, d2, d3, d4}, "error decoding yaml file: "},
      {"LogPumpingNode: [a]\n", {d0, d1, d2, d3, d4}, "error decoding yaml file: "},
      {"LogPumpingNode: {RequestStatus: [1], Amount: 7}\n", {d0, d1, d2, d3, "7"}, "RequestStatus"},
      {"LogPumpingNode: {Amount: 7\n", {d0, d1, d2, d3, d4}, "error decoding yaml file: yaml-cpp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    WritePreferred(c.file);
    out_.clear();
    LoadedNodes loaded = LoadConfig(log_, where_);
    if (c.error) {
      ASSERT_FALSE(loaded.status);
      EXPECT_NE(loaded.status.error().text.find(c.error), std::string::npos) << loaded.status.error().text;
    } else {
      EXPECT_TRUE(loaded.status) << loaded.status.error().text;
    }
    // Checked after failed loads too: the nodes then hold the defaults plus whatever could be
    // decoded.
    const LogPumpingNode& n = loaded.nodes.LogPumpingNode;
    EXPECT_EQ((std::vector<std::string>{n.RequestStatus, n.PumpstationName, n.SourceName, n.DestinationName, n.Amount}),
              c.want);
    EXPECT_EQ(fakes::ReadFile(Preferred()), c.file);  // an existing file is never rewritten
    EXPECT_EQ(out_, "");
  }
}

// A stray comma made the reader loop for ever and an alias inside its own value crashed it, so the
// load runs in a child.
TEST_F(NodeMap, HostileFilesAreDecodeErrors) {
  struct Case {
    const char* file;
    const char* error;
  };
  // The prefix differs with where the error is found: "yaml:" for the first and last file,
  // "yaml-cpp:" for the second. In the last file the alias starts at column 29, after the 15
  // characters of the key with its colon, " &n {" and "Amount: ".
  const Case kCases[] = {
      {",", "error decoding yaml file: yaml: error at line 1, column 1: did not find the start of a value"},
      {"LogPumpingNode:\n  Amount: 7\n, x\n", "error decoding yaml file: yaml-cpp: error at line 3, column 1"},
      {"LogPumpingNode: &n {Amount: *n}\n", "error decoding yaml file: yaml: error at line 1, column 29: alias *n refers"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    WritePreferred(c.file);
    std::string got = fakes::RunInChild([&] {
      LoadedNodes loaded = LoadConfig(log_, where_);
      // A file that loads after all yields "loaded", which contains none of the expected errors
      // and so fails the check below.
      return loaded.status ? std::string("loaded") : loaded.status.error().text;
    });
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    EXPECT_EQ(fakes::ReadFile(Preferred()), c.file);
  }
}

TEST_F(NodeMap, FailedLoadSaysWhy) {
  WritePreferred("");
  LoadedNodes loaded = SetupServiceConfig(log_, where_);
  EXPECT_FALSE(loaded.status);
  // The whole output is compared, so the failure is printed once and nothing else is.
  EXPECT_EQ(out_, "error loading configuration: error decoding yaml file: EOF\n");
}

TEST_F(NodeMap, SettingsDirectoryThatTakesNoFileFallsBackAndLeavesNoProbe) {
  fakes::FakeFiles files;
  where_.files = &files;
  fs::create_directories(where_.settings_dir);
  // The directory exists and only the plain write of the file is refused, unlike the test where
  // the directory cannot be made. Both must end at the fallback.
  files.Fail(fakes::FakeFiles::Op::kWrite, Preferred(), base::ErrorKind::kPermissionDenied);
  LoadedNodes loaded = LoadConfig(log_, where_);
  ASSERT_TRUE(loaded.status) << loaded.status.error().text;
  EXPECT_EQ(loaded.path, where_.fallback_path);
  EXPECT_EQ(fakes::ReadFile(where_.fallback_path), fakes::kDefaultNodeMap);
  EXPECT_TRUE(fs::is_empty(where_.settings_dir));
}

TEST_F(NodeMap, FullDiskLeavesNoNodeMapSoTheNextStartWritesItAgain) {
  fakes::FakeFiles files;
  where_.files = &files;
  // Only the durable write fails here, not the plain write that the test above refuses. The load
  // therefore stays with the preferred path and reports the full disk instead of falling back.
  files.Fail(fakes::FakeFiles::Op::kWriteDurably, Preferred(), base::ErrorKind::kNoSpace, base::FileStep::kWrite);
  LoadedNodes full = LoadConfig(log_, where_);
  ASSERT_FALSE(full.status);
  EXPECT_EQ(full.status.error().text,
            "error encoding yaml file: write " + Preferred() + ": No space left on device");
  EXPECT_FALSE(fs::exists(Preferred())) << "an empty node map would fail every later start";

  // Without the fake the injected failure is gone, and this second load plays the next start.
  where_.files = nullptr;
  LoadedNodes next = LoadConfig(log_, where_);
  ASSERT_TRUE(next.status) << next.status.error().text;
  EXPECT_EQ(fakes::ReadFile(Preferred()), fakes::kDefaultNodeMap);
}

TEST_F(NodeMap, FileThatCannotBeReadIsAnOpeningOrDecodingError) {
  WritePreferred(fakes::kDefaultNodeMap);
  struct Case {
    base::FileStep step;
    base::ErrorKind kind;
    std::string error;
  };
  // The failing step selects the message: a failed open is an opening error, while a read that
  // fails after the open is reported as a decoding error.
  const Case kCases[] = {
      {base::FileStep::kOpen, base::ErrorKind::kPermissionDenied,
       "error opening configuration file: open " + Preferred() + ": Permission denied"},
      {base::FileStep::kRead, base::ErrorKind::kOther,
       "error decoding yaml file: read " + Preferred() + ": Input/output error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    // A new fake for each case, so that no failure carries over. The pointer has to be set again
    // because the former fake ended with its iteration.
    fakes::FakeFiles files;
    where_.files = &files;
    files.Fail(fakes::FakeFiles::Op::kRead, Preferred(), c.kind, c.step);
    LoadedNodes loaded = LoadConfig(log_, where_);
    ASSERT_FALSE(loaded.status);
    EXPECT_EQ(loaded.status.error().text, c.error);
    // A file that cannot be read must not be taken for a missing one and overwritten with the
    // defaults.
    EXPECT_EQ(fakes::ReadFile(Preferred()), fakes::kDefaultNodeMap);
  }
}

TEST(NodeIds, AreParsedOnceAndABadOneIsNamedByItsKey) {
  // A default-constructed LogPumpingNode carries the built-in ids, so these must parse. The quotes
  // belong to the string identifier and stay in it.
  base::Result<plc::HandshakeNodes> ids = ParseNodeIds(LogPumpingNode{});
  ASSERT_TRUE(ids.has_value()) << ids.error().text;
  EXPECT_EQ(ids->RequestStatus, opcua::NodeId(3, R"("LogPumpingData"."requestStatus")"));
  EXPECT_EQ(ids->Amount, opcua::NodeId(3, R"("LogPumpingData"."amount")"));

  struct Case {
    // A pointer to member lets each case spoil one field while the other four keep valid defaults,
    // so the key in the error can only come from that field.
    std::string LogPumpingNode::*field;
    const char* text;
    const char* want;
  };
  // An empty id is refused here, although decoding a node map accepts it, for instance from a null
  // value.
  const Case kCases[] = {
      {&LogPumpingNode::RequestStatus, "ns=3;x=oops", "node id RequestStatus \"ns=3;x=oops\" does not parse: "},
      {&LogPumpingNode::Amount, "", "node id Amount \"\" does not parse: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    LogPumpingNode nodes;
    nodes.*c.field = c.text;
    base::Result<plc::HandshakeNodes> parsed = ParseNodeIds(nodes);
    ASSERT_FALSE(parsed.has_value());
    // Only the start is compared; the reason after it is left open.
    EXPECT_TRUE(parsed.error().text.starts_with(c.want)) << parsed.error().text;
  }
}

TEST_F(NodeMap, SaveFailureIsAnError) {
  // The parent directories do not exist, and saving reports that as a failure instead of creating
  // them.
  base::Status saved = SaveConfig(OpcuaNodes{}, root_ + "/missing/dir/file.yaml", where_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text.starts_with("error creating file: ")) << saved.error().text;
}

}  // namespace
}  // namespace frame
