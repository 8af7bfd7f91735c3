/*
 * Checks the report path one stage at a time, with no service to talk to: DSN text to a URL and
 * key, an event to envelope text, a log level to an event level, and the hook with its reporter.
 * The envelope tests split the text at its newlines and parse the parts again, so they pin what a
 * receiver would read and not the order of JSON keys. The hook test leaves the DSN empty, which
 * makes accepting an event independent of queue and sender.
 */
#include "log/error_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace logging {
namespace {

using namespace std::chrono;

// Good DSNs are checked through the URL built from them, bad ones through the exact error text.
// The key mixes upper and lower case and must come back unchanged, so parsing may accept both
// cases but not fold them.
TEST(DsnTest, ParsesValidAndRefusesMalformed) {
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  struct Good {
    std::string dsn;
    std::string url;
  };
  // The second case has both a path prefix and a trailing slash: the last non-empty segment, 7, is
  // the project id and /prefix moves in front of /api. The IPv6 host keeps its brackets and port.
  const Good kGood[] = {
      {"https://" + key + "@o1.ingest.sentry.example/4505", "https://o1.ingest.sentry.example/api/4505/envelope/"},
      {"https://" + key + "@sentry.example:8443/prefix/7/", "https://sentry.example:8443/prefix/api/7/envelope/"},
      {"http://" + key + "@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/"},
      {"http://" + key + "@[::1]:9000/42", "http://[::1]:9000/api/42/envelope/"},
  };
  for (const Good& c : kGood) {
    SCOPED_TRACE(c.dsn);
    auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << dsn.error().text;
    EXPECT_EQ(c.url, dsn->EnvelopeUrl());
    EXPECT_EQ(key, dsn->public_key);
  }

  struct Bad {
    std::string dsn;
    std::string error;
  };
  // Cases that look alike differ in their reason: with no slash after the host the project id is
  // missing, with a bare slash it is present but not a number. A key followed by ":secret" counts
  // as one overlong key. The last host only begins like a loopback address, so plain http stays
  // refused.
  const Bad kBad[] = {
      {"not a dsn", "invalid DSN: missing scheme"},
      {"https://sentry.example/1", "invalid DSN: missing public key"},
      {"https://abc@sentry.example/1", "invalid DSN: public key is not 32 hexadecimal digits"},
      {"https://" + key + ":secret@sentry.example/1", "invalid DSN: public key is not 32 hexadecimal digits"},
      {"https://" + key + "@sentry.example", "invalid DSN: missing project id"},
      {"https://" + key + "@/1", "invalid DSN: bad host"},
      {"https://" + key + "@sentry.example/", "invalid DSN: project id is not a number"},
      {"https://" + key + "@sentry.example/x1", "invalid DSN: project id is not a number"},
      {"http://" + key + "@sentry.example/1", "invalid DSN: scheme must be https"},  // key in the clear
      {"http://" + key + "@127.evil.example/1", "invalid DSN: scheme must be https"},
  };
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.dsn);
    auto dsn = ParseDsn(c.dsn);
    ASSERT_FALSE(dsn);
    EXPECT_EQ(c.error, dsn.error().text);
  }
}

const std::chrono::system_clock::time_point kSentAt = sys_days{year{2025} / 6 / 30} + hours{8} + seconds{2};

// The quotes in the tag and the newline in the message must be escaped inside the JSON; a raw
// newline would break the split into lines below.
TEST(EnvelopeTest, CarriesTheEventWithOptionsTagsAndExtra) {
  ReportOptions options;
  options.tags = {{"organisation", "acme \"north\""}};
  ReportEvent event{"00112233445566778899aabbccddeeff", Level::kFatal, "cannot open BufferDB:\nlocked",
                    sys_days{year{2025} / 6 / 30} + hours{8} + milliseconds{5}, {{"message", "Korvi-API"}}};
  std::string envelope = BuildEnvelope(options, event, kSentAt);

  // The first newline ends the envelope header and the second ends the item header; everything
  // after that is the event and its closing newline.
  std::size_t first = envelope.find('\n');
  std::size_t second = envelope.find('\n', first + 1);
  ASSERT_NE(std::string::npos, second);
  auto header = nlohmann::json::parse(envelope.substr(0, first));
  auto item = nlohmann::json::parse(envelope.substr(first + 1, second - first - 1));
  std::string payload = envelope.substr(second + 1);
  ASSERT_EQ('\n', payload.back());
  payload.pop_back();

  EXPECT_EQ(event.event_id, header["event_id"]);
  EXPECT_EQ("2025-06-30T08:00:02.000Z", header["sent_at"]);
  EXPECT_EQ("event", item["type"]);
  // The item's length counts the event JSON in bytes without the closing newline, which is why
  // that was taken off first.
  EXPECT_EQ(payload.size(), item["length"]);
  auto e = nlohmann::json::parse(payload);
  EXPECT_EQ(event.event_id, e["event_id"]);
  EXPECT_EQ("2025-06-30T08:00:00.005Z", e["timestamp"]);
  EXPECT_EQ("fatal", e["level"]);
  EXPECT_EQ("native", e["platform"]);
  EXPECT_EQ(event.message, e["message"]["formatted"]);
  EXPECT_EQ("korvi-pumping-logger-service", e["server_name"]);
  EXPECT_EQ("1.0.0", e["release"]);
  EXPECT_EQ("production", e["environment"]);
  EXPECT_EQ("acme \"north\"", e["tags"]["organisation"]);
  EXPECT_EQ("Korvi-API", e["extra"]["message"]);
}

// A log entry may quote a server's reason or a PLC's text of any length and any bytes: the event stays valid
// JSON for a strict parser, with invalid bytes as U+FFFD and long texts cut with a visible mark.
TEST(EnvelopeTest, IsValidJsonWithCappedTextsWhateverTheEntryHolds) {
  ReportOptions options;
  ReportEvent event{"00112233445566778899aabbccddeeff", Level::kWarning,
                    "Error: BadSecureChannelClosed: \xFF\xFEreason \xE2\x82 <b>&", system_clock::now(),
                    {{"reason", "\xC0\xAF"}, {"body", std::string(1048576, 'x')}}};
  std::string envelope = BuildEnvelope(options, event, kSentAt);
  std::size_t second = envelope.find('\n', envelope.find('\n') + 1);
  nlohmann::json e = nlohmann::json::parse(envelope.substr(second + 1));  // throws on invalid UTF-8
  // Each invalid byte gets its own U+FFFD: the cut-off sequence E2 82 becomes two marks, not one,
  // and so does C0 AF in the extra value.
  EXPECT_EQ("Error: BadSecureChannelClosed: \uFFFD\uFFFDreason \uFFFD\uFFFD <b>&", e["message"]["formatted"]);
  EXPECT_EQ("\uFFFD\uFFFD", e["extra"]["reason"]);
  EXPECT_EQ(std::string(8192, 'x') + "\u2026(truncated, 1048576 bytes)", e["extra"]["body"]);

  event.message = std::string(1048576, 'm');
  envelope = BuildEnvelope(options, event, kSentAt);
  // Message and body are now each 1 MiB before the cut. Two capped texts take about 16384 bytes,
  // so the bound of 25576 leaves room for the marks, the headers and the other fields.
  EXPECT_LT(envelope.size(), 3u * 8192 + 1000);
  second = envelope.find('\n', envelope.find('\n') + 1);
  e = nlohmann::json::parse(envelope.substr(second + 1));
  EXPECT_EQ(std::string(8192, 'm') + "\u2026(truncated, 1048576 bytes)", e["message"]["formatted"]);
  // Under the cap the message goes whole.
  event.message = std::string(kReportTextCap, 'k');
  // The assignment is evaluated before the arguments of find (guaranteed since C++17), so both
  // searches run on the new envelope.
  second = (envelope = BuildEnvelope(options, event, kSentAt)).find('\n', envelope.find('\n') + 1);
  EXPECT_EQ(event.message, nlohmann::json::parse(envelope.substr(second + 1))["message"]["formatted"]);
}

TEST(EnvelopeTest, LevelsMapToEventLevels) {
  EXPECT_EQ("fatal", EventLevel(Level::kPanic));
  EXPECT_EQ("fatal", EventLevel(Level::kFatal));
  EXPECT_EQ("error", EventLevel(Level::kError));
  EXPECT_EQ("warning", EventLevel(Level::kWarning));
}

TEST(ErrorReportHookTest, WithoutDsnAcceptsEverythingAndSendsNothing) {
  auto hook = ErrorReportHook::Create({});
  ASSERT_TRUE(hook);
  EXPECT_TRUE((*hook)->Fires(Level::kWarning));
  EXPECT_TRUE((*hook)->Fires(Level::kPanic));
  EXPECT_FALSE((*hook)->Fires(Level::kInfo));
  // A hundred events are well past the default queue size of 30, so a reporter that queued them
  // without a DSN could start refusing and fail here.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE((*hook)->Fire(Entry{system_clock::now(), Level::kError, "x", {}}));
  EXPECT_EQ(0u, (*hook)->Reporter().Stats().sent);
}

}  // namespace
}  // namespace logging
