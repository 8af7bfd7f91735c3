#include "frame/config/settings_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/config/settings.h"
#include "tests/fakes/loop_thread.h"
#include "tests/fakes/temp_dir.h"

namespace frame {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A watched settings file in a temporary directory; changes are collected, not acted on.
class Watch : public testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ + "/settings.yaml";
    std::ofstream(file_) << "a: 1\n";
  }
  // The loop goes first because it holds a plain pointer to the watch. Leaving this to the
  // destructors would destroy the list, condition variable and mutex before the loop, while its
  // thread may still run the callback.
  void TearDown() override {
    loop_.reset();
    watch_.reset();
  }

  void Start(const std::string& file) {
    auto w = SettingsWatch::Start(file, [this](const std::string& path) {
      std::lock_guard lock(mu_);
      changes_.push_back(path);
      cv_.notify_all();
    });
    ASSERT_TRUE(w) << w.error().text;
    watch_ = std::move(*w);
    loop_ = std::make_unique<fakes::LoopThread>(std::initializer_list<EventLoop::Source*>{watch_.get()});
  }
  // Changes seen within `wait` (longer waits only when a change is expected).
  std::vector<std::string> Changes(std::chrono::milliseconds wait, std::size_t expect = 1) {
    // Returns as soon as `expect` changes are there, else after the full `wait`. The list is never
    // cleared, so a second call also sees the earlier changes.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return changes_.size() >= expect; });
    return changes_;
  }

  fakes::TempDir tmp_{"frame-watch"};
  std::string dir_ = tmp_.path();
  std::string file_;
  std::unique_ptr<SettingsWatch> watch_;
  std::unique_ptr<fakes::LoopThread> loop_;  // runs the watch
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> changes_;
};

// A watch that cannot start ends the process saying which file and why, not silently.
TEST_F(Watch, AWatchThatCannotStartEndsTheProcessSayingWhy) {
  auto watch_that_fails = [this] {
    SettingsLogger log([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
    WatchSettingsFile(file_, log, [] {}, [](const std::string&, SettingsWatch::OnChange) {
      return base::Result<std::unique_ptr<SettingsWatch>>(
          std::unexpected(base::ErrnoError("inotify_init1", EMFILE)));
    });
    // Reached only if the failed start is let through; exit code 0 then fails the expectation of
    // 1.
    std::_Exit(0);
  };
  EXPECT_EXIT(watch_that_fails(), testing::ExitedWithCode(1),
              "Unable to watch the configuration file " + file_ + ": inotify_init1: Too many open files");
}

// A change says so and is handed on, on the loop's thread, for the caller to end the process: the watch
// itself ends nothing.
TEST_F(Watch, AChangeIsLoggedAndHandedOnWithoutEndingTheProcess) {
  std::string logged;
  SettingsLogger log([&logged](std::string_view line) { logged += line; });
  int changes = 0;
  WatchSettingsFile(file_, log, [&changes] { ++changes; },
                    [](const std::string& file, SettingsWatch::OnChange on_change) {
                      // Runs the callback before the starter returns, so one change is counted
                      // with neither loop nor inotify involved.
                      on_change(file);
                      return base::Result<std::unique_ptr<SettingsWatch>>(nullptr);
                    });
  EXPECT_EQ(changes, 1);
  EXPECT_NE(logged.find("Configuration file was changed: " + file_ + "\\n"), std::string::npos) << logged;
}

TEST_F(Watch, WritingTheFileIsAChange) {
  Start(file_);
  std::ofstream(file_, std::ios::app) << "b: 2\n";
  auto changes = Changes(10s);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), file_);
}

TEST_F(Watch, PermissionsAndOtherFilesAreNot) {
  Start(file_);
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  std::ofstream(dir_ + "/other.yaml") << "x\n";
  // Nothing signals that no change came, so this waits the whole half second.
  EXPECT_TRUE(Changes(500ms).empty());
  EXPECT_TRUE(watch_->Watching());
}

TEST_F(Watch, ReplacingTheFileByRenameIsAChange) {
  Start(file_);
  std::ofstream(dir_ + "/new.tmp") << "a: 2\n";
  fs::rename(dir_ + "/new.tmp", file_);
  ASSERT_FALSE(Changes(10s).empty());
  EXPECT_EQ(Changes(0ms).front(), file_);
}

TEST_F(Watch, RetargetedSymlinkIsAChange) {
  std::ofstream(dir_ + "/one.yaml") << "a: 1\n";
  std::ofstream(dir_ + "/two.yaml") << "a: 2\n";
  fs::create_symlink(dir_ + "/one.yaml", dir_ + "/link.yaml");
  Start(dir_ + "/link.yaml");
  // A second link renamed over the first swaps the target in one step, so the watched name never
  // goes missing, which would end the watch.
  fs::create_symlink(dir_ + "/two.yaml", dir_ + "/link.new");
  fs::rename(dir_ + "/link.new", dir_ + "/link.yaml");
  EXPECT_FALSE(Changes(10s).empty());
}

TEST_F(Watch, RemovingTheFileEndsWatching) {
  Start(file_);
  fs::remove(file_);
  // Polls for up to 5 seconds (500 times 10 ms), since the removal is handled on the loop's
  // thread.
  for (int i = 0; i < 500 && watch_->Watching(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(watch_->Watching());
  // Creating the file again would be a change to a live watch; the empty list also shows that the
  // removal itself reported none.
  std::ofstream(file_) << "a: 3\n";
  EXPECT_TRUE(Changes(500ms).empty());
}

}  // namespace
}  // namespace frame
