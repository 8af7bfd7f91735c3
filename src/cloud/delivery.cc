/*
 * Posts new points first and turns to the store only afterwards: to save them if the post failed,
 * or to drain older ones if it worked. A working post thus serves as the sign that a re-send is
 * worth trying. Points leave the store only after the API has accepted them.
 */
#include "cloud/delivery.h"

#include <vector>

#include "base/strings.h"
#include "log/logger.h"

namespace cloud {

base::Status Delivery::SendGatewayDataToKorviApi(std::span<const buffer::IPoint> points) {
  log_.Info(base::Sprintf("Sending data to Korvi-API..., %zu points", points.size()));
  // Lives until return, so the watched time covers the re-send and store calls too.
  base::HealthReports::Busy busy(health_, "delivery to Korvi-API", std::chrono::minutes(3));  // watchdog
  if (points.empty()) return flushBufferedPoints();

  using Outcome = base::HealthReports::Outcome;
  auto ended = [this](Outcome outcome) { health_.Event(outcome, clock_.NowUtc()); };
  base::Status posted = api_.postPoints(points);
  if (!posted) {
    base::Status kept = persistPointsForRetry(points, posted.error());
    ended(kept ? Outcome::kBuffered : Outcome::kRefused);
    return kept;
  }
  // Recorded before the re-send, so a failure there cannot change the outcome of the new points.
  ended(Outcome::kDelivered);

  base::Status flushed = flushBufferedPoints();
  if (!flushed) log_.Info("Error sending buffered points to Korvi-API: " + flushed.error().text);
  return {};
}

base::Status Delivery::persistPointsForRetry(std::span<const buffer::IPoint> points, const base::Error& cause) {
  if (points.empty()) return std::unexpected(cause);
  base::Status saved = store_.SavePoints(points);
  if (!saved) return std::unexpected(base::Wrap("failed to persist points for retry", saved.error()));
  return {};
}

base::Status Delivery::flushBufferedPoints() {
  // One batch per call: with batches of 1000, a backlog of 2500 needs three successful calls.
  std::vector<buffer::IPoint> batch = store_.GetExistingPoints();
  if (batch.empty()) return {};
  log_.Info(base::Sprintf("Sending buffered data to Korvi-API..., %zu points", batch.size()));
  base::Status posted = api_.postPoints(batch);
  if (!posted) return posted;
  // Deleting last means a failure in between can send points twice, but does not lose them.
  base::Status deleted = store_.DeleteExistingPoints(batch);
  if (!deleted) {
    return std::unexpected(base::Wrap("failed to delete buffered points after successful send", deleted.error()));
  }
  return {};
}

}  // namespace cloud
