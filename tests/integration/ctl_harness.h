// What the control tool's process tests share: a loopback API that takes every point, the tool's run, and
// the service's user as the package makes it, played by nobody.
#pragma once

#include <httplib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/loopback_http.h"

namespace ctl_harness {

using Env = std::vector<std::pair<std::string, std::string>>;

// A cloud API on loopback that accepts every post and counts them.
class LocalApi {
 public:
  LocalApi()
      : http_([this](httplib::Server& s) {
          s.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++posts_;
            res.set_content(R"([{"success":true}])", "application/json");
          });
        }) {}
  std::string base() const { return http_.Url("/v1"); }
  int port() const { return http_.port(); }
  int posts() const { return posts_; }

 private:
  std::atomic<int> posts_{0};
  fakes::LoopbackHttp http_;
};

// One run of the tool: its exit status (-1 when it did not end) and what it wrote.
struct CtlRun {
  int code;
  std::string out;
  std::string err;
};

// The service's user as the package makes it, played by nobody: it owns the working directory and all in
// it, and may plant links there.
inline constexpr uid_t kServiceUser = 65534;
inline constexpr gid_t kServiceGroup = 65534;
inline constexpr const char* kServiceUserName = "nobody";

// Gives `path`, and all below it when it is a directory, to the service's user; links are not followed.
inline void GiveToServiceUser(const std::string& path) {
  ASSERT_EQ(0, ::lchown(path.c_str(), kServiceUser, kServiceGroup)) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(0, ::lchown(e.path().c_str(), kServiceUser, kServiceGroup)) << e.path();
  }
}

// `env` naming the service's user for the tool run by root, unless it names one already.
inline Env WithServiceUser(Env env) {
  if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "KORVI_PUMPING_LOGGER_USER"; })) {
    env.emplace_back("KORVI_PUMPING_LOGGER_USER", kServiceUserName);
  }
  return env;
}

}  // namespace ctl_harness
