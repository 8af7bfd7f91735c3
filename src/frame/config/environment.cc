/*
 * Collects the environment into one Environment value through a lookup function, so that tests can
 * put a map in place of the process. Paths, the metrics file and the policy name are trimmed and
 * get a default when blank, proxies choose between two spellings, and the DSN and the notify
 * socket are taken as they are. Reading does not fail: a bad policy name is only reported by
 * CheckSecurityPolicy.
 */
#include "frame/config/environment.h"

#include <cstdlib>

#include "base/strings.h"
#include "opcua/client_options.h"
#include "opcua/crypto/trust_store.h"

namespace frame {
namespace {

// The trimmed value, or `fallback` when that leaves nothing (paths and names alike).
std::string pathOr(const Getenv& getenv, const char* name, const char* fallback) {
  std::optional<std::string> value = getenv(name);
  // A view into `value`, which must outlive it; the return copies the text.
  std::string_view path = value ? base::TrimSpace(*value) : std::string_view();
  return path.empty() ? std::string(fallback) : std::string(path);
}

// The upper-case name wins when it is set and not empty (curl alone would ignore an upper-case
// HTTP_PROXY).
std::string upperFirst(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::optional<std::string> value = getenv(name);
    // Returned as written, blanks included, unlike the values that go through pathOr.
    if (value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Environment ReadEnvironment(const Getenv& given) {
  // When `given` is empty this binds to a temporary, whose life the const reference extends to the
  // end of the function.
  const Getenv& getenv = given ? given : Getenv(ProcessEnv);
  Environment env;
  env.sentry_dsn = getenv("SENTRY_DSN").value_or("");
  env.storage_path = pathOr(getenv, "KORVI_PUMPING_LOGGER_STORAGE_PATH", kDefaultStoragePath);
  env.pki_path = pathOr(getenv, "KORVI_PUMPING_LOGGER_PKI_PATH", opcua::kDefaultPkiPath);
  env.metrics_file = pathOr(getenv, "KORVI_PUMPING_LOGGER_METRICS_FILE", "");
  env.proxies.http = upperFirst(getenv, "HTTP_PROXY", "http_proxy");
  env.proxies.https = upperFirst(getenv, "HTTPS_PROXY", "https_proxy");
  env.proxies.no_proxy = upperFirst(getenv, "NO_PROXY", "no_proxy");
  env.notify_socket = getenv("NOTIFY_SOCKET").value_or("");
  env.security_policy = pathOr(getenv, kSecurityPolicyVariable, std::string(opcua::kDefaultSecurityPolicy).c_str());
  return env;
}

base::Result<std::string> CheckSecurityPolicy(const Environment& env) {
  return opcua::ParseSecurityPolicySetting(env.security_policy, kSecurityPolicyVariable);
}

}  // namespace frame
