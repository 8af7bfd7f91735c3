// The pumping-event publisher: re-sends what earlier runs buffered, then turns every pumping event into one
// data point and hands it to the delivery policy.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "buffer/point.h"
#include "cloud/delivery.h"
#include "log/logger.h"
#include "plc/log_pumping.h"
#include "plc/pumping_events_store.h"

namespace cloud {

// Runs on its own thread (InitPumpingEventKorvApi); its callback runs on the watcher's thread, one event at
// a time. All references must outlive it.
class PumpingEvents {
 public:
  PumpingEvents(plc::PumpingEventsStore& store, Delivery& delivery, base::Clock& clock, logging::Logger& log)
      : store_(store), delivery_(delivery), clock_(clock), log_(log) {}

  // Re-sends the buffer (a failure is logged and does not stop it), then runs the watcher with Publish as
  // its callback. Returns only when `stop` is requested (the service's shutdown).
  void InitPumpingEventKorvApi(std::stop_token stop = {});

  // The watcher's callback: makes the point of `event` and delivers it.
  // Success: delivered or buffered. Error: neither (logged here and returned).
  base::Status Publish(plc::LogPumping event);

  // One point for `event`: measurement "logPumping", the clock's current time in UTC to whole seconds with
  // "Z", the amount as value, empty tag key and value, tags pumpstation/source/destination.
  std::vector<buffer::IPoint> prepareLogPumpingPoints(const plc::LogPumping& event);

 private:
  plc::PumpingEventsStore& store_;
  Delivery& delivery_;
  base::Clock& clock_;
  logging::Logger& log_;
};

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
