/*
 * Turns the text of the security policy setting into one canonical spelling, comparing without
 * letter case against the policy table and then "best". Matching and the error's list both read
 * that table, so a policy added there is accepted and listed at once.
 */
#include "opcua/client_options.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "opcua/crypto/rsa_policies.h"

namespace opcua {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char can
           // hold, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<std::string> ParseSecurityPolicySetting(std::string_view value, std::string_view setting_name) {
  for (const RsaPolicy* p : RsaPolicies()) {
    if (equalIgnoringCase(value, p->name)) return std::string(p->name);
  }
  if (equalIgnoringCase(value, kBestSecurityPolicy)) return std::string(kBestSecurityPolicy);
  std::string allowed;
  for (const RsaPolicy* p : RsaPolicies()) allowed += std::string(p->name) + ", ";
  return base::Fail(base::Sprintf("%.*s=\"%.*s\" is not a security policy of this service; allowed: %sbest",
                                  static_cast<int>(setting_name.size()), setting_name.data(),
                                  static_cast<int>(value.size()), value.data(), allowed.c_str()));
}

}  // namespace opcua
