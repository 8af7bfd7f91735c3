// Re-send of a full batch: list 1000 buffered points, encode them, POST them to a loopback API and delete
// them, against its floor measured in the same run: a bare loopback POST of the same bytes on a reused curl
// handle plus one fdatasync of a small write on the same disk. Target: the cycle within 2x its floor.
//
//   cloud_bench [rounds]        (default 30; the buffer lives in a temporary directory under $TMPDIR or /tmp)
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/health.h"
#include "buffer/point_json.h"
#include "buffer/store.h"
#include "cloud/api_client.h"
#include "cloud/delivery.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<buffer::IPoint> batch(int round) {
  std::vector<buffer::IPoint> points;
  const char* names[] = {"P1", "P2", "P3"};
  for (int i = 0; i < 1000; ++i) {
    buffer::IPoint p;
    p.Measurement = "logPumping";
    char t[32];
    std::snprintf(t, sizeof t, "2025-06-30T%02d:%02d:%02dZ", (round % 24), (i / 60) % 60, i % 60);
    p.Time = t;
    p.Value = (i * 7 + round) % 100;
    p.Tags = std::map<std::string, std::string>{
        {"pumpstation", names[i % 3]}, {"source", names[(i / 3) % 3]}, {"destination", names[(i / 9) % 3]}};
    points.push_back(std::move(p));
  }
  return points;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / ("cloud_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  httplib::Server api;
  api.set_tcp_nodelay(true);  // answer in one segment, as production servers do
  api.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"success":true}])", "application/json");
  });
  int port = api.bind_to_any_port("127.0.0.1");
  std::thread server([&] { api.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";

  logging::Logger log;
  auto opened = buffer::Store::Open((dir / "bufferdb").string(), log);
  if (!opened) {
    std::fprintf(stderr, "cannot open the buffer: %s\n", opened.error().text.c_str());
    return 1;
  }
  buffer::Store& store = **opened;
  base::Health health;
  cloud::ApiClient client(cloud::ApiSettings{base, "bench", "bench-token"}, base::RealClock(), health, log);
  cloud::Delivery delivery(client, store, base::RealClock(), health, log);

  // Floor: the same bytes on a reused handle, and one fdatasync of a small write on the same disk.
  std::string body = *buffer::EncodePoints(batch(0));
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = base + "/livedata/bench/values";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");  // the same reply as the service gets
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const std::string sync_path = (dir / "sync-probe").string();
  int sync_fd = ::open(sync_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);

  std::vector<double> cycle_ms, floor_ms, list_ms, post_ms, delete_ms;
  for (int r = 0; r < rounds + 1; ++r) {  // round 0 warms connections and caches up
    std::vector<buffer::IPoint> points = batch(r);
    if (!store.SavePoints(points)) return 1;

    auto c0 = Clock::now();
    base::Status sent = delivery.SendGatewayDataToKorviApi({});
    auto c1 = Clock::now();
    if (!sent) {
      std::fprintf(stderr, "re-send failed: %s\n", sent.error().text.c_str());
      return 1;
    }
    if (*store.Count() != 0) {
      std::fprintf(stderr, "the batch was not deleted\n");
      return 1;
    }

    auto f0 = Clock::now();
    CURLcode rc = curl_easy_perform(curl);
    char byte = static_cast<char>(r);
    bool synced = ::pwrite(sync_fd, &byte, 1, 0) == 1 && ::fdatasync(sync_fd) == 0;
    auto f1 = Clock::now();
    if (rc != CURLE_OK || !synced) return 1;

    // The same cycle once more, stage by stage, to show where the time goes.
    if (!store.SavePoints(points)) return 1;
    auto s0 = Clock::now();
    std::vector<buffer::IPoint> listed = store.GetExistingPoints();
    auto s1 = Clock::now();
    bool posted = client.postPoints(listed).has_value();
    auto s2 = Clock::now();
    bool deleted = store.DeleteExistingPoints(listed).has_value();
    auto s3 = Clock::now();
    if (!posted || !deleted) return 1;

    if (r > 0) {
      cycle_ms.push_back(ms(c1 - c0));
      floor_ms.push_back(ms(f1 - f0));
      list_ms.push_back(ms(s1 - s0));
      post_ms.push_back(ms(s2 - s1));
      delete_ms.push_back(ms(s3 - s2));
    }
  }

  const double cycle = median(cycle_ms), floor = median(floor_ms);
  std::printf("re-send cycle of 1000 points (list, encode, POST, delete): median %.2f ms over %d rounds\n", cycle,
              rounds);
  std::printf("floor (bare POST of the same %zu bytes on a reused handle + one fdatasync): median %.2f ms\n",
              body.size(), floor);
  std::printf("ratio %.2fx (target: within 2x)\n", cycle / floor);
  std::printf("stages (medians): list+decode %.2f ms, encode+POST+judge %.2f ms, delete (synced commit) %.2f ms\n",
              median(list_ms), median(post_ms), median(delete_ms));

  ::close(sync_fd);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  store.Close();
  api.stop();
  server.join();
  std::filesystem::remove_all(dir);
  return 0;
}
