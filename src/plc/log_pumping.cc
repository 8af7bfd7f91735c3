#include "plc/log_pumping.h"

namespace plc {

std::string FormatLogPumping(const LogPumping& event) {
  // Built by concatenation so that names holding any byte are printed whole.
  std::string out = "{";
  out += event.PumpstationName;
  out += ' ';
  out += event.SourceName;
  out += ' ';
  out += event.DestinationName;
  out += ' ';
  out += std::to_string(event.Amount);
  out += '}';
  return out;
}

}  // namespace plc
