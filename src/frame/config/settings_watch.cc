#include "frame/config/settings_watch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace frame {
namespace {

std::string cleanPath(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The directory that holds `file`: "." for a bare file name.
std::string directoryOf(const std::string& file) {
  std::string dir = std::filesystem::path(file).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// The file's path through all symbolic links; empty when it does not resolve.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<SettingsWatch>> SettingsWatch::Start(const std::string& file, OnChange on_change) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::unexpected(base::ErrnoError("inotify_init1", errno));
  std::unique_ptr<SettingsWatch> watch(new SettingsWatch(fd, cleanPath(file), std::move(on_change)));
  // The watch is in place before Start returns, so no change after it is missed.
  watch->wd_ = ::inotify_add_watch(fd, watch->dir_.c_str(),
                                   IN_MODIFY | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_MOVE_SELF | IN_ATTRIB);
  if (watch->wd_ < 0) watch->watching_ = false;
  watch->real_ = realPath(watch->file_);
  return watch;
}

SettingsWatch::SettingsWatch(int inotify_fd, std::string file, OnChange on_change)
    : inotify_fd_(inotify_fd), file_(std::move(file)), dir_(directoryOf(file_)), on_change_(std::move(on_change)) {}

SettingsWatch::~SettingsWatch() { ::close(inotify_fd_); }

std::chrono::milliseconds SettingsWatch::Run() {
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (Watching()) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) watching_ = false;
      break;
    }
    for (char* p = buf; p < buf + n && Watching();) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        watching_ = false;
        break;
      }
      if (ev->wd != wd_) continue;
      std::string name = ev->len > 0 ? dir_ + "/" + ev->name : dir_;
      bool is_file = cleanPath(name) == file_;
      bool written_or_created = (ev->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO)) != 0;
      bool removed = (ev->mask & (IN_DELETE | IN_DELETE_SELF)) != 0;
      std::string now_real = realPath(file_);
      if ((is_file && written_or_created) || (!now_real.empty() && now_real != real_)) {
        real_ = now_real;
        // The settings are not re-read here: the only reaction to a change is to end the process.
        on_change_(name);
      } else if (is_file && removed) {
        watching_ = false;
      }
      if (ev->mask & IN_IGNORED) watching_ = false;  // the directory itself is gone
    }
  }
  return EventLoop::kNoTimer;
}

}  // namespace frame
