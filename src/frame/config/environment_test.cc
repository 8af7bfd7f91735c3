/*
 * Feeds ReadEnvironment from maps instead of the process's environment, so the results do not
 * depend on the machine or on other tests. The tables cover trimming and defaults, the choice
 * between proxy spellings, and the policy name on its way through ReadEnvironment and then
 * CheckSecurityPolicy.
 */
#include "frame/config/environment.h"

#include <gtest/gtest.h>

#include <map>

namespace frame {
namespace {

// A name missing from the map is unset, while one mapped to "" is set but empty; the cases rely on
// that difference. Capturing `vars` by reference is enough because the lookup is used only during
// this call.
Environment readWith(const std::map<std::string, std::string>& vars) {
  return ReadEnvironment([&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Environment, PathsAreTrimmedAndFallBackWhenBlank) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want_storage;
    const char* want_pki;
    const char* want_metrics;
  };
  // One value goes into all three variables, so each row shows how the defaults differ: blank
  // input gives two built-in paths but an empty metrics file. Only the outer blanks go; "rel
  // dir/with blank" keeps its inner ones.
  const Case kCases[] = {
      {nullptr, "./storage/bufferdb", "/etc/korvi-gateway/pki", ""},
      {"", "./storage/bufferdb", "/etc/korvi-gateway/pki", ""},
      {" \t \n", "./storage/bufferdb", "/etc/korvi-gateway/pki", ""},
      {"  /data/dir  ", "/data/dir", "/data/dir", "/data/dir"},
      {"rel dir/with blank", "rel dir/with blank", "rel dir/with blank", "rel dir/with blank"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::map<std::string, std::string> vars;
    // With nullptr the map stays empty, which tests unset variables apart from empty ones.
    if (c.value) {
      for (const char* name : {"KORVI_PUMPING_LOGGER_STORAGE_PATH", "KORVI_PUMPING_LOGGER_PKI_PATH",
                               "KORVI_PUMPING_LOGGER_METRICS_FILE"}) {
        vars[name] = c.value;
      }
    }
    Environment env = readWith(vars);
    EXPECT_EQ(env.storage_path, c.want_storage);
    EXPECT_EQ(env.pki_path, c.want_pki);
    EXPECT_EQ(env.metrics_file, c.want_metrics);
  }
}

TEST(Environment, ProxiesTakeTheUpperCaseNameFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    cloud::Proxies want;
  };
  // The last row mixes the spellings: https comes from its lower-case name because the upper-case
  // one is unset, while NO_PROXY beats no_proxy, and http stays empty.
  const Case kCases[] = {
      {"none", {}, {}},
      {"upper case", {{"HTTP_PROXY", "http://u:1"}}, {.http = "http://u:1"}},
      {"lower case", {{"http_proxy", "http://l:1"}}, {.http = "http://l:1"}},
      {"upper case wins", {{"HTTP_PROXY", "http://u:1"}, {"http_proxy", "http://l:1"}}, {.http = "http://u:1"}},
      {"an empty upper case counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}}, {.http = "http://l:1"}},
      {"each scheme and the exemptions",
       {{"https_proxy", "http://s:1"}, {"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}},
       {.https = "http://s:1", .no_proxy = "a.test"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cloud::Proxies got = readWith(c.vars).proxies;
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

TEST(Environment, DsnAndNotificationSocketAsGiven) {
  Environment env = readWith({{"SENTRY_DSN", "https://k@reports.test/7"}, {"NOTIFY_SOCKET", "/run/systemd/notify"}});
  EXPECT_EQ(env.sentry_dsn, "https://k@reports.test/7");
  EXPECT_EQ(env.notify_socket, "/run/systemd/notify");
  Environment none = readWith({});
  EXPECT_EQ(none.sentry_dsn, "");
  EXPECT_EQ(none.notify_socket, "");
}

TEST(Environment, SecurityPolicyIsTrimmedDefaultsToBasic256Sha256AndIsChecked) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;   // canonical; nullptr: refused
  };
  // Names match without regard to case and come back in canonical spelling, so
  // "aes256_sha256_rsapss" becomes "Aes256_Sha256_RsaPss". "None" is refused, and so is a list,
  // even one made of two allowed names.
  const Case kCases[] = {
      {nullptr, "Basic256Sha256"},
      {"  ", "Basic256Sha256"},
      {" best\n", "best"},
      {"aes256_sha256_rsapss", "Aes256_Sha256_RsaPss"},
      {"Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep"},
      {"None", nullptr},
      {"Basic256Sha256,best", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::map<std::string, std::string> vars;
    if (c.value) vars = {{"KORVI_PUMPING_LOGGER_SECURITY_POLICY", c.value}};
    base::Result<std::string> got = CheckSecurityPolicy(readWith(vars));
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      // The message must name the variable and open a quote for the value, so that whoever reads
      // it knows which setting to correct.
      EXPECT_NE(got.error().text.find("KORVI_PUMPING_LOGGER_SECURITY_POLICY=\""), std::string::npos)
          << got.error().text;
      EXPECT_NE(got.error().text.find("allowed: Aes256_Sha256_RsaPss, Aes128_Sha256_RsaOaep, Basic256Sha256, best"),
                std::string::npos)
          << got.error().text;
    } else {
      // Asserted, because `*got` below may only be read when there is a value.
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace frame
