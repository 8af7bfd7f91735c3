/*
 * Runs a chain of checks on the machine's clock, settings, node map, PLC connection, API and
 * buffer directory, and prints the outcome as text or JSON. Each check adds a line with a verdict,
 * a detail and a hint, while the values in use are gathered beside them as facts. The settings
 * have to load first, since the later checks read them; if they cannot be loaded, the run ends
 * there. The PLC checks build on one another and stop at the first that fails, but the API and
 * buffer checks still follow. The exit status is 1 as soon as one line is not ok.
 */
#include "ctl/check.h"

#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/clock_check.h"
#include "base/health.h"
#include "base/strings.h"
#include "buffer/store.h"
#include "cloud/api_client.h"
#include "ctl/clock_line.h"
#include "ctl/node_search.h"
#include "ctl/plc_session.h"
#include "ctl/report.h"
#include "frame/config/environment.h"
#include "frame/config/node_map.h"
#include "frame/config/settings.h"
#include "log/logger.h"
#include "opcua/client_options.h"
#include "opcua/client_tls.h"
#include "opcua/codec/status.h"
#include "opcua/core/constants.h"
#include "opcua/crypto/certificate.h"
#include "opcua/crypto/certificate_rollover.h"
#include "opcua/crypto/rsa_policies.h"
#include "opcua/crypto/trust_store.h"
#include "opcua/session.h"
#include "opcua/socket.h"

namespace ctl {
namespace {

// Bounds the plain TCP probe only; the OPC UA calls after it are not given this limit.
constexpr std::chrono::seconds kTcpTimeout{5};
// The CurrentWrite bit of an OPC UA access level. A level of 3 (read and write) has it, since 3 &
// 2 is 2; a level of 1 (read only) does not.
constexpr uint8_t kCurrentWrite = 0x02;

// Maps the numbers of OPC UA's UserTokenType. An unknown number becomes "?", so that one odd token
// does not spoil the list of endpoints.
const char* tokenName(uint32_t type) {
  switch (type) {
    case 0: return "Anonymous";
    case 1: return "UserName";
    case 2: return "Certificate";
    case 3: return "IssuedToken";
    default: return "?";
  }
}

// Knows just the types the handshake nodes need and returns null for others. Nodes() passes the
// name of a wanted type to %s without a test, so a new type in its table needs a case here too.
const char* typeName(opcua::BuiltinType t) {
  switch (t) {
    case opcua::BuiltinType::kUInt16: return "UInt16";
    case opcua::BuiltinType::kInt32: return "Int32";
    case opcua::BuiltinType::kString: return "String";
    default: return nullptr;
  }
}

// A code missing from the status table is shown as eight hex digits, so the reader can still look
// it up.
std::string statusName(uint32_t code) {
  const opcua::StatusInfo* info = opcua::FindStatus(code);
  return info ? info->name : base::Sprintf("0x%08X", code);
}

// ASN1_TIME_to_tm yields the time in GMT, which is why the text may end in a fixed Z. The result
// is 20 characters long, well within the array.
std::string asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Subject, thumbprint and validity of a DER certificate (the leaf of a chain).
std::string describeCertificate(const opcua::Bytes& der) {
  // d2i_X509 moves the pointer past what it parsed, so a copy is handed over and der.data() stays
  // the start of the buffer.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return "a certificate that does not parse";
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
  // The distance the parser moved is the length of the leaf alone. If a 900-byte leaf is followed
  // by a 1100-byte issuer, the thumbprint covers the first 900 bytes, not all 2000.
  std::size_t leaf_size = static_cast<std::size_t>(p - der.data());
  std::string out = base::Sprintf("subject %s, SHA-1 %s, valid %s to %s", subject,
                                  opcua::Sha1ThumbprintHex(std::span(der.data(), leaf_size)).c_str(),
                                  asn1Time(X509_get0_notBefore(x)).c_str(), asn1Time(X509_get0_notAfter(x)).c_str());
  // The subject and the get0 times belong to the certificate, so it may be freed only after the
  // text has been built.
  X509_free(x);
  return out;
}

// The state of one run. Check() calls Run() once and then reads the public members; the destructor
// removes the scratch directory, if one was needed.
class Checker {
 public:
  explicit Checker(logging::Logger& log) : log_(log) {}

  // In the order the checks ran. A single line that is not ok makes the tool exit with 1.
  std::vector<CheckLine> lines;
  // Name and value pairs for the report; they have no bearing on the exit status.
  Facts facts;
  NodeSearch node_search;  // where the PLC has the nodes, when the node map's ids do not suit

  // Callers pass the hint whatever the verdict, and it is stored with the line either way.
  void Add(bool ok, std::string name, std::string detail, std::string hint = "") {
    lines.push_back({ok, std::move(name), std::move(detail), std::move(hint)});
  }

  // Fills cfg_, then nodes_ and nodes_ok_, and only then calls the three checks that depend on
  // them.
  void Run() {
    // Needs no settings, so this line is there even when loading them fails. The PLC certificate
    // is later judged against the same clock.
    lines.push_back(ClockLine(clock_.NowUtc(), base::BuildTime(), base::ClockSynchronized(base::RealFiles())));
    std::string settings_log;
    // Takes the loaders' log lines into a string instead of the report. It holds a reference to
    // settings_log and is used again for the node map, so both must live until then.
    frame::SettingsLogger log([&](std::string_view line) { settings_log += line; });
    frame::SettingsLocations where;
    where.read_only = true;
    where.getenv = frame::ProcessEnv;
    base::Result<frame::LoadedSettings> loaded = frame::LoadSettings(where, log);
    // Without a loaded configuration cfg_ would hold nothing but its initial values, and the
    // checks below would test an address nobody configured.
    if (!loaded) {
      Add(false, "settings", "Unable to decode into struct, " + loaded.error().text,
          "correct the value in the settings file or the environment variable named");
      return;
    }
    cfg_ = loaded->config;
    // The facts are recorded before the verdict on the file, so the report shows the values in use
    // even when the file is faulty. The token and the password go through Masked first, because
    // facts are printed.
    facts.emplace_back("settings_file", loaded->file_in_use.empty() ? "(none: the defaults and the environment apply)"
                                                                     : loaded->file_in_use);
    facts.emplace_back("korvi_api_connection_string", cloud::UrlForText(cfg_.KorviApiConnectionString));
    facts.emplace_back("korvi_client_id", cfg_.KorviClientId);
    facts.emplace_back("korvi_api_token", Masked(cfg_.KorviApiToken));
    facts.emplace_back("opcua", frame::OpcuaEndpoint(cfg_.OpcuaIpAddress, cfg_.OpcuaPort));
    facts.emplace_back("opcua_tls_enabled", cfg_.OpcuaTlsEnabled ? "true" : "false");
    facts.emplace_back("opcua_username", cfg_.OpcuaUsername);
    facts.emplace_back("opcua_password", Masked(cfg_.OpcuaPassword));
    facts.emplace_back("test_mode", cfg_.TestMode ? "true" : "false");
    // Unlike a failed load, a faulty file still leaves a usable configuration from the defaults
    // and the environment. The line fails, but the run goes on.
    if (!loaded->file_error.empty()) {
      Add(false, "settings", loaded->file_error,
          "the service runs on the defaults and the environment until " + loaded->file_in_use +
              " is fixed; the checks below use them");
    } else {
      Add(true, "settings",
          loaded->file_in_use.empty() ? "no settings file; defaults and environment" : loaded->file_in_use);
    }

    std::string node_out;
    frame::NodeMapLocations node_where;
    node_where.read_only = true;
    node_where.print = [&](std::string_view text) { node_out += text; };
    frame::LoadedNodes nodes = frame::LoadConfig(log, node_where);
    facts.emplace_back("node_map", nodes.built_in ? "(none: the built-in ids apply)" : nodes.path);
    nodes_ = nodes.nodes.LogPumpingNode;
    // When false, the PLC is still checked up to the session; only reading the nodes and searching
    // for them are left out.
    nodes_ok_ = bool(nodes.status);
    std::string node_detail = nodes.path;
    if (!nodes_ok_) {
      node_detail += ": " + nodes.status.error().text;
    } else if (nodes.built_in) {
      // A missing file is no failure: the line stays ok and says which ids apply instead.
      node_detail =
          "no file at " + nodes.path + "; the built-in ids apply (the service writes them there at its start)";
    }
    Add(nodes_ok_, "node map", node_detail, "repair the node map file (YAML with the five ids under LogPumpingNode)");

    // These three add their own lines and return nothing, so a PLC that is out of reach does not
    // hide the state of the API or the buffer.
    Plc();
    Api();
    Buffer();
  }

 private:
  // Goes from the network up to the nodes. Each failing step adds its line and returns, so the
  // last plc line of a failed chain names the step to repair first.
  void Plc() {
    const std::string endpoint = frame::OpcuaEndpoint(cfg_.OpcuaIpAddress, cfg_.OpcuaPort);
    base::Result<opcua::Endpoint> parsed = opcua::ParseEndpoint(endpoint);
    if (!parsed) {
      Add(false, "plc.tcp", endpoint + ": " + parsed.error().text, "set opcua_ip_address and opcua_port");
      return;
    }
    // A bare connection comes first to tell a network fault from a server that does not speak OPC
    // UA. It serves nothing else: the later calls are given the endpoint URL, not this socket.
    base::Result<opcua::Socket> socket = opcua::Socket::Connect(*parsed, kTcpTimeout);
    if (!socket) {
      Add(false, "plc.tcp", endpoint + ": " + socket.error().text,
          "check opcua_ip_address/opcua_port, the PLC's OPC UA server, cabling and firewalls");
      return;
    }
    socket->Close();
    Add(true, "plc.tcp", endpoint + " reachable");

    base::Result<std::vector<opcua::EndpointInfo>> endpoints = opcua::Session::GetEndpoints(endpoint, clock_);
    if (!endpoints) {
      Add(false, "plc.endpoints", endpoints.error().text, "the server does not answer GetEndpoints: is it OPC UA?");
      return;
    }
    // Builds policy/mode with the token types in brackets. Two endpoints read like "A/B
    // [Anonymous]; C/D [UserName,Certificate]".
    std::string offered;
    for (const opcua::EndpointInfo& e : *endpoints) {
      if (!offered.empty()) offered += "; ";
      offered += opcua::PolicyName(e.security_policy_uri) + "/" + opcua::SecurityModeName(e.security_mode) + " [";
      for (std::size_t i = 0; i < e.user_tokens.size(); ++i) offered += (i ? "," : "") + std::string(tokenName(e.user_tokens[i].token_type));
      offered += "]";
    }
    Add(true, "plc.endpoints", offered);

    opcua::SessionOptions session_options;
    session_options.endpoint_url = endpoint;
    if (cfg_.OpcuaTlsEnabled) {
      // The policy setting comes from the environment, not from the settings file, hence the hint
      // that names a variable.
      base::Result<std::string> setting = frame::CheckSecurityPolicy(env_);
      if (!setting) {
        Add(false, "plc.security", setting.error().text,
            std::string("set ") + frame::kSecurityPolicyVariable + " to one of the allowed values, or unset it");
        return;
      }
      policy_setting_ = *setting;
      facts.emplace_back("security_policy", *setting);
      // Asks the selection once for each policy the program knows, to list what the PLC offers
      // with SignAndEncrypt. Both the failing and the passing line quote this list, so the reader
      // can see the alternatives.
      std::string secure_offers;
      for (const opcua::RsaPolicy* p : opcua::RsaPolicies()) {
        if (!opcua::SelectSecureEndpoint(*endpoints, p->name)) continue;
        secure_offers += (secure_offers.empty() ? "" : ", ") + std::string(p->name);
      }
      if (secure_offers.empty()) secure_offers = "none";
      std::optional<opcua::EndpointInfo> chosen = opcua::SelectSecureEndpoint(*endpoints, *setting);
      if (!chosen) {
        Add(false, "plc.security",
            "setting " + *setting + ": no endpoint with " +
                (*setting == opcua::kBestSecurityPolicy ? std::string("a policy of this service") : *setting) +
                " and SignAndEncrypt; with SignAndEncrypt the PLC offers " + secure_offers,
            "enable the policy with SignAndEncrypt on the PLC, set " + std::string(frame::kSecurityPolicyVariable) +
                " to one it offers (or best), or set opcua_tls_enabled: false");
        return;
      }
      // Dereferenced without a test: this relies on SelectSecureEndpoint choosing only endpoints
      // whose policy FindRsaPolicy knows.
      const opcua::RsaPolicy& policy = *opcua::FindRsaPolicy(chosen->security_policy_uri);
      Add(true, "plc.security",
          std::string(policy.name) + "/SignAndEncrypt (setting " + *setting + "; with SignAndEncrypt the PLC offers " +
              secure_offers + ")");
      opcua::TrustStore trust(env_.pki_path);
      std::string cert_text = describeCertificate(chosen->server_certificate);
      // A key that cannot be extracted and a key of the wrong length end in the same failing line.
      // Both come before the trust check, because trusting the certificate would not make its key
      // suit the policy.
      base::Result<std::shared_ptr<EVP_PKEY>> server_key = opcua::CertificatePublicKey(chosen->server_certificate);
      base::Status key_fits = server_key ? opcua::CheckKeyLength(policy, server_key->get(), "server")
                                         : base::Status(std::unexpected(server_key.error()));
      if (!key_fits) {
        Add(false, "plc.certificate", cert_text + ": " + key_fits.error().text,
            "give the PLC a certificate whose key suits the policy, or choose another policy");
        return;
      }
      // The certificate is compared with the application URI the endpoint announced and with the
      // host from the settings.
      base::Result<opcua::Endpoint> host = opcua::ParseEndpoint(endpoint);
      opcua::ExpectedServer expected{chosen->server_application_uri, host ? host->host : ""};
      base::Result<std::vector<std::string>> trusted =
          trust.Check(chosen->server_certificate, expected, clock_.NowUtc());
      // Untrusted is kept apart from the other errors because its remedy differs: there the
      // operator compares the thumbprint and moves a file, here the certificate itself failed a
      // check.
      if (!trusted && trusted.error().opcua_status != opcua::kBadCertificateUntrusted) {
        Add(false, "plc.certificate", cert_text + ": " + trusted.error().text,
            "give the PLC a certificate from its CA that passes these checks, or copy this very certificate into " +
                trust.TrustedDir() + "/ to accept it as it is");
        return;
      }
      if (!trusted) {
        // The hint is a command to be run as it stands, so this path must match the place and name
        // under which the trust store keeps rejected certificates.
        std::string rejected = trust.RejectedDir() + "/" + thumbprintOf(chosen->server_certificate) + ".der";
        Add(false, "plc.certificate", cert_text + ": not trusted",
            "after comparing the thumbprint with the PLC's: mv " + rejected + " " + trust.TrustedDir() + "/");
        return;
      }
      // Warnings are appended to the detail but do not fail the line.
      std::string warnings;
      for (const std::string& w : *trusted) warnings += "; warning: " + w;
      Add(true, "plc.certificate", cert_text + ": trusted" + warnings);
      // SecureOptions has already added the failing line, so none is added here.
      if (!SecureOptions(endpoint, session_options)) return;
    } else {
      // One endpoint without security is enough. The session options then keep their initial
      // values apart from the URL.
      bool none = false;
      for (const opcua::EndpointInfo& e : *endpoints) none = none || e.security_mode == opcua::SecurityMode::kNone;
      Add(none, "plc.security", none ? "None offered" : "the server offers no unsecured endpoint",
          "set opcua_tls_enabled: true (with user name and password), or allow None on the PLC");
      if (!none) return;
    }

    // The options are moved into the session and must not be used after this line.
    auto session = std::make_unique<opcua::Session>(std::move(session_options), clock_, log_);
    base::Status connected = session->Connect();
    std::string identity = cfg_.OpcuaTlsEnabled ? "user " + base::Quote(cfg_.OpcuaUsername) : std::string("anonymous");
    if (!connected) {
      uint32_t code = connected.error().opcua_status;
      std::string hint = "see the PLC's log for why it refused the session";
      // These three codes mean that the server refused the identity, so the hint can point at the
      // credentials. Any other code keeps the general hint.
      if (code == opcua::kBadUserAccessDenied || code == opcua::kBadIdentityTokenRejected ||
          code == opcua::kBadIdentityTokenInvalid) {
        hint = cfg_.OpcuaTlsEnabled ? "wrong user name or password: correct opcua_username / opcua_password"
                                    : "the PLC does not accept anonymous sessions: set opcua_tls_enabled with a user";
      }
      Add(false, "plc.session", identity + ": " + connected.error().text, hint);
      return;
    }
    Add(true, "plc.session", "activated as " + identity);
    Nodes(*session);
    // Needs the open session, so it comes before Close(). What it finds is kept apart from the
    // check lines and does not change the exit status.
    if (nodes_ok_) node_search = SearchNodes(*session, nodes_);
    session->Close();
  }

  // Parses only to learn where the leaf ends. The certificate can be freed before hashing, since
  // the hash reads the original bytes.
  std::string thumbprintOf(const opcua::Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return "?";
    X509_free(x);
    return opcua::Sha1ThumbprintHex(std::span(der.data(), static_cast<std::size_t>(p - der.data())));
  }

  // The service's TLS options. Its client certificate is used when it can be, else one made for this
  // check alone in a scratch directory: the service's own is made by the service at its first start.
  bool SecureOptions(const std::string& endpoint, opcua::SessionOptions& out) {
    // scratch_ goes in empty; if it is set afterwards, a certificate was made for this check, and
    // the destructor removes the directory.
    base::Result<std::string> cert_file =
        ToolTlsOptions(cfg_, env_, policy_setting_, endpoint, clock_, log_, scratch_, out);
    if (!cert_file) {
      Add(false, "plc.client_certificate", cert_file.error().text, "see the service's log");
      return false;
    }
    const std::string note = scratch_.empty()
                                 ? "cert.pem of the working directory"
                                 : "a certificate made for this check (the service makes its own at its first start)";
    // Success adds only facts; a plc.client_certificate line appears just on failure.
    facts.emplace_back("client_certificate", note + "; " + opcua::DescribeCertificateFile(*cert_file));
    facts.emplace_back("next_client_certificate", opcua::DescribeCertificateFile(opcua::NextPairFile(*cert_file)));
    return true;
  }

  // Judges each node by itself: a failure moves on to the next node instead of returning, so one
  // run shows all the ids that need correcting.
  void Nodes(opcua::Session& session) {
    if (!nodes_ok_) return;
    struct Want {
      const char* key;
      // Refers to the string in nodes_ rather than copying it, so the table must not outlive that
      // member.
      const std::string& id;
      opcua::BuiltinType type;
      bool writable;
    };
    const Want kWant[] = {
        {"RequestStatus", nodes_.RequestStatus, opcua::BuiltinType::kUInt16, true},
        {"PumpstationName", nodes_.PumpstationName, opcua::BuiltinType::kString, false},
        {"SourceName", nodes_.SourceName, opcua::BuiltinType::kString, false},
        {"DestinationName", nodes_.DestinationName, opcua::BuiltinType::kString, false},
        {"Amount", nodes_.Amount, opcua::BuiltinType::kInt32, false},
    };
    for (const Want& w : kWant) {
      std::string name = std::string("node.") + w.key;
      base::Result<opcua::NodeId> id = opcua::ParseNodeId(w.id);
      if (!id) {
        Add(false, name, base::Quote(w.id) + " does not parse: " + id.error().text, "correct " + std::string(w.key) + " in the node map");
        continue;
      }
      base::Result<std::vector<opcua::DataValue>> read = session.Read({*id});
      // The test for an empty result also protects the front() call below.
      if (!read || read->empty()) {
        Add(false, name, w.id + ": read failed: " + (read ? std::string("no result") : read.error().text), "");
        continue;
      }
      const opcua::DataValue& v = read->front();
      uint32_t status = v.StatusOrGood();
      if (status == opcua::kBadNodeIdUnknown) {
        Add(false, name, w.id + ": no such node (BadNodeIdUnknown)",
            "correct " + std::string(w.key) + " in the node map to the PLC's node id");
        continue;
      }
      // Any status but 0 fails, so a value the server marks as uncertain counts as not readable
      // too.
      if (status != 0) {
        Add(false, name, w.id + ": not readable (" + statusName(status) + ")", "grant this user read access on the PLC");
        continue;
      }
      // A node without a value gets the enum's zero value. The comparison below rejects it as long
      // as none of the wanted types is numbered 0.
      opcua::BuiltinType got = v.value ? v.value->type() : opcua::BuiltinType{};
      const char* got_name = typeName(got);
      std::string shown = v.value ? opcua::ToString(*v.value) : "<nil>";
      // An array fails even when its elements have the right type: a UInt16 array does not do for
      // RequestStatus.
      if (got != w.type || (v.value && v.value->IsArray())) {
        // The inner Sprintf result is a temporary that lives until the whole expression ends, so
        // its c_str() is still valid when the outer call reads it.
        Add(false, name,
            base::Sprintf("%s: type %s%s, the handshake needs a scalar of type %s", w.id.c_str(),
                          got_name ? got_name : base::Sprintf("type %d", static_cast<int>(got)).c_str(),
                          v.value && v.value->IsArray() ? " array" : "", typeName(w.type)),
            "point " + std::string(w.key) + " at the PLC variable of that type");
        continue;
      }
      std::string detail = base::Sprintf("%s: %s = %s", w.id.c_str(), typeName(w.type), shown.c_str());
      if (w.writable) {
        // Asks for this user's access level instead of trying a write, so the check leaves the
        // request status on the PLC as it is.
        base::Result<std::vector<opcua::DataValue>> access =
            session.ReadAttribute({*id}, opcua::kAttributeUserAccessLevel);
        // Points into the result above and is valid only as long as that is. A failed call, an
        // empty result or a missing value gives null, which the next test treats as not writable.
        const uint8_t* level = access && !access->empty() && access->front().value
                                   ? access->front().value->Get<opcua::BuiltinType::kByte>()
                                   : nullptr;
        if (level == nullptr || (*level & kCurrentWrite) == 0) {
          Add(false, name, detail + ", not writable by this user", "grant this user write access to the request status");
          continue;
        }
        detail += ", writable";
      }
      Add(true, name, detail);
    }
  }

  // Adds its three lines without stopping early, so an unreachable API does not hide an empty
  // client id or token. For those two only "set" or "empty" is shown, never the value.
  void Api() {
    base::Health health(clock_);  // never enabled: the tool tells no service manager
    cloud::ApiClient client({cfg_.KorviApiConnectionString, cfg_.KorviClientId, cfg_.KorviApiToken, env_.proxies},
                            clock_, health, log_);
    base::Result<std::string> reach = client.ProbeReach();
    Add(bool(reach), "api.reach", reach ? cloud::UrlForText(client.Url()) + " " + *reach : reach.error().text,
        "check korvi_api_connection_string, DNS, the network route, HTTPS_PROXY/HTTP_PROXY/NO_PROXY and the "
        "system's CA certificates");
    Add(!cfg_.KorviClientId.empty(), "api.client_id", cfg_.KorviClientId.empty() ? "empty" : "set",
        "set korvi_client_id (or KORVI_CLIENT_ID)");
    Add(!cfg_.KorviApiToken.empty(), "api.token", cfg_.KorviApiToken.empty() ? "empty" : "set",
        "set korvi_api_token (or KORVI_API_TOKEN)");
  }

  void Buffer() {
    std::string dir = env_.storage_path;
    // The nearest existing directory decides whether the store can be made where it is missing.
    std::string probe = dir;
    // Climbs to the parent until something exists. For /a/b/c with only /a present it tries
    // /a/b/c, then /a/b, and stops at /a, which is then tested for writing.
    while (::access(probe.c_str(), F_OK) != 0 && probe.find('/') != std::string::npos) {
      probe = std::filesystem::path(probe).parent_path().string();
      if (probe.empty()) probe = ".";
    }
    // access() judges by the real user id, so the answer holds for the user this process runs as.
    bool writable = ::access(probe.c_str(), W_OK) == 0;
    // An optional inside a result: the process id is read only when the query succeeded and found
    // a holder. Whether the lock is held changes the text, not the verdict.
    base::Result<std::optional<int>> holder = buffer::LockHolder(dir);
    std::string state = holder && *holder ? base::Sprintf(", held by the running service (process %d)", **holder)
                                          : std::string(", not held by a running service");
    Add(writable, "buffer", dir + (writable ? " writable" : " not writable (" + probe + ")") + state,
        "give the service's user write access to " + probe);
  }

 public:
  // Runs on every way out of Check(), also when the PLC checks stopped early.
  ~Checker() {
    if (!scratch_.empty()) {
      // The overload with an error code reports a failed removal without throwing, as an exception
      // leaving a destructor would end the program.
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
    }
  }

 private:
  const frame::Environment env_ = frame::ReadEnvironment();  // as the service reads it
  // Holds the real configuration only after Run() has loaded it; Plc() and Api() must not be
  // called earlier.
  frame::GlobalConfig cfg_;
  frame::LogPumpingNode nodes_;
  bool nodes_ok_ = false;
  // Set only when TLS is enabled, and before SecureOptions() passes it on.
  std::string policy_setting_;  // the security policy setting, canonical
  // Empty means there is nothing to remove. Anything else is deleted with all its contents at the
  // end, so it may only name a directory made for this run.
  std::string scratch_;
  base::Clock& clock_ = base::RealClock();
  // Where the OPC UA session and the API client log: the tool's logger, which writes nowhere, as the tool
  // says what it found in its own words.
  logging::Logger& log_;
};

}  // namespace

// The report is printed in full before the verdict is worked out, so a failing run still shows
// every line. The lines alone decide between 0 and 1.
int Check(bool json, logging::Logger& log) {
  Checker checker(log);
  checker.Run();
  std::string out = json ? CheckJson(checker.facts, checker.lines, checker.node_search.json)
                         : CheckText(checker.facts, checker.lines) + checker.node_search.text;
  std::fputs(out.c_str(), stdout);
  for (const CheckLine& l : checker.lines) {
    if (!l.ok) return 1;
  }
  return 0;
}

}  // namespace ctl
