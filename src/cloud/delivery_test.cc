#include "cloud/delivery.h"

#include <gtest/gtest.h>

#include "base/health.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_cloud.h"

namespace cloud {
namespace {

using cloudtest::FakePoster;
using cloudtest::FakeStore;
using cloudtest::PointsN;

class DeliveryTest : public testing::Test {
 protected:
  // Sends `points` and returns the error text ("" on success) with the log lines in `log_`.
  std::string Send(const std::vector<buffer::IPoint>& points) {
    testing::internal::CaptureStderr();
    base::Status s = delivery_.SendGatewayDataToKorviApi(points);
    log_ = testing::internal::GetCapturedStderr();
    return s ? "" : s.error().text;
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  fakes::FakeClock clock_;
  base::Health health_{clock_};
  FakePoster api_;
  FakeStore store_;
  logging::Logger logger_;  // standard error, caught by the calls above
  Delivery delivery_{api_, store_, clock_, health_, logger_};
  std::string log_;
};

TEST_F(DeliveryTest, NewPointAcceptedWithEmptyBufferIsOneRequest) {
  EXPECT_EQ(Send(PointsN(1, 1)), "");
  EXPECT_EQ(api_.posts, (std::vector<std::vector<buffer::IPoint>>{PointsN(1, 1)}));
  EXPECT_TRUE(Logged("Sending data to Korvi-API..., 1 points")) << log_;
  EXPECT_FALSE(Logged("Sending buffered data")) << log_;
}

TEST_F(DeliveryTest, NewPointAcceptedThenOneBatchOfTheLowestThousandIsResentAndDeleted) {
  store_.points = PointsN(100, 1200);
  EXPECT_EQ(Send(PointsN(1, 1)), "");
  ASSERT_EQ(api_.posts.size(), 2u);
  EXPECT_EQ(api_.posts[0], PointsN(1, 1)) << "the new point goes alone";
  EXPECT_EQ(api_.posts[1], PointsN(100, 1000));
  EXPECT_EQ(store_.points, PointsN(1100, 200));
  EXPECT_TRUE(Logged("Sending buffered data to Korvi-API..., 1000 points")) << log_;
}

TEST_F(DeliveryTest, FailedResendAfterAcceptedPointIsLoggedAndStillSuccess) {
  struct Case {
    const char* name;
    std::string post_error;
    std::string delete_error;
    std::string want_log;
  };
  const Case kCases[] = {
      {"refused", "korvi api returned unsuccessful payload", "",
       "Error sending buffered points to Korvi-API: korvi api returned unsuccessful payload"},
      {"delete failed", "", "mdb_txn_commit: MDB_MAP_FULL",
       "Error sending buffered points to Korvi-API: failed to delete buffered points after successful send: "
       "mdb_txn_commit: MDB_MAP_FULL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    store_.points = PointsN(10, 3);
    store_.delete_error = c.delete_error;
    api_.AcceptNextPost();
    if (!c.post_error.empty()) api_.FailNextPost(c.post_error);
    EXPECT_EQ(Send(PointsN(1, 1)), "");
    EXPECT_TRUE(Logged(c.want_log)) << log_;
    EXPECT_EQ(store_.points, PointsN(10, 3)) << "buffer unchanged";
  }
}

TEST_F(DeliveryTest, FailedPostIsBufferedWithoutResend) {
  store_.points = PointsN(10, 2);
  api_.FailNextPost("Post \"http://127.0.0.1:1/livedata/c/values\": connection refused");
  EXPECT_EQ(Send(PointsN(1, 1)), "");
  EXPECT_EQ(api_.posts.size(), 1u) << "no re-send after a failed post";
  EXPECT_EQ(store_.points.size(), 3u);
  EXPECT_EQ(store_.points.back(), PointsN(1, 1)[0]);
}

TEST_F(DeliveryTest, FailedPostAndFailedSaveIsAnErrorCarryingTheStoreError) {
  api_.FailNextPost("korvi api returned status 503 Service Unavailable");
  store_.save_error = "mdb_put: MDB_MAP_FULL: Environment mapsize limit reached";
  EXPECT_EQ(Send(PointsN(1, 1)),
            "failed to persist points for retry: mdb_put: MDB_MAP_FULL: Environment mapsize limit reached");
}

// The health that the status line and the metrics read hears how each event ended, at the clock's time; a
// re-send of the buffer alone is no event.
TEST_F(DeliveryTest, EachEventsOutcomeIsReportedAtTheClocksTime) {
  using Outcome = base::Health::Outcome;
  health_.Enable([] {});
  struct Case {
    const char* name;
    std::string post_error;
    std::string save_error;
    Outcome want;
  };
  const Case kCases[] = {
      {"posted", "", "", Outcome::kDelivered},
      {"buffered", "korvi api returned status 503 Service Unavailable", "", Outcome::kBuffered},
      {"neither", "korvi api returned status 503 Service Unavailable", "mdb_put: MDB_MAP_FULL", Outcome::kRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(std::chrono::minutes(1));
    const base::Health::Snapshot before = health_.Read();
    store_.save_error = c.save_error;
    if (!c.post_error.empty()) api_.FailNextPost(c.post_error);
    Send(PointsN(1, 1));
    const base::Health::Snapshot after = health_.Read();
    const auto want = static_cast<std::size_t>(c.want);
    for (std::size_t i = 0; i < base::Health::kOutcomes; ++i) {
      EXPECT_EQ(after.events[i] - before.events[i], i == want ? 1u : 0u) << "outcome " << i;
    }
    EXPECT_EQ(after.last_event, clock_.NowUtc());
  }
  const base::Health::Snapshot before = health_.Read();
  Send({});
  EXPECT_EQ(health_.Read().events, before.events);
}

TEST_F(DeliveryTest, StartupResendOutcomes) {
  struct Case {
    const char* name;
    int buffered;
    std::string post_error;
    std::string delete_error;
    std::string want_error;
    int want_posts;
    int want_left;
  };
  const Case kCases[] = {
      {"empty buffer", 0, "", "", "", 0, 0},
      {"three accepted", 3, "", "", "", 1, 0},
      {"api down", 3, "korvi api returned status 503 Service Unavailable", "",
       "korvi api returned status 503 Service Unavailable", 1, 3},
      {"delete failed", 3, "", "disk gone", "failed to delete buffered points after successful send: disk gone", 1,
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.posts.clear();
    store_.points = PointsN(10, c.buffered);
    store_.delete_error = c.delete_error;
    if (!c.post_error.empty()) api_.FailNextPost(c.post_error);
    EXPECT_EQ(Send({}), c.want_error);
    EXPECT_TRUE(Logged("Sending data to Korvi-API..., 0 points")) << log_;
    ASSERT_EQ(static_cast<int>(api_.posts.size()), c.want_posts);
    if (c.want_posts == 1) {
      EXPECT_EQ(api_.posts[0], PointsN(10, c.buffered)) << "one request with all of them";
    }
    EXPECT_EQ(static_cast<int>(store_.points.size()), c.want_left);
  }
}

}  // namespace
}  // namespace cloud
