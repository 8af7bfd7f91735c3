/*
 * Runs the log setup against real directories under a temporary one and compares what reaches
 * standard error and the log file. Standard error is captured around the calls under test, because
 * refusals and log lines both go there. Checks that depend on privileges skip themselves when run
 * as the wrong user, and those that need another user or end the process run in a child.
 */
#include "log/setup.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakes/temp_dir.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// match in the caller.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SetupTest : public testing::Test {
 protected:
  // isWriteable run in a child that has dropped root for `nobody`; returns the child's answer.
  bool IsWriteableAsNobody(const fs::path& p) {
    // Dropping root cannot be undone, so a child does it and hands the answer back as its exit
    // status: 1 writeable, 0 not, 2 when the drop failed.
    pid_t pid = fork();
    if (pid == 0) {
      // The group goes first: after setuid the process no longer has the right to change it. _exit
      // skips the exit handlers and stream buffers inherited from the test process.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(isWriteable(p) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(2, WEXITSTATUS(status)) << "could not drop root";
    return WEXITSTATUS(status) == 1;
  }

  fakes::TempDir tmp_{"log-setup-test", 0755};  // a dropped user enters it
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(SetupTest, IsWriteableExplainsEveryRefusal) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    fs::path path;
    bool want;
    std::string line;
  };
  const Case kCases[] = {
      {dir_, true, ""},
      {dir_ / "missing", false, "Path doesn't exist\n"},
      {dir_ / "file", false, "Path isn't a directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, isWriteable(c.path));
    std::string err = testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ("", err);
    } else {
      // The prefix is ten characters of date and eight of time. MatchesRegex must match the whole
      // text, so a second line would fail the case too.
      EXPECT_THAT(err, testing::MatchesRegex("[0-9/]{10} [0-9:]{8} " + c.line));
    }
  }
}

// The owner-write bit alone says nothing about this process: a root-owned 0755 directory has it but is
// closed to other users, and a 0577 directory lacks it but is open to them.
TEST_F(SetupTest, IsWriteableAsksWhetherThisProcessMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  fs::path owner_only = dir_ / "owner-only";
  fs::path others_too = dir_ / "others-too";
  fs::create_directory(owner_only);
  fs::create_directory(others_too);
  // The modes are set with chmod because the umask does not filter it, unlike the mode of a newly
  // created directory.
  chmod(owner_only.c_str(), 0755);
  // The last digit decides for the other user: 5 (r-x) in 0755 refuses writing, 7 (rwx) in 0577
  // allows it.
  chmod(others_too.c_str(), 0577);
  EXPECT_FALSE(IsWriteableAsNobody(owner_only));
  EXPECT_TRUE(IsWriteableAsNobody(others_too));
}

TEST_F(SetupTest, IsWriteableRefusesADirectoryWithoutWriteAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  chmod(dir_.c_str(), 0555);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(isWriteable(dir_));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Write permission bit is not set on this file for user"));
  // Gives the write bit back before tmp_ is destroyed.
  chmod(dir_.c_str(), 0755);
}

TEST_F(SetupTest, LogsToTheSystemDirectoryWhenWriteableElseToTheFallback) {
  fs::path system = dir_ / "system";
  fs::path fallback = dir_ / "fallback";
  for (bool system_exists : {true, false}) {
    SCOPED_TRACE(system_exists);
    // Both passes share these paths, so leftovers of the first would otherwise satisfy the second.
    fs::remove_all(system);
    fs::remove_all(fallback);
    if (system_exists) fs::create_directory(system);
    Logger logger;
    // Capturing starts before ConfigureLogger so that the refusal line of isWriteable is caught as
    // well.
    testing::internal::CaptureStderr();
    // One directory ends in a slash and the other does not, which covers both ways of joining the
    // file name. The fallback does not exist yet: logging has to create it.
    ASSERT_TRUE(ConfigureLogger(logger, {.system_log_dir = system.string() + "/", .fallback_log_dir = fallback}));
    logger.Info("OPCUA connected");
    std::string err = testing::internal::GetCapturedStderr();

    fs::path file = (system_exists ? system : fallback) / "korvi-pumping-logger.log";
    std::string line = readFile(file);
    EXPECT_THAT(line, testing::MatchesRegex(
                          "time=\"[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}\" "
                          "level=info msg=\"OPCUA connected\"\n"));
    EXPECT_THAT(err, HasSubstr(line));  // the same line on standard error
    if (!system_exists) {
      EXPECT_THAT(err, HasSubstr("Path doesn't exist"));
      // Falling back must not create the system directory as a side effect.
      EXPECT_FALSE(fs::exists(system));
    }
  }
}

TEST_F(SetupTest, DebugModeDecidesWhetherDebugEntriesAppear) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    fs::path sub = dir_ / (debug ? "on" : "off");
    // Without this directory the log would go to the default fallback under the working directory,
    // and the file read below would be empty.
    fs::create_directory(sub);
    Logger logger;
    ASSERT_TRUE(ConfigureLogger(logger, {.debug_mode = debug, .system_log_dir = sub}));
    testing::internal::CaptureStderr();
    logger.Debug("details");
    logger.Info("summary");
    std::string err = testing::internal::GetCapturedStderr();
    std::string file = readFile(sub / "korvi-pumping-logger.log");
    // The level applies to the logger as a whole, so both outputs must agree.
    for (const std::string& out : {err, file}) {
      EXPECT_THAT(out, HasSubstr("msg=summary"));
      if (debug) {
        EXPECT_THAT(out, HasSubstr("level=debug msg=details"));
      } else {
        EXPECT_THAT(out, Not(HasSubstr("details")));
      }
    }
  }
}

TEST_F(SetupTest, AnUnusableLogFileIsReportedForEveryEntryWhileStderrGoesOn) {
  // A regular file in the place of a parent directory makes "blocker/log" impossible to create.
  std::ofstream(dir_ / "blocker") << "a file where the log directory belongs";
  Logger logger;
  testing::internal::CaptureStderr();
  // Configuration still succeeds, because the log file is opened only by the first line.
  ASSERT_TRUE(ConfigureLogger(logger, {.system_log_dir = dir_ / "missing", .fallback_log_dir = dir_ / "blocker/log"}));
  logger.Info("one");
  logger.Info("two");
  std::string err = testing::internal::GetCapturedStderr();
  // The entry comes before the failure text since standard error is the first output. Two entries
  // show that the failure is reported again and does not stop later lines.
  EXPECT_THAT(err, HasSubstr("level=info msg=one\nFailed to write to log, "));
  EXPECT_THAT(err, HasSubstr("level=info msg=two\nFailed to write to log, "));
}

TEST_F(SetupTest, AMalformedDsnIsFatalAndKeepsTheKeySecret) {
  Logger logger;
  // "abc" stands where the numeric project id belongs, so the hook cannot be made and the rest of
  // the setup is not reached.
  base::Status st = ConfigureLogger(logger, {.dsn = "https://0123456789abcdef0123456789abcdef@sentry.example/abc"});
  ASSERT_FALSE(st);
  EXPECT_EQ("failed to initialise error reporting: invalid DSN: project id is not a number", st.error().text);

  // SetupLogger ends the process, so EXPECT_EXIT runs it in a child. The pattern is anchored at
  // both ends, so the message is all that may be printed and the key cannot appear beside it.
  EXPECT_EXIT(SetupLogger(logger, false, "acme", "ftp://0123456789abcdef0123456789abcdef@sentry.example/1"),
              testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} failed to initialise error reporting: invalid DSN: scheme must be https\n$");
}

}  // namespace
}  // namespace logging
