// The client certificate: making a self-signed certificate and RSA key as PEM files, loading a key pair
// for the secure channel, deciding whether an existing pair can be used again, and what operators are
// shown of a certificate.
//
// None takes a lock or keeps state: any thread may call them (CertificateRollover serialises its own use).
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "log/logger.h"

namespace opcua {

// Makes a new RSA key (`key_size` bits, 0 means 2048, exponent 65537) and a self-signed X.509 v3
// certificate for it (O=Ualink Test Client, SHA-256 with RSA, valid from one day before now, for PLCs whose
// clock is a little behind, until 365 days after now), and writes them
// as PEM: the certificate to `cert_file` ("" means "cert.pem", 0666 less the umask when new, else the
// mode of the file it replaces) and the key, PKCS #1, to `key_file` ("" means "key.pem", 0600 less the
// umask, also over an existing file). Each is written whole or not at all through
// `files.WriteDurably`: a temporary file beside it, synced and renamed over the file, the directory synced.
//
// `hosts` is split at every ",": a part that is an IPv4 or IPv6 address goes into the subject
// alternative name as an IP address, any other part as a DNS name; a part that is a URI reference
// (absolute or relative, the empty text included) also goes in as a URI.
//
// Logs on `log`. Error, with the text the service ends with: `hosts` is empty ("Missing required host
// parameter"), the key, serial number or certificate cannot be made, any failure with the certificate file
// ("failed to open <file> for writing: ...", "failed to write data to <file>: ...", "error closing <file>:
// ..."), or the key cannot be written, closed or renamed into place; nothing written after the failure.
// When the key's temporary file cannot be created, logs that at info level and succeeds: the new
// certificate is written, the key file stays as it was. `now` is the real clock's time in the first form.
base::Status generate_cert(const std::string& hosts, int key_size, std::string cert_file, std::string key_file,
                           logging::Logger& log, base::Files& files = base::RealFiles());
base::Status generate_cert(const std::string& hosts, int key_size, std::string cert_file, std::string key_file,
                           logging::Logger& log, base::Files& files, std::chrono::system_clock::time_point now);

// Makes a new key and certificate as generate_cert does for `hosts` (2048 bits), valid from a day before
// `now` until 365 days after it, and writes them whole through `files.WriteDurably`: the key first (0600 less the umask, also over
// an existing file), then the certificate (0666 less the umask when new), each logged "wrote <file>" on `log`.
// Never ends the process. Error: the pair cannot be made, or a file cannot be written; a key already
// written then stays without its certificate.
base::Status WriteNewClientKeyPair(const std::string& hosts, const std::string& cert_file, const std::string& key_file,
                                   std::chrono::system_clock::time_point now, logging::Logger& log,
                                   base::Files& files = base::RealFiles());

// Logs a warning on `log` naming `key_file` and its mode when group or others may read it (links followed), with
// the chmod that makes it owner-only; nothing when they may not, or when it cannot be examined.
void WarnIfKeyReadable(const std::string& key_file, logging::Logger& log);

// The PEM block ("RSA PRIVATE KEY", PKCS #1, no headers) holding `key`; empty when `key` is not an RSA
// private key.
std::string pemBlockForKey(EVP_PKEY* key);

// Our key pair for the secure channel.
struct ClientKeyPair {
  std::shared_ptr<EVP_PKEY> key;     // our private key
  std::vector<uint8_t> certificate;  // DER of the first certificate of the file (the leaf)
  std::string application_uri;       // first URI of the certificate's subject alternative name, or empty
};

// Loads the first CERTIFICATE block of `cert_file` (which may hold a chain) and the first private key
// block of `key_file` (PKCS #1 "RSA PRIVATE KEY", PKCS #8 "PRIVATE KEY" or "EC PRIVATE KEY").
// Error: a file cannot be read (the system's error with the file name), it holds no such block, the
// block does not parse, or the key does not belong to the certificate ("private key does not match
// public key"). Error texts never carry key material.
base::Result<ClientKeyPair> LoadClientKeyPair(const std::string& cert_file, const std::string& key_file,
                                              base::Files& files = base::RealFiles());

// "2027-06-30T08:15:00Z": how certificate times appear in messages.
std::string UtcText(std::chrono::system_clock::time_point t);

// The time an ASN.1 time of a certificate or revocation list stands for; none when it does not convert.
std::optional<std::chrono::system_clock::time_point> CertificateTime(const ASN1_TIME* t);

// What operators are shown of a certificate.
struct CertificateFacts {
  std::string thumbprint;  // SHA-1 of the DER, upper-case hex
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// The facts of the leaf of `der` (one DER certificate or a chain, leaf first). Error: it does not parse.
base::Result<CertificateFacts> ReadCertificateFacts(std::span<const uint8_t> der);

// "<file>: SHA-1 <thumbprint>, valid until <date>" for the first certificate of the PEM file `cert_file`,
// "<file>: none" when there is no such file, or why it cannot be read. For operators' tools.
std::string DescribeCertificateFile(const std::string& cert_file, base::Files& files = base::RealFiles());

// True when the pair's private key is an RSA key.
bool IsRsaKey(const ClientKeyPair& pair);

// Loads the pair as LoadClientKeyPair does and checks what the service needs of it: an RSA key of 2048 to
// 4096 bits, and `application_uri` as the first URI of the certificate's subject alternative name (the
// application URI the session announces). Error: why it cannot serve (a load error included).
base::Result<ClientKeyPair> LoadServiceKeyPair(const std::string& cert_file, const std::string& key_file,
                                               const std::string& application_uri,
                                               base::Files& files = base::RealFiles());

// Whether the files hold a pair that can be used at `now`: LoadServiceKeyPair takes it, and the certificate
// has not expired at `now` (a clock behind its start is the clock's fault, not the pair's). False for
// anything else, missing or unreadable files included; never fatal.
bool ClientCertificateReusable(const std::string& cert_file, const std::string& key_file,
                               const std::string& application_uri, std::chrono::system_clock::time_point now,
                               base::Files& files = base::RealFiles());

// The end of validity (notAfter) of the DER certificate `der`; nullopt when it does not parse.
std::optional<std::chrono::system_clock::time_point> CertificateExpiry(std::span<const uint8_t> der);

}  // namespace opcua
