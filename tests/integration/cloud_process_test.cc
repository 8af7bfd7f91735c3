// The cloud path of the real service in test mode, in a sandbox, against a local API on 127.0.0.1: a
// random point every ~5 s in the exact request form, buffering while the API answers 503, re-sending after
// it recovers and after a restart, one instance per buffer directory, and no loss on kill -9.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/store.h"
#include "service_test.h"
#include "tests/fakes/loopback_http.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kTimeout = 30s;

// One point of the test-mode source in its exact JSON form.
const std::string kPoint =
    R"(\{"measurement":"logPumping","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","value":\d{1,2},"tagkey":"",)"
    R"("tagvalue":"","tags":\{"destination":"R[123]","pumpstation":"P[123]","source":"R[123]"\}\})";
const std::regex kPointRe(kPoint);

int pointsIn(const std::string& body) {
  return static_cast<int>(std::distance(std::sregex_iterator(body.begin(), body.end(), kPointRe), std::sregex_iterator()));
}

struct Request {
  Steady::time_point at;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  int status;  // what we answered
};

// The cloud API on 127.0.0.1: records every POST and answers with the current status (200 or e.g. 503).
class LocalApi {
 public:
  LocalApi()
      : http_([this](httplib::Server& s) {
          s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(mu_);
            requests_.push_back({Steady::now(), req.path, req.get_header_value("Authorization"),
                                 req.get_header_value("Content-Type"), req.body, status_});
            res.status = status_;
            if (status_ == 200) res.set_content(R"([{"success":true}])", "application/json");
            cv_.notify_all();
          });
        }) {}

  std::string base() const { return http_.Url("/v1"); }
  void SetStatus(int status) {
    std::lock_guard l(mu_);
    status_ = status;
  }
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Waits until at least `n` requests have arrived in all.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  int status_ = 200;
  fakes::LoopbackHttp http_;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class CloudProcess : public harness::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = wd_ + "/storage";
  }

  std::unique_ptr<harness::Process> Start() {
    return StartRunning({.working_dir = wd_,
                         .env = {{"TEST_MODE", "true"},
                                 {"KORVI_API_CONNECTION_STRING", api_.base()},
                                 {"KORVI_CLIENT_ID", "gw-7"},
                                 {"KORVI_API_TOKEN", "tok-7"},
                                 {"KORVI_PUMPING_LOGGER_STORAGE_PATH", storage_}}},
                        kTimeout);
  }

  // The buffered points, read from the directory while no service holds it.
  std::vector<buffer::IPoint> Buffered() {
    logging::Logger log;
    auto store = buffer::Store::Open(storage_, log);
    if (!store) {
      ADD_FAILURE() << store.error().text;
      return {};
    }
    return (*store)->GetExistingPoints();
  }

  bool WaitForStderrCount(harness::Process& p, const std::string& text, int n, std::chrono::milliseconds timeout) {
    auto until = Steady::now() + timeout;
    while (Steady::now() < until) {
      if (count(p.Stderr(), text) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  LocalApi api_;
  std::string storage_;
};

TEST_F(CloudProcess, DeliversOnePointEveryFiveSecondsInTheExactForm) {
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(api_.WaitFor(3, kTimeout)) << p->Stderr();
  std::vector<Request> reqs = api_.requests();
  for (const Request& r : reqs) {
    EXPECT_EQ(r.path, "/v1/livedata/gw-7/values");
    EXPECT_EQ(r.authorization, "Bearer tok-7");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\[)" + kPoint + R"(\])"))) << r.body;
  }
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    auto gap = reqs[i].at - reqs[i - 1].at;
    EXPECT_GT(gap, 4500ms);
    EXPECT_LT(gap, 8000ms);
  }
  EXPECT_EQ(p->Stderr().find("tok-7"), std::string::npos) << "the token is never logged";
  StopWithInterrupt(*p);
}

TEST_F(CloudProcess, BuffersWhileTheApiIsDownAndResendsAfterItRecovers) {
  api_.SetStatus(503);
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForStderrCount(*p, "Saving points to BufferDB", 2, kTimeout)) << p->Stderr();
  std::size_t failed = api_.requests().size();

  api_.SetStatus(200);
  // The next event goes alone, then the buffer follows in one request.
  ASSERT_TRUE(api_.WaitFor(failed + 2, kTimeout)) << p->Stderr();
  std::vector<Request> reqs = api_.requests();
  EXPECT_EQ(pointsIn(reqs[failed].body), 1);
  int buffered = count(p->Stderr(), "Saving points to BufferDB");
  EXPECT_EQ(pointsIn(reqs[failed + 1].body), buffered) << reqs[failed + 1].body;
  // The line is written before the post, but reaches us through a pipe: wait for it rather than race it.
  EXPECT_TRUE(p->WaitForStderr("Sending buffered data to Korvi-API..., " + std::to_string(buffered) + " points",
                               kTimeout))
      << p->Stderr();
  // Each refused point was buffered and is re-sent in the same form.
  for (std::size_t i = 0; i < failed; ++i) {
    EXPECT_NE(reqs[failed + 1].body.find(reqs[i].body.substr(1, reqs[i].body.size() - 2)), std::string::npos)
        << reqs[i].body;
  }
  // The batch is deleted after its reply; the next event's request comes after that.
  ASSERT_TRUE(api_.WaitFor(failed + 3, kTimeout));
  EXPECT_EQ(pointsIn(api_.requests()[failed + 2].body), 1) << "nothing left to re-send";
  StopWithInterrupt(*p);
  EXPECT_EQ(Buffered().size(), 0u) << "the buffer is empty after the re-send";
}

TEST_F(CloudProcess, RestartResendsTheBufferBeforeAnyNewEvent) {
  api_.SetStatus(503);
  {
    auto p = Start();
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitForStderrCount(*p, "Saving points to BufferDB", 2, kTimeout)) << p->Stderr();
    StopWithInterrupt(*p);
  }
  std::size_t buffered = Buffered().size();
  ASSERT_GE(buffered, 2u);
  std::size_t before = api_.requests().size();

  api_.SetStatus(200);
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(api_.WaitFor(before + 2, kTimeout)) << p->Stderr();
  std::vector<Request> reqs = api_.requests();
  EXPECT_EQ(pointsIn(reqs[before].body), static_cast<int>(buffered)) << "the start-up re-send comes first";
  EXPECT_EQ(pointsIn(reqs[before + 1].body), 1);
  EXPECT_TRUE(p->WaitForStderr("Sending data to Korvi-API..., 0 points", kTimeout)) << p->Stderr();
  StopWithInterrupt(*p);
  EXPECT_TRUE(Buffered().empty());
}

TEST_F(CloudProcess, SecondInstanceOnTheSameBufferExitsWithOneAndTheFirstGoesOn) {
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(api_.WaitFor(1, kTimeout));

  auto second = box_.Start({.working_dir = wd_,
                            .env = {{"TEST_MODE", "true"},
                                    {"KORVI_API_CONNECTION_STRING", api_.base()},
                                    {"KORVI_PUMPING_LOGGER_STORAGE_PATH", storage_}}});
  ASSERT_TRUE(second);
  auto exit = second->Wait(kTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1) << second->Stderr();
  EXPECT_NE(second->Stderr().find("level=fatal"), std::string::npos) << second->Stderr();

  std::size_t seen = api_.requests().size();
  ASSERT_TRUE(api_.WaitFor(seen + 1, kTimeout)) << "the first instance keeps delivering";
  EXPECT_FALSE(first->Wait(10ms).has_value());
  StopWithInterrupt(*first);
}

TEST_F(CloudProcess, KillRightAfterBufferingLosesNothing) {
  api_.SetStatus(503);
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForStderrCount(*p, "Saving points to BufferDB", 1, kTimeout)) << p->Stderr();
  std::this_thread::sleep_for(200ms);  // the save has returned; the loop now pauses 5 s
  ASSERT_TRUE(p->Signal(SIGKILL));
  ASSERT_TRUE(p->Wait(kTimeout).has_value());
  std::vector<Request> refused = api_.requests();
  ASSERT_FALSE(refused.empty());

  std::vector<buffer::IPoint> kept = Buffered();
  ASSERT_EQ(kept.size(), refused.size());
  // The refused body holds exactly the point that was kept.
  std::string body = refused.back().body;
  char value[32];
  std::snprintf(value, sizeof value, "\"value\":%d,", static_cast<int>(kept[0].Value));
  EXPECT_NE(body.find("\"time\":\"" + kept[0].Time + "\""), std::string::npos) << body;
  EXPECT_NE(body.find(value), std::string::npos) << body;
}

}  // namespace
