/*
 * Checks endpoint selection, setting parsing and refusal hints with tables of hand-built endpoints
 * and errors, so no server, socket or file is needed. SCOPED_TRACE puts the row's name, or its
 * input value, into a failure message, and a new case is simply one more row. An empty expected
 * text stands for no endpoint or no hint; in the parser's table a null pointer stands for a
 * refusal instead, because there the empty string is itself an input.
 */
#include "opcua/client.h"

#include <gtest/gtest.h>

#include "opcua/client_tls.h"
#include "opcua/crypto/rsa_policies.h"

namespace opcua {
namespace {

// Selection runs here without a setting argument, so the default policy, Basic256Sha256, is the
// only one considered. The URLs are mere labels that tell which endpoint won. The level of 200 on
// the None endpoint shows that levels are compared only after policy and mode have matched.
TEST(SelectSecureEndpoint, HighestLevelOfBasic256Sha256WithSignAndEncryptFirstListedAmongEquals) {
  const std::string b256(kSecurityPolicyBasic256Sha256Uri);
  const std::string none(kSecurityPolicyNoneUri);
  auto ep = [](std::string url, std::string policy, SecurityMode mode, uint8_t level) {
    EndpointInfo e;
    e.url = std::move(url);
    e.security_policy_uri = std::move(policy);
    e.security_mode = mode;
    e.security_level = level;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<EndpointInfo> endpoints;
    std::string want;  // url; empty: none
  };
  const Case kCases[] = {
      {"nothing offered", {}, ""},
      {"only None", {ep("a", none, SecurityMode::kNone, 0)}, ""},
      {"Basic256Sha256 with Sign only", {ep("a", b256, SecurityMode::kSign, 5)}, ""},
      {"levels 1 and 3",
       {ep("one", b256, SecurityMode::kSignAndEncrypt, 1), ep("three", b256, SecurityMode::kSignAndEncrypt, 3)},
       "three"},
      {"equal levels",
       {ep("first", b256, SecurityMode::kSignAndEncrypt, 3), ep("second", b256, SecurityMode::kSignAndEncrypt, 3)},
       "first"},
      {"a higher level of another policy does not count",
       {ep("none", none, SecurityMode::kNone, 200), ep("b256", b256, SecurityMode::kSignAndEncrypt, 1)},
       "b256"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<EndpointInfo> got = SelectSecureEndpoint(c.endpoints);
    EXPECT_EQ(got ? got->url : "", c.want);
  }
}

// Covers the setting argument: a named policy is taken or nothing is, while "best" goes down the
// policies by strength and looks at levels only within one policy.
TEST(SelectSecureEndpoint, TheSettingPicksItsPolicyAndBestTheStrongestOfferedNeverALesserOne) {
  const std::string b256(kSecurityPolicyBasic256Sha256Uri), aes128(kSecurityPolicyAes128Sha256RsaOaepUri),
      aes256(kSecurityPolicyAes256Sha256RsaPssUri), none(kSecurityPolicyNoneUri);
  auto ep = [](std::string policy, SecurityMode mode, uint8_t level = 1) {
    EndpointInfo e;
    // Builds a URL that identifies the endpoint by itself: Basic256Sha256 with Sign at level 1
    // gives "Basic256Sha256/Sign@1", and with SignAndEncrypt "Basic256Sha256@1". The policy is
    // read here before it is moved from below; the other order would read a moved-from string.
    e.url = policy.substr(policy.find('#') + 1) + (mode == SecurityMode::kSign ? "/Sign" : "") + "@" +
            std::to_string(level);
    e.security_policy_uri = std::move(policy);
    e.security_mode = mode;
    e.security_level = level;
    return e;
  };
  const auto kSE = SecurityMode::kSignAndEncrypt;
  // Levels run against strength on purpose: Basic256Sha256 has 9 and Aes256_Sha256_RsaPss only 1.
  // A selection that went by level alone would return "Basic256Sha256@9" for "best" and fail the
  // first case.
  const std::vector<EndpointInfo> all = {ep(none, SecurityMode::kNone, 0), ep(b256, kSE, 9), ep(aes128, kSE, 2),
                                         ep(aes256, kSE, 1)};
  struct Case {
    const char* name;
    std::vector<EndpointInfo> endpoints;
    std::string_view setting;
    std::string want;  // url; empty: none
  };
  const Case kCases[] = {
      {"best of all three: the strongest policy, whatever its level", all, "best", "Aes256_Sha256_RsaPss@1"},
      {"each by name", all, "Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep@2"},
      {"Basic256Sha256 by name", all, "Basic256Sha256", "Basic256Sha256@9"},
      {"best without Aes256", {ep(b256, kSE), ep(aes128, kSE)}, "best", "Aes128_Sha256_RsaOaep@1"},
      {"best with Aes256 only for Sign", {ep(aes256, SecurityMode::kSign), ep(b256, kSE)}, "best", "Basic256Sha256@1"},
      {"best with nothing secured", {ep(none, SecurityMode::kNone)}, "best", ""},
      {"a policy not offered is not replaced by another", {ep(aes256, kSE), ep(b256, kSE)}, "Aes128_Sha256_RsaOaep",
       ""},
      {"an unknown setting picks nothing", all, "Basic128Rsa15", ""},
      {"the highest level of the policy", {ep(aes256, kSE, 1), ep(aes256, kSE, 4), ep(b256, kSE, 9)}, "best",
       "Aes256_Sha256_RsaPss@4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<EndpointInfo> got = SelectSecureEndpoint(c.endpoints, c.setting);
    EXPECT_EQ(got ? got->url : "", c.want);
  }
  // The text follows the order in which the endpoints are listed, not their strength, so None
  // comes first here.
  EXPECT_EQ(OfferedSecurity(all), "None/None, Basic256Sha256/SignAndEncrypt, Aes128_Sha256_RsaOaep/SignAndEncrypt, "
                                  "Aes256_Sha256_RsaPss/SignAndEncrypt");
  EXPECT_EQ(OfferedSecurity({}), "no endpoint");
}

// The refused rows include a prefix of a valid name ("Basic256"), the unsecured "None", an empty
// value and a name with a trailing blank, so neither partial matching nor trimming can slip in
// unnoticed.
TEST(ParseSecurityPolicySetting, TakesThePolicyNamesAndBestInAnyCaseAndNamesTheAllowedValuesOtherwise) {
  struct Case {
    const char* value;
    const char* want;  // canonical; null: refused
  };
  const Case kCases[] = {
      {"Basic256Sha256", "Basic256Sha256"},
      {"aes128_sha256_rsaoaep", "Aes128_Sha256_RsaOaep"},
      {"AES256_SHA256_RSAPSS", "Aes256_Sha256_RsaPss"},
      {"Best", "best"},
      {"Basic256", nullptr},
      {"None", nullptr},
      {"", nullptr},
      {"Aes256_Sha256_RsaPss ", nullptr},  // the frame trims; the parser takes what it is given
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    base::Result<std::string> got = ParseSecurityPolicySetting(c.value, "SETTING");
    if (c.want == nullptr) {
      // ASSERT rather than EXPECT: the next check reads the error, which exists only if parsing
      // failed. The other branch guards its dereference of the value in the same way.
      ASSERT_FALSE(got);
      // The expected text also fixes the order of the policy table, strongest first, on which the
      // choice for "best" relies.
      EXPECT_EQ(got.error().text, "SETTING=\"" + std::string(c.value) +
                                      "\" is not a security policy of this service; allowed: Aes256_Sha256_RsaPss, "
                                      "Aes128_Sha256_RsaOaep, Basic256Sha256, best");
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RefusalHint, NamesTheCureOnThePlcOnlyForTheServersOwnRefusals) {
  const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x01};  // any bytes: the hint names their SHA-1
  const std::string thumbprint = Sha1ThumbprintHex(cert);
  // The last member, true, marks the error as sent by the server. The rows that build base::Error
  // directly leave it out, and one of them has the same status as a refusal by the server yet must
  // give no hint.
  auto from_server = [](StatusCode code) { return base::Error{"server sent error", code, true}; };
  struct Case {
    const char* name;
    base::Error error;
    Bytes certificate;
    std::string want;  // a part of the hint; empty: no hint
  };
  // The rows with an empty certificate separate the two kinds of hint: a certificate refusal needs
  // a certificate to name, while a missing subscription slot is reported without one.
  const Case kCases[] = {
      {"certificate untrusted", from_server(0x801A0000), cert, "SHA-1 thumbprint " + thumbprint},
      {"security checks failed", from_server(kBadSecurityChecksFailed), cert,
       "must trust the certificate in /var/lib/x/cert.pem"},
      {"no certificate of ours (None)", from_server(kBadSecurityChecksFailed), {}, ""},
      {"our own check failed", base::Error{"opcua: message signature is invalid", kBadSecurityChecksFailed}, cert, ""},
      {"too many sessions", from_server(kBadTooManySessions), cert, "no session slot left (BadTooManySessions)"},
      {"too many subscriptions", from_server(kBadTooManySubscriptions), {}, "no subscription slot left"},
      {"wrong password", from_server(kBadUserAccessDenied), cert, ""},
      {"refused connection", base::Error{"dial tcp: connection refused"}, cert, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string hint = RefusalHint(c.error, "/var/lib/x/cert.pem", c.certificate);
    if (c.want.empty()) {
      EXPECT_EQ(hint, "");
    } else {
      // Only a characteristic part is looked for, so the wording around it can change; a case
      // without a hint must give exactly the empty string.
      EXPECT_NE(hint.find(c.want), std::string::npos) << hint;
    }
  }
}

}  // namespace
}  // namespace opcua
