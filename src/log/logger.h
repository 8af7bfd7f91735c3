// The shared levelled logger and the plain standard-library style logger.
//
// Every folder above log/ writes through Log(). Messages are built by the caller (base::Sprintf);
// this keeps the logger free of format parsing. Thread-safe: lines never interleave.
//
// (The namespace is `logging`, not `log`: a global `log` namespace would clash with ::log from <cmath>.)
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace logging {

// Most severe first; an entry is written when its level is at least as severe as the logger's.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Extra key=value fields of one entry, written after msg in ascending byte order of the keys.
using Fields = std::vector<std::pair<std::string, std::string>>;

class Logger;

// The process-wide shared logger. Before SetupLogger it writes to standard error at info level only.
Logger& Log();

// Shorthands on Log().
void Trace(std::string msg);
void Debug(std::string msg);
void Info(std::string msg);
void Warning(std::string msg);
void Error(std::string msg);
// An info entry carrying one extra field, e.g. InfoWithField("message", "Korvi-API", "...").
void InfoWithField(std::string key, std::string value, std::string msg);
// Writes the entry at fatal level (reported like an error), then ends the process with status 1 at once.
// Queued error reports are not awaited.
[[noreturn]] void Fatal(std::string msg);

// The standard-library style logger on standard error: "2006/01/02 15:04:05 message" in local time.
void StdLog(const std::string& msg);
[[noreturn]] void StdFatal(const std::string& msg);

}  // namespace logging
