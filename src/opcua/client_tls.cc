/*
 * Prepares a secured session and keeps its certificate current. SecureSessionOptions asks the
 * server for its endpoints, picks one, starts the certificate rollover and fills in the session
 * options, among them two callbacks. The session calls these at connect time: the first checks the
 * server certificate and builds the policy from the pair then in use, the second hands out that
 * same pair. WatchCertificates runs beside this on its own thread, renews the pair in the shared
 * CertificateRollover and asks for a reconnect, through which the new pair comes into use.
 */
#include "opcua/client_tls.h"

#include <algorithm>

#include "base/strings.h"
#include "log/logger.h"
#include "opcua/codec/status.h"
#include "opcua/crypto/certificate.h"
#include "opcua/crypto/rsa_policies.h"
#include "opcua/crypto/trust_store.h"
#include "opcua/socket.h"

namespace opcua {
namespace {

constexpr std::chrono::hours kLongestCertificateWait{1};  // the system clock may jump: look again within the hour

// Statuses with which a server refuses a client certificate it does not trust or accept.
bool refusesCertificate(StatusCode code) {
  // These two statuses are tested by value because the name test below need not catch them; the
  // other certificate statuses are recognised by the common prefix of their names.
  if (code == kBadSecurityChecksFailed || code == kBadNoValidCertificates) return true;
  const StatusInfo* info = FindStatus(code);
  return info != nullptr && std::string_view(info->name).starts_with("BadCertificate");
}

bool signsAndEncrypts(const EndpointInfo& e) {
  return e.security_mode == SecurityMode::kSignAndEncrypt;
}

// Warns when the server's key is outside the chosen policy's key lengths: every connect attempt fails then.
void warnIfServerKeyUnfit(const RsaPolicy& policy, const Bytes& server_certificate, logging::Logger& log) {
  base::Result<std::shared_ptr<EVP_PKEY>> key = CertificatePublicKey(server_certificate);
  if (!key) return;  // the connect attempt says why
  // An unfit key only causes a warning, and the set-up goes on; the failure itself is left to the
  // connect attempts.
  if (base::Status fits = CheckKeyLength(policy, key->get(), "server"); !fits) {
    log.Warning("The PLC's certificate does not suit " + std::string(policy.name) + " (" + fits.error().text +
                "): the PLC refuses or fails every connection with it; give the PLC a certificate with a key of that "
                "length, or choose another policy");
  }
}

}  // namespace

void WatchCertificates(std::stop_token stop, std::shared_ptr<CertificateRollover> certificates, Session& session,
                       base::Clock& clock) {
  bool reconnect = false;  // the pair changed and the channel still runs on the old one
  for (;;) {
    std::chrono::system_clock::time_point now = clock.NowUtc();
    if (certificates->Tick(now)) reconnect = true;
    // Runs after Tick, so that the policy factory already finds the new pair when the session
    // connects again. When Reconnect returns false the flag stays set and the next round tries
    // again, even if Tick then reports no change.
    if (reconnect) reconnect = !session.Reconnect("opcua: the client certificate was renewed");
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(certificates->NextTick(now) - now);
    if (reconnect) wait = std::chrono::milliseconds(0);  // a keep-alive read was under way: again in a second
    // The clamp sets both ends of the pause: a next tick 30 days away gives one hour, and one
    // already past, or the zero of a pending reconnect, gives one second. The lower end also keeps
    // the loop from spinning.
    if (!clock.SleepFor(std::clamp<std::chrono::milliseconds>(wait, std::chrono::seconds(1), kLongestCertificateWait),
                        stop)) {
      return;
    }
  }
}

const char* SecurityModeName(SecurityMode mode) {
  switch (mode) {
    case SecurityMode::kNone: return "None";
    case SecurityMode::kSign: return "Sign";
    case SecurityMode::kSignAndEncrypt: return "SignAndEncrypt";
  }
  // Reached when the value, cast from a number on the wire, is not one of the enumerators. The
  // switch has no default, so compilers can warn when an enumerator is missing.
  return "Invalid";
}

std::string PolicyName(std::string_view uri) {
  std::size_t hash = uri.rfind('#');
  return std::string(hash == std::string_view::npos ? uri : uri.substr(hash + 1));
}

std::string OfferedSecurity(const std::vector<EndpointInfo>& endpoints) {
  std::vector<std::string> seen;
  for (const EndpointInfo& e : endpoints) {
    std::string item = PolicyName(e.security_policy_uri) + "/" + SecurityModeName(e.security_mode);
    // The linear search keeps the order in which the server lists its endpoints, which a set would
    // lose; lists are short. Two endpoints that differ only in URL or level give one item.
    if (std::find(seen.begin(), seen.end(), item) == seen.end()) seen.push_back(std::move(item));
  }
  if (seen.empty()) return "no endpoint";
  std::string out;
  for (const std::string& item : seen) out += (out.empty() ? "" : ", ") + item;
  return out;
}

base::Status SecureSessionOptions(const std::string& endpoint, const OpcuaOptions& options, base::Clock& clock,
                                  logging::Logger& log, SessionOptions& out,
                                  std::shared_ptr<CertificateRollover> certificates) {
  // The endpoints are fetched once, here. Later connect attempts reuse the chosen policy and
  // server certificate, so a server that changes either needs a new set-up.
  base::Result<std::vector<EndpointInfo>> endpoints = Session::GetEndpoints(endpoint, clock);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::optional<EndpointInfo> chosen = SelectSecureEndpoint(*endpoints, options.security_policy);
  if (!chosen) {
    log.Warning(base::Sprintf("The PLC offers no endpoint with %s and SignAndEncrypt (security policy setting %s); it "
                              "offers %s",
                              options.security_policy == kBestSecurityPolicy
                                  ? "Aes256_Sha256_RsaPss, Aes128_Sha256_RsaOaep or Basic256Sha256"
                                  : options.security_policy.c_str(),
                              options.security_policy.c_str(), OfferedSecurity(*endpoints).c_str()));
    return base::Fail("Failed to find suitable endpoint");
  }
  log.Info("*" + chosen->security_policy_uri + "MessageSecurityModeSignAndEncrypt");
  // The lookup cannot come back empty: SelectSecureEndpoint returns only endpoints whose URI
  // equals that of a policy in the table. The reference is kept by the factory below, beyond this
  // call.
  const RsaPolicy& policy = *FindRsaPolicy(chosen->security_policy_uri);
  log.Info(base::Sprintf("OPC UA security policy %.*s with SignAndEncrypt (setting %s; the PLC offers %s)",
                         static_cast<int>(policy.name.size()), policy.name.data(), options.security_policy.c_str(),
                         OfferedSecurity(*endpoints).c_str()));
  warnIfServerKeyUnfit(policy, chosen->server_certificate, log);
  if (options.on_security_policy) options.on_security_policy(std::string(policy.name));

  if (!certificates) {
    certificates =
        std::make_shared<CertificateRollover>(options.cert_file, options.key_file, std::string(kApplicationUri), log,
                                              /*renews=*/false, base::RealFiles(), options.clock_plausible_from);
  }
  // The server certificate is handed over before Start.
  certificates->WatchServerCertificate(chosen->server_certificate);
  if (base::Status started = certificates->Start(clock.NowUtc()); !started) return started;
  base::Result<ClientKeyPair> pair = certificates->Current();
  // A pair that did not load passes this test and skips the block below, so the set-up still
  // succeeds; the factory then returns an error at each connect attempt. Only a loaded key of
  // another type ends the set-up here.
  if (pair && !IsRsaKey(*pair)) return base::Fail("Invalid private key");
  if (pair) {
    out.client_key = pair->key;
    out.client_certificate = pair->certificate;
    if (options.health != nullptr) options.health->ClientCertificate(CertificateExpiry(pair->certificate));  // metrics
    // The application URI found with the certificate replaces the default one, because OPC UA
    // servers compare the URI a client states with the one in its certificate.
    if (!pair->application_uri.empty()) out.application_uri = pair->application_uri;
  }

  out.channel_policy_uri = chosen->security_policy_uri;
  out.channel_mode = SecurityMode::kSignAndEncrypt;
  out.server_certificate = chosen->server_certificate;
  UserNameIdentity user{options.user_name, options.password, "", ""};
  // The first user-name token the endpoint lists is taken. Without one, the policy id and token
  // policy stay empty and the user name and password are still set.
  for (const EndpointInfo::UserToken& t : chosen->user_tokens) {
    if (t.token_type != kUserTokenUserName) continue;
    user.policy_id = t.policy_id;
    user.token_policy_uri = t.security_policy_uri;
    break;
  }
  out.user = std::move(user);

  TrustStore trust(options.pki_path);
  base::Result<Endpoint> parsed = ParseEndpoint(endpoint);
  // An endpoint text that does not parse leaves the expected host empty instead of ending the
  // set-up.
  ExpectedServer expected{chosen->server_application_uri, parsed ? parsed->host : std::string()};
  // Both run on the session's I/O thread, one after the other: the pair a policy was made with is the
  // one the session signs with.
  auto handed = std::make_shared<ClientKeyPair>();
  auto warned = std::make_shared<std::string>();  // the trust store's last warnings, logged once
  // Runs at each connect attempt. The clock and log are held by reference and must outlive the
  // session, while the trust store, expected server and certificate are copies. The shared
  // pointers carry the pair and the last warnings from one attempt to the next.
  out.new_policy = [trust, expected, &clock, &log, health = options.health, rsa = &policy, certificates, handed, warned,
                    server = out.server_certificate]() -> base::Result<std::unique_ptr<SecurityPolicy>> {
    // Asked for anew each time, because the watch thread may have replaced the pair since the last
    // attempt.
    base::Result<ClientKeyPair> pair = certificates->Current();
    if (!pair || pair->key == nullptr) {
      return base::Fail("opcua: " + std::string(rsa->name) + " needs the client's private key and certificate");
    }
    base::Result<std::vector<std::string>> trusted = trust.Check(server, expected, clock.NowUtc());
    // An untrusted server ends the attempt before the pair is handed on, so the pair from the
    // previous attempt stays in place.
    if (!trusted) return std::unexpected(trusted.error());
    if (health != nullptr) health->PlcCertificate(CertificateExpiry(server));  // for the metrics
    std::string warnings;
    for (const std::string& w : *trusted) warnings += w + "\n";
    // The joined text is compared as a whole: the same warnings at ten attempts are logged once,
    // and a set that changes is logged again in full. At first the stored text is empty, so no
    // warnings means no log line.
    if (warnings != *warned) {
      for (const std::string& w : *trusted) log.Warning(w);
      *warned = std::move(warnings);
    }
    *handed = *pair;
    if (health != nullptr) health->ClientCertificate(CertificateExpiry(pair->certificate));  // for the metrics
    return NewRsaSecurityPolicy(*rsa, SecurityMode::kSignAndEncrypt, pair->key, pair->certificate, server);
  };
  out.channel_client_pair = [handed] { return std::make_pair(handed->key, handed->certificate); };
  return {};
}

std::string RefusalHint(const base::Error& e, const std::string& cert_file, const Bytes& client_certificate) {
  // Errors raised on our side can carry the same status codes, so the origin is tested before the
  // code is looked at.
  if (!e.from_peer) return "";
  StatusCode code = e.opcua_status;
  if (code == kBadTooManySessions || code == kBadTooManySubscriptions) {
    return base::Sprintf(
        "The PLC has no %s left (%s): sessions that clients left open (after a crash, a kill or a power cut) "
        "hold theirs until their timeout runs out, and free them then by themselves; an operator can also close "
        "them on the PLC. This service asks for a session timeout of %.0f s",
        code == kBadTooManySessions ? "session slot" : "subscription slot", FindStatus(code)->name,
        kSessionTimeoutMs / 1000);
  }
  // Without a certificate there is no thumbprint to name, and a session without security has sent
  // none.
  if (refusesCertificate(code) && !client_certificate.empty()) {
    return base::Sprintf(
        "The PLC refused this client's certificate (%s): the PLC's OPC UA server must trust the certificate in "
        "%s (SHA-1 thumbprint %s); add it to the PLC's trusted client certificates",
        FindStatus(code) != nullptr ? FindStatus(code)->name : base::Sprintf("0x%08X", code).c_str(),
        cert_file.c_str(), Sha1ThumbprintHex(client_certificate).c_str());
  }
  return "";
}

std::optional<EndpointInfo> SelectSecureEndpoint(const std::vector<EndpointInfo>& endpoints,
                                                 std::string_view setting) {
  // The policies the setting allows, strongest first.
  std::vector<const RsaPolicy*> allowed;
  // An unknown setting leaves the list empty, so the loop below is skipped and nothing is chosen;
  // there is no fallback to a default policy.
  if (setting == kBestSecurityPolicy) {
    allowed.assign(RsaPolicies().begin(), RsaPolicies().end());
  } else if (const RsaPolicy* p = FindRsaPolicy(setting)) {
    allowed.push_back(p);
  }
  for (const RsaPolicy* policy : allowed) {
    const EndpointInfo* best = nullptr;
    for (const EndpointInfo& e : endpoints) {
      if (e.security_policy_uri != policy->uri || !signsAndEncrypts(e)) continue;
      // Strictly greater, so the first listed stays among equals: levels 3, 3 keep the first, and
      // 1, 3 move to the second.
      if (best == nullptr || e.security_level > best->security_level) best = &e;
    }
    // Returning inside the policy loop puts strength before level: a matching Aes256_Sha256_RsaPss
    // endpoint at level 1 wins over Basic256Sha256 at level 9.
    if (best != nullptr) return *best;
  }
  return std::nullopt;
}

}  // namespace opcua
