// The commands that look at the point buffer: status, buffer list, buffer export, buffer purge.
// Each returns the process's exit status (0 done, 1 failed) and prints on standard output, errors on
// standard error.
#pragma once

#include <string>

#include "base/error.h"
#include "log/logger.h"

namespace ctl {

// Whether the service runs (it holds the buffer's lock), the PLC link and the last delivery as the service
// last reported them in its status file, the buffered points, their oldest and newest times, and the
// store's size on disk. Takes no lock: safe while the service runs.
int Status(bool json);

// One line per buffered point: time, station, source, destination, amount. Takes no lock.
int BufferList(bool json);

// Creates the export file `file` anew (relative to the current directory), owner-only, before the tool
// becomes the service's user: never through a link, never over an existing file. Returns its descriptor.
// Error: "cannot write <file>: open <file>: <reason>" (File exists, Too many levels of symbolic links, ...).
base::Result<int> CreateExportFile(const std::string& file);

// The buffered points as JSON lines, each exactly as the API receives a point, into `fd`, the file named
// `file` that CreateExportFile made (closed here), or standard output when `file` is "-". Takes no lock.
int BufferExport(const std::string& file, int fd);

// What can still be read from the store in `dir`, a buffer moved aside as damaged (buffer/salvage.h): each
// point that decodes as a JSON line into `fd`, the file named `file` that CreateExportFile made (closed
// here), or standard output when `file` is "-"; then the count of entries that do not decode, on standard
// error. 0 when every entry found decodes and the salvage stayed within its limits.
int SalvageExport(const std::string& dir, const std::string& file, int fd);

// Removes every buffered point; refused while another process (the service) holds the buffer's lock.
// Asks on the terminal first unless `yes`. The store logs on `log`.
int BufferPurge(bool yes, logging::Logger& log);

}  // namespace ctl
