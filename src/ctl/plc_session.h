// A session with the PLC as the service opens it, for the tool's commands that look into the PLC (browse):
// the settings and the environment read as the service reads them (read-only), the security policy, the user
// name and the trust store of the settings, the service's client certificate (or, while it has none that can be
// used, one made for this run alone in a scratch directory).
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "log/logger.h"
#include "opcua/session.h"

namespace frame {
struct GlobalConfig;
struct Environment;
}  // namespace frame

namespace ctl {

// The service's TLS options for a session of the tool, into `out`: the security policy `policy` (canonical),
// the user name and trust store of the settings, and the service's client certificate when it can be used,
// else one made for this run alone in a fresh scratch directory, named in `scratch` for the caller to remove
// (the service makes its own at its first start). Returns the certificate file used.
// Error: opcua::SecureSessionOptions's (no suitable endpoint, the server certificate not trusted, ...).
base::Result<std::string> ToolTlsOptions(const frame::GlobalConfig& cfg, const frame::Environment& env,
                                         const std::string& policy, const std::string& endpoint, base::Clock& clock,
                                         logging::Logger& log, std::string& scratch, opcua::SessionOptions& out);

// An activated session and what it needs while it lasts. Closes the session on the server and removes the
// scratch directory when destroyed. Used by one thread.
class PlcSession {
 public:
  ~PlcSession();
  opcua::Session& session() { return *session_; }
  const std::string& endpoint() const { return endpoint_; }

  // Opens the session, logging on `log` (which must outlive it). Error: the settings cannot be read, the
  // security policy setting is wrong, the PLC cannot be reached or offers no suitable endpoint, its
  // certificate is not trusted, or it refuses the session; the text says which, in one line.
  static base::Result<std::unique_ptr<PlcSession>> Open(logging::Logger& log, base::Clock& clock);

 private:
  PlcSession() = default;
  std::string endpoint_;
  std::string scratch_;  // the scratch directory of a certificate made for this run; empty when none
  std::unique_ptr<opcua::Session> session_;
};

}  // namespace ctl
