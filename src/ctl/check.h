// `check`: reads the settings and the node map as the service does (read-only) and tries every part of the
// set-up in turn: the system clock, the PLC, the five node ids, the API, the point buffer. Posts no point and writes no
// value. Returns the exit status: 0 when every check passed, else 1. The parts it tries log on `log`.
#pragma once

#include "log/logger.h"

namespace ctl {

int Check(bool json, logging::Logger& log);

}  // namespace ctl
