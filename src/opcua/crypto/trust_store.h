// The server certificates the service trusts with a secured connection.
//
// The store is a directory (the service's is /etc/korvi-gateway/pki unless its environment names another):
// `trusted/` holds trusted server certificates or the CA certificates that issued them, as PEM or DER
// files; `crl/`, when present, holds the revocation lists of those CAs (PEM or DER); a server certificate
// that is not trusted is written to `rejected/` as <thumbprint>.der, so that an integrator can move it into
// `trusted/`. The directory is read again at every check: a certificate or list added while the service
// retries is taken at the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "opcua/codec/status.h"

namespace opcua {

// The statuses of the check's errors, as a server names them; the error's opcua_status holds the first.
inline constexpr StatusCode kBadCertificateInvalid = 0x80120000;
inline constexpr StatusCode kBadCertificateTimeInvalid = 0x80140000;
inline constexpr StatusCode kBadCertificateIssuerTimeInvalid = 0x80150000;
inline constexpr StatusCode kBadCertificateHostNameInvalid = 0x80160000;
inline constexpr StatusCode kBadCertificateUriInvalid = 0x80170000;
inline constexpr StatusCode kBadCertificateUseNotAllowed = 0x80180000;
inline constexpr StatusCode kBadCertificateUntrusted = 0x801A0000;
inline constexpr StatusCode kBadCertificateRevoked = 0x801D0000;
inline constexpr StatusCode kBadCertificateIssuerRevoked = 0x801E0000;

// The service's trust store unless its environment names another.
inline constexpr const char* kDefaultPkiPath = "/etc/korvi-gateway/pki";

// What a server certificate must name to belong to the server the service connects to.
struct ExpectedServer {
  std::string application_uri;  // the server's ApplicationUri, from its endpoint description
  std::string host;             // the host name or IP address of the endpoint URL the service connects to
};

class TrustStore {
 public:
  explicit TrustStore(std::string root, base::Files& files = base::RealFiles())
      : root_(std::move(root)), files_(&files) {}

  // Whether `server_certificate` (DER; a chain is allowed, leaf first) is trusted at `now` for `expected`.
  //
  // A leaf that is a file of `trusted/` byte for byte is the operator's explicit choice: it is accepted,
  // and each check it fails (validity, application URI, host, key usage) comes back as a warning.
  // A leaf issued by a certificate of `trusted/` is accepted only when its chain verifies at `now`, no
  // revocation list of `crl/` lists it or its issuers, its subject alternative name carries
  // `expected.application_uri` as a URI and `expected.host` as a DNS name or IP address, its key usage
  // allows digitalSignature and keyEncipherment or dataEncipherment, and it is valid at `now`; a
  // revocation list past its next update still counts, with a warning.
  //
  // Success: the warnings, empty when there are none. Error: the certificate does not parse; it is
  // issued by a trusted CA but fails a check (the text names each failed check, e.g. "expired on
  // 2026-03-01T00:00:00Z"; opcua_status is the first one's status, e.g. kBadCertificateTimeInvalid); or
  // it is not trusted at all (kBadCertificateUntrusted; the text names its SHA-1 thumbprint and where a
  // copy was kept for the integrator to move into `trusted/`, or why none could be; the copy is written
  // only when it is not there already with the same bytes). These errors are the service's own, never
  // from_peer.
  base::Result<std::vector<std::string>> Check(std::span<const uint8_t> server_certificate,
                                               const ExpectedServer& expected,
                                               std::chrono::system_clock::time_point now) const;

  std::string TrustedDir() const { return root_ + "/trusted"; }
  std::string RejectedDir() const { return root_ + "/rejected"; }
  std::string CrlDir() const { return root_ + "/crl"; }

 private:
  std::string root_;
  base::Files* files_;
};

}  // namespace opcua
