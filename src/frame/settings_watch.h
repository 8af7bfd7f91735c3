// Watch of the settings file: inotify on the file's directory, so that replacing the file (an
// editor's rename, a package upgrade, a changed symbolic link) is seen as well as writing it.
//
// The change callback runs when the file is written or created (a file moved into place under its
// name counts as created), or when the file's real path, through symbolic links, differs from the one
// last seen. A change of permissions alone does nothing. Once the file itself is removed, or inotify
// reports an error (queue overflow), watching ends for good.
//
// Threads: one thread of its own reads the events and runs the callback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace frame {

class SettingsWatch {
 public:
  using OnChange = std::function<void(const std::string& changed_path)>;

  // Starts the watch of `file` (an absolute path) and returns once it is in place.
  // Error: no inotify instance can be made. A directory that cannot be watched gives a watch that
  // is already ended (Watching() false).
  static base::Result<std::unique_ptr<SettingsWatch>> Start(const std::string& file, OnChange on_change);

  // Stops the thread.
  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // False once watching has ended (file removed, inotify error).
  bool Watching() const { return watching_.load(); }

 private:
  SettingsWatch(int inotify_fd, int stop_read, int stop_write, std::string file, OnChange on_change);
  void run(int wd);

  int inotify_fd_;
  int stop_read_;
  int stop_write_;
  std::string file_;
  std::string dir_;
  OnChange on_change_;
  std::atomic<bool> watching_{true};
  std::thread thread_;
};

}  // namespace frame
