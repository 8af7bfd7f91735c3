// What the service can tell of the system clock. A gateway without a battery-backed clock (or with a flat
// battery) starts with a clock far behind until NTP sets it, and nothing in the clock says so. Two signs do:
// a clock earlier than the service's own build time is certainly wrong, and systemd-timesyncd says whether
// it has synchronised the clock since boot.
//
// Stateless; any thread may call these.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/files.h"

namespace base {

// Where systemd-timesyncd keeps its run-time state: "synchronized" appears there once it has set the clock
// since boot.
inline constexpr const char* kTimeSyncDir = "/run/systemd/timesync";

// When this program was built, in UTC, to the second: SOURCE_DATE_EPOCH of the build when set, else the time
// of the last commit of its sources, else when the build was configured. Held by a source the build generates.
std::chrono::system_clock::time_point BuildTime();

// Whether the clock's `now` can be right: not earlier than `built` (BuildTime()).
bool ClockPlausible(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point built);

// Whether systemd's time synchronisation set the clock since boot: true when "<dir>/synchronized" exists,
// false when `dir` exists without it, none (nobody says) when `dir` does not exist or cannot be examined:
// a system without systemd-timesyncd.
std::optional<bool> ClockSynchronized(Files& files, const std::string& dir = kTimeSyncDir);

}  // namespace base
