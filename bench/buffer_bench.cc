// Two figures, each against its yardstick measured in the same run:
//  (a) encoding the request body of 1000 pumping points, against nlohmann::json building and dumping the
//      same array (target: at least 10x faster);
//  (c) one synced SavePoints of one point, against a bare 200-byte write plus fdatasync on the same disk
//      (target: within 4x; an LMDB commit syncs the data file and then writes the meta page synchronously).
// Usage: buffer_bench [benchmark flags]. The disk is the one holding $KORVI_BENCH_DIR, else the working
// directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "buffer/point_json.h"
#include "buffer/store.h"
#include "log/logger.h"

namespace {

std::vector<buffer::IPoint> pumpingPoints(int n, int first = 0) {
  std::vector<buffer::IPoint> points;
  points.reserve(static_cast<std::size_t>(n));
  for (int i = first; i < first + n; ++i) {
    points.push_back(buffer::IPoint{
        "logPumping", base::Sprintf("2025-06-30T%02d:%02d:%02dZ", i / 3600 % 24, i / 60 % 60, i % 60),
        static_cast<double>(1000 + i % 5000), "", "",
        std::map<std::string, std::string>{{"pumpstation", base::Sprintf("Station %d", i % 7)},
                                           {"source", base::Sprintf("Tank R%d", i % 13)},
                                           {"destination", base::Sprintf("Tank R%d", i % 11)}}});
  }
  return points;
}

std::string benchDir() {
  const char* env = std::getenv("KORVI_BENCH_DIR");
  std::string base = env && *env ? env : std::filesystem::current_path().string();
  std::string pattern = base + "/buffer_bench.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// ----- (a) request body of 1000 points

void BM_EncodeBody_Ours(benchmark::State& state) {
  std::vector<buffer::IPoint> points = pumpingPoints(1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    base::Result<std::string> body = buffer::EncodePoints(points);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBody_Ours);

void BM_EncodeBody_Nlohmann(benchmark::State& state) {
  std::vector<buffer::IPoint> points = pumpingPoints(1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json array = nlohmann::json::array();
    for (const buffer::IPoint& p : points) {
      nlohmann::json o;
      if (!p.Measurement.empty()) o["measurement"] = p.Measurement;
      o["time"] = p.Time;
      o["value"] = p.Value;
      o["tagkey"] = p.TagKey;
      o["tagvalue"] = p.TagValue;
      if (p.Tags && !p.Tags->empty()) o["tags"] = *p.Tags;
      array.push_back(std::move(o));
    }
    std::string body = array.dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBody_Nlohmann);

// ----- (c) one durable save

void BM_SyncedSave_OnePoint(benchmark::State& state) {
  std::string dir = benchDir();
  logging::Logger log;
  log.SetLevel(logging::Level::kWarning);  // no "Saving points to BufferDB" per iteration
  auto store = buffer::Store::Open(dir, log);
  if (!store) {
    state.SkipWithError(store.error().text.c_str());
    return;
  }
  std::vector<buffer::IPoint> points = pumpingPoints(1);
  int i = 0;
  for (auto _ : state) {
    points[0].Value = static_cast<double>(++i);  // a new entry each time, as new events make
    base::Status saved = (*store)->SavePoints(points);
    if (!saved) state.SkipWithError(saved.error().text.c_str());
  }
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncedSave_OnePoint)->UseRealTime()->MinTime(2.0);

void BM_SyncedSave_BareFdatasync(benchmark::State& state) {
  std::string dir = benchDir();
  std::string path = dir + "/plain";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string record(200, 'x');
  off_t offset = 0;
  for (auto _ : state) {
    if (::pwrite(fd, record.data(), record.size(), offset) != static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    offset += static_cast<off_t>(record.size());
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncedSave_BareFdatasync)->UseRealTime()->MinTime(2.0);

// Collects each benchmark's time per iteration (real time, ns) for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> ns;
};

void printRatio(const Summary& s, const char* what, const char* ours, const char* other, const char* target) {
  auto a = s.ns.find(ours);
  auto b = s.ns.find(other);
  if (a == s.ns.end() || b == s.ns.end()) return;
  std::printf("%s: %.1f us vs %.1f us, %s %.2fx (target %s)\n", what, a->second / 1000, b->second / 1000,
              a->second <= b->second ? "ours faster by" : "ours slower by",
              a->second <= b->second ? b->second / a->second : a->second / b->second, target);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  std::printf("\n");
  printRatio(summary, "(a) request body of 1000 points, ours vs nlohmann::json", "BM_EncodeBody_Ours",
             "BM_EncodeBody_Nlohmann", "ours at least 10x faster");
  printRatio(summary, "(c) synced save of one point vs bare 200-byte write + fdatasync",
             "BM_SyncedSave_OnePoint/min_time:2.000/real_time",
             "BM_SyncedSave_BareFdatasync/min_time:2.000/real_time", "save within 4x");
  return 0;
}
