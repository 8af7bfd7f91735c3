/*
 * Checks the logger through in-memory outputs and a recording hook: level filtering, the order of
 * outputs, hook selection, and what reaches standard error when an output or hook fails. The
 * fixture wires these to a logger on a fake clock. Paths that end the process run as death tests,
 * whose child process must exit with status 1 and print text matching a pattern.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log/kv_format.h"
#include "tests/fakes/fake_clock.h"

namespace logging {
namespace {

using testing::HasSubstr;

// Collects lines; fails every write when told to.
class MemoryOutput final : public Output {
 public:
  // The failure is checked first, so a refused line isn't collected and lines holds just the
  // successful writes.
  base::Status Write(std::string_view line) override {
    if (fail) return base::Fail("disk on fire");
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
  bool fail = false;
};

class RecordingHook final : public Hook {
 public:
  // More severe levels compare lower, so this takes warnings and everything above them in
  // severity.
  bool Fires(Level level) const override { return level <= Level::kWarning; }
  base::Status Fire(const Entry& entry) override {
    // Keeps a copy, recorded before the simulated failure, so a failed call still shows up in
    // entries.
    entries.push_back(entry);
    if (fail) return base::Fail("failed to send to sentry");
    return {};
  }
  std::vector<Entry> entries;
  bool fail = false;
};

class LoggerTest : public testing::Test {
 protected:
  // The body runs after all members are built, so it may use the outputs and the hook although
  // they are declared after logger_.
  LoggerTest() : logger_(clock_) {
    logger_.SetFormatter(std::make_shared<KvFormatter>());
    logger_.SetOutputs({first_, second_});
    logger_.AddHook(hook_);
  }

  fakes::FakeClock clock_;
  Logger logger_;
  std::shared_ptr<MemoryOutput> first_ = std::make_shared<MemoryOutput>();
  std::shared_ptr<MemoryOutput> second_ = std::make_shared<MemoryOutput>();
  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
};

// The frame's fatal entry: written and reported as a fatal one, and the process goes on to its shutdown.
TEST_F(LoggerTest, FatalEntryIsWrittenAndReportedAndReturns) {
  logger_.FatalEntry("PLC lost");
  ASSERT_EQ(1u, first_->lines.size());
  EXPECT_THAT(first_->lines[0], HasSubstr("level=fatal msg=\"PLC lost\""));
  ASSERT_EQ(1u, hook_->entries.size());
  EXPECT_EQ(Level::kFatal, hook_->entries[0].level);
}

TEST_F(LoggerTest, FiltersByLevel) {
  logger_.Debug("hidden");
  logger_.Trace("hidden");
  logger_.Info("shown");
  ASSERT_EQ(1u, first_->lines.size());
  EXPECT_THAT(first_->lines[0], HasSubstr("level=info msg=shown"));

  logger_.SetLevel(Level::kDebug);
  logger_.Debug("now shown");
  logger_.Trace("still hidden");
  ASSERT_EQ(2u, first_->lines.size());
  EXPECT_THAT(first_->lines[1], HasSubstr("level=debug msg=\"now shown\""));
}

TEST_F(LoggerTest, WritesEveryOutputInOrderAndFiresHooksForWarningAndAbove) {
  logger_.InfoWithField("message", "Korvi-API", "Sent");
  logger_.Warning("careful");
  logger_.Error("broken");
  EXPECT_EQ(first_->lines, second_->lines);
  ASSERT_EQ(3u, first_->lines.size());
  EXPECT_THAT(first_->lines[0], HasSubstr("msg=Sent message=Korvi-API\n"));

  // Three lines were written but the info entry isn't for the hook, so entries[0] is the warning
  // and entries[1] the error.
  ASSERT_EQ(2u, hook_->entries.size());
  EXPECT_EQ(Level::kWarning, hook_->entries[0].level);
  EXPECT_EQ("broken", hook_->entries[1].message);
  EXPECT_EQ(clock_.NowUtc(), hook_->entries[1].time);
}

TEST_F(LoggerTest, FailedOutputStopsTheChainAndIsReportedOnStderr) {
  first_->fail = true;
  testing::internal::CaptureStderr();
  logger_.Info("one");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("Failed to write to log, disk on fire\n", err);
  EXPECT_TRUE(second_->lines.empty());

  first_->fail = false;
  second_->fail = true;
  testing::internal::CaptureStderr();
  logger_.Info("two");
  EXPECT_EQ("Failed to write to log, disk on fire\n", testing::internal::GetCapturedStderr());
  // The count is 1, not 2: "one" was refused by this output, and "two" reached it before the
  // second output failed.
  EXPECT_EQ(1u, first_->lines.size());
}

TEST_F(LoggerTest, FailedHookIsReportedAndTheLineStillWritten) {
  hook_->fail = true;
  testing::internal::CaptureStderr();
  logger_.Error("broken");
  EXPECT_EQ("Failed to fire hook: failed to send to sentry\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(1u, first_->lines.size());
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetFormatter(std::make_shared<KvFormatter>());
        logger.Fatal("cannot open BufferDB");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"cannot open BufferDB\"");
  // Goes through Write rather than Fatal, so the exit comes from its own check of the level; the
  // pattern asks for the message alone, since the default formatter is in place.
  EXPECT_EXIT(
      {
        Logger logger;
        logger.Write(Level::kPanic, "oops");
      },
      testing::ExitedWithCode(1), "oops");
}

// The steps that send the reports run after the fatal line, before the exit.
TEST(LoggerDeathTest, FatalRunsTheExitStepsItWasGivenAfterTheLine) {
  // Everything is built inside the statement, so it lives in the child process. The pattern has
  // the step's text straight after the line's newline, which fixes the order.
  EXPECT_EXIT(
      {
        base::ExitSteps steps;
        steps.Add([](std::chrono::milliseconds) { (void)::write(STDERR_FILENO, "step ran\n", 9); });
        Logger logger;
        logger.SetFormatter(std::make_shared<KvFormatter>());
        logger.SetExitSteps(&steps);
        logger.Fatal("PLC lost");
      },
      testing::ExitedWithCode(1), "msg=\"PLC lost\"\nstep ran\n");
}

TEST(StdLoggerTest, LinesHaveLocalDateAndTime) {
  testing::internal::CaptureStderr();
  StdLog("Path doesn't exist");
  std::string line = testing::internal::GetCapturedStderr();
  // This reads the real clock, so the pattern fixes the shape and not the values.
  EXPECT_THAT(line, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Path doesn't exist\n"));
  EXPECT_EXIT(StdFatal("failed to initialise error reporting: bad dsn"), testing::ExitedWithCode(1),
              "[0-9/]+ [0-9:]+ failed to initialise error reporting: bad dsn");
}

}  // namespace
}  // namespace logging
