// The delivery policy between the publisher and the cloud API: post new points, buffer them when the post
// fails, and re-send the buffer after a successful post.
#pragma once

#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/health_reports.h"
#include "buffer/point.h"
#include "buffer/point_store.h"
#include "cloud/api_client.h"
#include "log/logger.h"

namespace cloud {

// Not thread-safe: its callers run one at a time (the start-up re-send, then one event at a time), so the
// buffer is never used by two calls at once. Every reference must outlive the delivery.
class Delivery {
 public:
  // Each call is watched as work on `health`, which hears how each event ended, at a time of `clock`.
  Delivery(PointPoster& api, buffer::PointStore& store, base::Clock& clock, base::HealthReports& health,
           logging::Logger& log)
      : api_(api), store_(store), clock_(clock), health_(health), log_(log) {}

  // Success: the points were delivered, or kept in the buffer for a later re-send.
  // With points: posts them alone; after a successful post re-sends one batch of up to 1000 buffered points
  // (a failure there is logged, not returned); after a failed post saves them without re-sending.
  // Error: the post failed and the save failed too ("failed to persist points for retry: ...").
  // Without points: only re-sends the buffer and returns that result (the post's error unchanged, or
  // "failed to delete buffered points after successful send: ...").
  base::Status SendGatewayDataToKorviApi(std::span<const buffer::IPoint> points);

 private:
  base::Status persistPointsForRetry(std::span<const buffer::IPoint> points, const base::Error& cause);
  base::Status flushBufferedPoints();

  PointPoster& api_;
  buffer::PointStore& store_;
  base::Clock& clock_;
  base::HealthReports& health_;
  logging::Logger& log_;
};

}  // namespace cloud
