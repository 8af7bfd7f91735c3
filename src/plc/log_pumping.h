// One pumping event as the PLC logged it, the callback that takes it, and the request-status codes of the
// handshake on the PLC's request-status variable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace plc {

// Request-status codes, written to the PLC as OPC UA UInt16.
inline constexpr uint16_t RequestStatusIdle = 0;         // written at watcher start and 100 ms after success
inline constexpr uint16_t RequestStatusRequested = 10;   // the PLC has an event ready; never written by us
inline constexpr uint16_t RequestStatusProcessing = 20;  // written when a request is taken
inline constexpr uint16_t RequestStatusDone = 30;        // written when the callback accepted the event
inline constexpr uint16_t RequestStatusError = 40;       // read failed, values invalid, or not accepted

// One pumping event. Texts are kept exactly as read: no trimming.
struct LogPumping {
  std::string PumpstationName;
  std::string SourceName;
  std::string DestinationName;
  int32_t Amount = 0;

  friend bool operator==(const LogPumping&, const LogPumping&) = default;
};

// The event as log messages show it: the four values in field order inside braces, texts unquoted,
// e.g. "{P1 R1 R2 1500}"; an empty source gives "{P1  R2 1500}". A text longer than base::kLoggedValueCap
// is cut there with a mark (base::Truncated): the PLC's strings have no length limit.
std::string FormatLogPumping(const LogPumping& event);

// Takes one event and answers whether it was accepted (delivered, or buffered for a later re-send).
// Runs synchronously on the caller's thread; the caller waits for it without a time limit.
using LogPumpingCallback = std::function<base::Status(LogPumping)>;

}  // namespace plc
