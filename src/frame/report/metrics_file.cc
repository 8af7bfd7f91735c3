/*
 * Turns one set of facts into the text of the metrics file, without touching a file or keeping
 * state between calls. A local writer appends to a single string: a figure gets its HELP and TYPE
 * lines first and its samples after them, so a labelled figure needs one head call followed by all
 * its samples. Values that may be unknown arrive as optionals, and an empty one leaves out the
 * figure together with its head lines. The order of the calls in MetricsText is the order of the
 * figures in the file.
 */
#include "frame/report/metrics_file.h"

#include <cinttypes>

#include "base/strings.h"

namespace frame {
namespace {

using Clock = std::chrono::system_clock;

// A label value as the text format quotes it: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    // The backslash goes in front and the character itself still follows below: a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    // A line feed is replaced, not prefixed; a raw one would end the sample line in the middle of
    // the label.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Writer {
 public:
  // The HELP and TYPE lines of the figure `name`.
  void Head(const char* name, const char* type, const char* help) {
    out_ += base::Sprintf("# HELP %s%s %s\n# TYPE %s%s %s\n", kMetricsPrefix, name, help, kMetricsPrefix, name, type);
  }
  // One sample; `labels` is "" or "{name=\"value\"}".
  void Sample(const char* name, const std::string& labels, std::uint64_t value) {
    out_ += base::Sprintf("%s%s%s %" PRIu64 "\n", kMetricsPrefix, name, labels.c_str(), value);
  }
  void Figure(const char* name, const char* type, const char* help, std::uint64_t value) {
    Head(name, type, help);
    Sample(name, "", value);
  }
  // A time as seconds since the epoch, or nothing when it is not known.
  void Time(const char* name, const char* help, const std::optional<Clock::time_point>& at) {
    if (!at) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
    // A time before the epoch becomes 0, as the cast to unsigned would turn -1 into
    // 18446744073709551615.
    Figure(name, "gauge", help, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds));
  }
  // Callable on an rvalue only, since it moves the text out and leaves the writer spent.
  std::string Text() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string MetricsText(const MetricFacts& f) {
  const base::Health::Snapshot& h = f.health;
  Writer w;
  w.Head("build_info", "gauge", "The version of the running service.");
  // A sample's value is a number, so the version travels as a label and the 1 says nothing by
  // itself.
  w.Sample("build_info", "{version=\"" + labelValue(f.version) + "\"}", 1);
  w.Time("start_time_seconds", "When the service started, in seconds since the epoch.", f.started);
  w.Figure("plc_connected", "gauge", "1 while the OPC UA session with the PLC is up, else 0.",
           h.link == base::Health::Link::kConnected ? 1 : 0);
  w.Figure("plc_connects_total", "counter", "Connections made to the PLC since the service started.", h.plc_connects);
  w.Figure("plc_connect_failures_total", "counter", "Failed attempts to connect to the PLC since the service started.",
           h.plc_connect_failures);
  w.Head("events_total", "counter",
         "Pumping events since the service started, by outcome: delivered (posted, 30), buffered (saved after a "
         "failed post, 30), invalid (values refused, 40), refused (neither posted nor saved, 40).");
  // The names follow the index order of h.events: with {5, 3, 1, 0}, "buffered" gets 3. A new
  // outcome needs its name here at the same index, else its entry is a null pointer handed to %s.
  static constexpr const char* kOutcomes[base::Health::kOutcomes] = {"delivered", "buffered", "invalid", "refused"};
  for (std::size_t i = 0; i < base::Health::kOutcomes; ++i) {
    w.Sample("events_total", base::Sprintf("{outcome=\"%s\"}", kOutcomes[i]), h.events[i]);
  }
  w.Head("api_requests_total", "counter", "Requests to the cloud API since the service started, by result.");
  w.Sample("api_requests_total", "{result=\"ok\"}", h.api_requests_ok);
  w.Sample("api_requests_total", "{result=\"failed\"}", h.api_requests_failed);
  // Presence is tested, not the number: an empty buffer still writes 0.
  if (f.buffered) w.Figure("buffered_points", "gauge", "Points in the buffer, waiting to be sent again.", *f.buffered);
  w.Time("oldest_buffered_point_timestamp_seconds", "The time of the oldest buffered point, in seconds since the epoch.",
         f.oldest_buffered);
  w.Time("last_event_timestamp_seconds", "When the last pumping event was handled, in seconds since the epoch.",
         h.last_event);
  w.Time("last_delivery_timestamp_seconds", "When the cloud API last accepted points, in seconds since the epoch.",
         h.last_delivery);
  w.Time("client_certificate_expiry_timestamp_seconds",
         "When the service's OPC UA client certificate expires, in seconds since the epoch.", h.client_certificate_expiry);
  w.Time("plc_certificate_expiry_timestamp_seconds", "When the PLC's OPC UA certificate expires, in seconds since the epoch.",
         h.plc_certificate_expiry);
  w.Figure("broken_buffers", "gauge", "Point buffers moved aside as damaged, waiting for salvage.", f.broken_buffers);
  w.Figure("clock_plausible", "gauge",
           "1 while the system clock is not before the service's build time, else 0: the clock is certainly wrong.",
           f.clock_plausible ? 1 : 0);
  // The outer test asks whether there is an answer, the dereference what it is; a known false
  // writes 0.
  if (f.clock_synchronized) {
    w.Figure("clock_synchronized", "gauge",
             "1 when systemd's time synchronisation has set the system clock since boot, else 0.",
             *f.clock_synchronized ? 1 : 0);
  }
  return std::move(w).Text();
}

}  // namespace frame
