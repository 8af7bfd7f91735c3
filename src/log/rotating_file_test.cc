/*
 * Exercises the rotating log file on a real temporary directory: naming, rotation at and past the
 * size limit, backup count and age, file modes and the errors it returns. The fixture sets the
 * time zone to UTC and the clock to a known moment, so backup names can be written out in full.
 * Compression and removal happen on the worker, so tests that look at the backups call WaitIdle
 * first. Refused operations come from fake files, a full device or a blocked path.
 */
#include "log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ElementsAre;
using testing::HasSubstr;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text returned for an unopened file makes a missing backup plain in the failed comparison.
std::string readGzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class RotatingFileTest : public testing::Test {
 protected:
  // Backup names carry local time and the cleanup reads them as UTC; with TZ at UTC0 the two
  // agree. It is set for each test since the name test changes it.
  void SetUp() override {
    path_ = dir_ / "korvi-pumping-logger.log";
    setenv("TZ", "UTC0", 1);
    tzset();
    clock_.SetUtc(sys_days{year{2025} / 6 / 30} + hours{8} + minutes{15} + milliseconds{123});
  }

  // Reads path_ at the call, so a test may point path_ elsewhere first. The file itself isn't
  // opened until the first Write.
  std::unique_ptr<RotatingFile> Open(int64_t max_size = 1000) {
    return std::make_unique<RotatingFile>(
        RotatingFileOptions{.path = path_.string(), .max_size = max_size, .max_backups = 10,
                            .max_age = hours{30 * 24}, .compress = true},
        clock_);
  }

  // File names in the directory, sorted, the live log file excluded.
  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != path_) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fakes::TempDir tmp_{"rotating-file-test"};
  fs::path dir_ = tmp_.path();
  fs::path path_;
  fakes::FakeClock clock_;
};

TEST_F(RotatingFileTest, BackupNameCarriesLocalTimeWithMilliseconds) {
  auto t = sys_days{year{2025} / 1 / 31} + hours{23} + minutes{59} + seconds{58} + milliseconds{7};
  EXPECT_EQ("/x/korvi-pumping-logger-2025-01-31T23-59-58.007.log",
            RotatingFile::BackupName("/x/korvi-pumping-logger.log", t));
  // POSIX counts hours west of Greenwich as positive, so "CET-1" is one hour ahead of UTC:
  // 23:59:58 on 31 January becomes 00:59:58 on 1 February.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ("./log/korvi-pumping-logger-2025-02-01T00-59-58.007.log",
            RotatingFile::BackupName("./log/korvi-pumping-logger.log", t));
}

TEST_F(RotatingFileTest, FirstOpeningRotatesAFileTheLineWouldFill) {
  writeFile(path_, std::string(900, 'o'));
  auto file = Open(1000);
  // 99 characters and the newline make 100, and 900 + 100 reaches the maximum, which is enough to
  // rotate at the first opening.
  std::string line(99, 'n');
  line += '\n';
  ASSERT_TRUE(file->Write(line));
  file->WaitIdle();

  EXPECT_EQ(line, readFile(path_));
  EXPECT_THAT(Backups(), ElementsAre("korvi-pumping-logger-2025-06-30T08-15-00.123.log.gz"));
  EXPECT_EQ(std::string(900, 'o'), readGzip(dir_ / Backups()[0]));
}

TEST_F(RotatingFileTest, OpenFileIsAppendedUpToExactlyTheMaximum) {
  writeFile(path_, std::string(500, 'o'));
  auto file = Open(1000);
  ASSERT_TRUE(file->Write(std::string(400, 'a')));  // 900 < 1000: appended to the existing file
  ASSERT_TRUE(file->Write(std::string(100, 'b')));  // reaches exactly 1000: still appended
  file->WaitIdle();
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(1000u, fs::file_size(path_));

  ASSERT_TRUE(file->Write("c"));  // 1001 would exceed: rotates
  file->WaitIdle();
  EXPECT_EQ("c", readFile(path_));
  ASSERT_EQ(1u, Backups().size());
  EXPECT_EQ(1000u, readGzip(dir_ / Backups()[0]).size());
}

TEST_F(RotatingFileTest, KeepsTenCompressedBackupsWithTheFileMode) {
  writeFile(dir_ / "notes.txt", "unrelated");
  writeFile(dir_ / "korvi-pumping-logger-garbage.log", "unrelated");
  auto file = Open(10);
  ASSERT_TRUE(file->Write("line 0000\n"));  // 10 bytes: every later line rotates
  // Set after the first line has created the file, so the test can see the mode pass from each
  // file to its successor and to the compressed backups.
  chmod(path_.c_str(), 0600);
  for (int i = 1; i <= 11; ++i) {
    // Names go down to the millisecond; a second's step gives each rotation its own name and a
    // known order.
    clock_.Advance(seconds{1});
    ASSERT_TRUE(file->Write(base::Sprintf("line %04d\n", i)));
  }
  file->WaitIdle();

  std::vector<std::string> names = Backups();
  // Ten backups and the two unrelated files. Digits sort before "garbage" and the log's names
  // before "notes.txt", so the backups fill the first ten places.
  ASSERT_EQ(12u, names.size());
  EXPECT_EQ("korvi-pumping-logger-garbage.log", names[10]);
  EXPECT_EQ("notes.txt", names[11]);
  names.resize(10);
  // 11 rotations; the oldest backup (08:15:01, holding line 0) is gone.
  EXPECT_EQ("korvi-pumping-logger-2025-06-30T08-15-02.123.log.gz", names.front());
  EXPECT_EQ("korvi-pumping-logger-2025-06-30T08-15-11.123.log.gz", names.back());
  EXPECT_EQ("line 0001\n", readGzip(dir_ / names.front()));
  EXPECT_EQ("line 0010\n", readGzip(dir_ / names.back()));
  for (const auto& n : names) EXPECT_EQ(0600u, modeOf(dir_ / n)) << n;
  EXPECT_EQ(0600u, modeOf(path_));
  EXPECT_EQ("line 0011\n", readFile(path_));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanThirtyDays) {
  auto now = clock_.NowUtc();
  // The cutoff is 30 days before the clock, 31 May 2025: the 31 and 40 day old backups fall before
  // it, one plain and one compressed, and the 29 day old one stays.
  std::string old_name = fs::path(RotatingFile::BackupName(path_, now - days{31})).filename();
  std::string old_gz = fs::path(RotatingFile::BackupName(path_, now - days{40})).filename().string() + ".gz";
  std::string young_name = fs::path(RotatingFile::BackupName(path_, now - days{29})).filename();
  writeFile(dir_ / old_name, "old");
  writeFile(dir_ / old_gz, "older");
  writeFile(dir_ / young_name, "young");

  auto file = Open();
  ASSERT_TRUE(file->Write("first\n"));  // the first opening schedules a cleanup
  file->WaitIdle();
  EXPECT_THAT(Backups(), ElementsAre(young_name + ".gz"));
  EXPECT_EQ("young", readGzip(dir_ / (young_name + ".gz")));
}

TEST_F(RotatingFileTest, RefusesALineLongerThanTheMaximum) {
  auto file = Open(100);
  base::Status st = file->Write(std::string(101, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ("write length 101 exceeds maximum file size 100", st.error().text);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(file->Write(std::string(100, 'x')));
}

TEST_F(RotatingFileTest, MakesMissingDirectoriesWithMode0744) {
  path_ = dir_ / "a" / "b" / "korvi-pumping-logger.log";
  // The process umask narrows created modes, so it is fixed here and put back after: 022 takes no
  // bits from 0744 or 0644.
  mode_t old = umask(022);
  auto file = Open();
  ASSERT_TRUE(file->Write("x\n"));
  umask(old);
  EXPECT_EQ(0744u, modeOf(dir_ / "a"));
  EXPECT_EQ(0744u, modeOf(dir_ / "a" / "b"));
  EXPECT_EQ(0644u, modeOf(path_));
  EXPECT_EQ("x\n", readFile(path_));
}

TEST_F(RotatingFileTest, ReportsARefusedDirectoryAndAFullDisk) {
  path_ = dir_ / "log" / "korvi-pumping-logger.log";
  fakes::FakeFiles files;
  files.Fail(fakes::FakeFiles::Op::kMakeDirectories, (dir_ / "log").string(), base::ErrorKind::kPermissionDenied);
  RotatingFile refused(RotatingFileOptions{.path = path_.string()}, clock_, files);
  base::Status st = refused.Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::ErrorKind::kPermissionDenied, st.error().kind);
  EXPECT_EQ("can't make directories for new logfile: mkdir " + (dir_ / "log").string() + ": Permission denied",
            st.error().text);

  // A device that is always full stands in for the disk: the line is an error, the next one too.
  RotatingFile full(RotatingFileOptions{.path = "/dev/full", .max_backups = 0, .max_age = hours{0}, .compress = false},
                    clock_);
  // The second round uses the descriptor left open by the first: a failed write doesn't close it.
  for (int i = 0; i < 2; ++i) {
    st = full.Write("x\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(base::ErrorKind::kNoSpace, st.error().kind);
    EXPECT_EQ("write /dev/full: No space left on device", st.error().text);
  }
}

// A log file that cannot be moved aside stays as it is: the line is an error naming the rename.
TEST_F(RotatingFileTest, ReportsARefusedRenameAndKeepsTheFullFile) {
  writeFile(path_, std::string(900, 'o'));
  fakes::FakeFiles files;
  files.Fail(fakes::FakeFiles::Op::kRename, path_.string(), base::ErrorKind::kPermissionDenied);
  RotatingFile file(RotatingFileOptions{.path = path_.string(), .max_size = 1000}, clock_, files);
  // 900 + 201 passes 1000, so the first opening tries to rotate; the rename comes before any
  // truncating open, hence the old content survives.
  base::Status st = file.Write(std::string(200, 'n') + "\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::ErrorKind::kPermissionDenied, st.error().kind);
  EXPECT_EQ("can't rename log file: rename " + path_.string() + ": Permission denied", st.error().text);
  file.WaitIdle();
  EXPECT_EQ(std::string(900, 'o'), readFile(path_));
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingFileTest, ReportsAnUnusablePathOnEveryWrite) {
  // A plain file in the directory's place makes stat fail with something other than not found, so
  // no new file is tried, and each Write looks again.
  writeFile(dir_ / "blocker", "a file where the directory should be");
  path_ = dir_ / "blocker" / "korvi-pumping-logger.log";
  auto file = Open();
  for (int i = 0; i < 2; ++i) {
    base::Status st = file->Write("x\n");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text, HasSubstr("error getting log file info: stat "));
  }
}

}  // namespace
}  // namespace logging
