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

namespace ctl {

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
