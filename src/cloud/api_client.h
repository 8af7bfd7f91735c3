// The cloud API client: posts a list of data points in one HTTP request and judges the reply.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/health_reports.h"
#include "buffer/point.h"
#include "cloud/url_rules.h"
#include "log/logger.h"

namespace cloud {

// One element of the API's reply array. Only the first element's "success" (key matched without regard to
// letter case) decides whether a 200 reply accepted the points.
struct ApiResponse {
  bool Success = false;
};

// What the delivery policy needs of the cloud API.
class PointPoster {
 public:
  virtual ~PointPoster() = default;
  // Posts `points` (not changed) in one request. Success when the API accepted them or the list is empty.
  // Error: no reply, a status other than 200, a reply body that could not be read, or a refused payload;
  // the points are untouched and the caller decides what becomes of them.
  virtual base::Status postPoints(std::span<const buffer::IPoint> points) = 0;
  // Ends a post under way at once and fails every later one (the shutdown does not wait for the API).
  // Any thread. Nothing by default.
  virtual void Cancel() {}
};

// How the API's host is reached and which certificates vouch for it, beyond the system's resolver and
// roots (a private network, a company CA); every field empty: the system's alone.
struct Routing {
  std::vector<std::string> resolve;     // curl's "host:port:address": pins a host name to an address
  std::vector<std::string> connect_to;  // curl's "host:port:connect-host:connect-port"
  std::string ca_file;                  // PEM certificates trusted instead of the system's roots
};

// Deployment settings of the API; fixed for the life of the client.
struct ApiSettings {
  std::string connection_string;  // base URL, e.g. "https://api.korvi.example/v1"
  std::string client_id;
  std::string token;  // bearer token; never written to a log or an error text
  Proxies proxies;
  Routing routing;
};

// Time limits of one call. Running out of either is a failed exchange.
struct ApiLimits {
  std::chrono::milliseconds connect{30000};  // opening one connection, TLS handshake included
  std::chrono::milliseconds total{60000};    // the whole call, redirects and reply body included
};

// Posts to "<connection_string>/livedata/<client_id>/values" over libcurl.
//
// - Proxies are those of the settings (ProxyFor); the local host (localhost, loopback addresses) is always
//   reached directly. curl reads no proxy from the environment.
// - Redirects are followed here (NextHop), at most 10: after 301/302/303 a GET without body, after 307/308 the same
//   request again. Authorization goes along only while every hop stays on the same host or a subdomain of
//   it, on the same port (an absent port is the scheme's default), and never from https down to http.
// - Asks for gzip and unpacks it; offers HTTP/2 over TLS; verifies the server's certificate and host name.
// - Reads at most 1 MiB of a 200 reply's body (unpacked): a longer one is a failed exchange.
// - One easy handle is reused across calls, so open connections are pooled (at most 100 idle, closed after
//   90 s idle). Calls are serialised by a mutex: any thread may call, one at a time is served.
class ApiClient final : public PointPoster {
 public:
  // `clock` times the calls and the deliveries that `health` hears of, with every request's result; `log`
  // takes the failures' lines. All three outlive the client.
  ApiClient(ApiSettings settings, base::Clock& clock, base::HealthReports& health, logging::Logger& log,
            ApiLimits limits = {});
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  base::Status postPoints(std::span<const buffer::IPoint> points) override;

  // The request URL for the settings: "%s/livedata/%s/values", both values inserted unchanged.
  std::string Url() const;

  // Reaches the host of Url() as a post would (the same proxy, time limits, certificate and host name
  // checks), then closes the connection: no request is sent, so the token is not tried. Success: what was
  // reached, e.g. "reached directly over TCP and TLS (certificate and host name verified); no request sent,
  // the token not tried"; an http:// URL through a proxy connects to the proxy alone ("through proxy
  // <proxy>: proxy reachable; the API itself not tried"); the proxy as UrlForText shows it.
  // Error: the URL does not parse, or the host (or the proxy) cannot be reached or verified.
  base::Result<std::string> ProbeReach();

  // A post or probe under way ends as a failed exchange, and later ones fail with "cancelled".
  void Cancel() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloud
