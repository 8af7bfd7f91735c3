/*
 * Runs a Reporter and checks it by what leaves it: datagrams on a Unix socket, the status and
 * metrics files, and log lines. A test binds a socket, puts its path in the environment, builds
 * options around a base::Health, starts the reporter and then reports to that health, not to the
 * reporter. The reporter mostly runs on a loop thread, so its output is awaited with deadlines;
 * the build-time clock test has no loop and calls Run itself. The environment must be set before
 * the options are built, as they read it, and the health is declared before the reporter so that
 * it is destroyed after it.
 */
#include "frame/report/reporter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "opcua/crypto/certificate.h"
#include "tests/fakes/captured_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/loop_thread.h"
#include "tests/fakes/temp_dir.h"

namespace frame {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A notification socket as systemd makes it: AF_UNIX datagrams, its path in NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = dir_.Path("notify");
    // Bound here, before a reporter starts, so that its first datagram has an address to go to and
    // waits in the socket's queue until a test reads it.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // std::string::copy writes no terminator: the zeroed struct and the byte held back by `- 1`
    // leave one.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next datagram, or empty when none comes within `wait`.
  std::string Receive(std::chrono::milliseconds wait) {
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. SO_RCVTIMEO takes a
    // zero timeval as no timeout at all, not as a poll.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // A timeout gives -1 and an empty datagram 0; both come back as an empty string, so callers
    // cannot tell them apart. A datagram longer than the buffer is cut to its size.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // Datagrams until one holds `want` (returned), or empty after `wait` in all.
  std::string Await(const std::string& want, std::chrono::milliseconds wait = 5000ms) {
    // One deadline covers all the reads, so unrelated datagrams cannot stretch the wait. Those
    // read on the way are dropped: awaits must follow the order in which the messages are sent,
    // since a later call cannot find one that was passed over.
    const steady_clock::time_point end = steady_clock::now() + wait;
    while (steady_clock::now() < end) {
      std::string m = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()));
      if (m.find(want) != std::string::npos) return m;
    }
    return {};
  }

  // Every datagram that arrives within `span`.
  std::vector<std::string> Collect(std::chrono::milliseconds span) {
    std::vector<std::string> out;
    const steady_clock::time_point end = steady_clock::now() + span;
    while (steady_clock::now() < end) {
      // The cast rounds down, so 0.4 ms left would become 0, which is an endless wait for the
      // socket; the added millisecond keeps the timeout above zero.
      std::string m = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()) + 1ms);
      if (!m.empty()) out.push_back(m);
    }
    return out;
  }

 private:
  fakes::TempDir dir_{"notify-test"};
  std::string path_;
  int fd_ = -1;
};

// A reporter and the main loop that runs it, until reset.
struct RunningReporter {
  // The destructor below suppresses the implicit move, so the move is declared, and that in turn
  // takes away the implicit default constructor. A moved-from object holds two null pointers, so
  // its reset does nothing.
  RunningReporter() = default;
  RunningReporter(RunningReporter&&) = default;
  ~RunningReporter() { reset(); }
  Reporter* operator->() const { return reporter.get(); }
  void reset() {
    // The loop holds a raw pointer to the reporter, so it goes first; the other way round its
    // thread could still run a freed reporter.
    loop.reset();
    reporter.reset();
  }

  std::unique_ptr<Reporter> reporter;
  std::unique_ptr<fakes::LoopThread> loop;
};

logging::Logger reporter_log;  // standard error; outlives every reporter here

// Tells two empty outcomes apart: an error from Start fails the test here, while a success that
// holds null means there is nothing to report to and is left to the caller to judge. Tests that
// need a reporter assert that it is there before they use it.
RunningReporter Started(Reporter::Options options) {
  RunningReporter r;
  base::Result<std::unique_ptr<Reporter>> made = Reporter::Start(std::move(options), reporter_log);
  EXPECT_TRUE(made.has_value());
  if (!made || *made == nullptr) return r;
  r.reporter = std::move(*made);
  r.loop = std::make_unique<fakes::LoopThread>(std::initializer_list<EventLoop::Source*>{r.reporter.get()});
  return r;
}

class SystemdNotify : public testing::Test {
 protected:
  void SetUp() override {
    // The status line shows times in the local zone, so the zone is fixed to make the expected
    // texts hold on any machine; tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // By systemd's protocol this names the process the watchdog is meant for; a value inherited
    // from the test's own environment could name another one.
    unsetenv("WATCHDOG_PID");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so what one test sets would otherwise reach
    // the next.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }

  // Reads NOTIFY_SOCKET at the time of the call, so a test sets it first. The options keep a
  // pointer to `health` and a callback into this fixture, and both must outlive the reporter made
  // from them.
  Reporter::Options Options(base::Health& health) {
    Reporter::Options o;
    const char* socket = std::getenv("NOTIFY_SOCKET");  // sd_notify sends there
    o.notify_socket = socket != nullptr ? socket : "";
    o.endpoint = "opc.tcp://10.0.0.5:4840";
    o.security = "Basic256Sha256";
    o.count_buffered = [this]() -> std::optional<std::size_t> { return buffered_.load(); };
    o.health = &health;
    return o;
  }

  // Atomic because the test thread changes it while the reporter may read it through
  // count_buffered on the loop thread. The starting 3 is the "3 points buffered" of the expected
  // texts.
  std::atomic<std::size_t> buffered_{3};
};

// Searches within each datagram, so a ping counts even when it shares one with other assignments.
bool pinged(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) {
    if (m.find("WATCHDOG=1") != std::string::npos) return true;
  }
  return false;
}

TEST_F(SystemdNotify, NothingWithoutNotificationSocket) {
  unsetenv("NOTIFY_SOCKET");
  base::Health health;
  // With neither a socket nor a file to write, Start succeeds with null, and the health is left
  // disabled.
  EXPECT_EQ(nullptr, Started(Options(health)).reporter);
  EXPECT_FALSE(health.enabled());  // reports stay free
}

TEST_F(SystemdNotify, TellsReadinessStatusAndStopping) {
  NotifySocket socket;
  setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  base::Health health;  // outlives the reporter
  RunningReporter reporter = Started(Options(health));
  ASSERT_NE(nullptr, reporter.reporter);
  EXPECT_TRUE(health.enabled());

  // Sent at the start, before anything is reported. The closing newline in the wanted text
  // matters: it proves that nothing, such as a clock warning, follows the delivery part.
  EXPECT_NE("", socket.Await("STATUS=PLC opc.tcp://10.0.0.5:4840 connecting (Basic256Sha256); 3 points buffered; "
                             "no delivery yet\n"));
  health.ConnectFailed("opcua: connect: Connection refused");
  EXPECT_NE("", socket.Await("STATUS=PLC opc.tcp://10.0.0.5:4840 not reachable (Basic256Sha256): opcua: connect: "
                             "Connection refused; 3 points buffered"));
  health.Connected();
  EXPECT_NE("", socket.Await("connected (Basic256Sha256)"));

  // Ready is told once, when the service says so.
  health.Ready();
  EXPECT_NE("", socket.Await("READY=1"));
  // Changed before the delivery is reported, so that the status sent for the delivery already
  // counts 1 and takes the singular "point".
  buffered_ = 1;
  health.Delivered(std::chrono::system_clock::from_time_t(1751285103));  // 2025-06-30 12:05:03 UTC
  std::string delivered = socket.Await("last delivery");
  // The delivery lies on another day than the real clock's today, so the date is shown with the
  // time.
  EXPECT_NE(std::string::npos, delivered.find("; 1 point buffered; last delivery 2025-06-30 12:05:03\n")) << delivered;
  EXPECT_EQ(std::string::npos, delivered.find("READY=1"));

  reporter->Stopping();
  // Compares the whole datagram, so stopping and its final status must come together with nothing
  // after them.
  EXPECT_EQ("STOPPING=1\nSTATUS=Shutting down", socket.Await("STOPPING=1"));
  // The status stays "Shutting down" after further reports.
  health.Delivered(std::chrono::system_clock::now());
  // Proving silence takes a fixed wait: other datagrams may come in these 300 ms, but none with a
  // status.
  for (const std::string& m : socket.Collect(300ms)) EXPECT_EQ(std::string::npos, m.find("STATUS=")) << m;
}

// With the policy setting "best" the policy in use is known once the PLC's endpoints are: the status line
// and the status file name it from then on.
TEST_F(SystemdNotify, TheSecurityChosenLaterReplacesTheSettingInTheStatusLineAndFile) {
  NotifySocket socket;
  setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  fakes::TempDir dir{"notify-security"};
  const std::string status_file = dir.Path("notify-security-status.json");
  base::Health health;
  Reporter::Options o = Options(health);
  o.security = "best";
  o.status_file = status_file;
  RunningReporter reporter = Started(o);
  ASSERT_NE(nullptr, reporter.reporter);
  EXPECT_NE("", socket.Await("connecting (best)"));
  // Set before the connection is reported, so that the "connected" status already carries the
  // policy in use.
  reporter->SetSecurity("Aes256_Sha256_RsaPss");
  health.Connected();
  EXPECT_NE("", socket.Await("STATUS=PLC opc.tcp://10.0.0.5:4840 connected (Aes256_Sha256_RsaPss); "));
  // With the loop and the reporter gone, nothing replaces the file while it is read below.
  reporter.reset();
  std::ifstream in(status_file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("\"security\":\"Aes256_Sha256_RsaPss\""), std::string::npos) << content;
}

// The layers report to a health that outlives the reporter: reports after it is gone reach none of its
// memory (a sanitizer build reports a use after free otherwise).
TEST_F(SystemdNotify, ReportsAfterTheNotifierIsGoneReachNothingOfIt) {
  NotifySocket socket;
  setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  base::Health health;
  // The reporter is started and destroyed within this statement, while the health it was attached
  // to lives on and takes the reports that follow.
  Started(Options(health)).reset();
  health.Ready();
  health.ConnectFailed("opcua: connect: Connection refused");
  { base::Health::Busy busy(health, "delivery", std::chrono::seconds(1)); }
  // The health still records what it is told; only the way to the reporter is cut.
  EXPECT_FALSE(health.Read().link_error.empty());
}

// The reporter takes the time from the health's clock: here time passes when the test says so.
TEST_F(SystemdNotify, WatchdogPingsStopWhileWorkIsOverdue) {
  NotifySocket socket;
  setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  // The value is in microseconds: 300000 is a timeout of 300 ms, and the ping interval is a third
  // of it.
  setenv("WATCHDOG_USEC", "300000", 1);  // a ping every 100 ms
  fakes::FakeClock clock;
  base::Health health(clock);
  RunningReporter reporter = Started(Options(health));
  ASSERT_NE(nullptr, reporter.reporter);

  // The fake clock stands still here, so however long this collects in real time, only the ping at
  // the start is sure to come.
  EXPECT_TRUE(pinged(socket.Collect(500ms)));  // the first at the start
  {
    // With a limit of zero the work is overdue as soon as the fake clock moves.
    base::Health::Busy stuck(health, "pumping-log handshake", std::chrono::seconds(0));
    // Enough to pass the limit of zero, yet less than the 100 ms interval, so this step alone
    // makes no full interval pass.
    clock.Advance(50ms);
    socket.Collect(50ms);  // what was under way before the work became overdue
    clock.Advance(1000ms);  // ten pings would be due
    // Collects for a real second to give the loop thread time to act on the advanced clock; a
    // shorter look could miss a wrong ping.
    EXPECT_FALSE(pinged(socket.Collect(1000ms)));
  }
  // Pings resume once the work has ended.
  clock.Advance(1000ms);
  EXPECT_NE("", socket.Await("WATCHDOG=1", 3000ms));
}

// Without systemd and without a status file, a metrics file alone starts the reporter; each report shows in
// the file soon after, and only the file itself is left in its directory.
TEST_F(SystemdNotify, KeepsTheMetricsFileAlone) {
  fakes::TempDir tmp{"metrics-test"};
  const std::filesystem::path dir = tmp.path();
  const std::string file = (dir / "korvi_pumping_logger.prom").string();
  base::Health health;
  Reporter::Options o = Options(health);
  // Options copies the socket path from the environment; clearing it makes sure the metrics file
  // is the only output.
  o.notify_socket.clear();
  o.metrics_file = file;
  o.version = "9.8.7";
  // A fixed time, so that its seconds can be looked for literally in the metrics text.
  o.oldest_buffered = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1765900500)); };
  o.count_broken = [] { return std::size_t{2}; };
  RunningReporter reporter = Started(std::move(o));
  ASSERT_NE(reporter.reporter, nullptr);
  health.Event(base::Health::Outcome::kBuffered, std::chrono::system_clock::now());
  health.ApiRequest(false);

  // Polls because the loop thread writes the file at its own time. Each pass reads the file anew
  // and wants every line in that one reading; a file not there yet reads as empty text and is
  // simply tried again.
  auto fileHolds = [&](const std::vector<std::string>& lines) {
    for (const steady_clock::time_point end = steady_clock::now() + 5s; steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bool all = true;
      for (const std::string& l : lines) all = all && text.find(l) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  EXPECT_TRUE(fileHolds({"korvi_pumping_logger_build_info{version=\"9.8.7\"} 1\n",
                         "korvi_pumping_logger_events_total{outcome=\"buffered\"} 1\n",
                         "korvi_pumping_logger_api_requests_total{result=\"failed\"} 1\n",
                         "korvi_pumping_logger_buffered_points 3\n",
                         "korvi_pumping_logger_oldest_buffered_point_timestamp_seconds 1765900500\n",
                         "korvi_pumping_logger_broken_buffers 2\n"}));
  // Set ahead of the event, so that the write the event brings about can already show 4.
  buffered_ = 4;
  health.Event(base::Health::Outcome::kDelivered, std::chrono::system_clock::now());
  EXPECT_TRUE(fileHolds({"korvi_pumping_logger_events_total{outcome=\"delivered\"} 1\n",
                         "korvi_pumping_logger_buffered_points 4\n"}));
  // Stopped before the directory is listed, so that no temporary file of a write under way can be
  // among the names.
  reporter.reset();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"korvi_pumping_logger.prom"});
}

// A clock before the build time shows in the status line, the status file and the metrics, and is warned of at
// the first look and then once an hour while it lasts; a line says when it is set.
TEST_F(SystemdNotify, AClockBeforeTheBuildTimeIsShownAndWarnedOfHourly) {
  NotifySocket socket;
  setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  fakes::TempDir tmp{"clock-test"};
  const std::filesystem::path dir = tmp.path();
  auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  fakes::FakeClock clock;
  base::Health health(clock);
  auto captured = std::make_shared<fakes::CapturedLog>();
  logging::Logger log;
  log.SetOutputs({captured});
  log.SetFormatter(std::make_shared<fakes::MessageOnly>());
  // Two days ahead of the fake clock, so the clock starts out implausible and stays so through the
  // hour advanced below.
  const std::chrono::system_clock::time_point built = clock.NowUtc() + std::chrono::days(2);
  Reporter::Options o = Options(health);
  o.status_file = (dir / "status.json").string();
  o.metrics_file = (dir / "metrics.prom").string();
  o.clock_plausible_from = built;
  // Stays false to the end of the test, even once the clock is set: synchronization is shown as a
  // metric of its own, apart from plausibility.
  o.clock_synchronized = [] { return std::optional<bool>(false); };
  base::Result<std::unique_ptr<Reporter>> made = Reporter::Start(std::move(o), log);
  ASSERT_TRUE(made.has_value() && *made != nullptr);
  // Each Run is one look at a known fake time, and since it happens on this thread the files and
  // the log can be read right after it without polling.
  Reporter& reporter = **made;  // looked at by the test alone, no loop
  auto warnings = [&] {
    std::string text = captured->text();
    std::size_t n = 0;
    // Counts by a phrase found only in the warning; the later line that the clock is past the
    // build time reads differently and is not counted. Stepping `at` past each match's start lets
    // the search move on.
    for (std::size_t at = 0; (at = text.find("is before this service's build time", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Built with the time of the look, so a repeated warning must show the clock as it is then, not
  // the time of the first one.
  auto warning = [&](std::chrono::system_clock::time_point now) {
    return "The system clock " + opcua::UtcText(now) + " is before this service's build time " + opcua::UtcText(built) +
           ", so it is wrong: events carry its time, and no client certificate is made or replaced until it is set\n";
  };

  reporter.Run();
  EXPECT_NE(captured->text().find(warning(clock.NowUtc())), std::string::npos) << captured->text();
  EXPECT_EQ(warnings(), 1u);
  EXPECT_NE("", socket.Await("; no delivery yet; clock wrong (before the build time " + opcua::UtcText(built) + ")\n"));
  EXPECT_NE(read(dir / "status.json").find("\"clock_plausible\":false,\"build_time\":\"" + opcua::UtcText(built)),
            std::string::npos)
      << read(dir / "status.json");
  EXPECT_NE(read(dir / "metrics.prom").find("korvi_pumping_logger_clock_plausible 0\n"), std::string::npos);
  EXPECT_NE(read(dir / "metrics.prom").find("korvi_pumping_logger_clock_synchronized 0\n"), std::string::npos);

  // 59 minutes after the first warning is too early for another; the one minute added next makes
  // exactly 60, and the count goes from 1 to 2.
  clock.Advance(std::chrono::minutes(59));
  reporter.Run();
  EXPECT_EQ(warnings(), 1u);
  clock.Advance(std::chrono::minutes(1));
  reporter.Run();
  EXPECT_EQ(warnings(), 2u);
  EXPECT_NE(captured->text().find(warning(clock.NowUtc())), std::string::npos);

  // NTP sets the clock.
  clock.SetUtc(built + std::chrono::hours(1));
  reporter.Run();
  EXPECT_NE(captured->text().find("The system clock " + opcua::UtcText(built + std::chrono::hours(1)) +
                                  " is past this service's build time " + opcua::UtcText(built) + " again\n"),
            std::string::npos)
      << captured->text();
  // Takes the next status still queued. It would be a "clock wrong" one had the two looks at 59
  // and 60 minutes sent the unchanged status again.
  std::string line = socket.Await("STATUS=");
  EXPECT_EQ(line.find("clock wrong"), std::string::npos) << line;
  EXPECT_NE(read(dir / "status.json").find("\"clock_plausible\":true"), std::string::npos);
  EXPECT_NE(read(dir / "metrics.prom").find("korvi_pumping_logger_clock_plausible 1\n"), std::string::npos);
  // Twice the warning interval passes with a plausible clock, and the count stays at 2: the hourly
  // repeat has ended.
  clock.Advance(std::chrono::hours(2));
  reporter.Run();
  EXPECT_EQ(warnings(), 2u);
  made->reset();
}

TEST(StatusLine, Forms) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t now = 1751285103;  // 2025-06-30 12:05:03 UTC
  base::Health::Snapshot connected;
  connected.link = base::Health::Link::kConnected;
  // Three seconds before `now`, thus on the same day: only the time 12:05:00 is shown. A day
  // earlier (86400 s) the date comes with it.
  connected.last_delivery = std::chrono::system_clock::from_time_t(now - 3);
  base::Health::Snapshot yesterday = connected;
  yesterday.last_delivery = std::chrono::system_clock::from_time_t(now - 86400);
  base::Health::Snapshot unreachable;
  unreachable.link = base::Health::Link::kUnreachable;
  // A newline separates assignments in a notification, so the error must be joined into one line:
  // "line one line two".
  unreachable.link_error = "line one\nline two";

  struct Case {
    StatusFacts facts;
    const char* want;
  };
  // The facts stand in the order test mode, endpoint, security, health, buffered count, now; the
  // last case adds the clock's plausibility and the build time. No count (nullopt) drops the
  // buffered part, whereas 0 is shown. In test mode the endpoint and security given here must not
  // appear.
  const Case cases[] = {
      {{false, "opc.tcp://10.0.0.5:4840", "Basic256Sha256", connected, 0, now},
       "PLC opc.tcp://10.0.0.5:4840 connected (Basic256Sha256); 0 points buffered; last delivery 12:05:00"},
      {{false, "opc.tcp://h:1", "None", yesterday, 1, now},
       "PLC opc.tcp://h:1 connected (None); 1 point buffered; last delivery 2025-06-29 12:05:03"},
      {{false, "opc.tcp://h:1", "None", unreachable, std::nullopt, now},
       "PLC opc.tcp://h:1 not reachable (None): line one line two; no delivery yet"},
      {{true, "opc.tcp://localhost:4840", "None", {}, 12, now}, "Test mode, no PLC; 12 points buffered; no delivery yet"},
      {{true, "opc.tcp://localhost:4840", "None", {}, 0, now, false, std::chrono::system_clock::from_time_t(1781611200)},
       "Test mode, no PLC; 0 points buffered; no delivery yet; clock wrong (before the build time 2026-06-16T12:00:00Z)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, StatusLine(c.facts));
}

}  // namespace
}  // namespace frame
