#include "cloud/api_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "buffer/point_json.h"
#include "cloud/reply_judge.h"
#include "cloud/url_rules.h"
#include "log/logger.h"

namespace cloud {
namespace {

// The most of a 200 reply's body (unpacked) that is read: the judging needs its first element.
constexpr std::size_t kMaxReplyBody = std::size_t{1} << 20;

void logApi(logging::Logger& log, const std::string& msg) { log.InfoWithField("message", "Korvi-API", msg); }

// "Post" for "POST", as error texts name the method.
std::string opName(const std::string& method) {
  std::string out = method;
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// The standard reason phrase, for protocols whose status line carries none (HTTP/2).
const char* reasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// What one request/reply exchange left behind.
struct Exchange {
  std::string status_line;  // the last status line without its line end
  bool head_done = false;   // the head of a final (non-1xx) reply was received whole
  long code = 0;
  std::string body;  // kept only for a 200 reply
  bool body_too_large = false;  // a 200 reply's body passed kMaxReplyBody: its reading was ended
};

long codeOf(const std::string& status_line) {
  std::size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::strtol(status_line.c_str() + sp + 1, nullptr, 10);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ex->status_line.assign(line);
    ex->code = codeOf(ex->status_line);
    ex->head_done = false;
    ex->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    ex->head_done = ex->code >= 200;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->code != 200) return size * n;
  if (size * n > kMaxReplyBody - ex->body.size()) {
    ex->body_too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  ex->body.append(data, size * n);
  return size * n;
}

// The error of an exchange without a usable reply, logged: "Post \"<url>\": <why>".
base::Status failExchange(logging::Logger& log, const Hop& hop, const std::string& why) {
  base::Error e{base::Sprintf("%s \"%s\": %s", opName(hop.method).c_str(), hop.parts.for_text.c_str(), why.c_str())};
  logApi(log, "Error creating request: " + e.text);
  return std::unexpected(e);
}

// The status as error texts show it: the status line's code and reason over HTTP/1, the code and the
// standard reason phrase otherwise (HTTP/2 sends none); cut at the cap.
std::string statusText(const Exchange& ex, long http_version) {
  std::string text;
  if (http_version == CURL_HTTP_VERSION_1_0 || http_version == CURL_HTTP_VERSION_1_1) {
    std::size_t sp = ex.status_line.find(' ');
    text = sp == std::string::npos ? std::string() : ex.status_line.substr(sp + 1);
    text.erase(0, text.find_first_not_of(' '));
  } else {
    text = base::Sprintf("%ld %s", ex.code, reasonPhrase(ex.code));
  }
  return base::Truncated(text, base::kLoggedValueCap);  // the server's reason, of any length
}

// Judges a final reply: 200 with a body read whole, of at most kMaxReplyBody bytes unpacked, whose first
// element says success. `transfer` is the transfer's outcome (its text in `why`): a 200 body cut short may
// not have been taken.
base::Status judgeReply(logging::Logger& log, const Exchange& ex, long http_version, CURLcode transfer,
                        const std::string& why) {
  if (ex.code != 200) {
    std::string status = statusText(ex, http_version);
    logApi(log, "Error sending data to Korvi-API: " + status);
    return base::Fail("korvi api returned status " + status);
  }
  if (transfer != CURLE_OK) {
    base::Error e{"Error reading body: " +
                  (ex.body_too_large ? base::Sprintf("reply body over %zu bytes", kMaxReplyBody) : why)};
    log.Error(e.text);
    return std::unexpected(e);
  }
  if (!ReplyAccepts(ex.body)) {
    log.Info("Error sending data to Korvi-API: " + base::Truncated(ex.body, base::kLoggedValueCap));
    return base::Fail("korvi api returned unsuccessful payload");
  }
  return {};
}

// Ends the transfer when the client is cancelled.
int onProgress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

}  // namespace

struct ApiClient::Impl {
  explicit Impl(logging::Logger& logger) : log(logger) {}

  logging::Logger& log;
  ApiSettings settings;
  ApiLimits limits;
  base::Clock* clock = nullptr;
  base::HealthReports* health = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;
  std::atomic<bool> cancelled{false};

  std::mutex mu;  // one call at a time owns the handle
  CURL* curl = nullptr;

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    curl_slist_free_all(connect_to);
  }

  std::string url() const { return settings.connection_string + "/livedata/" + settings.client_id + "/values"; }
  // Options that a post and a probe share: URL, protocols, proxy, time limits, routing.
  void setCommon(const std::string& url, const std::string& proxy, std::chrono::milliseconds connect,
                 std::chrono::milliseconds total, char* errbuf);
  // The request set-up of one hop. Returns the header list, which the caller frees after the transfer.
  curl_slist* setUp(const Hop& hop, const std::string& body, const std::string& auth, std::chrono::milliseconds left,
                    Exchange& ex, char* errbuf);
  base::Status post(std::span<const buffer::IPoint> points);
  base::Result<std::string> probe();
};

ApiClient::ApiClient(ApiSettings settings, base::Clock& clock, base::HealthReports& health, logging::Logger& log,
                     ApiLimits limits)
    : impl_(std::make_unique<Impl>(log)) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->settings = std::move(settings);
  impl_->limits = limits;
  impl_->clock = &clock;
  impl_->health = &health;
  const Routing& routing = impl_->settings.routing;
  for (const std::string& entry : routing.resolve) impl_->resolve = curl_slist_append(impl_->resolve, entry.c_str());
  for (const std::string& entry : routing.connect_to) {
    impl_->connect_to = curl_slist_append(impl_->connect_to, entry.c_str());
  }
  impl_->curl = curl_easy_init();
}

ApiClient::~ApiClient() = default;

std::string ApiClient::Url() const { return impl_->url(); }

base::Status ApiClient::postPoints(std::span<const buffer::IPoint> points) {
  if (points.empty()) return {};
  std::lock_guard lock(impl_->mu);
  base::Status posted = impl_->post(points);
  if (posted) impl_->health->Delivered(impl_->clock->NowUtc());  // for the status line
  impl_->health->ApiRequest(posted.has_value());                  // for the metrics
  return posted;
}

base::Result<std::string> ApiClient::ProbeReach() {
  std::lock_guard lock(impl_->mu);
  return impl_->probe();
}

void ApiClient::Cancel() { impl_->cancelled = true; }

void ApiClient::Impl::setCommon(const std::string& url, const std::string& proxy, std::chrono::milliseconds connect,
                                std::chrono::milliseconds total, char* errbuf) {
  errbuf[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" = direct; curl must not read the environment
  curl_easy_setopt(curl, CURLOPT_NOPROXY, settings.proxies.no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
  if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  if (connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (!settings.routing.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.routing.ca_file.c_str());
}

base::Result<std::string> ApiClient::Impl::probe() {
  const std::string target = url();
  base::Result<UrlParts> parts = ParseUrl(target);
  if (!parts) return std::unexpected(parts.error());
  if (curl == nullptr) return base::Fail("curl_easy_init failed");
  const std::string proxy = ProxyFor(*parts, settings.proxies);
  char errbuf[CURL_ERROR_SIZE];
  curl_easy_reset(curl);
  setCommon(target, proxy, limits.connect, limits.total, errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);  // TCP, proxy tunnel and TLS; no request
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_reset(curl);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Fail(base::Sprintf("cannot reach \"%s\": %s", parts->for_text.c_str(), why.c_str()));
  }
  const std::string shown_proxy = UrlForText(proxy);
  // What was tried, in words that nobody reads as "the API takes our points".
  const std::string untried = "; no request sent, the token not tried";
  const bool tls = parts->scheme == "https";
  if (proxy.empty()) {
    return tls ? "reached directly over TCP and TLS (certificate and host name verified)" + untried
               : "reached directly over TCP" + untried;
  }
  if (tls) return "reached over TCP and TLS through proxy " + shown_proxy + " (certificate and host name verified)" + untried;
  return "through proxy " + shown_proxy + ": proxy reachable; the API itself not tried";
}

curl_slist* ApiClient::Impl::setUp(const Hop& hop, const std::string& body, const std::string& auth,
                                   std::chrono::milliseconds left, Exchange& ex, char* errbuf) {
  curl_easy_reset(curl);  // options only: open connections stay in the handle's pool
  curl_slist* headers = nullptr;
  if (hop.send_auth) headers = curl_slist_append(headers, auth.c_str());
  if (hop.send_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // send the body at once, without waiting for 100

  setCommon(hop.url, ProxyFor(hop.parts, settings.proxies), std::min(limits.connect, left), left, errbuf);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvi-pumping-logger/1.0");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a tunnel's 200 is not the reply
  if (hop.send_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  ex = Exchange{};
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  return headers;
}

base::Status ApiClient::Impl::post(std::span<const buffer::IPoint> points) {
  const std::chrono::steady_clock::time_point deadline = clock->NowSteady() + limits.total;
  Hop hop;
  hop.url = url();

  base::Result<std::string> body = buffer::EncodePoints(points);
  if (!body) {
    logApi(log, "Error creating request: " + body.error().text);
    return std::unexpected(body.error());
  }
  base::Result<UrlParts> parts = ParseUrl(hop.url);
  if (!parts) {
    logApi(log, "Error creating request: " + parts.error().text);
    return std::unexpected(parts.error());
  }
  hop.parts = std::move(*parts);
  if (curl == nullptr) {
    base::Error e{"curl_easy_init failed"};
    logApi(log, "Error creating request: " + e.text);
    return std::unexpected(e);
  }

  const std::string auth = "Authorization: Bearer " + settings.token;
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE];
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->NowSteady());
    if (left.count() <= 0) return failExchange(log, hop, "call timed out");
    if (cancelled) return failExchange(log, hop, "cancelled");

    curl_slist* headers = setUp(hop, *body, auth, left, ex, errbuf);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!ex.head_done) {
      // No reply: resolution, connection, proxy, TLS, a timeout, or a connection lost before the head.
      return failExchange(log, hop, rc == CURLE_OK ? "malformed reply" : why);
    }
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    base::Result<std::optional<Hop>> next = NextHop(hop, ex.code, location, redirects);
    if (!next) return failExchange(log, hop, next.error().text);
    if (*next) {
      hop = std::move(**next);
      continue;
    }
    long http_version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &http_version);
    return judgeReply(log, ex, http_version, rc, why);
  }
}

}  // namespace cloud
