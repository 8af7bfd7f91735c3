/*
 * Turns the service's settings into a connected OPC UA session. Open loads the settings, derives
 * the endpoint, has ToolTlsOptions fill in the security part when TLS is enabled, and only then
 * creates the session and connects. A failing step returns at once, and the half-built PlcSession
 * cleans up after itself in its destructor.
 */
#include "ctl/plc_session.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "frame/config/environment.h"
#include "frame/config/settings.h"
#include "opcua/client_options.h"
#include "opcua/client_tls.h"
#include "opcua/codec/status.h"
#include "opcua/core/constants.h"
#include "opcua/crypto/certificate.h"

namespace ctl {

base::Result<std::string> ToolTlsOptions(const frame::GlobalConfig& cfg, const frame::Environment& env,
                                         const std::string& policy, const std::string& endpoint, base::Clock& clock,
                                         logging::Logger& log, std::string& scratch, opcua::SessionOptions& out) {
  opcua::OpcuaOptions options;
  options.tls_enabled = true;
  options.security_policy = policy;
  options.user_name = cfg.OpcuaUsername;
  options.password = cfg.OpcuaPassword;
  options.pki_path = env.pki_path;
  options.log = &log;
  // The certificate paths still hold the defaults of OpcuaOptions here; they are replaced only
  // when that pair cannot be reused.
  if (!opcua::ClientCertificateReusable(options.cert_file, options.key_file, std::string(opcua::kApplicationUri),
                                        clock.NowUtc())) {
    char tmpl[] = "/tmp/korvi-ctl-XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory for its owner alone, which keeps
    // the new key private. If it fails, the default paths stay and SecureSessionOptions decides
    // the outcome.
    if (::mkdtemp(tmpl) != nullptr) {
      // Set before anything below can fail, so that the caller can remove the directory after an
      // error too.
      scratch = tmpl;
      options.cert_file = scratch + "/cert.pem";
      options.key_file = scratch + "/key.pem";
    }
  }
  base::Status secure = opcua::SecureSessionOptions(endpoint, options, clock, log, out);
  if (!secure) return std::unexpected(secure.error());
  return options.cert_file;
}

PlcSession::~PlcSession() {
  // Null when Open gave up before creating the session.
  if (session_) session_->Close();
  session_.reset();
  if (!scratch_.empty()) {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

base::Result<std::unique_ptr<PlcSession>> PlcSession::Open(logging::Logger& log, base::Clock& clock) {
  frame::SettingsLogger settings_log([](std::string_view) {});
  frame::SettingsLocations where;
  where.read_only = true;
  where.getenv = frame::ProcessEnv;
  base::Result<frame::LoadedSettings> loaded = frame::LoadSettings(where, settings_log);
  if (!loaded) return base::Fail("the settings cannot be read: " + loaded.error().text);
  const frame::GlobalConfig& cfg = loaded->config;
  const frame::Environment env = frame::ReadEnvironment();

  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<PlcSession> out(new PlcSession());
  out->endpoint_ = frame::OpcuaEndpoint(cfg.OpcuaIpAddress, cfg.OpcuaPort);
  opcua::SessionOptions session_options;
  session_options.endpoint_url = out->endpoint_;
  if (cfg.OpcuaTlsEnabled) {
    base::Result<std::string> setting = frame::CheckSecurityPolicy(env);
    if (!setting) return std::unexpected(setting.error());
    // scratch_ is passed by reference: even if this fails, destroying `out` removes the directory.
    base::Result<std::string> secure =
        ToolTlsOptions(cfg, env, *setting, out->endpoint_, clock, log, out->scratch_, session_options);
    if (!secure) return base::Fail(out->endpoint_ + ": " + secure.error().text, secure.error().opcua_status);
  }
  out->session_ = std::make_unique<opcua::Session>(std::move(session_options), clock, log);
  base::Status connected = out->session_->Connect();
  if (!connected) {
    return base::Fail(out->endpoint_ + ": no session: " + connected.error().text, connected.error().opcua_status);
  }
  return out;
}

}  // namespace ctl
