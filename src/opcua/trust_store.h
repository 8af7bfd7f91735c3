// The server certificates the service trusts with a secured connection.
//
// The store is a directory (the service's is /etc/korvi-gateway/pki unless its environment names another):
// `trusted/` holds trusted server certificates or the CA certificates that issued them, as PEM or DER
// files; a server certificate that is not trusted is written to `rejected/` as <thumbprint>.der, so that
// an integrator can move it into `trusted/`. The directory is read again at every check: a certificate
// added while the service retries is taken at the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace opcua {

// The service's trust store unless its environment names another.
inline constexpr const char* kDefaultPkiPath = "/etc/korvi-gateway/pki";

class TrustStore {
 public:
  explicit TrustStore(std::string root, base::Files& files = base::RealFiles())
      : root_(std::move(root)), files_(&files) {}

  // Whether `server_certificate` (DER; a chain is allowed, leaf first) is trusted at `now`: its leaf is
  // a file of `trusted/` (byte for byte), or it verifies up to a certificate of `trusted/` and is valid.
  // Error: the certificate does not parse, or it is not trusted; the text names its SHA-1 thumbprint
  // and where a copy was written for the integrator to move into `trusted/`, or why none could be.
  base::Status Check(std::span<const uint8_t> server_certificate, std::chrono::system_clock::time_point now) const;

  std::string TrustedDir() const { return root_ + "/trusted"; }
  std::string RejectedDir() const { return root_ + "/rejected"; }

 private:
  std::string root_;
  base::Files* files_;
};

}  // namespace opcua
