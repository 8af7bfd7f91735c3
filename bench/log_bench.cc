// Lines per second: one info line formatted and written through a Logger with the service's formatter and
// rotating log file (5 MB files, gzip backups, cleanup on its own thread; standard error left out), against
// fprintf of a line of the same length to a plain file. Target: the logger reaches at least half the
// buffered fprintf rate. The fprintf+fflush figure shows the cost of handing every line to the kernel,
// which the logger does so that no line is lost when the process ends at once.
//
// Usage: log_bench [lines]   (default 200000)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "log/kv_format.h"
#include "log/logger.h"
#include "log/rotating_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double rate(long lines, Clock::duration d) { return lines / std::chrono::duration<double>(d).count(); }

const std::string kMsg = "Error sending pumping point to Korvi-API: Post \"https://api.korvi.example/v1\": timeout";

double loggerRate(const std::string& dir, long lines, std::size_t& line_len) {
  logging::Logger logger;
  logger.SetFormatter(std::make_shared<logging::KvFormatter>(
      logging::KvFormatter::Options{.layout = logging::TimeLayout::kRfc1123Z}));
  auto file = std::make_shared<logging::RotatingFile>(
      logging::RotatingFileOptions{.path = dir + "/korvi-pumping-logger.log"});
  logger.SetOutputs({file});
  logging::Fields probe_fields{{"message", "Korvi-API"}};
  line_len = logging::KvFormatter({.layout = logging::TimeLayout::kRfc1123Z})
                 .Format({std::chrono::system_clock::now(), logging::Level::kInfo, kMsg, probe_fields})
                 .size();

  auto start = Clock::now();
  for (long i = 0; i < lines; ++i) logger.InfoWithField("message", "Korvi-API", kMsg);
  auto elapsed = Clock::now() - start;
  file->WaitIdle();
  return rate(lines, elapsed);
}

double fprintfRate(const std::string& path, long lines, std::size_t line_len, bool flush_each) {
  std::string line(line_len - 1, 'x');
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return 0;
  auto start = Clock::now();
  for (long i = 0; i < lines; ++i) {
    std::fprintf(f, "%s\n", line.c_str());
    if (flush_each) std::fflush(f);
  }
  std::fclose(f);
  return rate(lines, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  char tmpl[] = "/tmp/log-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;

  std::size_t line_len = 0;
  double logger = loggerRate(dir, lines, line_len);
  double plain = fprintfRate(dir + "/plain.log", lines, line_len, false);
  double flushed = fprintfRate(dir + "/flushed.log", lines, line_len, true);
  std::filesystem::remove_all(dir);

  std::printf("lines: %ld of %zu bytes\n", lines, line_len);
  std::printf("logger (format + rotating file): %12.0f lines/s\n", logger);
  std::printf("fprintf, buffered:               %12.0f lines/s\n", plain);
  std::printf("fprintf + fflush per line:       %12.0f lines/s\n", flushed);
  std::printf("logger / buffered fprintf: %.2f (target >= 0.50) %s\n", logger / plain,
              logger / plain >= 0.5 ? "MET" : "NOT MET");
  std::printf("logger / flushed fprintf:  %.2f (same hand-off of every line to the kernel; >= 0.50 %s)\n",
              logger / flushed, logger / flushed >= 0.5 ? "MET" : "NOT MET");
  return 0;
}
