/*
 * Runs the cloud client against servers on loopback ports and checks both what goes over the wire
 * and what the caller gets back. Most tests post the same example point, either to a recording
 * HTTP server that answers through a replaceable handler or to a raw socket server where exact
 * bytes, stalls or cut connections matter. A further server speaks TLS and clear HTTP on one port,
 * for redirects that change the scheme and for the certificate check. Server handlers run while
 * the client is inside a call, so state shared with them sits behind a mutex or is written before
 * the reply that ends the call.
 */
#include "cloud/api_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/health.h"
#include "base/strings.h"
#include "opcua/crypto/certificate.h"
#include "tests/fakes/loopback_http.h"
#include "tests/fakes/raw_http_server.h"
#include "tests/fakes/temp_dir.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using cloudtest::RawServer;

base::Health unreported;  // never enabled: the clients' reports go nowhere
logging::Logger test_log;  // standard error, as the failures' lines are checked there

// Must stay in step with kExampleBody, which is this point's encoding. The tags are listed here in
// another order than there: std::map sorts them by key, so "destination" comes out first.
buffer::IPoint examplePoint() {
  buffer::IPoint p;
  p.Measurement = "logPumping";
  p.Time = "2025-06-30T08:15:00Z";
  p.Value = 1500;
  p.Tags = std::map<std::string, std::string>{{"pumpstation", "P1"}, {"source", "R1"}, {"destination", "R2"}};
  return p;
}

// Compared byte for byte with what the server receives, and its size gives the expected
// Content-Length, so a change in key order or spacing of the encoding fails the tests that use it.
const std::string kExampleBody =
    R"([{"measurement":"logPumping","time":"2025-06-30T08:15:00Z","value":1500,"tagkey":"","tagvalue":"",)"
    R"("tags":{"destination":"R2","pumpstation":"P1","source":"R1"}}])";

// One request as the server saw it. A header that was not sent is recorded as an empty string,
// which is how tests check that Authorization or Content-Type was left out. Filled by position in
// routes(), so the field order matters.
struct Seen {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string accept_encoding;
  std::string body;
  int remote_port = 0;
};

// A cloud API on 127.0.0.1 that records every request and answers with the test's handler.
class ApiServer {
 public:
  // The handlers use mu_, seen_ and reply_. http_ is declared after them, so it is built last and
  // destroyed first, and no member is gone while the server still exists.
  ApiServer() : http_([this](httplib::Server& s) { routes(s); }) {}

  int port() const { return http_.port(); }
  std::string base() const { return http_.Url("/v1"); }
  // Replaces the answer for later requests. Handlers that capture a test's locals by reference
  // rely on those locals living until the last post that uses the handler.
  void Reply(std::function<void(const httplib::Request&, httplib::Response&)> reply) {
    std::lock_guard l(mu_);
    reply_ = std::move(reply);
  }
  // Gives a copy made under the lock, so a test can index or walk it while the server goes on
  // recording. The list is not cleared between posts.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // One handler serves every path for POST and GET, so a redirect that turns a POST into a GET is
  // recorded too. The request is stored before the answer is made.
  void routes(httplib::Server& s) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard l(mu_);
        seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.get_header_value("Accept-Encoding"), req.body,
                         req.remote_port});
      }
      // The handler is copied under the lock and called after its release. Called under the lock,
      // a handler that used seen() or Reply() would block on the same mutex, which is not
      // recursive.
      std::function<void(const httplib::Request&, httplib::Response&)> reply;
      {
        std::lock_guard l(mu_);
        reply = reply_;
      }
      if (reply) {
        reply(req, res);
      } else {
        // Without a handler the answer is an empty array. It has no first element that could
        // refuse the points, so the client takes it as success.
        res.set_content("[]", "application/json");
      }
    };
    s.Post(".*", record);
    s.Get(".*", record);
  }

  // Guards seen_ and reply_, which the server's handlers and the test's own thread both use.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const httplib::Request&, httplib::Response&)> reply_;
  fakes::LoopbackHttp http_;
};

// ApiClient can be neither copied nor moved; returning the temporary directly builds it in the
// caller's variable. Only the resolve part of Routing is set here, so tests that need connect_to
// or a CA file construct the client themselves.
ApiClient clientFor(const std::string& base, ApiLimits limits = {}, std::vector<std::string> resolve = {},
                    Proxies proxies = {}) {
  return ApiClient(ApiSettings{base, "client-7", "tok-secret", std::move(proxies), Routing{std::move(resolve)}},
                   base::RealClock(), unreported, test_log, limits);
}

base::Status postExample(ApiClient& client) {
  std::vector<buffer::IPoint> points{examplePoint()};
  return client.postPoints(points);
}

// Success becomes "", so a table of cases can hold the wanted outcome as one string, with "" for
// accepted.
std::string errorText(const base::Status& s) { return s ? std::string() : s.error().text; }

TEST(ApiClientTest, SendsOnePostOfTheExactForm) {
  std::string raw;
  RawServer server([&](int fd) {
    // The request is stored before the reply is written, and the post cannot succeed without that
    // reply, so the comparison below sees it filled.
    raw = RawServer::ReadRequest(fd);
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  });
  ApiClient client = clientFor(base::Sprintf("http://127.0.0.1:%d/v1", server.port()));
  ASSERT_TRUE(postExample(client).has_value());

  const std::string want = base::Sprintf(
      "POST /v1/livedata/client-7/values HTTP/1.1\r\n"
      "Host: 127.0.0.1:%d\r\n"
      "User-Agent: korvi-pumping-logger/1.0\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: gzip\r\n"
      "Authorization: Bearer tok-secret\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: %zu\r\n"
      "\r\n",
      server.port(), kExampleBody.size()) + kExampleBody;
  EXPECT_EQ(raw, want);
}

TEST(ApiClientTest, BaseUrlIsInsertedUnchanged) {
  ApiServer api;
  // The base ends in "/" and the client adds "/livedata/...", so the doubled slash must appear
  // both in Url() and in the path received: nothing tidies the configured value.
  ApiClient client = clientFor(api.base() + "/");
  ASSERT_TRUE(postExample(client).has_value());
  EXPECT_EQ(client.Url(), api.base() + "//livedata/client-7/values");
  ASSERT_EQ(api.seen().size(), 1u);
  EXPECT_EQ(api.seen()[0].path, "/v1//livedata/client-7/values");
}

TEST(ApiClientTest, EmptyListSendsNothing) {
  RawServer server([](int) {});
  ApiClient client = clientFor(base::Sprintf("http://127.0.0.1:%d", server.port()));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(client.postPoints({}).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The server would count a stray connection on its own thread. Without this pause the check for
  // zero could pass before a connection was noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0);
}

// A 200 reply is refused only when an array's first element could be read and does not say true.
// Bodies that are empty, break off, have trailing text or are no array count as accepted.
TEST(ApiClientTest, JudgesRepliesByStatusAndFirstElement) {
  struct Case {
    int status;
    const char* body;
    const char* want_error;  // "" = accepted
  };
  // Some rows show how repeated keys combine. In {"success":true,"success":false} the later
  // boolean wins and the reply is refused; in {"success":true,"Success":"no"} the later value is
  // no boolean, so the earlier true stands. Any status but 200 is refused, even 201 with a body
  // that says success.
  const Case kCases[] = {
      {200, "", ""},
      {200, "<html>busy</html>", ""},
      {200, R"([{"success":fal)", ""},
      {200, R"([{"success":false}] trailing)", ""},
      {200, R"({"success":false})", ""},
      {200, R"("text")", ""},
      {200, "42", ""},
      {200, "true", ""},
      {200, "null", ""},
      {200, "[]", ""},
      {200, R"([{"success":true}])", ""},
      {200, R"([{"success":true},{"success":false}])", ""},
      {200, R"([{"SUCCESS":true}])", ""},
      {200, R"([{"Success":true,"id":[1,{"a":null}]}, 7])", ""},
      {200, R"( [ { "succ\u0065ss" : true } ] )", ""},
      {200, R"([{"success":false}])", "korvi api returned unsuccessful payload"},
      {200, R"([{"success":null}])", "korvi api returned unsuccessful payload"},
      {200, R"([{}])", "korvi api returned unsuccessful payload"},
      {200, R"([{"success":"true"}])", "korvi api returned unsuccessful payload"},
      {200, R"([{"success":1}])", "korvi api returned unsuccessful payload"},
      {200, R"([{"success":true,"success":false}])", "korvi api returned unsuccessful payload"},
      {200, R"([{"success":true,"Success":"no"}])", ""},
      {200, R"([1,{"success":true}])", "korvi api returned unsuccessful payload"},
      {200, R"(["x"])", "korvi api returned unsuccessful payload"},
      {200, R"([[{"success":true}]])", "korvi api returned unsuccessful payload"},
      {200, R"([true])", "korvi api returned unsuccessful payload"},
      {200, R"([null])", "korvi api returned unsuccessful payload"},
      {204, "", "korvi api returned status 204 No Content"},
      {201, R"([{"success":true}])", "korvi api returned status 201 Created"},
      {503, "down", "korvi api returned status 503 Service Unavailable"},
      {500, R"([{"success":true}])", "korvi api returned status 500 Internal Server Error"},
  };
  ApiServer api;
  // One client serves all cases, so the table also shows that a refused post leaves it fit for the
  // next one.
  ApiClient client = clientFor(api.base());
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Sprintf("%d %s", c.status, c.body));
    api.Reply([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // A 204 reply carries no body, so none is set.
      if (c.status != 204) res.set_content(c.body, "application/json");
    });
    EXPECT_EQ(errorText(postExample(client)), c.want_error);
  }
}

// The two failures are logged differently: judgeReply() writes a refused payload as a plain info
// line, and a bad status through logApi(), which adds the field message=Korvi-API.
TEST(ApiClientTest, LogsTheWholeBodyOfARefusalAndTheStatusOnAnApiTaggedEntry) {
  ApiServer api;
  ApiClient client = clientFor(api.base());
  api.Reply([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"success":false,"error":"bad token"}])", "application/json");
  });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(postExample(client).has_value());
  api.Reply([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  EXPECT_FALSE(postExample(client).has_value());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(R"(Error sending data to Korvi-API: [{\"success\":false,\"error\":\"bad token\"}])"),
            std::string::npos)
      << log;
  // The escaped quote closes the entry's text, so this match also proves that the field belongs to
  // the same entry as the status.
  EXPECT_NE(log.find("Error sending data to Korvi-API: 503 Service Unavailable\" message=Korvi-API"),
            std::string::npos)
      << log;
  // The capture spans both posts, so this covers the refusal line and the status line.
  EXPECT_EQ(log.find("tok-secret"), std::string::npos) << "the token is never logged";
}

// A refusal's body is the server's text of any length: the log line shows it up to the cap, with a mark.
TEST(ApiClientTest, LogsALongRefusalBodyCappedWithAMark) {
  ApiServer api;
  ApiClient client = clientFor(api.base());
  const std::string body = R"([{"success":false,"error":")" + std::string(65536, 'e') + R"("}])";
  api.Reply([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorText(postExample(client)), "korvi api returned unsuccessful payload");
  std::string log = testing::internal::GetCapturedStderr();
  // A loose bound: the 4096 bytes kept, plus escapes, the mark and the logger's own fields, stay
  // well below it, while the uncut body of over 65000 bytes would not.
  EXPECT_LT(log.size(), 6000u);
  const std::string prefix = R"([{\"success\":false,\"error\":\")";  // as the log line escapes it
  // The cap counts the body's bytes before the logger escapes them. The body opens with 27 bytes,
  // [{"success":false,"error":", so 4096 - 27 = 4069 letters follow before the cut. The mark gives
  // the full size, 27 + 65536 + 3 = 65566.
  const std::string want = "Error sending data to Korvi-API: " + prefix + std::string(4096 - 27, 'e') +
                           "\xE2\x80\xA6(truncated, " + std::to_string(body.size()) + " bytes)\"";
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST(ApiClientTest, UnreachableServerIsAFailedExchangeNamingMethodAndUrl) {
  int port;
  {
    // Opened only to learn a port number. It is closed at the end of this block, so the client
    // finds nobody listening there.
    RawServer closed([](int) {});
    port = closed.port();
  }
  ApiClient client = clientFor(base::Sprintf("http://127.0.0.1:%d", port));
  testing::internal::CaptureStderr();
  base::Status s = postExample(client);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.has_value());
  // Only the start is fixed, since the rest is curl's description of the failure. "Post" is the
  // method as opName() spells it.
  EXPECT_TRUE(s.error().text.starts_with(
      base::Sprintf("Post \"http://127.0.0.1:%d/livedata/client-7/values\": ", port)))
      << s.error().text;
  EXPECT_NE(log.find("Error creating request: Post"), std::string::npos) << log;
  EXPECT_NE(log.find("message=Korvi-API"), std::string::npos) << log;
}

TEST(ApiClientTest, MalformedUrlIsAFailedExchange) {
  // One base has no scheme, one names a scheme other than http or https, and one leaves an IPv6
  // bracket open. Only the failure is checked, not its text.
  for (const char* base : {"api.korvi.example/v1", "ftp://127.0.0.1/v1", "http://[::1/v1"}) {
    SCOPED_TRACE(base);
    ApiClient client = clientFor(base);
    EXPECT_FALSE(postExample(client).has_value());
  }
}

// A 200 reply whose body cannot be read whole is a failed exchange that returns: the caller buffers the
// points, the process goes on.
TEST(ApiClientTest, BodyCutOffOrStalledIsAFailedExchange) {
  struct Case {
    const char* name;
    std::string reply;
    bool hang;
    // The prefix tells how far the exchange came: "Post" when no complete head arrived, "Error
    // reading body" when a 200 head did, and the status text when another status did.
    const char* want_prefix;
  };
  // The broken gzip body has exactly the announced 6 bytes, so it is the unpacking that fails and
  // not the length. The cut-off 503 is still reported by its status, because judgeReply() looks at
  // the code before the transfer's outcome.
  const Case kCases[] = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"success\"", false,
       "Error reading body: "},
      {"stalled mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"success\"", true,
       "Error reading body: "},
      {"broken gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 6\r\n\r\nnotgz!", false,
       "Error reading body: "},
      {"closed before the head", "", false, "Post \""},
      {"stalled before the head", "", true, "Post \""},
      {"503 cut off", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy", false,
       "korvi api returned status 503 Service Unavailable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The handler needs the server to call Hang(), but the server is still being built when the
    // lambda is made. The pointer is set before any client connects, so the handler finds it
    // filled.
    RawServer* self = nullptr;
    RawServer server([&](int fd) {
      RawServer::ReadRequest(fd);
      RawServer::Write(fd, c.reply);
      if (c.hang) self->Hang(fd);
    });
    self = &server;
    // Short limits, so that the stalled cases end soon, yet long enough that a loaded machine finishes the
    // others within them.
    ApiClient client = clientFor(base::Sprintf("http://127.0.0.1:%d", server.port()), ApiLimits{2s, 2s});
    auto started = std::chrono::steady_clock::now();
    base::Status s = postExample(client);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text.starts_with(c.want_prefix)) << s.error().text;
    // The limit is 2 s; the wide margin keeps a slow machine from failing the test, while a post
    // without a working limit would still be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the call limit ends a stalled exchange";
  }
}

// Cancel() sets a flag that curl's progress callback reads during a transfer and that post() reads
// before each hop. Nothing clears it, which is why later posts fail as well.
TEST(ApiClientTest, CancelEndsAPostUnderWayAndFailsLaterOnes) {
  RawServer* self = nullptr;
  RawServer server([&](int fd) {
    RawServer::ReadRequest(fd);
    self->Hang(fd);  // never answers: only the cancel can end the post before its 60 s
  });
  self = &server;
  ApiClient client = clientFor(base::Sprintf("http://127.0.0.1:%d", server.port()));
  std::optional<base::Status> posted;
  // The loop after this waits for the connection, so that the cancel meets a transfer already
  // under way. An earlier cancel would be caught by the check before the transfer, which the
  // second post tests instead.
  std::jthread poster([&] { posted = postExample(client); });
  while (server.connections() == 0) std::this_thread::sleep_for(10ms);
  auto cancelled_at = std::chrono::steady_clock::now();
  client.Cancel();
  poster.join();
  // curl asks the progress callback only from time to time, so the end is not instant; 10 s is far
  // enough below the default 60 s to show that the cancel, not the time limit, ended the post.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
  ASSERT_TRUE(posted.has_value());
  ASSERT_FALSE(posted->has_value());
  EXPECT_TRUE(posted->error().text.starts_with("Post \"")) << posted->error().text;

  // Fails before curl is called, so the text ends in the client's own word and the server's count
  // of connections stays at 1.
  base::Status later = postExample(client);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().text.ends_with(": cancelled")) << later.error().text;
  EXPECT_EQ(server.connections(), 1);
}

TEST(ApiClientTest, ReusesOneConnectionAcrossCalls) {
  ApiServer api;
  ApiClient client = clientFor(api.base());
  ASSERT_TRUE(postExample(client).has_value());
  ASSERT_TRUE(postExample(client).has_value());
  ASSERT_EQ(api.seen().size(), 2u);
  // The client's port is the same for both requests only if they used one TCP connection. This
  // holds because the reset before each hop clears the handle's options but keeps its open
  // connections.
  EXPECT_EQ(api.seen()[0].remote_port, api.seen()[1].remote_port);
}

std::string gzip(const std::string& text) {
  z_stream z{};
  // A window value of 31 is 15, the largest window, plus 16, which asks zlib for a gzip wrapper
  // instead of its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Everything is packed in this one call, so the buffer must hold the whole result. The text's
  // size plus 64 bytes is ample for the short or highly repetitive texts used here.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ApiClientTest, AsksForGzipAndJudgesTheUnpackedReply) {
  ApiServer api;
  ApiClient client = clientFor(api.base());
  api.Reply([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip(R"([{"success":false}])"), "application/json");
  });
  // Proof that the body was unpacked: the packed bytes are no JSON array and would have counted as
  // accepted.
  EXPECT_EQ(errorText(postExample(client)), "korvi api returned unsuccessful payload");
  ASSERT_EQ(api.seen().size(), 1u);
  EXPECT_EQ(api.seen()[0].accept_encoding, "gzip");
}

// A reply that unpacks past 1 MiB is not read on: a failed exchange (the caller buffers the points), even
// when it would say success. 8 MiB of blanks pack into a few KiB.
TEST(ApiClientTest, ReplyBodyOverOneMebibyteIsAFailedExchange) {
  ApiServer api;
  ApiClient client = clientFor(api.base());
  const std::string accepted = R"([{"success":true})" + std::string(8 << 20, ' ') + "]";
  api.Reply([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip(accepted), "application/json");
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorText(postExample(client)), "Error reading body: reply body over 1048576 bytes");
  testing::internal::GetCapturedStderr();

  // Exactly at the limit: 17 bytes of [{"success":true}, then 1048576 - 18 blanks, then the
  // closing bracket. onBody() refuses only what exceeds the room left, so this one fits.
  const std::string at_cap = R"([{"success":true})" + std::string((1 << 20) - 18, ' ') + "]";
  ASSERT_EQ(at_cap.size(), 1u << 20);
  api.Reply([&](const httplib::Request&, httplib::Response& res) { res.set_content(at_cap, "application/json"); });
  EXPECT_TRUE(postExample(client).has_value()) << "a reply of exactly 1 MiB is read";
}

// Redirect tests: the API answers on 127.0.0.1; host names are pinned to it through the resolve list.
class RedirectTest : public testing::Test {
 protected:
  std::vector<std::string> resolve() const {
    std::vector<std::string> out;
    for (const char* host : {"api.test", "eu.api.test", "other.test"}) {
      out.push_back(base::Sprintf("%s:%d:127.0.0.1", host, api.port()));
    }
    return out;
  }
  std::string url(const char* host, const char* path) const {
    return base::Sprintf("http://%s:%d%s", host, api.port(), path);
  }
  // Answers `code` with Location `target` on the first request, then 200.
  void RedirectOnce(int code, std::string target) {
    // The handler outlives this call, so it keeps copies of the code and target. It decides by
    // path and not by counting requests, so it can serve several posts in a row.
    api.Reply([code, target](const httplib::Request& req, httplib::Response& res) {
      if (req.path.starts_with("/final")) {
        res.set_content(R"([{"success":true}])", "application/json");
        return;
      }
      res.status = code;
      res.set_header("Location", target);
    });
  }

  // Built anew for each test, but it collects the requests of all cases within one test; the tests
  // that loop therefore look at the last request.
  ApiServer api;
};

TEST_F(RedirectTest, SeeOtherTurnsIntoGetWithoutBodyAndTemporaryRepeatsThePost) {
  struct Case {
    int code;
    const char* want_method;
    bool want_body;
  };
  const Case kCases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                         {307, "POST", true}, {308, "POST", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // The target is a path alone, so it resolves against the current URL and host and port stay
    // the same. That is why the token is expected in every case.
    RedirectOnce(c.code, "/final");
    ApiClient client = clientFor(url("api.test", ""), {}, resolve());
    ASSERT_TRUE(postExample(client).has_value());
    std::vector<Seen> seen = api.seen();
    ASSERT_GE(seen.size(), 2u);
    const Seen& last = seen.back();
    EXPECT_EQ(last.path, "/final");
    EXPECT_EQ(last.method, c.want_method);
    EXPECT_EQ(last.body, c.want_body ? kExampleBody : "");
    // The type is sent only along with a body, so it disappears when the redirect turns the
    // request into a GET.
    EXPECT_EQ(last.content_type, c.want_body ? "application/json" : "");
    EXPECT_EQ(last.authorization, "Bearer tok-secret") << "same host";
  }
}

TEST_F(RedirectTest, AuthorizationGoesOnlyToTheSameHostOrASubdomain) {
  struct Case {
    std::string target;
    bool want_auth;
  };
  const Case kCases[] = {
      {url("api.test", "/final"), true},
      {url("eu.api.test", "/final"), true},
      {url("other.test", "/final"), false},
      {url("127.0.0.1", "/final"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    RedirectOnce(307, c.target);
    ApiClient client = clientFor(url("api.test", "/v1"), {}, resolve());
    ASSERT_TRUE(postExample(client).has_value());
    EXPECT_EQ(api.seen().back().authorization, c.want_auth ? "Bearer tok-secret" : "");
  }
}

TEST_F(RedirectTest, AuthorizationOnceDroppedStaysDropped) {
  // api.test -> other.test -> eu.api.test: the token must not come back after leaving the API's host.
  api.Reply([this](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    // Tested before the host, since the last hop must end the chain whatever name it came by.
    if (req.path == "/final") {
      res.set_content("[]", "application/json");
    } else if (host.starts_with("other.test")) {
      res.status = 307;
      res.set_header("Location", url("eu.api.test", "/final"));
    } else {
      res.status = 307;
      res.set_header("Location", url("other.test", "/hop"));
    }
  });
  ApiClient client = clientFor(url("api.test", "/v1"), {}, resolve());
  ASSERT_TRUE(postExample(client).has_value());
  std::vector<Seen> seen = api.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok-secret");
  EXPECT_EQ(seen[1].authorization, "");
  // The last host is a subdomain of the first, so comparing only those two would send the token
  // again. The loss on the middle hop must carry over.
  EXPECT_EQ(seen[2].authorization, "");
}

TEST_F(RedirectTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    api.Reply([hops](const httplib::Request& req, httplib::Response& res) {
      // The first path is "/hop/0/livedata/client-7/values", whose last part "values" reads as 0.
      // Later paths end in their number, so "/hop/10" gives 10. With hops at 10, the tenth
      // redirect leads to the 200 reply; with 11, "/hop/10" redirects once more and the client
      // stops.
      int n = std::atoi(req.path.c_str() + req.path.rfind('/') + 1);
      if (n >= hops) {
        res.set_content("[]", "application/json");
        return;
      }
      res.status = 307;
      res.set_header("Location", base::Sprintf("/hop/%d", n + 1));
    });
    ApiClient client = clientFor(url("api.test", "/hop/0"), {}, resolve());
    base::Status s = postExample(client);
    if (hops == 10) {
      EXPECT_TRUE(s.has_value()) << errorText(s);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().text.ends_with(": stopped after 10 redirects")) << s.error().text;
    }
  }
}

TEST_F(RedirectTest, RedirectWithoutLocationIsJudgedAsItsStatus) {
  // With no Location there is nowhere to go, so the 302 is treated as a final reply and fails like
  // any other status that is not 200.
  api.Reply([](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  ApiClient client = clientFor(url("api.test", ""), {}, resolve());
  EXPECT_EQ(errorText(postExample(client)), "korvi api returned status 302 Found");
}

// An API on one loopback port that speaks TLS and clear HTTP alike, telling them apart by the first byte
// the client sends (a TLS record of the handshake starts with 0x16), so that a redirect can change the
// scheme alone. Answers "/final" with 200 and anything else with 307 to the target set by the test.
class TlsOrClearServer {
 public:
  struct Request {
    bool tls;
    std::string path;
    std::string authorization;
  };

  TlsOrClearServer(const std::string& cert_file, const std::string& key_file) {
    std::signal(SIGPIPE, SIG_IGN);  // SSL_write to a client that has gone must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM);
    // Started last, because the connections it serves use ctx_, which must already hold the
    // certificate and key.
    raw_ = std::make_unique<RawServer>([this](int fd) { serve(fd); });
  }
  ~TlsOrClearServer() {
    // Members are destroyed only after this body has run, so without the explicit reset the
    // context would be freed while connections could still be using it.
    raw_.reset();
    SSL_CTX_free(ctx_);
  }

  int port() const { return raw_->port(); }
  // Also forgets the recorded requests, so each case of a table starts from an empty list.
  void RedirectTo(std::string target) {
    std::lock_guard l(mu_);
    target_ = std::move(target);
    seen_.clear();
  }
  std::vector<Request> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void serve(int fd) {
    // A client that connects and then stays silent is given up after 5 s instead of holding the
    // server.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char first = 0;
    // Peeking leaves the byte in the socket. The HTTP reader or the TLS handshake that follows
    // must still find it as the first byte. A connection closed without sending anything is
    // dropped unrecorded.
    if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first != 0x16) {
      RawServer::Write(fd, answer(false, RawServer::ReadRequest(fd)));
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake records nothing. After a completed one a request is recorded even if the
    // client closes without sending any.
    if (SSL_accept(ssl) == 1) {
      std::string reply = answer(true, RawServer::ReadRequestFrom([ssl](char* buf, std::size_t size) -> long {
        return SSL_read(ssl, buf, static_cast<int>(size));
      }));
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over ownership of the socket, so this leaves fd open, as the clear
    // path does.
    SSL_free(ssl);
  }

  std::string answer(bool tls, const std::string& request) {
    // For an empty request find() returns npos, and adding 1 wraps it to 0, so the path comes out
    // as "". The probe test relies on this to recognise a handshake without a request.
    std::size_t path_at = request.find(' ') + 1;
    Request seen{tls, request.substr(path_at, request.find(' ', path_at) - path_at), ""};
    if (std::size_t at = request.find("\r\nAuthorization: "); at != std::string::npos) {
      // Skips the 17 characters of the search text: 2 for the line end, 13 for the name, then the
      // colon and the blank. Starting the search at a line end keeps names that merely end in
      // "Authorization" from matching.
      at += 17;
      seen.authorization = request.substr(at, request.find("\r\n", at) - at);
    }
    std::lock_guard l(mu_);
    seen_.push_back(seen);
    if (seen.path == "/final") return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
    // Each connection serves a single request; "Connection: close" tells the client to open a new
    // one for the next hop.
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target_ +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::string target_;
  std::vector<Request> seen_;
  std::unique_ptr<RawServer> raw_;  // last: its thread stops before the rest goes
};

// The token travels in clear after a redirect down to http, and reaches whatever listens on another
// port of the host: neither may receive it.
TEST(ApiClientRedirectTest, AuthorizationNeitherDropsToHttpNorMovesToAnotherPort) {
  fakes::TempDir tmp{"api_tls"};
  const std::string dir = tmp.path();
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  logging::Logger log;
  // The certificate is made for api.test and also passed to the client as its CA file, so both the
  // chain and the host name check out for that name on either server.
  opcua::generate_cert("api.test", 2048, cert, key, log);
  TlsOrClearServer api(cert, key), other(cert, key);
  const int a = api.port(), b = other.port();
  // The default ports of both schemes lead to the API's port as well.
  Routing routing{{},
                  {base::Sprintf("api.test:443:127.0.0.1:%d", a), base::Sprintf("api.test:80:127.0.0.1:%d", a),
                   base::Sprintf("api.test:%d:127.0.0.1:%d", a, a), base::Sprintf("api.test:%d:127.0.0.1:%d", b, b)},
                  cert};
  struct Case {
    std::string from;
    std::string to;
    bool to_other;  // the target is the other server
    bool want_tls;
    bool want_auth;
  };
  // The token stays when the port stays, even from http up to https, and an absent port equals the
  // scheme's default, so api.test and api.test:443 match over https. In the last row the scheme
  // improves, but the default port moves from 80 to 443, so the token is dropped.
  const Case kCases[] = {
      {base::Sprintf("https://api.test:%d", a), base::Sprintf("https://api.test:%d/final", a), false, true, true},
      {base::Sprintf("https://api.test:%d", a), base::Sprintf("http://api.test:%d/final", a), false, false, false},
      {base::Sprintf("http://api.test:%d", a), base::Sprintf("https://api.test:%d/final", a), false, true, true},
      {base::Sprintf("https://api.test:%d", a), base::Sprintf("https://api.test:%d/final", b), true, true, false},
      {base::Sprintf("http://api.test:%d", a), base::Sprintf("http://api.test:%d/final", b), true, false, false},
      {"https://api.test", "https://api.test:443/final", false, true, true},
      {"http://api.test", "http://api.test:80/final", false, false, true},
      {"http://api.test", "https://api.test/final", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    api.RedirectTo(c.to);
    // Called only to empty its list; requests reach this server at "/final", where the target is
    // not used.
    other.RedirectTo("");
    ApiClient client(ApiSettings{c.from, "client-7", "tok-secret", {}, routing}, base::RealClock(), unreported,
                     test_log);
    base::Status s = postExample(client);
    ASSERT_TRUE(s.has_value()) << errorText(s);
    std::vector<TlsOrClearServer::Request> first = api.seen();
    ASSERT_FALSE(first.empty());
    // The first hop goes to the configured URL itself and carries the token in every case, over
    // clear HTTP too. Only the hop after the redirect differs.
    EXPECT_EQ(first[0].authorization, "Bearer tok-secret");
    std::vector<TlsOrClearServer::Request> seen = c.to_other ? other.seen() : first;
    ASSERT_FALSE(seen.empty());
    const TlsOrClearServer::Request& last = seen.back();
    EXPECT_EQ(last.path, "/final");
    EXPECT_EQ(last.tls, c.want_tls);
    EXPECT_EQ(last.authorization, c.want_auth ? "Bearer tok-secret" : "");
  }
}

TEST(ApiClientProxyTest, PostsThroughTheProxyOfTheSchemeUnlessTheHostIsExempt) {
  std::mutex mu;
  std::vector<std::string> proxied;  // request lines the proxy saw
  // Answers in the API's place and forwards nothing, so a request that went through it never shows
  // up at the API.
  RawServer proxy([&](int fd) {
    std::string req = RawServer::ReadRequest(fd);
    {
      std::lock_guard l(mu);
      proxied.push_back(req.substr(0, req.find("\r\n")));
    }
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  });
  ApiServer api;
  const std::string proxy_url = base::Sprintf("http://127.0.0.1:%d", proxy.port());
  // Stands for a proxy that must not be used: a post sent there would fail, so a success shows
  // that it was passed over.
  const std::string dead_proxy = "http://127.0.0.1:1";
  const std::vector<std::string> pin{base::Sprintf("api.test:%d:127.0.0.1", api.port())};
  const std::string api_host = base::Sprintf("http://api.test:%d/v1", api.port());

  struct Case {
    const char* name;
    Proxies proxies;
    std::string base;
    bool want_proxied;
  };
  const std::vector<Case> kCases = {
      {"http proxy", {.http = proxy_url}, api_host, true},
      {"https proxy is not for http", {.https = dead_proxy}, api_host, false},
      {"no_proxy names the host", {.http = dead_proxy, .no_proxy = "other.test,api.test"}, api_host, false},
      {"loopback is direct", {.http = dead_proxy}, api.base(), false},
      {"localhost is direct", {.http = dead_proxy}, base::Sprintf("http://localhost:%d/v1", api.port()), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t before_proxy = proxied.size();
    std::size_t before_api = api.seen().size();
    ApiClient client = clientFor(c.base, {}, pin, c.proxies);
    base::Status s = postExample(client);
    EXPECT_TRUE(s.has_value()) << errorText(s);
    std::lock_guard l(mu);
    if (c.want_proxied) {
      ASSERT_EQ(proxied.size(), before_proxy + 1);
      // Through an HTTP proxy the request line carries the full URL with scheme and host, unlike
      // the bare path sent to a server directly.
      EXPECT_EQ(proxied.back(),
                base::Sprintf("POST http://api.test:%d/v1/livedata/client-7/values HTTP/1.1", api.port()));
    } else {
      EXPECT_EQ(proxied.size(), before_proxy);
      EXPECT_EQ(api.seen().size(), before_api + 1);
    }
  }
}

}  // namespace
}  // namespace cloud

namespace cloud {
namespace {

TEST(ApiClientProbeTest, ReachesTheHostAsAPostWouldAndSendsNoRequest) {
  // A bare listener that counts what arrives: the probe must connect and send nothing.
  std::atomic<std::size_t> received{0};
  cloudtest::RawServer api([&received](int fd) { received += cloudtest::RawServer::ReadRequest(fd).size(); });
  const std::string api_base = base::Sprintf("http://127.0.0.1:%d/v1", api.port());
  const std::vector<std::string> pin{base::Sprintf("api.test:%d:127.0.0.1", api.port())};
  const std::string api_host = base::Sprintf("http://api.test:%d/v1", api.port());
  int closed_port;
  {
    RawServer closed([](int) {});
    closed_port = closed.port();
  }
  const std::string dead_proxy = "http://127.0.0.1:1";
  // A proxy that takes the connection: for an http:// API curl goes no further than the proxy.
  RawServer live_proxy([](int) {});
  const std::string proxy = base::Sprintf("http://127.0.0.1:%d", live_proxy.port());
  const std::string untried = "; no request sent, the token not tried";

  struct Case {
    const char* name;
    Proxies proxies;
    std::string base;
    std::string want;  // the success text, or the start of the error
    bool want_ok;
  };
  // The malformed URL fails with a "Post" prefix although nothing is posted, because the probe
  // hands on the URL parser's error unchanged. The other failures get the probe's own "cannot
  // reach" text.
  const std::vector<Case> kCases = {
      {"direct", {}, api_base, "reached directly over TCP" + untried, true},
      {"loopback never through the proxy", {.http = dead_proxy}, api_base, "reached directly over TCP" + untried, true},
      {"through a live proxy", {.http = proxy}, api_host,
       "through proxy " + proxy + ": proxy reachable; the API itself not tried", true},
      {"through a dead proxy", {.http = dead_proxy}, api_host,
       base::Sprintf("cannot reach \"http://api.test:%d/v1/livedata/client-7/values\": ", api.port()), false},
      {"closed port", {}, base::Sprintf("http://127.0.0.1:%d", closed_port),
       base::Sprintf("cannot reach \"http://127.0.0.1:%d/livedata/client-7/values\": ", closed_port), false},
      {"malformed", {}, "ftp://127.0.0.1/v1", "Post \"ftp://127.0.0.1/v1/livedata/client-7/values\": unsupported", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ApiClient client = clientFor(c.base, {std::chrono::seconds(5), std::chrono::seconds(10)}, pin, c.proxies);
    base::Result<std::string> reach = client.ProbeReach();
    ASSERT_EQ(reach.has_value(), c.want_ok) << (reach ? *reach : reach.error().text);
    if (c.want_ok) {
      EXPECT_EQ(*reach, c.want);
    } else {
      EXPECT_TRUE(reach.error().text.starts_with(c.want)) << reach.error().text;
    }
  }
  // Checked after all cases: the direct ones did connect to this listener, yet not one byte
  // arrived.
  EXPECT_EQ(received.load(), 0u);
}

// Over https the probe makes the TLS handshake and checks the certificate, as its text says; a certificate
// that the CA list does not vouch for fails it.
TEST(ApiClientProbeTest, OverHttpsSaysTheCertificateWasVerifiedAndFailsWhenItIsNot) {
  fakes::TempDir tmp{"api_probe"};
  const std::string dir = tmp.path();
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  logging::Logger log;
  opcua::generate_cert("api.test", 2048, cert, key, log);
  TlsOrClearServer api(cert, key);
  const std::string base = base::Sprintf("https://api.test:%d/v1", api.port());
  // Redirects the connection for api.test to the loopback address but leaves the name in the URL,
  // so the certificate is still checked against api.test.
  const std::vector<std::string> to_api{base::Sprintf("api.test:%d:127.0.0.1:%d", api.port(), api.port())};

  ApiClient trusted(ApiSettings{base, "client-7", "tok-secret", {}, Routing{{}, to_api, cert}}, base::RealClock(),
                    unreported, test_log);
  base::Result<std::string> reach = trusted.ProbeReach();
  ASSERT_TRUE(reach) << reach.error().text;
  EXPECT_EQ(*reach, "reached directly over TCP and TLS (certificate and host name verified); no request sent, "
                    "the token not tried");

  // The same server and route without the CA file, leaving only the system's roots, so the
  // certificate is the one difference between the two probes.
  ApiClient untrusted(ApiSettings{base, "client-7", "tok-secret", {}, Routing{{}, to_api}}, base::RealClock(),
                      unreported, test_log);
  base::Result<std::string> refused = untrusted.ProbeReach();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("cannot reach \"" + base + "/livedata/client-7/values\": "))
      << refused.error().text;
  // The completed handshake leaves an entry with an empty path, so the paths are checked and not
  // the number of entries.
  for (const TlsOrClearServer::Request& r : api.seen()) EXPECT_EQ(r.path, "") << "the probe sent a request";
}

}  // namespace
}  // namespace cloud
