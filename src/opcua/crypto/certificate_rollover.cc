#include "opcua/crypto/certificate_rollover.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/clock_check.h"
#include "base/strings.h"
#include "log/logger.h"

namespace opcua {
namespace {

constexpr std::chrono::hours kWarningInterval{24};
// How often a decision that waits for a plausible clock looks at it again.
constexpr std::chrono::seconds kClockRecheck{10};
// When a pair that could not be made while running is tried again.
constexpr std::chrono::minutes kMakeRetry{10};
constexpr int kClientKeyBits = 2048;
constexpr std::size_t kMaxPemFile = 1 << 20;

bool validAt(const CertificateFacts& facts, std::chrono::system_clock::time_point now) {
  return facts.not_before <= now && now <= facts.not_after;
}

const char* expiresVerb(const CertificateFacts& facts, std::chrono::system_clock::time_point now) {
  return now > facts.not_after ? "expired" : "expires";
}

}  // namespace

std::string NextPairFile(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "next-" + file;
  return file.substr(0, slash + 1) + "next-" + file.substr(slash + 1);
}

CertificateRollover::CertificateRollover(std::string cert_file, std::string key_file, std::string application_uri,
                                         logging::Logger& log, bool renews, base::Files& files,
                                         TimePoint plausible_from)
    : cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      next_cert_file_(NextPairFile(cert_file_)),
      next_key_file_(NextPairFile(key_file_)),
      application_uri_(std::move(application_uri)),
      renews_(renews),
      log_(log),
      files_(files),
      plausible_from_(plausible_from),
      current_(std::unexpected(base::Error{"no client certificate loaded yet"})) {}

base::Status CertificateRollover::Start(TimePoint now) {
  {
    std::lock_guard l(mu_);
    start_failed_.reset();
    settle(now, /*at_start=*/true);
    if (start_failed_) return std::unexpected(*start_failed_);
    log_.Info(base::Sprintf("Loading cert/key from %s/%s", cert_file_.c_str(), key_file_.c_str()));
    load();
  }
  Tick(now);
  return {};
}

// Keeps the current files when they hold a pair that matches and has not expired at `now`; otherwise, by a
// plausible clock, switches to the next pair or makes a new one, and by another clock waits for it
// (waits_for_clock_). True when the current files changed. With mu_ held.
bool CertificateRollover::settle(TimePoint now, bool at_start) {
  waits_for_clock_ = false;
  make_again_at_.reset();
  base::Result<ClientKeyPair> kept = LoadServiceKeyPair(cert_file_, key_file_, application_uri_, files_);
  base::Result<CertificateFacts> facts =
      kept ? ReadCertificateFacts(kept->certificate) : base::Result<CertificateFacts>(std::unexpected(kept.error()));
  if (facts) current_facts_ = *facts;  // what a next pair must be newer than
  if (facts && now <= facts->not_after) {
    if (now < facts->not_before) {
      log_.Warning(base::Sprintf(
          "the system clock %s is before the start of the client certificate %s (%s): is the clock set?",
          UtcText(now).c_str(), cert_file_.c_str(), UtcText(facts->not_before).c_str()));
    }
    WarnIfKeyReadable(key_file_, log_);
    return false;
  }
  const std::string why = facts ? "it expired on " + UtcText(facts->not_after) : facts.error().text;
  if (!base::ClockPlausible(now, plausible_from_)) {
    log_.Warning(base::Sprintf(
        "The system clock %s is before this service's build time %s: the OPC UA client certificate %s is neither "
        "made nor replaced until the clock is set (%s)",
        UtcText(now).c_str(), UtcText(plausible_from_).c_str(), cert_file_.c_str(), why.c_str()));
    waits_for_clock_ = true;
    return false;
  }
  if (renews_ && switchToNext(now)) return true;
  return replaceWithNewPair(now, why, at_start);
}

bool CertificateRollover::Tick(TimePoint now) {
  std::lock_guard l(mu_);
  bool switched = false;
  const bool plausible = base::ClockPlausible(now, plausible_from_);
  if ((waits_for_clock_ && plausible) || (make_again_at_ && now >= *make_again_at_)) {
    switched = settle(now, /*at_start=*/false);
    load();
    client_warned_.reset();
  }
  if (renews_ && current_facts_ && now >= current_facts_->not_after - kRenewalWindow) {
    base::Result<CertificateFacts> next = nextPair();
    if (!next && !plausible) {
      next = base::Fail("the system clock " + UtcText(now) + " is before this service's build time " +
                        UtcText(plausible_from_));
    } else if (!next) {
      bool existed = files_.Stat(next_cert_file_).has_value() || files_.Stat(next_key_file_).has_value();
      if (existed) log_.Info("The next OPC UA client certificate is made again: " + next.error().text);
      base::Status made = WriteNewClientKeyPair(application_uri_, next_cert_file_, next_key_file_, now, log_, files_);
      next = made ? nextPair() : base::Result<CertificateFacts>(std::unexpected(made.error()));
    }
    if (next && plausible && now > current_facts_->not_after && switchToNext(now)) {
      load();
      client_warned_.reset();
      switched = true;
    } else if (warningDue(client_warned_, now)) {
      const CertificateFacts& cur = *current_facts_;
      if (next) {
        log_.Warning(base::Sprintf(
            "The OPC UA client certificate %s (SHA-1 %s) expires on %s; the PLC must trust the next one, %s (SHA-1 "
            "%s), before then",
            cert_file_.c_str(), cur.thumbprint.c_str(), UtcText(cur.not_after).c_str(), next_cert_file_.c_str(),
            next->thumbprint.c_str()));
      } else {
        log_.Warning(base::Sprintf("The OPC UA client certificate %s (SHA-1 %s) %s on %s; the next one could not "
                                       "be made: %s",
                                       cert_file_.c_str(), cur.thumbprint.c_str(), expiresVerb(cur, now),
                                       UtcText(cur.not_after).c_str(), next.error().text.c_str()));
      }
    }
  }
  if (server_facts_ && now >= server_facts_->not_after - kRenewalWindow && warningDue(server_warned_, now)) {
    log_.Warning(base::Sprintf(
        "The PLC's OPC UA server certificate (SHA-1 %s) %s on %s; the PLC needs a new one before then, and this "
        "gateway must trust it (or the CA that issues it)",
        server_facts_->thumbprint.c_str(), expiresVerb(*server_facts_, now), UtcText(server_facts_->not_after).c_str()));
  }
  return switched;
}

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
    if (now <= facts->not_after) next = std::min(next, facts->not_after + std::chrono::seconds(1));
  };
  if (renews_) consider(current_facts_, client_warned_);
  consider(server_facts_, server_warned_);
  if (waits_for_clock_) next = std::min(next, now + kClockRecheck);
  if (make_again_at_) next = std::min(next, std::max(now, *make_again_at_));
  return next;
}

base::Result<ClientKeyPair> CertificateRollover::Current() const {
  std::lock_guard l(mu_);
  return current_;
}

void CertificateRollover::WatchServerCertificate(std::span<const uint8_t> der) {
  base::Result<CertificateFacts> facts = ReadCertificateFacts(der);
  std::lock_guard l(mu_);
  if (facts) server_facts_ = *facts;
}

// The facts of the next pair when it can take over: it serves as the current one would and is newer than
// the current one. Whether it is valid yet is asked only at the switch. Error: why not.
base::Result<CertificateFacts> CertificateRollover::nextPair() {
  base::Result<ClientKeyPair> next = LoadServiceKeyPair(next_cert_file_, next_key_file_, application_uri_, files_);
  if (!next) return std::unexpected(next.error());
  base::Result<CertificateFacts> facts = ReadCertificateFacts(next->certificate);
  if (!facts) return std::unexpected(facts.error());
  if (current_facts_ && facts->not_after <= current_facts_->not_after) {
    return base::Fail("the certificate in " + next_cert_file_ + " does not outlast the current one");
  }
  return facts;
}

// Moves the current pair aside and writes the next one in its place (key first: a cut in between leaves the
// next pair in place and the current files unusable, so the next start switches again), then removes the
// next files. False, with nothing changed, when there is no next pair valid at `now` or its files cannot be
// read; a failure to move or write is logged.
bool CertificateRollover::switchToNext(TimePoint now) {
  base::Result<CertificateFacts> next = nextPair();
  if (!next || !validAt(*next, now)) return false;
  base::Result<std::string> cert = files_.ReadWhole(next_cert_file_, kMaxPemFile);
  base::Result<std::string> key = files_.ReadWhole(next_key_file_, kMaxPemFile);
  if (!cert || !key) {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return false;
  }
  base::Result<std::string> moved_to = moveAside(now);
  base::Status written =
      moved_to ? files_.WriteDurably(key_file_, *key, 0600) : base::Status(std::unexpected(moved_to.error()));
  OPENSSL_cleanse(key->data(), key->size());
  if (written) written = files_.WriteDurably(cert_file_, *cert, 0666, /*keep_existing_mode=*/true);
  if (!written) {
    log_.Warning(base::Sprintf("The next OPC UA client certificate %s cannot replace %s: %s", next_cert_file_.c_str(),
                                   cert_file_.c_str(), written.error().text.c_str()));
    return false;
  }
  (void)files_.Remove(next_cert_file_);
  (void)files_.Remove(next_key_file_);
  std::string old = current_facts_ ? base::Sprintf(" (SHA-1 %s, valid until %s)", current_facts_->thumbprint.c_str(),
                                                    UtcText(current_facts_->not_after).c_str())
                                   : std::string();
  log_.Warning(base::Sprintf("The OPC UA client certificate %s%s is replaced by the next one from %s",
                                 cert_file_.c_str(), old.c_str(), next_cert_file_.c_str()));
  announce(*moved_to, /*made=*/false);
  return true;
}

// Moves what is left of the current pair aside and makes a new one in its place, saying `why` the old one
// could not serve: `at_start` with generate_cert (its error kept in start_failed_ for Start), else with
// WriteNewClientKeyPair (a failure is a warning, and another try follows later). False when nothing was
// made: also when the files could not be moved aside.
bool CertificateRollover::replaceWithNewPair(TimePoint now, const std::string& why, bool at_start) {
  const bool existed = files_.Stat(cert_file_).has_value() || files_.Stat(key_file_).has_value();
  if (existed) {
    log_.Warning(base::Sprintf("The OPC UA client certificate %s cannot be used (%s): a new pair is made",
                               cert_file_.c_str(), why.c_str()));
  }
  base::Result<std::string> moved_to = moveAside(now);
  if (!moved_to) {
    log_.Warning(base::Sprintf("The OPC UA client certificate %s is left as it is and no new pair is made: %s",
                               cert_file_.c_str(), moved_to.error().text.c_str()));
    return false;
  }
  if (at_start) {
    if (base::Status made = generate_cert(application_uri_, kClientKeyBits, cert_file_, key_file_, log_, files_, now);
        !made) {
      start_failed_ = made.error();
      return false;
    }
  } else if (base::Status made = WriteNewClientKeyPair(application_uri_, cert_file_, key_file_, now, log_, files_);
             !made) {
    log_.Warning(base::Sprintf("The OPC UA client certificate %s cannot be made: %s; another try in 10 minutes",
                               cert_file_.c_str(), made.error().text.c_str()));
    make_again_at_ = now + kMakeRetry;
    return false;
  }
  announce(*moved_to, /*made=*/true);
  return true;
}

// Renames the current files that exist to "<file>.replaced-<UTC time of now>" (".<n>" added while that name
// is taken), durably. What they became, "<cert> and <key>", one of them alone, or empty
// when there was neither. Error: a rename or sync failed (what was renamed before stays renamed).
base::Result<std::string> CertificateRollover::moveAside(TimePoint now) {
  std::string moved_to;
  for (const std::string& file : {cert_file_, key_file_}) {
    if (!files_.Stat(file)) continue;
    const std::string base_name = file + ".replaced-" + UtcText(now);
    std::string target = base_name;
    for (int n = 1; files_.Stat(target); ++n) target = base_name + "." + std::to_string(n);
    // Rename syncs the directory, so the moved pair keeps its new name through a power cut.
    if (base::Status renamed = files_.Rename(file, target); !renamed) return std::unexpected(renamed.error());
    moved_to += (moved_to.empty() ? "" : " and ") + target;
  }
  return moved_to;
}

// Names the pair now in the current files (with mu_ held): its SHA-1 and validity, where the previous pair
// went (`moved_to`, empty when there was none), and, for a pair just `made`, that the PLC must trust it.
void CertificateRollover::announce(const std::string& moved_to, bool made) {
  base::Result<ClientKeyPair> pair = LoadClientKeyPair(cert_file_, key_file_, files_);
  base::Result<CertificateFacts> facts =
      pair ? ReadCertificateFacts(pair->certificate) : base::Result<CertificateFacts>(std::unexpected(pair.error()));
  if (!facts) return;  // loading it says why
  std::string line = base::Sprintf("The OPC UA client certificate %s is now SHA-1 %s, valid from %s until %s",
                                   cert_file_.c_str(), facts->thumbprint.c_str(), UtcText(facts->not_before).c_str(),
                                   UtcText(facts->not_after).c_str());
  if (!moved_to.empty()) line += "; the previous pair is kept as " + moved_to;
  if (made) line += "; the PLC must trust it";
  log_.Write(moved_to.empty() ? logging::Level::kInfo : logging::Level::kWarning, line);
}

// Loads the current files into current_ and current_facts_; a pair that does not load is logged at info level.
void CertificateRollover::load() {
  current_ = LoadClientKeyPair(cert_file_, key_file_, files_);
  current_facts_.reset();
  if (!current_) {
    log_.Info(base::Sprintf("Failed to load certificate: %s", current_.error().text.c_str()));
    return;
  }
  if (base::Result<CertificateFacts> facts = ReadCertificateFacts(current_->certificate)) current_facts_ = *facts;
}

bool CertificateRollover::warningDue(std::optional<TimePoint>& last, TimePoint now) const {
  if (last && now < *last + kWarningInterval && now >= *last) return false;
  last = now;
  return true;
}

}  // namespace opcua
