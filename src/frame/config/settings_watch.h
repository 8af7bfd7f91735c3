// Watch of the settings file: inotify on the file's directory, so that replacing the file (an
// editor's rename, a package upgrade, a changed symbolic link) is seen as well as writing it.
//
// The change callback runs when the file is written or created (a file moved into place under its
// name counts as created), or when the file's real path, through symbolic links, differs from the one
// last seen. A change of permissions alone does nothing. Once the file itself is removed, or inotify
// reports an error (queue overflow), watching ends for good.
//
// Threads: none of its own. It is a source of the main loop, which reads the events and runs the callback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "frame/event_loop.h"

namespace frame {

class SettingsWatch final : public EventLoop::Source {
 public:
  using OnChange = std::function<void(const std::string& changed_path)>;

  // Starts the watch of `file` (an absolute path) and returns once it is in place.
  // Error: no inotify instance can be made. A directory that cannot be watched gives a watch that
  // is already ended (Watching() false).
  static base::Result<std::unique_ptr<SettingsWatch>> Start(const std::string& file, OnChange on_change);

  ~SettingsWatch() override;
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // False once watching has ended (file removed, inotify error).
  bool Watching() const { return watching_.load(); }

  // The loop's side: the inotify descriptor while watching; reading the events that arrived and running
  // the callback for each change.
  int Fd() const override { return Watching() ? inotify_fd_ : -1; }
  std::chrono::milliseconds Run() override;

 private:
  SettingsWatch(int inotify_fd, std::string file, OnChange on_change);

  int inotify_fd_;
  int wd_ = -1;
  std::string file_;
  std::string dir_;
  std::string real_;  // the file's real path when last looked at
  OnChange on_change_;
  std::atomic<bool> watching_{true};
};

}  // namespace frame
