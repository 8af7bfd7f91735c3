#include "cloud/api_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/health.h"
#include "base/strings.h"
#include "buffer/point_json.h"
#include "cloud/reply_judge.h"
#include "log/logger.h"

namespace cloud {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

void logApi(const std::string& msg) { logging::InfoWithField("message", "Korvi-API", msg); }

std::string firstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of a URL that the proxy and redirect rules look at.
struct UrlParts {
  std::string scheme;
  std::string host;      // lower case, without IPv6 brackets
  std::string port;      // the scheme's default port when the URL names none
  std::string for_text;  // the URL with any password replaced by "***", for messages
};

base::Result<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::Fail("out of memory");
  UrlParts parts;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) parts.port = port;
    if (rc == CURLUE_OK) {
      parts.scheme = lower(scheme);
      parts.host = lower(host);
      if (parts.host.size() >= 2 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  if (rc == CURLUE_OK) {
    char* password = nullptr;
    if (curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
      curl_free(password);
      char* masked = nullptr;
      if (curl_url_set(u, CURLUPART_PASSWORD, "***", 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_URL, &masked, 0) == CURLUE_OK) {
        parts.for_text = masked;
      }
      curl_free(masked);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Sprintf("parse \"%s\": %s", url.c_str(), curl_url_strerror(rc)));
  }
  if (parts.for_text.empty()) parts.for_text = url;
  if (parts.scheme != "http" && parts.scheme != "https") {
    return base::Fail(base::Sprintf("Post \"%s\": unsupported protocol scheme \"%s\"", parts.for_text.c_str(),
                                    parts.scheme.c_str()));
  }
  return parts;
}

bool isLocalHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// `host` equals `parent` or is a subdomain of it; an IPv6 literal only equals.
bool isDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find(':') != std::string::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

// Whether the bearer token may go along from `from` to the redirect target `to`: the same host or a
// subdomain of it, the same port, and not down from https to http, where it would travel in clear.
bool keepsAuthorization(const UrlParts& from, const UrlParts& to) {
  if (from.scheme == "https" && to.scheme == "http") return false;
  return to.port == from.port && isDomainOrSubdomain(to.host, from.host);
}

// "Post" for "POST", as error texts name the method.
std::string opName(const std::string& method) {
  return method.substr(0, 1) + lower(method.substr(1));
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
  if (ex->code == 200) ex->body.append(data, size * n);
  return size * n;
}

}  // namespace

struct ApiClient::Impl {
  ApiSettings settings;
  ApiLimits limits;
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;
  std::string ca_file;

  std::mutex mu;  // one call at a time owns the handle
  CURL* curl = nullptr;

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    curl_slist_free_all(connect_to);
  }

  base::Status post(std::span<const buffer::IPoint> points);
  base::Result<std::string> probe();
};

ApiClient::ApiClient(ApiSettings settings, ApiLimits limits, TestRouting routing)
    : impl_(std::make_unique<Impl>()) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->settings = std::move(settings);
  impl_->limits = limits;
  impl_->http_proxy = firstEnv("HTTP_PROXY", "http_proxy");
  impl_->https_proxy = firstEnv("HTTPS_PROXY", "https_proxy");
  impl_->no_proxy = firstEnv("NO_PROXY", "no_proxy");
  for (const std::string& entry : routing.resolve) impl_->resolve = curl_slist_append(impl_->resolve, entry.c_str());
  for (const std::string& entry : routing.connect_to) {
    impl_->connect_to = curl_slist_append(impl_->connect_to, entry.c_str());
  }
  impl_->ca_file = std::move(routing.ca_file);
  impl_->curl = curl_easy_init();
}

ApiClient::~ApiClient() = default;

std::string ApiClient::Url() const {
  return impl_->settings.connection_string + "/livedata/" + impl_->settings.client_id + "/values";
}

base::Status ApiClient::postPoints(std::span<const buffer::IPoint> points) {
  if (points.empty()) return {};
  std::lock_guard lock(impl_->mu);
  base::Status posted = impl_->post(points);
  if (posted) base::ProcessHealth().Delivered(std::chrono::system_clock::now());  // for the status line
  return posted;
}

base::Result<std::string> ApiClient::ProbeReach() {
  std::lock_guard lock(impl_->mu);
  return impl_->probe();
}

base::Result<std::string> ApiClient::Impl::probe() {
  std::string url = settings.connection_string + "/livedata/" + settings.client_id + "/values";
  base::Result<UrlParts> parts = parseUrl(url);
  if (!parts) return std::unexpected(parts.error());
  if (curl == nullptr) return base::Fail("curl_easy_init failed");
  const std::string proxy =
      isLocalHost(parts->host) ? std::string() : (parts->scheme == "https" ? https_proxy : http_proxy);
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);  // TCP, proxy tunnel and TLS; no request
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  if (connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_reset(curl);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Fail(base::Sprintf("cannot reach \"%s\": %s", parts->for_text.c_str(), why.c_str()));
  }
  return proxy.empty() ? std::string("direct") : "via proxy " + proxy;
}

base::Status ApiClient::Impl::post(std::span<const buffer::IPoint> points) {
  const Steady::time_point deadline = Steady::now() + limits.total;
  std::string url = settings.connection_string + "/livedata/" + settings.client_id + "/values";

  base::Result<std::string> body = buffer::EncodePoints(points);
  if (!body) {
    logApi("Error creating request: " + body.error().text);
    return std::unexpected(body.error());
  }
  base::Result<UrlParts> parts = parseUrl(url);
  if (!parts) {
    logApi("Error creating request: " + parts.error().text);
    return std::unexpected(parts.error());
  }
  if (curl == nullptr) {
    base::Error e{"curl_easy_init failed"};
    logApi("Error creating request: " + e.text);
    return std::unexpected(e);
  }

  const std::string auth = "Authorization: Bearer " + settings.token;
  std::string method = "POST";
  bool send_body = true;
  bool send_auth = true;
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE];

  for (int redirects = 0;; ++redirects) {
    auto failExchange = [&](const std::string& why) -> base::Status {
      base::Error e{base::Sprintf("%s \"%s\": %s", opName(method).c_str(), parts->for_text.c_str(), why.c_str())};
      logApi("Error creating request: " + e.text);
      return std::unexpected(e);
    };
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return failExchange("call timed out");

    curl_easy_reset(curl);  // options only: open connections stay in the handle's pool
    errbuf[0] = '\0';
    ex = Exchange{};
    curl_slist* headers = nullptr;
    if (send_auth) headers = curl_slist_append(headers, auth.c_str());
    if (send_body) headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // send the body at once, without waiting for 100

    const bool https = parts->scheme == "https";
    const std::string proxy = isLocalHost(parts->host) ? std::string() : (https ? https_proxy : http_proxy);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvi-pumping-logger/1.0");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" = direct; curl must not read the environment
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limits.connect, left).count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 100L);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a tunnel's 200 is not the reply
    if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    if (connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    if (send_body) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!ex.head_done) {
      // No reply: resolution, connection, proxy, TLS, a timeout, or a connection lost before the head.
      return failExchange(rc == CURLE_OK ? "malformed reply" : why);
    }

    if (ex.code == 301 || ex.code == 302 || ex.code == 303 || ex.code == 307 || ex.code == 308) {
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (redirects == kMaxRedirects) return failExchange("stopped after 10 redirects");
        std::string next = location;
        base::Result<UrlParts> next_parts = parseUrl(next);
        if (!next_parts) return failExchange(next_parts.error().text);
        send_auth = send_auth && keepsAuthorization(*parts, *next_parts);
        if (ex.code <= 303) {
          method = "GET";
          send_body = false;
        }
        url = std::move(next);
        parts = std::move(next_parts);
        continue;
      }
      // A redirect without a target is judged like any other reply.
    }

    long http_version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &http_version);
    std::string status_text;
    if (http_version == CURL_HTTP_VERSION_1_0 || http_version == CURL_HTTP_VERSION_1_1) {
      std::size_t sp = ex.status_line.find(' ');
      status_text = sp == std::string::npos ? std::string() : ex.status_line.substr(sp + 1);
      status_text.erase(0, status_text.find_first_not_of(' '));
    } else {
      status_text = base::Sprintf("%ld %s", ex.code, reasonPhrase(ex.code));
    }
    status_text = base::Truncated(status_text, base::kLoggedValueCap);  // the server's reason, of any length

    if (ex.code != 200) {
      logApi("Error sending data to Korvi-API: " + status_text);
      return base::Fail("korvi api returned status " + status_text);
    }
    if (rc != CURLE_OK) {
      // The body of a 200 reply could not be read whole: the points may not have been taken.
      base::Error e{"Error reading body: " + why};
      logging::Error(e.text);
      return std::unexpected(e);
    }
    if (!ReplyAccepts(ex.body)) {
      logging::Info("Error sending data to Korvi-API: " + base::Truncated(ex.body, base::kLoggedValueCap));
      return base::Fail("korvi api returned unsuccessful payload");
    }
    return {};
  }
}

}  // namespace cloud
