/*
 * Reports log entries to a Sentry server from a background sender, so that logging does not wait
 * for the network. ErrorReportHook turns an entry into a ReportEvent, Capture builds its envelope
 * and queues it, and sendQueued takes envelopes off one at a time and posts each once with
 * libcurl. The queue, in_flight_, ending_ and the counts are shared under mu_, and cv_ tells Flush
 * about each finished post. Without a DSN, events are accepted and dropped.
 */
#include "log/error_report.h"

#include <curl/curl.h>
#include <sys/random.h>

#include <cstring>
#include <ctime>
#include <random>

#include "base/json.h"
#include "base/strings.h"

namespace logging {
namespace {

using std::chrono::system_clock;

// True for an empty text; ParseDsn checks the length beside it.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 127.0.0.0/8, localhost or [::1], with or without a port.
bool isLoopbackHost(std::string_view host) {
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  std::string_view name = host.substr(0, host.find(':'));
  if (name == "localhost") return true;
  // Digits and points only, so that a host name which merely begins with 127. does not pass.
  return name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string_view::npos;
}

base::Error dsnError(std::string_view reason) { return base::Error{"invalid DSN: " + std::string(reason)}; }

// The fields as one object of texts, each cut to kReportTextCap.
void writeTexts(base::json::Writer& w, const Fields& fields) {
  w.BeginObject();
  for (const auto& [k, v] : fields) w.Key(k).String(base::Truncated(v, kReportTextCap));
  w.EndObject();
}

// 2025-06-30T08:15:00.123Z
std::string utcTimestamp(system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Integer division rounds towards zero, so times before 1970 need the 999: ms = -1 gives secs =
  // -1, and the milliseconds are -1 + 1000 = 999.
  auto secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - secs * 1000));
}

std::string newEventId() {
  unsigned char bytes[16];
  // If getrandom fails or gives fewer bytes, all 16 are drawn anew. They print as 32 hexadecimal
  // digits.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string id;
  for (unsigned char b : bytes) id += base::Sprintf("%02x", b);
  return id;
}

// Without a callback libcurl writes the answer to standard output, and a return value other than
// size * n would count as a failed transfer.
std::size_t discardBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// curl_global_init sets up state of the whole process, so it runs once however many reporters are
// made.
std::once_flag curl_init_once;

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + host + path_prefix + "/api/" + project_id + "/envelope/";
}

base::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected(dsnError("missing scheme"));
  dsn.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  std::size_t at = rest.find('@');
  std::size_t slash = rest.find('/');
  // An @ after the first slash belongs to the path, not to a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return std::unexpected(dsnError("missing public key"));
  }
  std::string_view key = rest.substr(0, at);
  if (key.size() != 32 || !isHex(key)) return std::unexpected(dsnError("public key is not 32 hexadecimal digits"));
  dsn.public_key = std::string(key);
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(dsnError("missing project id"));
  dsn.host = std::string(rest.substr(0, slash));
  if (dsn.host.empty() || dsn.host.find_first_of(" \t\r\n?#@") != std::string::npos) {
    return std::unexpected(dsnError("bad host"));
  }
  std::string_view path = rest.substr(slash);  // "/…/<project>"
  // A lone slash is kept, so rfind always finds one. /a/42/ gives project 42 and prefix /a; /42
  // gives an empty prefix; a lone slash gives an empty project, which isDigits refuses.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (!isDigits(project)) return std::unexpected(dsnError("project id is not a number"));
  dsn.project_id = std::string(project);
  dsn.path_prefix = std::string(path.substr(0, last));
  if (dsn.path_prefix.find_first_of(" \t\r\n?#") != std::string::npos) return std::unexpected(dsnError("bad path"));
  if (dsn.scheme == "https") return dsn;
  // Plain HTTP would carry the key in the clear: only for a receiver on this machine.
  if (dsn.scheme == "http" && isLoopbackHost(dsn.host)) return dsn;
  return std::unexpected(dsnError("scheme must be https"));
}

std::string_view EventLevel(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug:
    case Level::kTrace: return "debug";
  }
  return "error";
}

// The payload is built first because the item's header states its length in bytes. sent_at is the
// time of queueing, while the event keeps the time of its entry.
std::string BuildEnvelope(const ReportOptions& options, const ReportEvent& event, system_clock::time_point sent_at) {
  std::string payload;
  base::json::Writer p(payload);
  p.BeginObject()
      .Key("event_id").String(event.event_id)
      .Key("timestamp").String(utcTimestamp(event.time))
      .Key("platform").String("native")
      .Key("level").String(EventLevel(event.level))
      .Key("logger").String("korvi-pumping-logger")
      .Key("message").BeginObject().Key("formatted").String(base::Truncated(event.message, kReportTextCap)).EndObject()
      .Key("server_name").String(options.server_name)
      .Key("release").String(options.release)
      .Key("environment").String(options.environment)
      .Key("tags");
  writeTexts(p, options.tags);
  p.Key("extra");
  writeTexts(p, event.extra);
  p.Key("sdk").BeginObject().Key("name").String("korvi-pumping-logger").Key("version").String(options.release).EndObject();
  p.EndObject();

  // Three lines: the envelope's header, the item's header and the event.
  std::string out;
  base::json::Writer envelope(out);
  envelope.BeginObject()
      .Key("event_id").String(event.event_id)
      .Key("sent_at").String(utcTimestamp(sent_at))
      .EndObject();
  out += '\n';
  base::json::Writer item(out);
  item.BeginObject()
      .Key("type").String("event")
      .Key("content_type").String("application/json")
      .Key("length").Number(payload.size())
      .EndObject();
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

base::Result<std::unique_ptr<ErrorReporter>> ErrorReporter::Create(ReportOptions options) {
  std::optional<Dsn> dsn;
  // An empty DSN turns reporting off, and libcurl is not set up for it. A malformed one fails here
  // rather than at the first post.
  if (!options.dsn.empty()) {
    base::Result<Dsn> parsed = ParseDsn(options.dsn);
    if (!parsed) return std::unexpected(parsed.error());
    dsn = std::move(*parsed);
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  return std::unique_ptr<ErrorReporter>(new ErrorReporter(std::move(options), std::move(dsn)));
}

// Members are initialised in the order of their declaration, not of this list: options_ and dsn_
// must be declared before url_ and auth_header_, which read them, and sender_ after all that its
// function uses.
ErrorReporter::ErrorReporter(ReportOptions options, std::optional<Dsn> dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      url_(dsn_ ? dsn_->EnvelopeUrl() : ""),
      auth_header_(dsn_ ? "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=" + dsn_->public_key +
                              ", sentry_client=korvi-pumping-logger/" + options_.release
                        : ""),
      sender_([this] { sendQueued(); }) {}

ErrorReporter::~ErrorReporter() {
  // The lock ends with this body, before sender_ is destroyed. Held longer, it would block the
  // sender, which takes mu_ again after its post. Envelopes still queued are dropped, so call
  // Flush first if they matter.
  std::lock_guard lock(mu_);
  ending_ = true;  // the sender stops after its post under way (sender_ waits for it)
}

bool ErrorReporter::Capture(ReportEvent event) {
  if (!dsn_) return true;
  if (event.event_id.empty()) event.event_id = newEventId();
  base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::RealClock();
  // Built before the lock is taken, so that formatting holds up neither the sender nor other
  // callers.
  std::string envelope = BuildEnvelope(options_, event, clock.NowUtc());
  std::lock_guard lock(mu_);
  // A full queue refuses the new event and keeps the older ones. The envelope being posted has
  // left the queue and does not count.
  if (queue_.size() >= options_.queue_size) return false;
  queue_.push_back(std::move(envelope));
  sender_.Wake();
  return true;
}

bool ErrorReporter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, as the last envelope leaves it before its post begins. True
  // means that nothing is waiting, not that the posts succeeded; false means that the time ran
  // out.
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !in_flight_; });
}

ErrorReporter::Counts ErrorReporter::Stats() {
  std::lock_guard lock(mu_);
  return counts_;
}

void ErrorReporter::sendQueued() {
  std::unique_lock lock(mu_);
  while (!queue_.empty() && !ending_) {
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so Flush cannot look in between and find everything
    // done. The lock is then released, because a post may last until its timeout and Capture must
    // not wait for it.
    in_flight_ = true;
    lock.unlock();
    std::string error;
    bool ok = post(body, error);
    lock.lock();
    in_flight_ = false;
    if (ok) {
      ++counts_.sent;
    } else {
      ++counts_.failed;
    }
    cv_.notify_all();
  }
}

bool ErrorReporter::post(const std::string& body, std::string& error) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    error = "curl_easy_init failed";
    return false;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_header_.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
  // size is given because libcurl would otherwise measure the text with strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes both times in seconds; 0 for CURLOPT_TIMEOUT means no limit.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy.c_str());  // "" = direct, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_NOPROXY, options_.no_proxy.c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed only after the transfer, as libcurl uses the list in place.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    error = curl_easy_strerror(rc);
    return false;
  }
  // CURLE_OK only says that an answer came, so a refusal such as 429 shows up here. Redirects are
  // not followed, which makes a 3xx answer a failure too.
  if (status < 200 || status > 299) {
    error = base::Sprintf("HTTP status %ld", status);
    return false;
  }
  return true;
}

base::Result<std::shared_ptr<ErrorReportHook>> ErrorReportHook::Create(ReportOptions options) {
  auto reporter = ErrorReporter::Create(std::move(options));
  if (!reporter) return std::unexpected(reporter.error());
  return std::shared_ptr<ErrorReportHook>(new ErrorReportHook(std::move(*reporter)));
}

// Lower values are more severe, so this takes panic, fatal, error and warning.
bool ErrorReportHook::Fires(Level level) const { return level <= Level::kWarning; }

base::Status ErrorReportHook::Fire(const Entry& entry) {
  // The empty id makes Capture draw one. A failure here means that the queue is full; a post that
  // fails later shows only in the reporter's counts. On success the entry is merely queued, so a
  // process about to end must flush first.
  ReportEvent event{"", entry.level, entry.message, entry.time, entry.fields};
  if (!reporter_->Capture(std::move(event))) return base::Fail("failed to send to sentry");
  return {};
}

}  // namespace logging
