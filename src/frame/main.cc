// korvi-pumping-logger: logs the PLC's pumping events to the cloud API. No command line is read.
#include <unistd.h>

#include <cstdio>

#include "frame/lifecycle.h"

int main() {
  int status = frame::Run();
  // A log file upkeep still under way ends with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
