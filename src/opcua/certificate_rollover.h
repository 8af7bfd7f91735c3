// The client certificate across its yearly renewal, and the PLC certificate's end foreseen.
//
// The current pair (cert.pem and key.pem, valid 365 days) is used while it is valid. From 30 days before
// its expiry the next pair is made beside it (next-cert.pem and next-key.pem: the names of the current
// files with "next-" before them) and the current one stays in use; a warning names both SHA-1 thumbprints
// once a day, so that the PLC can be told to trust the next one in time. When the current one has expired,
// the next pair replaces it (written over the current files, then removed) and the session must open its
// channel again with it. A server that trusts client certificates one by one therefore never meets a
// certificate it was not warned about.
//
// The server certificate's expiry is warned about the same way: from 30 days before it, once a day.
//
// Thread-safe: the watch thread calls Tick while the session's I/O thread calls Current.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "log/logger.h"
#include "opcua/certificate.h"

namespace opcua {

// How long before an expiry the next pair is made and the warnings begin.
inline constexpr std::chrono::days kRenewalWindow{30};

class CertificateRollover {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The pair in `cert_file` and `key_file` for `application_uri`. `renews` false: a pair that is never
  // renewed (a one-off session of the control tool): no next pair is made or taken and nothing is warned.
  // Logs on `log`, which must outlive it.
  CertificateRollover(std::string cert_file, std::string key_file, std::string application_uri, logging::Logger& log,
                      bool renews = true, base::Files& files = base::RealFiles());

  // At start, before connecting. Keeps the current pair while it can be used and has not expired, also
  // inside the 30 days (logging a warning when others may read its key); otherwise takes the next pair
  // when that can be used now (the switch, logged); otherwise makes a new pair (generate_cert: its fatal
  // failures end the process). Then logs "Loading cert/key from <cert>/<key>" and loads the current pair
  // ("Failed to load certificate: <why>" at info level when it does not load: Current() is then that
  // error), and does what Tick does.
  void Start(TimePoint now);

  // Inside the 30 days before the current certificate's expiry: makes the next pair when it is missing or
  // cannot serve (its key does not match, another application URI, not newer than the current one), and
  // warns once a day. A next pair that cannot be made is a warning, tried again at the next Tick. After
  // the expiry: replaces the current pair by the next one (made first when needed) and returns true: the
  // session must open a new channel with Current(). Also warns once a day from 30 days before the expiry of
  // the server certificate given to WatchServerCertificate.
  bool Tick(TimePoint now);

  // When Tick next has something to do: the start of the 30 days, the next daily warning, or an expiry.
  // max() when nothing is loaded.
  TimePoint NextTick(TimePoint now) const;

  // The pair in use. Error: it could not be loaded.
  base::Result<ClientKeyPair> Current() const;

  // Warns about `der`'s expiry (the leaf of a chain) from now on; a certificate that does not parse is
  // ignored.
  void WatchServerCertificate(std::span<const uint8_t> der);

  const std::string& cert_file() const { return cert_file_; }
  const std::string& next_cert_file() const { return next_cert_file_; }

 private:
  base::Result<ClientKeyPair> usableNext(TimePoint now);
  bool switchToNext(TimePoint now);
  void load();
  bool warningDue(std::optional<TimePoint>& last, TimePoint now) const;

  const std::string cert_file_, key_file_, next_cert_file_, next_key_file_, application_uri_;
  const bool renews_;
  logging::Logger& log_;
  base::Files& files_;

  mutable std::mutex mu_;  // guards the fields below
  base::Result<ClientKeyPair> current_;
  std::optional<CertificateFacts> current_facts_;
  std::optional<TimePoint> client_warned_;
  std::optional<CertificateFacts> server_facts_;
  std::optional<TimePoint> server_warned_;
};

// The next pair's file for `file`: "next-" before its name, in its directory ("cert.pem" -> "next-cert.pem").
std::string NextPairFile(const std::string& file);

}  // namespace opcua
