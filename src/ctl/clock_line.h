// The `clock` line of `check`: whether the system clock can be right, and whether systemd's time
// synchronisation set it since boot.
#pragma once

#include <chrono>
#include <optional>

#include "ctl/report.h"

namespace ctl {

// FAIL when `now` is before `built` (the build time: the clock is certainly wrong), else ok; the detail names
// both times and what `synchronized` says (base::ClockSynchronized: none when nobody says).
CheckLine ClockLine(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point built,
                    std::optional<bool> synchronized);

}  // namespace ctl
