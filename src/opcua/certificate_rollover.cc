/*
 * Keeps a client certificate usable across its expiry by preparing a "next" pair beside the
 * current files and moving it over them once the current one has expired. Start settles which pair
 * is in use, then Tick does the periodic work: make the next pair, switch, warn about the client's
 * and the server's certificate. NextTick tells the caller when Tick next has something to do. mu_
 * guards the shared state; usableNext, switchToNext, load and warningDue expect it to be held
 * already.
 */
#include "opcua/certificate_rollover.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/strings.h"
#include "log/logger.h"

namespace opcua {
namespace {

// Least time between two warnings about the same side; client and server are timed separately.
constexpr std::chrono::hours kWarningInterval{24};
constexpr int kClientKeyBits = 2048;
// Upper bound of 1 MiB for reading a PEM file into memory.
constexpr std::size_t kMaxPemFile = 1 << 20;

// Both ends count as valid. Tick switches only when now > not_after, so at the exact expiry
// instant the current certificate is still the one in use.
bool validAt(const CertificateFacts& facts, std::chrono::system_clock::time_point now) {
  return facts.not_before <= now && now <= facts.not_after;
}

const char* expiresVerb(const CertificateFacts& facts, std::chrono::system_clock::time_point now) {
  return now > facts.not_after ? "expired" : "expires";
}

}  // namespace

// The next pair sits in the same directory: "pki/client.pem" gives "pki/next-client.pem", and
// "client.pem" gives "next-client.pem".
std::string NextPairFile(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "next-" + file;
  return file.substr(0, slash + 1) + "next-" + file.substr(slash + 1);
}

// The next-file names are built from the members because the parameters have been moved from, so
// cert_file_ and key_file_ must be declared before them. Until Start has loaded a pair, Current
// returns the error set here.
CertificateRollover::CertificateRollover(std::string cert_file, std::string key_file, std::string application_uri,
                                         logging::Logger& log, bool renews, base::Files& files)
    : cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      next_cert_file_(NextPairFile(cert_file_)),
      next_key_file_(NextPairFile(key_file_)),
      application_uri_(std::move(application_uri)),
      renews_(renews),
      log_(log),
      files_(files),
      current_(std::unexpected(base::Error{"no client certificate loaded yet"})) {}

void CertificateRollover::Start(TimePoint now) {
  {
    std::lock_guard l(mu_);
    base::Result<ClientKeyPair> kept = LoadServiceKeyPair(cert_file_, key_file_, application_uri_, files_);
    base::Result<CertificateFacts> facts =
        kept ? ReadCertificateFacts(kept->certificate) : base::Result<CertificateFacts>(std::unexpected(kept.error()));
    if (facts) current_facts_ = *facts;  // what a next pair must be newer than
    // Three outcomes: a valid pair is kept, otherwise a usable next pair takes over if renewal is
    // on, otherwise a new pair is generated. With renewal off, next files are ignored.
    if (facts && validAt(*facts, now)) {
      WarnIfKeyReadable(key_file_, log_);
    } else if (!(renews_ && switchToNext(now))) {
      generate_cert(application_uri_, kClientKeyBits, cert_file_, key_file_, log_, files_, now);
    }
    log_.Info(base::Sprintf("Loading cert/key from %s/%s", cert_file_.c_str(), key_file_.c_str()));
    // Reads the files back whichever branch ran, so current_ reflects what is on disk, including a
    // failure to load it.
    load();
  }
  // Called after the block has released mu_, because Tick locks it itself. A certificate already
  // inside its renewal window is thus handled at start-up.
  Tick(now);
}

// True only when the current pair was replaced, which tells the caller that Current now returns a
// different one.
bool CertificateRollover::Tick(TimePoint now) {
  std::lock_guard l(mu_);
  bool switched = false;
  if (renews_ && current_facts_ && now >= current_facts_->not_after - kRenewalWindow) {
    base::Result<ClientKeyPair> next = usableNext(now);
    if (!next) {
      bool existed = files_.Stat(next_cert_file_).has_value() || files_.Stat(next_key_file_).has_value();
      // Logged only when a file was there but could not be used; making the first next pair is the
      // normal case.
      if (existed) log_.Info("The next OPC UA client certificate is made again: " + next.error().text);
      base::Status made = WriteNewClientKeyPair(application_uri_, next_cert_file_, next_key_file_, now, log_, files_);
      // The new pair passes the same checks as a found one, so one that does not outlast the
      // current certificate counts as a failure.
      next = made ? usableNext(now) : base::Result<ClientKeyPair>(std::unexpected(made.error()));
    }
    // switchToNext stands last because it rewrites files. If it fails, control falls through to
    // the warning and a later Tick tries again.
    if (next && now > current_facts_->not_after && switchToNext(now)) {
      load();
      // The new certificate gets its own first warning at once when its window opens, whatever was
      // warned about the old one.
      client_warned_.reset();
      switched = true;
    } else if (warningDue(client_warned_, now)) {
      const CertificateFacts& cur = *current_facts_;
      base::Result<CertificateFacts> next_facts =
          next ? ReadCertificateFacts(next->certificate) : base::Result<CertificateFacts>(std::unexpected(next.error()));
      if (next_facts) {
        log_.Warning(base::Sprintf(
            "The OPC UA client certificate %s (SHA-1 %s) expires on %s; the PLC must trust the next one, %s (SHA-1 "
            "%s), before then",
            cert_file_.c_str(), cur.thumbprint.c_str(), UtcText(cur.not_after).c_str(), next_cert_file_.c_str(),
            next_facts->thumbprint.c_str()));
      } else {
        log_.Warning(base::Sprintf("The OPC UA client certificate %s (SHA-1 %s) %s on %s; the next one could not "
                                       "be made: %s",
                                       cert_file_.c_str(), cur.thumbprint.c_str(), expiresVerb(cur, now),
                                       UtcText(cur.not_after).c_str(), next_facts.error().text.c_str()));
      }
    }
  }
  // Runs with renewal off too. warningDue records the time when it answers true, so it must come
  // after the window test.
  if (server_facts_ && now >= server_facts_->not_after - kRenewalWindow && warningDue(server_warned_, now)) {
    log_.Warning(base::Sprintf(
        "The PLC's OPC UA server certificate (SHA-1 %s) %s on %s; the PLC needs a new one before then, and this "
        "gateway must trust it (or the CA that issues it)",
        server_facts_->thumbprint.c_str(), expiresVerb(*server_facts_, now), UtcText(server_facts_->not_after).c_str()));
  }
  return switched;
}

// Gives the earliest moment at which Tick would act, or TimePoint::max() when there is nothing to
// wait for. Inside the window, with expiry 10 hours away and the last warning 2 hours ago, the
// candidates are 22 hours and 10 hours plus 1 second, so the latter wins.
CertificateRollover::TimePoint CertificateRollover::NextTick(TimePoint now) const {
  std::lock_guard l(mu_);
  TimePoint next = TimePoint::max();
  auto consider = [&](const std::optional<CertificateFacts>& facts, const std::optional<TimePoint>& warned) {
    if (!facts) return;
    TimePoint window = facts->not_after - kRenewalWindow;
    if (now < window) {
      next = std::min(next, window);
      return;
    }
    next = std::min(next, warned ? *warned + kWarningInterval : now);
    // One second past expiry, since Tick switches only strictly after not_after.
    if (now <= facts->not_after) next = std::min(next, facts->not_after + std::chrono::seconds(1));
  };
  if (renews_) consider(current_facts_, client_warned_);
  consider(server_facts_, server_warned_);
  return next;
}

base::Result<ClientKeyPair> CertificateRollover::Current() const {
  std::lock_guard l(mu_);
  return current_;
}

void CertificateRollover::WatchServerCertificate(std::span<const uint8_t> der) {
  // Parsed before taking the lock. A certificate that cannot be read leaves the earlier facts in
  // place.
  base::Result<CertificateFacts> facts = ReadCertificateFacts(der);
  std::lock_guard l(mu_);
  if (facts) server_facts_ = *facts;
}

// The next pair when it can take over at `now`: it serves as the current one would, is valid at `now`, and
// is newer than the current one. Error: why not.
base::Result<ClientKeyPair> CertificateRollover::usableNext(TimePoint now) {
  base::Result<ClientKeyPair> next = LoadServiceKeyPair(next_cert_file_, next_key_file_, application_uri_, files_);
  if (!next) return next;
  base::Result<CertificateFacts> facts = ReadCertificateFacts(next->certificate);
  if (!facts) return std::unexpected(facts.error());
  if (!validAt(*facts, now)) return base::Fail("the certificate in " + next_cert_file_ + " is not valid now");
  // Equal expiry is refused as well. If a switch is cut off after both writes but before the
  // removals, the leftover next pair equals the current one and is rejected here, so Tick makes a
  // fresh one.
  if (current_facts_ && facts->not_after <= current_facts_->not_after) {
    return base::Fail("the certificate in " + next_cert_file_ + " does not outlast the current one");
  }
  return next;
}

// Writes the next pair over the current one (key first: a cut in between leaves the next pair in place
// and the current files unusable, so the next start switches again) and removes it. False, with nothing
// changed, when there is no usable next pair or its files cannot be read; a write failure is logged.
bool CertificateRollover::switchToNext(TimePoint now) {
  // Checked here again because Start calls this without having looked at the next pair.
  if (!usableNext(now)) return false;
  base::Result<std::string> cert = files_.ReadWhole(next_cert_file_, kMaxPemFile);
  base::Result<std::string> key = files_.ReadWhole(next_key_file_, kMaxPemFile);
  if (!cert || !key) return false;
  base::Status written = files_.WriteDurably(key_file_, *key, 0600);
  // Wiped before the result is looked at, so the private key text is cleared whether or not the
  // write succeeded.
  OPENSSL_cleanse(key->data(), key->size());
  if (written) written = files_.WriteDurably(cert_file_, *cert, 0666, /*keep_existing_mode=*/true);
  if (!written) {
    log_.Warning(base::Sprintf("The next OPC UA client certificate %s cannot replace %s: %s", next_cert_file_.c_str(),
                                   cert_file_.c_str(), written.error().text.c_str()));
    return false;
  }
  (void)files_.Remove(next_cert_file_);
  (void)files_.Remove(next_key_file_);
  // current_facts_ still describes the replaced certificate here; the caller must run load()
  // afterwards to refresh it.
  std::string old = current_facts_ ? base::Sprintf(" (SHA-1 %s, valid until %s)", current_facts_->thumbprint.c_str(),
                                                    UtcText(current_facts_->not_after).c_str())
                                   : std::string();
  log_.Warning(base::Sprintf("The OPC UA client certificate %s%s is replaced by the next one from %s",
                                 cert_file_.c_str(), old.c_str(), next_cert_file_.c_str()));
  return true;
}

// Loads the current files into current_ and current_facts_; a pair that does not load is logged at info level.
void CertificateRollover::load() {
  current_ = LoadClientKeyPair(cert_file_, key_file_, files_);
  // Cleared first so that a failed load leaves no facts of the old pair behind; without facts,
  // Tick skips its client part.
  current_facts_.reset();
  if (!current_) {
    log_.Info(base::Sprintf("Failed to load certificate: %s", current_.error().text.c_str()));
    return;
  }
  if (base::Result<CertificateFacts> facts = ReadCertificateFacts(current_->certificate)) current_facts_ = *facts;
}

// Answers and records in one step: a true result sets `last` to now, so call it only when the
// warning will really be written.
bool CertificateRollover::warningDue(std::optional<TimePoint>& last, TimePoint now) const {
  // A `now` earlier than `last` means the clock was set back; it counts as due, or warnings would
  // stay silent until the clock caught up. Otherwise, 23 hours after the last warning is too soon
  // and 24 hours is due.
  if (last && now < *last + kWarningInterval && now >= *last) return false;
  last = now;
  return true;
}

}  // namespace opcua
