// The rules that choose a request's proxy and follow its redirects, as pure functions of URLs: no
// connection and no state. libcurl's URL parser reads the URLs.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace cloud {

// The proxies for the API's requests, as the environment names them; empty: none.
struct Proxies {
  std::string http;      // for http URLs
  std::string https;     // for https URLs
  std::string no_proxy;  // curl's list of hosts reached directly
};

// The parts of a URL that the proxy and redirect rules look at.
struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // lower case, without IPv6 brackets
  std::string port;      // the scheme's default port when the URL names none
  std::string for_text;  // the URL with any password replaced by "***", for messages
};

// The parts of `url`. Error: it does not parse ("parse \"<url>\": <why>"), or its scheme is neither http
// nor https ("Post \"<url>\": unsupported protocol scheme \"<scheme>\"", the URL as UrlForText shows it).
base::Result<UrlParts> ParseUrl(const std::string& url);

// `url` (the API's, a proxy's) as messages show it: a password in it replaced by "***"
// ("http://user:***@proxy:3128/"); a text that is not a URL loses whatever stands before its last "@".
std::string UrlForText(const std::string& url);

// "localhost", "::1" or a dotted address of 127.0.0.0/8.
bool IsLocalHost(const std::string& host);

// The proxy for a request to `to`: none (empty) for the local host, otherwise the one of its scheme.
std::string ProxyFor(const UrlParts& to, const Proxies& proxies);

// Whether the bearer token may go along from `from` to the redirect target `to`: the same host or a
// subdomain of it (an IPv6 literal only the same), the same port, and not down from https to http, where it
// would travel in clear.
bool KeepsAuthorization(const UrlParts& from, const UrlParts& to);

// One request of a post: the first to the API's URL, then one per redirect followed.
struct Hop {
  std::string url;
  UrlParts parts;
  std::string method = "POST";
  bool send_body = true;
  bool send_auth = true;
};

// The most redirects one post follows.
inline constexpr int kMaxRedirects = 10;

// The redirect policy: the hop after a reply with status `code` and the redirect target `location` (null:
// none), `redirects` having been followed before it. nullopt when the reply is final (a redirect without a
// target included). After 301/302/303 a GET without body follows, after 307/308 the same request; the token
// goes along only while KeepsAuthorization holds for every hop.
// Error: more than kMaxRedirects redirects ("stopped after 10 redirects"), or a target that ParseUrl refuses.
base::Result<std::optional<Hop>> NextHop(const Hop& hop, long code, const char* location, int redirects);

}  // namespace cloud
