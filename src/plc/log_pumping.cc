#include "plc/log_pumping.h"

#include "base/strings.h"

namespace plc {

std::string FormatLogPumping(const LogPumping& event) {
  // Built by concatenation so that names holding any byte are printed as they are, up to the cap.
  std::string out = "{";
  out += base::Truncated(event.PumpstationName, base::kLoggedValueCap);
  out += ' ';
  out += base::Truncated(event.SourceName, base::kLoggedValueCap);
  out += ' ';
  out += base::Truncated(event.DestinationName, base::kLoggedValueCap);
  out += ' ';
  out += std::to_string(event.Amount);
  out += '}';
  return out;
}

}  // namespace plc
