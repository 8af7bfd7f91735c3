#include "cloud/url_rules.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

UrlParts parts(const std::string& url) {
  base::Result<UrlParts> p = ParseUrl(url);
  EXPECT_TRUE(p) << url << ": " << p.error().text;
  return p ? *p : UrlParts{};
}

TEST(UrlRulesTest, ParseUrlGivesLowerCaseSchemeAndHostAndTheDefaultPort) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* for_text;
  };
  const Case kCases[] = {
      {"https://API.Example.com/v1", "https", "api.example.com", "443", "https://API.Example.com/v1"},
      {"HTTP://api.example.com:8080/v1", "http", "api.example.com", "8080", "HTTP://api.example.com:8080/v1"},
      {"http://[::1]:9000/", "http", "::1", "9000", "http://[::1]:9000/"},
      {"https://user:secret@api.example.com/v1", "https", "api.example.com", "443",
       "https://user:***@api.example.com/v1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    UrlParts p = parts(c.url);
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.for_text, c.for_text);
  }
}

TEST(UrlRulesTest, ParseUrlRefusesWhatIsNotAnHttpUrl) {
  struct Case {
    const char* url;
    const char* error_start;
  };
  const Case kCases[] = {
      {"ftp://files.example.com/v1", "Post \"ftp://files.example.com/v1\": unsupported protocol scheme \"ftp\""},
      {"ftp://user:secret@files.example.com/", "Post \"ftp://user:***@files.example.com/\": unsupported protocol"},
      {"api.example.com/v1", "parse \"api.example.com/v1\": "},
      {"", "parse \"\": "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    base::Result<UrlParts> p = ParseUrl(c.url);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text.starts_with(c.error_start)) << p.error().text;
  }
}

TEST(UrlRulesTest, UrlForTextHidesThePasswordOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case kCases[] = {
      {"http://user:secret@proxy.example:3128", "http://user:***@proxy.example:3128/"},
      {"user:secret@proxy.example:3128", "http://user:***@proxy.example:3128/"},  // no scheme, as proxies come
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"http://user@proxy.example:3128", "http://user@proxy.example:3128"},
      {"", ""},
      {"http://us er:sec ret@pro xy", "http://***@pro xy"},  // not a URL: everything before the last "@"
      {"us er:sec ret@pro xy", "***@pro xy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlForText(c.url), c.want);
  }
}

TEST(UrlRulesTest, ProxyForTakesTheSchemesProxyExceptForTheLocalHost) {
  const Proxies proxies{"http://plain-proxy:3128", "http://tls-proxy:3128", ""};
  struct Case {
    const char* url;
    const char* want;
  };
  const Case kCases[] = {
      {"http://api.example.com/", "http://plain-proxy:3128"},
      {"https://api.example.com/", "http://tls-proxy:3128"},
      {"https://localhost:8443/", ""},
      {"http://LOCALHOST/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://127.255.3.4/", ""},
      {"http://[::1]:8080/", ""},
      {"http://127.example.com/", "http://plain-proxy:3128"},  // a name, not a loopback address
      {"http://128.0.0.1/", "http://plain-proxy:3128"},
      {"https://localhost.example.com/", "http://tls-proxy:3128"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ProxyFor(parts(c.url), proxies), c.want);
  }
  EXPECT_EQ(ProxyFor(parts("https://api.example.com/"), Proxies{}), "");
}

TEST(UrlRulesTest, AuthorizationStaysOnTheHostItsSubdomainsAndPortAndNeverDropsToHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool keeps;
  };
  const Case kCases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v2", true},
      {"https://api.example.com/v1", "https://API.example.com:443/v2", true},
      {"https://api.example.com/v1", "https://eu.api.example.com/v1", true},
      {"http://api.example.com/v1", "https://api.example.com:80/v1", true},  // up to TLS, same port
      {"http://api.example.com/v1", "https://api.example.com/v1", false},    // 80 -> 443
      {"https://api.example.com/v1", "http://api.example.com:443/v1", false},
      {"https://api.example.com/v1", "https://example.com/v1", false},
      {"https://api.example.com/v1", "https://evilapi.example.com/v1", false},
      {"https://api.example.com/v1", "https://api.example.com.evil.test/v1", false},
      {"https://api.example.com/v1", "https://api.example.com:8443/v1", false},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
      {"http://[::1]:8080/", "http://[1::1]:8080/x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(KeepsAuthorization(parts(c.from), parts(c.to)), c.keeps);
  }
}

TEST(UrlRulesTest, NextHopFollowsRedirectsByStatus) {
  Hop first;
  first.url = "https://api.example.com/v1";
  first.parts = parts(first.url);
  struct Case {
    long code;
    const char* location;
    bool follows;
    const char* method;
    bool send_body;
    bool send_auth;
  };
  const Case kCases[] = {
      {200, "https://api.example.com/v2", false, "", false, false},
      {304, "https://api.example.com/v2", false, "", false, false},
      {302, nullptr, false, "", false, false},  // a redirect without a target is final
      {301, "https://api.example.com/v2", true, "GET", false, true},
      {302, "https://api.example.com/v2", true, "GET", false, true},
      {303, "https://eu.api.example.com/v2", true, "GET", false, true},
      {307, "https://api.example.com/v2", true, "POST", true, true},
      {308, "https://other.example.com/v2", true, "POST", true, false},
      {307, "http://api.example.com:443/v2", true, "POST", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + (c.location ? c.location : "(none)"));
    base::Result<std::optional<Hop>> next = NextHop(first, c.code, c.location, 0);
    ASSERT_TRUE(next) << next.error().text;
    ASSERT_EQ(next->has_value(), c.follows);
    if (!c.follows) continue;
    const Hop& hop = **next;
    EXPECT_EQ(hop.url, c.location);
    EXPECT_EQ(hop.parts.host, parts(c.location).host);
    EXPECT_EQ(hop.method, c.method);
    EXPECT_EQ(hop.send_body, c.send_body);
    EXPECT_EQ(hop.send_auth, c.send_auth);
  }
}

TEST(UrlRulesTest, NextHopKeepsADroppedTokenDroppedAndStopsAfterTenRedirects) {
  Hop hop;
  hop.url = "https://api.example.com/v1";
  hop.parts = parts(hop.url);
  base::Result<std::optional<Hop>> away = NextHop(hop, 307, "https://other.example.com/v1", 0);
  ASSERT_TRUE(away && *away);
  base::Result<std::optional<Hop>> back = NextHop(**away, 307, "https://api.example.com/v1", 1);
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->send_auth);

  EXPECT_TRUE(NextHop(hop, 302, "https://api.example.com/v1", kMaxRedirects - 1));
  base::Result<std::optional<Hop>> stopped = NextHop(hop, 302, "https://api.example.com/v1", kMaxRedirects);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "stopped after 10 redirects");

  base::Result<std::optional<Hop>> bad = NextHop(hop, 302, "ftp://files.example.com/", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Post \"ftp://files.example.com/\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace cloud
