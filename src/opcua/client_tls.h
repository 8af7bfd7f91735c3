// The TLS set-up of the OPC UA client: choosing the server's endpoint, the client certificate and key it
// keeps or makes and renews, the trust store check at each connect attempt, and the hints for refusals.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "opcua/client_options.h"
#include "opcua/core/constants.h"
#include "opcua/crypto/certificate_rollover.h"
#include "opcua/session.h"

namespace opcua {

// The TLS part of `out` for `endpoint`: asks the server for its endpoints and takes the one
// SelectSecureEndpoint chooses for options.security_policy: its policy (logged on `log`, as everything here,
// with what the server offers,
// and told to options.on_security_policy), certificate and user-name token policy; warns when the server's
// key is outside the policy's key lengths; starts `certificates` (keeps, renews or makes our certificate and
// key, logged as it goes; see CertificateRollover) and takes its pair; the user name; a policy factory that
// takes the pair in use at each connect attempt and checks the server certificate against the trust store
// (its warnings logged once while they stay the same); the certificates in use are told to options.health.
// `certificates` null: a pair in options.cert_file and
// key_file that is kept or made but never renewed (one-off sessions). Error, with the text the service ends
// with: the endpoints cannot be had, none is suitable ("Failed to find suitable endpoint", after a warning
// that names the policy asked for and those offered), a new client certificate cannot be written
// (CertificateRollover::Start), or the loaded key is not RSA. A key pair that does
// not load is logged and left out: every connect attempt then fails.
// `log` must outlive the session that `out` serves.
base::Status SecureSessionOptions(const std::string& endpoint, const OpcuaOptions& options, base::Clock& clock,
                                  logging::Logger& log, SessionOptions& out,
                                  std::shared_ptr<CertificateRollover> certificates = nullptr);

// A second warning line for a refused connect attempt whose cure lies on the PLC, or empty: the server
// refused our client certificate (`client_certificate`, DER, kept in `cert_file`: the line names its
// SHA-1 thumbprint and file), or it has no session or subscription slot left. Only statuses that the
// server sent count; our own checks have their own messages.
std::string RefusalHint(const base::Error& e, const std::string& cert_file, const Bytes& client_certificate);

// The endpoint a TLS session uses for the policy setting `setting` (see OpcuaOptions::security_policy): of
// those with SignAndEncrypt and that policy, the highest security level, the first listed among equals.
// With "best" the strongest policy offered with SignAndEncrypt decides first (Aes256_Sha256_RsaPss, then
// Aes128_Sha256_RsaOaep, then Basic256Sha256). None when there is no such endpoint: never one of lesser
// security.
std::optional<EndpointInfo> SelectSecureEndpoint(const std::vector<EndpointInfo>& endpoints,
                                                 std::string_view setting = kDefaultSecurityPolicy);

// What the endpoints offer, each policy and mode once, as the log and `check` show it:
// "None/None, Basic256Sha256/SignAndEncrypt".
std::string OfferedSecurity(const std::vector<EndpointInfo>& endpoints);

// The name of a MessageSecurityMode value on the wire ("SignAndEncrypt"); "Invalid" for others.
const char* SecurityModeName(SecurityMode mode);

// The last part of a policy URI ("Basic256Sha256"), or the URI when it has no '#'.
std::string PolicyName(std::string_view uri);

// The watch thread of a TLS client: renews the client certificate (reconnecting `session` with the new one)
// and warns of expiries, on `clock`, until `stop`. `session` and `clock` must outlive the thread.
void WatchCertificates(std::stop_token stop, std::shared_ptr<CertificateRollover> certificates, Session& session,
                       base::Clock& clock);

}  // namespace opcua
