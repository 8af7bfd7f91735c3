/*
 * Turns the clock's time, the build time and the synchronisation state into one report line; the
 * comparison of the two times alone decides pass or fail, and the rest is wording.
 */
#include "ctl/clock_line.h"

#include "base/clock_check.h"
#include "opcua/crypto/certificate.h"

namespace ctl {

CheckLine ClockLine(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point built,
                    std::optional<bool> synchronized) {
  const bool plausible = base::ClockPlausible(now, built);
  std::string detail = opcua::UtcText(now) + (plausible ? ", not before" : " is before") + " this build's time " +
                       opcua::UtcText(built) + (plausible ? "" : ": the clock is wrong");
  // An absent value means nobody could say, false means a definite no. Neither fails the line: a
  // clock that passes the comparison stays ok.
  if (!synchronized) {
    detail += "; no time synchronisation says whether it was set since boot";
  } else {
    detail += *synchronized ? "; synchronised since boot (systemd-timesyncd)"
                            : "; not synchronised since boot (systemd-timesyncd)";
  }
  return {plausible, "clock", detail,
          "set the clock (NTP through systemd-timesyncd, or timedatectl set-time); a gateway without a battery-backed "
          "clock should enable systemd-time-wait-sync.service. Until then events carry the wrong time and no client "
          "certificate is made or replaced"};
}

}  // namespace ctl
