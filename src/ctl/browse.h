// `browse`: the PLC's address space below a node, as the service's session sees it (see ctl/plc_session.h), to
// find the node ids of a PLC nobody documented. Reads only.
#pragma once

#include <string>

#include "log/logger.h"

namespace ctl {

struct BrowseOptions {
  std::string node = "i=85";  // the start node, in the node map's text form; the Objects folder by default
  int depth = 3;              // levels of references below it
  bool json = false;
};

inline constexpr int kMaxBrowseDepth = 64;

// Walks the address space (ctl/address_walk.h) and prints it on standard output: an indented tree, or one JSON
// object with --json. Prints one line on standard error and returns 1 when the node id does not parse, the
// session cannot be opened, the node is not on the PLC or the PLC refuses Browse; else 0 (also when the walk
// stopped at its node limit, which the output says). The OPC UA session logs on `log`.
int Browse(const BrowseOptions& options, logging::Logger& log);

}  // namespace ctl
