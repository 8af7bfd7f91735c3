// Error reports from the logger reach a Sentry-style receiver on loopback.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/error_report.h"
#include "log/kv_format.h"
#include "log/logger.h"
#include "tests/fakes/loopback_http.h"

namespace logging {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Received {
  std::string path;
  std::string auth;
  std::string content_type;
  std::string body;
};

// Whether every line of an envelope is JSON that a strict parser takes (valid UTF-8 included).
bool envelopeIsJson(const std::string& body) {
  std::size_t start = 0;
  for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    if (!nlohmann::json::accept(body.substr(start, end - start))) return false;
  }
  return start == body.size() || nlohmann::json::accept(body.substr(start));
}

// A receiver that records each request and answers with `status`; holds requests while `hold` is set. Like
// the real service it refuses (400) an envelope that is not JSON.
class Receiver {
 public:
  Receiver()
      : http_([this](httplib::Server& s) {
          s.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mu_);
            requests_.push_back({req.path, req.get_header_value("X-Sentry-Auth"),
                                 req.get_header_value("Content-Type"), req.body});
            cv_.notify_all();
            cv_.wait_for(lock, 20s, [this] { return !hold_; });
            res.status = envelopeIsJson(req.body) ? status_ : 400;
            res.set_content("{}", "application/json");
          });
        }) {}
  ~Receiver() { Release(); }  // before the server stops: a held request would keep it waiting

  std::string Dsn() const {
    return std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(http_.port()) + "/42";
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // Waits (generously) for at least `n` requests.
  std::vector<Received> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> requests_;
  bool hold_ = false;
  int status_ = 200;
  fakes::LoopbackHttp http_;
};

nlohmann::json eventOf(const std::string& envelope) {
  std::size_t first = envelope.find('\n');
  std::size_t second = envelope.find('\n', first + 1);
  return nlohmann::json::parse(envelope.substr(second + 1));
}

class ErrorReportTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
  }

  ReportOptions Options(std::size_t queue_size = 30) {
    ReportOptions o;
    o.dsn = receiver_.Dsn();
    o.tags = {{"organisation", "acme"}};
    o.queue_size = queue_size;
    return o;
  }

  // A logger on stderr whose warnings and errors go to the receiver through the hook.
  std::shared_ptr<ErrorReportHook> HookedLogger(Logger& logger) {
    auto hook = ErrorReportHook::Create(Options());
    EXPECT_TRUE(hook) << hook.error().text;
    if (!hook) return nullptr;
    logger.SetFormatter(std::make_shared<KvFormatter>());
    logger.AddHook(*hook);
    return *hook;
  }

  Receiver receiver_;
};

TEST_F(ErrorReportTest, WarningsAndAboveArriveAsEvents) {
  Logger logger;
  std::shared_ptr<ErrorReportHook> hook = HookedLogger(logger);
  ASSERT_TRUE(hook);

  testing::internal::CaptureStderr();
  logger.Info("not reported");
  logger.Write(Level::kError, "Error sending pumping point", {{"message", "Korvi-API"}});
  logger.Warning("low disk");
  testing::internal::GetCapturedStderr();

  std::vector<Received> got = receiver_.WaitFor(2);
  ASSERT_EQ(2u, got.size());
  ASSERT_TRUE(hook->Reporter().Flush(20s));
  EXPECT_EQ(2u, hook->Reporter().Stats().sent);

  EXPECT_EQ("/api/42/envelope/", got[0].path);
  EXPECT_EQ("application/x-sentry-envelope", got[0].content_type);
  EXPECT_EQ(std::string("Sentry sentry_version=7, sentry_key=") + kKey + ", sentry_client=korvi-pumping-logger/1.0.0",
            got[0].auth);
  nlohmann::json e = eventOf(got[0].body);
  EXPECT_EQ("error", e["level"]);
  EXPECT_EQ("Error sending pumping point", e["message"]["formatted"]);
  EXPECT_EQ("Korvi-API", e["extra"]["message"]);
  EXPECT_EQ("acme", e["tags"]["organisation"]);
  EXPECT_EQ("korvi-pumping-logger-service", e["server_name"]);
  EXPECT_EQ(32u, e["event_id"].get<std::string>().size());
  EXPECT_EQ("warning", eventOf(got[1].body)["level"]);
  EXPECT_EQ(std::string::npos, got[0].body.find(kKey));  // the key travels only in the header
}

// A server's reason may hold any bytes: the report still arrives, as JSON, with U+FFFD in their place.
TEST_F(ErrorReportTest, AnEntryWithInvalidUtf8ArrivesAsValidJson) {
  Logger logger;
  std::shared_ptr<ErrorReportHook> hook = HookedLogger(logger);
  ASSERT_TRUE(hook);

  testing::internal::CaptureStderr();
  logger.Warning("OPC UA connection closed: BadTcpInternalError: Verbindung \xE4\xFF getrennt");
  testing::internal::GetCapturedStderr();

  std::vector<Received> got = receiver_.WaitFor(1);
  ASSERT_EQ(1u, got.size());
  ASSERT_TRUE(hook->Reporter().Flush(20s));
  EXPECT_EQ(1u, hook->Reporter().Stats().sent);
  EXPECT_TRUE(envelopeIsJson(got[0].body));
  EXPECT_EQ("OPC UA connection closed: BadTcpInternalError: Verbindung \uFFFD\uFFFD getrennt",
            eventOf(got[0].body)["message"]["formatted"]);
}

TEST_F(ErrorReportTest, AFullQueueRefusesTheEventAndTheLineIsStillWritten) {
  receiver_.Hold();
  auto hook = ErrorReportHook::Create(Options(/*queue_size=*/1));
  ASSERT_TRUE(hook);
  Logger logger;
  logger.SetFormatter(std::make_shared<KvFormatter>());
  logger.AddHook(*hook);

  testing::internal::CaptureStderr();
  logger.Error("first");       // taken by the sender, held by the receiver
  receiver_.WaitFor(1);
  logger.Error("second");      // waits in the queue
  logger.Error("third");       // refused
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Failed to fire hook: failed to send to sentry\n"));
  EXPECT_THAT(err, HasSubstr("level=error msg=third\n"));
  EXPECT_EQ(err.find("Failed to fire hook"), err.rfind("Failed to fire hook"));

  receiver_.Release();
  EXPECT_EQ(2u, receiver_.WaitFor(2).size());
  ASSERT_TRUE((*hook)->Reporter().Flush(20s));
}

TEST_F(ErrorReportTest, ARejectedPostIsDroppedAndSendingGoesOn) {
  auto reporter = ErrorReporter::Create(Options());
  ASSERT_TRUE(reporter);
  receiver_.SetStatus(500);
  ASSERT_TRUE((*reporter)->Capture({.level = Level::kError, .message = "one"}));
  receiver_.WaitFor(1);
  ASSERT_TRUE((*reporter)->Flush(20s));
  receiver_.SetStatus(200);
  ASSERT_TRUE((*reporter)->Capture({.level = Level::kError, .message = "two"}));
  EXPECT_EQ(2u, receiver_.WaitFor(2).size());
  ASSERT_TRUE((*reporter)->Flush(20s));
  EXPECT_EQ(1u, (*reporter)->Stats().failed);
  EXPECT_EQ(1u, (*reporter)->Stats().sent);
}

// Reports take the proxy they are given, and none from libcurl's own reading of the environment.
TEST_F(ErrorReportTest, ReportsGoThroughTheGivenProxyAndNoneFromTheEnvironment) {
  std::mutex mu;
  std::vector<std::string> proxied;  // request targets the proxy saw
  fakes::LoopbackHttp proxy([&](httplib::Server& s) {
    s.Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      proxied.push_back(req.target);
      res.set_content("{}", "application/json");
    });
  });
  setenv("http_proxy", "http://127.0.0.1:1", 1);  // nothing listens there: a report that took it fails

  auto direct = ErrorReporter::Create(Options());
  ASSERT_TRUE(direct);
  ASSERT_TRUE((*direct)->Capture({.level = Level::kError, .message = "direct"}));
  ASSERT_TRUE((*direct)->Flush(30s));
  EXPECT_EQ(1u, (*direct)->Stats().sent);
  EXPECT_EQ(1u, receiver_.WaitFor(1).size());

  ReportOptions o = Options();
  o.dsn = std::string("http://") + kKey + "@127.0.0.2:1/42";  // reached only through the proxy
  o.proxy = proxy.Url();
  auto through = ErrorReporter::Create(o);
  ASSERT_TRUE(through);
  ASSERT_TRUE((*through)->Capture({.level = Level::kError, .message = "proxied"}));
  ASSERT_TRUE((*through)->Flush(30s));
  unsetenv("http_proxy");
  EXPECT_EQ(1u, (*through)->Stats().sent);
  std::lock_guard lock(mu);
  EXPECT_EQ(proxied, std::vector<std::string>{"http://127.0.0.2:1/api/42/envelope/"});
}

TEST_F(ErrorReportTest, AnUnreachableReceiverCountsAsFailed) {
  ReportOptions o = Options();
  o.dsn = std::string("http://") + kKey + "@127.0.0.1:1/42";  // nothing listens on port 1
  auto reporter = ErrorReporter::Create(o);
  ASSERT_TRUE(reporter);
  ASSERT_TRUE((*reporter)->Capture({.level = Level::kWarning, .message = "x"}));
  ASSERT_TRUE((*reporter)->Flush(30s));
  EXPECT_EQ(1u, (*reporter)->Stats().failed);
}

}  // namespace
}  // namespace logging
