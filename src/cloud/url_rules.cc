#include "cloud/url_rules.h"

#include <curl/curl.h>

#include <cctype>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace cloud {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The URL that `u` holds with its password replaced by "***"; empty when it has no password.
std::string withoutPassword(CURLU* u) {
  std::string out;
  char* password = nullptr;
  if (curl_url_get(u, CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) return out;
  curl_free(password);
  char* masked = nullptr;
  if (curl_url_set(u, CURLUPART_PASSWORD, "***", 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &masked, 0) == CURLUE_OK) {
    out = masked;
  }
  curl_free(masked);
  return out;
}

// `host` equals `parent` or is a subdomain of it; an IPv6 literal only equals.
bool isDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find(':') != std::string::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

}  // namespace

base::Result<UrlParts> ParseUrl(const std::string& url) {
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
  if (rc == CURLUE_OK) parts.for_text = withoutPassword(u);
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

std::string UrlForText(const std::string& url) {
  std::string out;
  if (CURLU* u = curl_url(); u != nullptr) {
    // A proxy is often given without its scheme ("user:pass@proxy:3128").
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
      out = withoutPassword(u);
      if (out.empty()) out = url;
    }
    curl_url_cleanup(u);
  }
  if (!out.empty()) return out;
  // Not a URL curl reads: whatever stands before its last "@" may be a password.
  std::size_t at = url.rfind('@');
  if (at == std::string::npos) return url;
  std::size_t scheme_end = url.find("://");
  std::size_t from = scheme_end == std::string::npos || scheme_end > at ? 0 : scheme_end + 3;
  return url.substr(0, from) + "***" + url.substr(at);
}

bool IsLocalHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string ProxyFor(const UrlParts& to, const Proxies& proxies) {
  if (IsLocalHost(to.host)) return {};
  return to.scheme == "https" ? proxies.https : proxies.http;
}

bool KeepsAuthorization(const UrlParts& from, const UrlParts& to) {
  if (from.scheme == "https" && to.scheme == "http") return false;
  return to.port == from.port && isDomainOrSubdomain(to.host, from.host);
}

base::Result<std::optional<Hop>> NextHop(const Hop& hop, long code, const char* location, int redirects) {
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (!redirect || location == nullptr) return std::nullopt;
  if (redirects == kMaxRedirects) return base::Fail("stopped after 10 redirects");
  base::Result<UrlParts> parts = ParseUrl(location);
  if (!parts) return std::unexpected(parts.error());
  Hop next = hop;
  next.send_auth = hop.send_auth && KeepsAuthorization(hop.parts, *parts);
  if (code <= 303) {
    next.method = "GET";
    next.send_body = false;
  }
  next.url = location;
  next.parts = std::move(*parts);
  return next;
}

}  // namespace cloud
