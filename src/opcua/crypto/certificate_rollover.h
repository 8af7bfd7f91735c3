// The client certificate across its yearly renewal, and the PLC certificate's end foreseen.
//
// The current pair (cert.pem and key.pem, valid 365 days) is used while it is valid. From 30 days before
// its expiry the next pair is made beside it (next-cert.pem and next-key.pem: the names of the current
// files with "next-" before them) and the current one stays in use; a warning names both SHA-1 thumbprints
// once a day, so that the PLC can be told to trust the next one in time. When the current one has expired,
// the next pair replaces it (the current files moved aside, the next pair written in their place, then
// removed) and the session must open its channel again with it. A server that trusts client certificates one by one therefore never meets a
// certificate it was not warned about.
//
// The clock never costs the pair the PLC trusts: a pair whose certificate and key match each other and the
// application URI is kept whatever the clock says, also when the clock is behind the certificate's start
// (a warning asks whether the clock is set), and is replaced only once it has expired by a plausible clock
// (not before the service's build time, base/clock_check.h). While the clock is not plausible no pair is
// made or replaced: the decision waits for the clock. A pair that is replaced is moved aside
// ("<file>.replaced-<UTC time>", the key beside it with its mode), never destroyed, so that an operator can
// put it back; the line that names the new pair's SHA-1 says where it went.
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
#include "opcua/crypto/certificate.h"

namespace opcua {

// How long before an expiry the next pair is made and the warnings begin.
inline constexpr std::chrono::days kRenewalWindow{30};

class CertificateRollover {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The pair in `cert_file` and `key_file` for `application_uri`. `renews` false: a pair that is never
  // renewed (a one-off session of the control tool): no next pair is made or taken and nothing is warned.
  // A clock before `plausible_from` (the service's build time; the epoch believes every clock) is wrong.
  // Logs on `log`, which must outlive it.
  CertificateRollover(std::string cert_file, std::string key_file, std::string application_uri, logging::Logger& log,
                      bool renews = true, base::Files& files = base::RealFiles(), TimePoint plausible_from = {});

  // At start, before connecting. Keeps the current pair while it matches and has not expired, also inside
  // the 30 days (logging a warning when others may read its key) and also when `now` is before its start
  // ("the system clock <now> is before the start of the client certificate <file> (<start>): is the clock
  // set?"). Otherwise, by a plausible clock: takes the next pair when that can be used now (the switch,
  // logged), or moves the current files aside and makes a new pair (generate_cert; files that cannot be
  // moved aside are left as they are, with a warning, and no pair is made). By a clock that is not
  // plausible it changes nothing and says so; Tick takes the decision up again once the clock is
  // plausible. Then logs "Loading cert/key from <cert>/<key>" and loads the current pair ("Failed to load
  // certificate: <why>" at info level when it does not load: Current() is then that error), and does what
  // Tick does. Error: generate_cert's, when the new pair cannot be made; nothing is loaded then, and the
  // service cannot go on.
  base::Status Start(TimePoint now);

  // Once the clock is plausible after a start that waited for it: decides as Start would, and returns true
  // when that changed the pair. Here a pair that cannot be made is a warning, tried again 10 minutes later,
  // never the end of the process. Inside the 30 days before the current certificate's expiry, by a plausible
  // clock: makes the next pair when it is missing or cannot serve (its key does not match, another
  // application URI, not newer than the current one; one that is not yet valid serves), and warns once a
  // day. A next pair that cannot be made is a warning, tried again at the next Tick. After the expiry, by a
  // plausible clock: replaces the current pair by the next one (made first when needed; it must be valid
  // now) and returns true: the session must open a new channel with Current(). Also warns once a day from
  // 30 days before the expiry of the server certificate given to WatchServerCertificate.
  bool Tick(TimePoint now);

  // When Tick next has something to do: the start of the 30 days, the next daily warning, an expiry, or,
  // while a decision waits, the next look at it (within 10 s while it waits for the clock). max() when there
  // is none of these.
  TimePoint NextTick(TimePoint now) const;

  // The pair in use. Error: it could not be loaded.
  base::Result<ClientKeyPair> Current() const;

  // Warns about `der`'s expiry (the leaf of a chain) from now on; a certificate that does not parse is
  // ignored.
  void WatchServerCertificate(std::span<const uint8_t> der);

  const std::string& cert_file() const { return cert_file_; }
  const std::string& next_cert_file() const { return next_cert_file_; }

 private:
  bool settle(TimePoint now, bool at_start);
  base::Result<CertificateFacts> nextPair();
  bool switchToNext(TimePoint now);
  bool replaceWithNewPair(TimePoint now, const std::string& why, bool at_start);
  base::Result<std::string> moveAside(TimePoint now);
  void announce(const std::string& moved_to, bool made);
  void load();
  bool warningDue(std::optional<TimePoint>& last, TimePoint now) const;

  const std::string cert_file_, key_file_, next_cert_file_, next_key_file_, application_uri_;
  const bool renews_;
  logging::Logger& log_;
  base::Files& files_;
  const TimePoint plausible_from_;

  mutable std::mutex mu_;  // guards the fields below
  base::Result<ClientKeyPair> current_;
  std::optional<CertificateFacts> current_facts_;
  std::optional<TimePoint> client_warned_;
  std::optional<CertificateFacts> server_facts_;
  std::optional<TimePoint> server_warned_;
  bool waits_for_clock_ = false;          // Start's decision waits for a plausible clock
  std::optional<TimePoint> make_again_at_;  // a pair that could not be made is tried again then
  std::optional<base::Error> start_failed_;  // why Start could not make a pair

};

// The next pair's file for `file`: "next-" before its name, in its directory ("cert.pem" -> "next-cert.pem").
std::string NextPairFile(const std::string& file);

}  // namespace opcua
