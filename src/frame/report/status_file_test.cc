#include "frame/report/status_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

namespace frame {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(std::time_t t) { return system_clock::from_time_t(t); }

TEST(StatusFile, WhatTheServiceReportedReadsBack) {
  base::Health::Snapshot unreachable;
  unreachable.ready = false;
  unreachable.link = base::Health::Link::kUnreachable;
  unreachable.link_error = "dial tcp 10.0.0.5:4840: \"refused\"\n";  // quoted and a line break: still one value
  unreachable.link_since = At(1781611200);                            // 2026-06-16T12:00:00Z
  unreachable.last_delivery = At(1781611260);
  base::Health::Snapshot test_source;
  test_source.ready = true;

  struct Case {
    const char* name;
    ServiceStatus status;
  } cases[] = {
      {"live, unreachable",
       StatusOf(4242, At(1781610000), false, "opc.tcp://10.0.0.5:4840", "Basic256Sha256", unreachable)},
      {"test mode", StatusOf(7, At(1781610000), true, "opc.tcp://localhost:4840", "None", test_source)},
      {"starting", StatusOf(9, At(1781610000), false, "opc.tcp://localhost:4840", "None", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ServiceStatus> back = ParseStatus(StatusJson(c.status));
    ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << StatusJson(c.status);
    EXPECT_EQ(c.status.pid, back->pid);
    EXPECT_EQ(c.status.test_mode, back->test_mode);
    EXPECT_EQ(c.status.started, back->started);
    EXPECT_EQ(c.status.ready, back->ready);
    EXPECT_EQ(c.status.endpoint, back->endpoint);
    EXPECT_EQ(c.status.security, back->security);
    EXPECT_EQ(c.status.plc, back->plc);
    EXPECT_EQ(c.status.plc_error, back->plc_error);
    EXPECT_EQ(c.status.plc_since, back->plc_since);
    EXPECT_EQ(c.status.last_delivery, back->last_delivery);
  }
  EXPECT_EQ("not reachable", cases[0].status.plc);
  EXPECT_EQ("2026-06-16T12:00:00Z", cases[0].status.plc_since);
  EXPECT_EQ("2026-06-16T12:01:00Z", cases[0].status.last_delivery);
  EXPECT_EQ("", cases[1].status.plc);  // no PLC in test mode
  EXPECT_EQ("connecting", cases[2].status.plc);
  EXPECT_EQ("", cases[2].status.last_delivery);
}

// The clock as the service judged it; a file that does not say shows nothing.
TEST(StatusFile, TheClockReadsBack) {
  ServiceStatus wrong = StatusOf(5, At(1781610000), false, "opc.tcp://h:1", "None", {});
  wrong.clock_plausible = false;
  wrong.build_time = "2026-12-17T10:00:00Z";
  ServiceStatus right = wrong;
  right.clock_plausible = true;
  ServiceStatus silent = StatusOf(5, At(1781610000), false, "opc.tcp://h:1", "None", {});
  struct Case {
    const ServiceStatus& status;
    std::string want;
  };
  for (const Case& c : {Case{wrong, "wrong: before the service's build time 2026-12-17T10:00:00Z"},
                        Case{right, "plausible"}, Case{silent, ""}}) {
    SCOPED_TRACE(c.want);
    base::Result<ServiceStatus> back = ParseStatus(StatusJson(c.status));
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(back->clock_plausible, c.status.clock_plausible);
    EXPECT_EQ(ClockText(*back), c.want);
  }
}

TEST(StatusFile, ReadersSkipWhatTheyDoNotKnowAndRefuseWhatIsNotAStatus) {
  base::Result<ServiceStatus> newer = ParseStatus(R"({"pid":12,"plc":"connected","queue":{"a":[1,2]},"ready":true})");
  ASSERT_TRUE(newer.has_value()) << newer.error().text;
  EXPECT_EQ(12, newer->pid);
  EXPECT_EQ("connected", newer->plc);
  EXPECT_TRUE(newer->ready);
  for (const char* bad : {"", "[]", "{\"plc\":\"connected\"}", "{\"pid\":12", "{\"pid\":-3}", "{\"pid\":12}x"}) {
    EXPECT_FALSE(ParseStatus(bad).has_value()) << bad;
  }
}

TEST(StatusFile, IsReplacedWholeAndAMissingFileIsNoError) {
  fakes::TempDir tmp{"status_file_test"};
  const std::string dir = tmp.path();
  const std::string path = dir + "/" + kStatusFileName;

  base::Result<std::optional<ServiceStatus>> none = ReadStatusFile(path);
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_FALSE(none->has_value());

  ServiceStatus s;
  s.pid = 31;
  s.plc = "connected";
  ASSERT_TRUE(WriteStatusFile(path, StatusJson(s)).has_value());
  s.plc = "not reachable";
  ASSERT_TRUE(WriteStatusFile(path, StatusJson(s)).has_value());
  base::Result<std::optional<ServiceStatus>> read = ReadStatusFile(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ("not reachable", (*read)->plc);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Readable for others whatever the umask (the unit's is 0077): the node exporter reads the metrics file,
  // which is written the same way, as its own user.
  const mode_t umask_before = ::umask(0077);
  base::Status written = WriteStatusFile(path, StatusJson(s));
  ::umask(umask_before);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));

  std::ofstream(path) << "{\"pid\":";  // cut short, as no writer of ours leaves it
  EXPECT_FALSE(ReadStatusFile(path).has_value());

  // A directory that cannot be written: an error, not a crash or a half-written file.
  EXPECT_FALSE(WriteStatusFile(dir + "/missing/" + kStatusFileName, "{}").has_value());
}

// The metrics file may live in a directory that another user can write (the node exporter's): what that
// user plants at the temporary name ("<file>.tmp") or any other name beside the file neither stops the
// writer (a FIFO would hold it in open for ever, and the main loop with it) nor fails the write.
TEST(StatusFile, AFifoOrALinkPlantedBesideTheFileNeitherBlocksNorFailsTheWrite) {
  fakes::TempDir tmp{"status_file_fifo"};
  const std::string dir = tmp.path();
  const std::string metrics = dir + "/korvi-pumping-logger.prom";
  const std::string status = dir + "/" + kStatusFileName;
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "victim\n";
  ASSERT_EQ(0, ::mkfifo((metrics + ".tmp").c_str(), 0666));
  ASSERT_EQ(0, ::mkfifo((metrics + ".tmp-0123456789abcdef").c_str(), 0666));
  ASSERT_EQ(0, ::symlink(victim.c_str(), (status + ".tmp").c_str()));

  for (const std::string& path : {metrics, status}) {
    SCOPED_TRACE(path);
    std::future<base::Status> written =
        std::async(std::launch::async, [&] { return WriteStatusFile(path, "korvi_pumping_logger_up 1\n"); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A reader releases a writer blocked in open; it stays until the write is done (SIGPIPE otherwise).
      std::vector<int> readers;
      for (const char* fifo : {".tmp", ".tmp-0123456789abcdef"}) {
        readers.push_back(::open((path + fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      }
      written.wait();
      for (int fd : readers) {
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "the write waited on a FIFO";
      continue;
    }
    base::Status done = written.get();
    EXPECT_TRUE(done.has_value()) << done.error().text;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "korvi_pumping_logger_up 1\n");
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim\n");
  EXPECT_TRUE(std::filesystem::is_fifo(metrics + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(status + ".tmp"));
}

// The file only informs: rewriting it on every change must not wear the gateway's flash with syncs.
TEST(StatusFile, IsReplacedWithoutSyncingAndAnUnreadableFileIsAnError) {
  fakes::TempDir dir{"status_file_test"};
  fakes::FakeFiles files;
  const std::string path = dir.path() + "/" + kStatusFileName;
  ASSERT_TRUE(WriteStatusFile(path, "{\"pid\":7}\n", files).has_value());
  EXPECT_EQ(files.Journal(), std::vector<std::string>{"replace " + path});
  // A file that is there but cannot be read is an error, not "no status file".
  files.Fail(fakes::FakeFiles::Op::kRead, path, base::ErrorKind::kPermissionDenied);
  EXPECT_FALSE(ReadStatusFile(path, files).has_value());
}

}  // namespace
}  // namespace frame
