/*
 * Checks the text that MetricsText builds, without touching a file. One test fills in the facts
 * and compares the whole output to the letter, which pins wording, order and line ends; the other
 * runs a table of states and searches each output for pieces that must or must not occur. The
 * states are copies of one freshly started service, so a case differs from it only in the fields
 * it sets. Times are fixed numbers of seconds, so no result depends on the clock.
 */
#include "frame/report/metrics_file.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Takes whole seconds since the epoch, the unit that the file shows, so at(100) must come out as
// 100.
system_clock::time_point at(long long s) { return system_clock::time_point(seconds(s)); }

// Every figure with its HELP and TYPE lines, in order, for a secured service that has seen every outcome.
TEST(MetricsFile, TextFormOfEveryFigure) {
  // clock_plausible is not set in this test, so the expected 1 near the end rests on its default
  // of true.
  MetricFacts f;
  f.version = "1.2.3";
  f.started = at(1765900000);
  f.health.link = base::Health::Link::kConnected;
  // Connects and failures get different values, as do the two request counts below, so that
  // swapped arguments would show in the comparison.
  f.health.plc_connects = 2;
  f.health.plc_connect_failures = 7;
  // By index this is delivered 5, buffered 3, invalid 1, refused 0. The last one shows that an
  // outcome that never happened still gets a sample.
  f.health.events = {5, 3, 1, 0};
  f.health.api_requests_ok = 6;
  f.health.api_requests_failed = 4;
  // The last event is 100 s later than the last delivery, and the other times differ too, so each
  // figure can be matched to its own field.
  f.health.last_event = at(1765900900);
  f.health.last_delivery = at(1765900800);
  f.health.client_certificate_expiry = at(1797436800);
  f.health.plc_certificate_expiry = at(2080000000);
  f.buffered = 3;
  f.oldest_buffered = at(1765900500);
  f.broken_buffers = 1;
  // Without a value here the last three lines of the expected text would be missing.
  f.clock_synchronized = true;
  // One comparison covers the whole text, so a new figure, a changed help text or another order in
  // MetricsText needs the same change here. Adjacent literals are joined when compiled, so a break
  // inside a HELP line adds no line feed.
  EXPECT_EQ(MetricsText(f),
            "# HELP korvi_pumping_logger_build_info The version of the running service.\n"
            "# TYPE korvi_pumping_logger_build_info gauge\n"
            "korvi_pumping_logger_build_info{version=\"1.2.3\"} 1\n"
            "# HELP korvi_pumping_logger_start_time_seconds When the service started, in seconds since the epoch.\n"
            "# TYPE korvi_pumping_logger_start_time_seconds gauge\n"
            "korvi_pumping_logger_start_time_seconds 1765900000\n"
            "# HELP korvi_pumping_logger_plc_connected 1 while the OPC UA session with the PLC is up, else 0.\n"
            "# TYPE korvi_pumping_logger_plc_connected gauge\n"
            "korvi_pumping_logger_plc_connected 1\n"
            "# HELP korvi_pumping_logger_plc_connects_total Connections made to the PLC since the service started.\n"
            "# TYPE korvi_pumping_logger_plc_connects_total counter\n"
            "korvi_pumping_logger_plc_connects_total 2\n"
            "# HELP korvi_pumping_logger_plc_connect_failures_total Failed attempts to connect to the PLC since the "
            "service started.\n"
            "# TYPE korvi_pumping_logger_plc_connect_failures_total counter\n"
            "korvi_pumping_logger_plc_connect_failures_total 7\n"
            "# HELP korvi_pumping_logger_events_total Pumping events since the service started, by outcome: delivered "
            "(posted, 30), buffered (saved after a failed post, 30), invalid (values refused, 40), refused (neither "
            "posted nor saved, 40).\n"
            "# TYPE korvi_pumping_logger_events_total counter\n"
            "korvi_pumping_logger_events_total{outcome=\"delivered\"} 5\n"
            "korvi_pumping_logger_events_total{outcome=\"buffered\"} 3\n"
            "korvi_pumping_logger_events_total{outcome=\"invalid\"} 1\n"
            "korvi_pumping_logger_events_total{outcome=\"refused\"} 0\n"
            "# HELP korvi_pumping_logger_api_requests_total Requests to the cloud API since the service started, by "
            "result.\n"
            "# TYPE korvi_pumping_logger_api_requests_total counter\n"
            "korvi_pumping_logger_api_requests_total{result=\"ok\"} 6\n"
            "korvi_pumping_logger_api_requests_total{result=\"failed\"} 4\n"
            "# HELP korvi_pumping_logger_buffered_points Points in the buffer, waiting to be sent again.\n"
            "# TYPE korvi_pumping_logger_buffered_points gauge\n"
            "korvi_pumping_logger_buffered_points 3\n"
            "# HELP korvi_pumping_logger_oldest_buffered_point_timestamp_seconds The time of the oldest buffered "
            "point, in seconds since the epoch.\n"
            "# TYPE korvi_pumping_logger_oldest_buffered_point_timestamp_seconds gauge\n"
            "korvi_pumping_logger_oldest_buffered_point_timestamp_seconds 1765900500\n"
            "# HELP korvi_pumping_logger_last_event_timestamp_seconds When the last pumping event was handled, in "
            "seconds since the epoch.\n"
            "# TYPE korvi_pumping_logger_last_event_timestamp_seconds gauge\n"
            "korvi_pumping_logger_last_event_timestamp_seconds 1765900900\n"
            "# HELP korvi_pumping_logger_last_delivery_timestamp_seconds When the cloud API last accepted points, in "
            "seconds since the epoch.\n"
            "# TYPE korvi_pumping_logger_last_delivery_timestamp_seconds gauge\n"
            "korvi_pumping_logger_last_delivery_timestamp_seconds 1765900800\n"
            "# HELP korvi_pumping_logger_client_certificate_expiry_timestamp_seconds When the service's OPC UA client "
            "certificate expires, in seconds since the epoch.\n"
            "# TYPE korvi_pumping_logger_client_certificate_expiry_timestamp_seconds gauge\n"
            "korvi_pumping_logger_client_certificate_expiry_timestamp_seconds 1797436800\n"
            "# HELP korvi_pumping_logger_plc_certificate_expiry_timestamp_seconds When the PLC's OPC UA certificate "
            "expires, in seconds since the epoch.\n"
            "# TYPE korvi_pumping_logger_plc_certificate_expiry_timestamp_seconds gauge\n"
            "korvi_pumping_logger_plc_certificate_expiry_timestamp_seconds 2080000000\n"
            "# HELP korvi_pumping_logger_broken_buffers Point buffers moved aside as damaged, waiting for salvage.\n"
            "# TYPE korvi_pumping_logger_broken_buffers gauge\n"
            "korvi_pumping_logger_broken_buffers 1\n"
            "# HELP korvi_pumping_logger_clock_plausible 1 while the system clock is not before the service's build "
            "time, else 0: the clock is certainly wrong.\n"
            "# TYPE korvi_pumping_logger_clock_plausible gauge\n"
            "korvi_pumping_logger_clock_plausible 1\n"
            "# HELP korvi_pumping_logger_clock_synchronized 1 when systemd's time synchronisation has set the system "
            "clock since boot, else 0.\n"
            "# TYPE korvi_pumping_logger_clock_synchronized gauge\n"
            "korvi_pumping_logger_clock_synchronized 1\n");
}

// Figures that depend on the state: a time not known is left out with its HELP and TYPE lines, so that an
// alert on it never fires on a made-up 0.
TEST(MetricsFile, FiguresFollowTheState) {
  // An empty `present` or `absent` list checks nothing on that side.
  struct Case {
    const char* name;
    MetricFacts facts;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Only the version and the start time are set: the optionals stay empty, and the first case
  // expects the counts it looks for to be 0.
  MetricFacts fresh;
  fresh.version = "1.0.0";
  fresh.started = at(100);
  // A link other than kConnected must write plc_connected 0, while the failed attempts are still
  // counted.
  MetricFacts unreachable = fresh;
  unreachable.health.link = base::Health::Link::kUnreachable;
  unreachable.health.plc_connect_failures = 3;
  // Holds the three characters that need escaping: a double quote, a backslash and a line feed.
  // Escaped, they leave the sample on one line.
  MetricFacts odd_version = fresh;
  odd_version.version = "1.0\"x\\y\nz";
  MetricFacts no_buffer = fresh;
  no_buffer.buffered = std::nullopt;
  // A count of zero differs from no count: the figure appears with 0, while the oldest point has
  // no time and stays out.
  MetricFacts empty_buffer = fresh;
  empty_buffer.buffered = 0;
  // For clock_synchronized, false is a known answer and is written as 0, unlike the empty optional
  // in `fresh`, which leaves the figure out.
  MetricFacts clock_wrong = fresh;
  clock_wrong.clock_plausible = false;
  clock_wrong.clock_synchronized = false;
  // The pieces to be found end with a line feed because the HELP line itself contains
  // "clock_plausible 1 while": without it, "clock_plausible 1" would be found whatever the value.
  // The pieces that must be absent are bare parts of names, so they also catch a HELP or TYPE line
  // left behind without its sample.
  const Case kCases[] = {
      {"just started",
       fresh,
       {"korvi_pumping_logger_plc_connected 0\n", "korvi_pumping_logger_events_total{outcome=\"refused\"} 0\n",
        "korvi_pumping_logger_broken_buffers 0\n", "korvi_pumping_logger_start_time_seconds 100\n",
        "korvi_pumping_logger_clock_plausible 1\n"},
       {"last_event", "last_delivery", "oldest_buffered", "certificate_expiry", "buffered_points",
        "clock_synchronized"}},
      {"PLC not reachable", unreachable,
       {"korvi_pumping_logger_plc_connected 0\n", "korvi_pumping_logger_plc_connect_failures_total 3\n"}, {}},
      {"label value escaped", odd_version, {"korvi_pumping_logger_build_info{version=\"1.0\\\"x\\\\y\\nz\"} 1\n"}, {}},
      {"no usable buffer", no_buffer, {}, {"buffered_points"}},
      {"empty buffer", empty_buffer, {"korvi_pumping_logger_buffered_points 0\n"}, {"oldest_buffered"}},
      {"clock before the build time, not synchronised", clock_wrong,
       {"korvi_pumping_logger_clock_plausible 0\n", "korvi_pumping_logger_clock_synchronized 0\n"}, {}},
  };
  // The trace puts the case's name into its failure messages, and EXPECT, unlike ASSERT, lets the
  // remaining cases run after a failure.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = MetricsText(c.facts);
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

}  // namespace
}  // namespace frame
