// The pumping-event publisher: re-sends what earlier runs buffered, and turns every pumping event into one
// data point that it hands to the delivery policy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "buffer/point.h"
#include "cloud/delivery.h"
#include "log/logger.h"

namespace cloud {

// One pumping event as the publisher takes it. Texts are kept exactly as the PLC gave them.
struct PumpingEvent {
  std::string PumpstationName;
  std::string SourceName;
  std::string DestinationName;
  int32_t Amount = 0;
};

// Used by the event source's thread, one call at a time. All references must outlive it.
class PumpingEvents {
 public:
  PumpingEvents(Delivery& delivery, base::Clock& clock, logging::Logger& log)
      : delivery_(delivery), clock_(clock), log_(log) {}

  // Re-sends the buffer; a failure is logged, and the caller goes on to publish new events all the same.
  void InitPumpingEventKorvApi();

  // Logs `event` ("Pumping: {P1 R1 R2 1500}"), makes its point and delivers it.
  // Success: delivered or buffered. Error: neither (logged here and returned).
  base::Status Publish(PumpingEvent event);

  // One point for `event`: measurement "logPumping", the clock's current time in UTC to whole seconds with
  // "Z", the amount as value, empty tag key and value, tags pumpstation/source/destination.
  std::vector<buffer::IPoint> prepareLogPumpingPoints(const PumpingEvent& event);

 private:
  Delivery& delivery_;
  base::Clock& clock_;
  logging::Logger& log_;
};

// The event as log lines show it: the four values in field order inside braces, texts unquoted,
// e.g. "{P1 R1 R2 1500}". Each text longer than base::kLoggedValueCap is cut there with a mark.
std::string FormatPumpingEvent(const PumpingEvent& event);

// "2025-06-30T08:15:00Z": UTC, seconds cut off (not rounded), independent of the local time zone.
std::string FormatPointTime(std::chrono::system_clock::time_point t);

// A double as log messages print it: shortest digits, exponent form below 1e-4 and from 1e6 on
// ("1500", "1.5e+06", "1e-05").
std::string FormatLogFloat(double v);

// A point list as log messages print it:
// "[{logPumping 2025-06-30T08:15:00Z 1500   map[destination:R2 pumpstation:P1 source:R1]}]".
// Each text longer than base::kLoggedValueCap is cut there with a mark (base::Truncated).
std::string FormatPoints(const std::vector<buffer::IPoint>& points);

}  // namespace cloud
