/*
 * Pins the exact text of the formatter's output: times, single values, escaped text and whole
 * lines in both forms. Expected strings hold local times, so the fixture sets a fixed zone in the
 * process environment before each test and restores the old one afterwards. Entries carry fixed
 * times, and the terminal test moves a fake clock by hand, so results do not depend on when or
 * where the tests run.
 */
#include "log/kv_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/fakes/fake_clock.h"

namespace logging {
namespace {

using namespace std::chrono;

// Central European time, given as a POSIX rule so no zone database is needed.
class KvFormatTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (tz) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    // POSIX offsets count westwards, so CET-1 is one hour east of UTC. Summer time runs from the
    // last Sunday in March to the last Sunday in October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // setenv alone only changes the variable; tzset makes the C library take up the new zone, so
    // the two go together throughout.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so the flag decides between restoring
    // and removing it. This also undoes zones set inside a test body.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // 2025-06-30 08:15:07 UTC, a Monday: 10:15:07 in summer time.
  static system_clock::time_point Summer() {
    // The 450 milliseconds must not show up in any output: the layouts stop at whole seconds.
    return sys_days{year{2025} / 6 / 30} + hours{8} + minutes{15} + seconds{7} + milliseconds{450};
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(KvFormatTest, TimeLayouts) {
  EXPECT_EQ("Mon, 30 Jun 2025 10:15:07 +0200", FormatTime(Summer(), TimeLayout::kRfc1123Z));
  EXPECT_EQ("2025-06-30T10:15:07+02:00", FormatTime(Summer(), TimeLayout::kRfc3339));
  // 23:05 UTC is already the next day at +0100, so weekday and date have to come from local time
  // as well.
  auto winter = sys_days{year{2024} / 2 / 4} + hours{23} + minutes{5};  // a Sunday
  EXPECT_EQ("Mon, 05 Feb 2024 00:05:00 +0100", FormatTime(winter, TimeLayout::kRfc1123Z));

  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ("2025-06-30T08:15:07Z", FormatTime(Summer(), TimeLayout::kRfc3339));
  EXPECT_EQ("Mon, 30 Jun 2025 08:15:07 +0000", FormatTime(Summer(), TimeLayout::kRfc1123Z));
  // The angle brackets allow a zone name with a sign and digits. The offset is positive for west:
  // 08:15:07 less 3:30 is 04:45:07.
  setenv("TZ", "<-0330>3:30", 1);  // west of UTC, with minutes
  tzset();
  EXPECT_EQ("2025-06-30T04:45:07-03:30", FormatTime(Summer(), TimeLayout::kRfc3339));
}

TEST_F(KvFormatTest, ValuesAreBareOnlyWhenSafe) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The NUL case passes its length of 5, as a string built from the literal alone would end at the
  // NUL.
  const Case kCases[] = {
      {"", ""},
      {"Korvi-API", "Korvi-API"},
      {"a.b_c/d@e^f+g-1", "a.b_c/d@e^f+g-1"},
      {"OPCUA connected", "\"OPCUA connected\""},
      {"key=value", "\"key=value\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"line\n", "\"line\\n\""},
      {"a\tb\rc", "\"a\\tb\\rc\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"Pumpstation Süd", "\"Pumpstation Süd\""},  // printable non-ASCII stays
      {"Süd", "\"Süd\""},
      {"bad\xff", "\"bad\\xff\""},          // not UTF-8
      {"sep\u2028", "\"sep\\u2028\""},      // invisible line separator
      {"ns=3;s=\"x\"", "\"ns=3;s=\\\"x\\\"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(c.want, out);
  }
}

// Text shown unquoted (by the control tool): what a terminal would act on is escaped as in a quoted
// value; quotes and backslashes stay.
TEST_F(KvFormatTest, EscapedTextKeepsQuotesAndEscapesWhatATerminalActsOn) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x9b31" in one piece would be read as a single, too large value.
  const Case kCases[] = {
      {"ns=3;s=\"x\" C:\\dir", "ns=3;s=\"x\" C:\\dir"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\a"},
      {"line\nnext\r", "line\\nnext\\r"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},  // CSI as a UTF-8 C1 control
      {"raw \x9b" "31m", "raw \\x9b31m"},          // and as a lone byte
      {"rtl\u202e", "rtl\\u202e"},
      {"Pumpstation Süd", "Pumpstation Süd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string out;
    AppendEscaped(out, c.text);
    EXPECT_EQ(c.want, out);
  }
}

TEST_F(KvFormatTest, PlainLines) {
  KvFormatter rfc1123({.layout = TimeLayout::kRfc1123Z});
  const std::string t = "time=\"Mon, 30 Jun 2025 10:15:07 +0200\" ";
  struct Case {
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  };
  // Keys are compared byte by byte, so "Z" comes before "_" and "_" before "a". The entry with an
  // empty message has no msg= at all, while a field with an empty value keeps its key.
  const Case kCases[] = {
      {Level::kInfo, "OPCUA connected", {}, t + "level=info msg=\"OPCUA connected\"\n"},
      {Level::kInfo, "Sent", {{"message", "Korvi-API"}}, t + "level=info msg=Sent message=Korvi-API\n"},
      {Level::kWarning, "", {}, t + "level=warning\n"},
      {Level::kError, "", {{"b", "2"}, {"a", "x y"}}, t + "level=error a=\"x y\" b=2\n"},
      {Level::kDebug, "done\n", {{"Z", ""}, {"_", "1"}, {"a", "1"}}, t + "level=debug msg=\"done\\n\" Z= _=1 a=1\n"},
      {Level::kPanic, "p", {}, t + "level=panic msg=p\n"},
      {Level::kFatal, "f", {}, t + "level=fatal msg=f\n"},
      {Level::kTrace, "t", {}, t + "level=trace msg=t\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, rfc1123.Format(Entry{Summer(), c.level, c.msg, c.fields}));
  }

  KvFormatter rfc3339;
  EXPECT_EQ("time=\"2025-06-30T10:15:07+02:00\" level=info msg=hello\n",
            rfc3339.Format(Entry{Summer(), Level::kInfo, "hello", {}}));
}

TEST_F(KvFormatTest, TerminalLines) {
  // Declared before the formatter, which holds on to it, so that it is destroyed later.
  fakes::FakeClock clock;
  KvFormatter term({.terminal = true, .clock = &clock});
  clock.Advance(std::chrono::milliseconds(3999));  // whole seconds since the formatter was made
  std::string line = term.Format(Entry{Summer(), Level::kWarning, "Low disk\n", {{"path", "/var log"}, {"free", "3"}}});
  // 3999 ms count as 3 whole seconds. "Low disk" has 8 characters, so 36 spaces fill it to 44; its
  // newline is gone, and free is sorted before path.
  EXPECT_EQ("\x1b[33mWARN\x1b[0m[0003] Low disk" + std::string(36, ' ') +
                "  \x1b[33mfree\x1b[0m=3 \x1b[33mpath\x1b[0m=\"/var log\"\n",
            line);

  struct Case {
    Level level;
    std::string prefix;
  };
  const Case kCases[] = {
      {Level::kPanic, "\x1b[31mPANI"}, {Level::kFatal, "\x1b[31mFATA"}, {Level::kError, "\x1b[31mERRO"},
      {Level::kInfo, "\x1b[36mINFO"},  {Level::kDebug, "\x1b[37mDEBU"}, {Level::kTrace, "\x1b[37mTRAC"},
  };
  for (const Case& c : kCases) {
    // Compares only the start of the line, where the level's colour and tag stand.
    EXPECT_EQ(c.prefix, term.Format(Entry{Summer(), c.level, "m", {}}).substr(0, c.prefix.size()));
  }
  // A long message is not cut; padding counts characters, not bytes.
  std::string long_msg(50, 'x');
  // With 50 characters there is no padding, and with no fields only the single separating space is
  // left before the newline.
  EXPECT_NE(std::string::npos, term.Format(Entry{Summer(), Level::kInfo, long_msg, {}}).find("] " + long_msg + " \n"));
  std::string umlauts = "Süd";
  // "Süd" is 3 characters in 4 bytes: 41 spaces fill it to 44, where counting bytes would give 40.
  EXPECT_NE(std::string::npos,
            term.Format(Entry{Summer(), Level::kInfo, umlauts, {}}).find("] Süd" + std::string(41, ' ') + " \n"));
}

}  // namespace
}  // namespace logging
