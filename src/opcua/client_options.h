// What the service's OPC UA client is made with (OpcuaOptions), and the security policy setting's values.
// Shared by the client (client.h) and its TLS set-up (client_tls.h), which the control tool also uses alone.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/health_reports.h"
#include "log/logger.h"
#include "opcua/core/session_core.h"
#include "opcua/crypto/trust_store.h"
#include "opcua/keep_alive.h"

namespace opcua {

// The security policy setting's values besides the policies' own names: the strongest one the server offers.
inline constexpr std::string_view kBestSecurityPolicy = "best";
inline constexpr std::string_view kDefaultSecurityPolicy = "Basic256Sha256";

// The security policy setting in its canonical spelling ("Aes256_Sha256_RsaPss", "best"; letter case does
// not matter). Error: any other value, with a text that names `setting_name` and the allowed values.
base::Result<std::string> ParseSecurityPolicySetting(std::string_view value, std::string_view setting_name);

struct OpcuaOptions {
  // A secured channel (the policy below with SignAndEncrypt) and the user name, instead of None and anonymous.
  bool tls_enabled = false;
  // With TLS: a policy name (Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss) or "best", as
  // ParseSecurityPolicySetting gives it.
  std::string security_policy = std::string(kDefaultSecurityPolicy);
  // Called with the name of the policy chosen from the server's endpoints, before the first connect attempt.
  std::function<void(const std::string&)> on_security_policy;
  std::string user_name;
  std::string password;  // never logged
  std::string pki_path = kDefaultPkiPath;  // the server trust store
  std::string cert_file = "cert.pem";
  std::string key_file = "key.pem";
  base::Clock* clock = nullptr;  // the real clock when null
  // A clock earlier than this is wrong (the service passes its build time, base::BuildTime()): no client
  // certificate is made or replaced by it (see CertificateRollover). The epoch believes every clock.
  std::chrono::system_clock::time_point clock_plausible_from{};
  // Hears of the connects, the monitoring, the certificates and the work to watch; must outlive the client.
  // Nothing is reported when null.
  base::HealthReports* health = nullptr;
  // Ends the connect attempts: NewOpcuaClient then returns a client whose session never connected (its
  // Close does nothing on the server).
  std::stop_token stop_connecting;
  // Where the client logs; must outlive the client. Null: a logger of the client's own (standard error at
  // info level).
  logging::Logger* log = nullptr;
  // Told, with the error's text, that the client cannot go on: the keep-alive read failed (the session is
  // given up, on the session's I/O thread), a subscription cannot be made, or the TLS set-up failed. The
  // client never ends the process itself: after the call it returns from what it was doing. The service
  // ends the process from its main thread; empty: the Fatal of the client's logger (log, exit status 1),
  // for tools that end in place.
  std::function<void(const std::string&)> fatal;
  std::chrono::milliseconds keep_alive_period = kKeepAlivePeriod;
  std::chrono::milliseconds reconnect_interval = kReconnectInterval;
};

}  // namespace opcua
