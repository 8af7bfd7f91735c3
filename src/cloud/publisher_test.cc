#include "cloud/publisher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/health.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_cloud.h"

namespace cloud {
namespace {

using cloudtest::FakePoster;
using cloudtest::FakeStore;
using namespace std::chrono_literals;

class PublisherTest : public testing::Test {
 protected:
  PublisherTest() { clock_.Advance(750ms); }  // 08:15:00.750 UTC

  fakes::FakeClock clock_;
  base::Health health_{clock_};
  FakePoster api_;
  FakeStore store_;
  logging::Logger log_;  // standard error, where the tests catch its lines
  Delivery delivery_{api_, store_, clock_, health_, log_};
  PumpingEvents publisher_{delivery_, clock_, log_};
};

TEST_F(PublisherTest, MakesOnePointInUtcWholeSecondsWhateverTheLocalZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  std::vector<buffer::IPoint> points = publisher_.prepareLogPumpingPoints({"P1", "R1", "R2", 1500});
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(points.size(), 1u);
  buffer::IPoint want;
  want.Measurement = "logPumping";
  want.Time = "2025-06-30T08:15:00Z";
  want.Value = 1500;
  want.Tags = std::map<std::string, std::string>{{"destination", "R2"}, {"pumpstation", "P1"}, {"source", "R1"}};
  EXPECT_EQ(points[0], want);
  EXPECT_EQ(publisher_.prepareLogPumpingPoints({"P1", "R1", "R2", 0})[0].Value, 0.0);
}

TEST(PointTimeTest, CutsFractionsAndHandlesDatesBeyond2038) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  const Case kCases[] = {
      {sys_days{2025y / 6 / 30} + 8h + 15min + 999ms, "2025-06-30T08:15:00Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {sys_days{2040y / 1 / 1} + 1s, "2040-01-01T00:00:01Z"},
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatPointTime(c.t), c.want);
}

TEST(LogFloatTest, ShortestFormWithExponentFromAMillion) {
  struct Case {
    double v;
    const char* want;
  };
  const Case kCases[] = {
      {1500, "1500"},       {0, "0"},          {99, "99"},           {999999, "999999"},
      {1e6, "1e+06"},       {1.5e6, "1.5e+06"}, {2147483647, "2.147483647e+09"},
      {-2147483648.0, "-2.147483648e+09"},     {-5, "-5"},            {0.5, "0.5"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"}, {1e21, "1e+21"},       {1.5e300, "1.5e+300"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatLogFloat(c.v), c.want) << c.v;
}

TEST(FormatPointsTest, CutsEachTextLongerThanTheCap) {
  const std::string huge(1048576, 'N');
  const std::string capped = std::string(4096, 'N') + "\xE2\x80\xA6(truncated, 1048576 bytes)";
  std::vector<buffer::IPoint> points{{"logPumping", "2025-06-30T08:15:00Z", 1500, "", "",
                                      std::map<std::string, std::string>{{"pumpstation", huge}, {"source", "R1"}}}};
  EXPECT_EQ(FormatPoints(points), "[{logPumping 2025-06-30T08:15:00Z 1500   map[pumpstation:" + capped + " source:R1]}]");
  EXPECT_EQ(FormatPumpingEvent({huge, "", "R2", -5}), "{" + capped + "  R2 -5}");
}

TEST_F(PublisherTest, PublishLogsTheEventAndThePointAndDelivers) {
  testing::internal::CaptureStderr();
  base::Status s = publisher_.Publish({"P1", "R1", "R2", 1500});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.has_value());
  EXPECT_NE(log.find("Pumping: {P1 R1 R2 1500}"), std::string::npos) << log;
  EXPECT_NE(log.find("Point: [{logPumping 2025-06-30T08:15:00Z 1500   map[destination:R2 pumpstation:P1 source:R1]}]"),
            std::string::npos)
      << log;
  ASSERT_EQ(api_.posts.size(), 1u);
  EXPECT_EQ(api_.posts[0][0].Value, 1500);
}

TEST_F(PublisherTest, FailedPostThatIsBufferedCountsAsSuccess) {
  api_.FailNextPost("korvi api returned status 503 Service Unavailable");
  EXPECT_TRUE(publisher_.Publish({"P1", "R1", "R2", 7}).has_value());
  EXPECT_EQ(store_.points.size(), 1u);
}

TEST_F(PublisherTest, PointNeitherSentNorBufferedIsLoggedAndReturned) {
  api_.FailNextPost("korvi api returned status 503 Service Unavailable");
  store_.save_error = "disk full";
  testing::internal::CaptureStderr();
  base::Status s = publisher_.Publish({"P1", "R1", "R2", 7});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "failed to persist points for retry: disk full");
  EXPECT_NE(log.find("Error sending pumping point to Korvi-API: failed to persist points for retry: disk full"),
            std::string::npos)
      << log;
}

// The service publishes new events after this whether it succeeded or not.
TEST_F(PublisherTest, InitResendsTheBufferAndLogsAFailure) {
  store_.points = cloudtest::PointsN(1, 2);
  api_.FailNextPost("korvi api returned status 503 Service Unavailable");
  testing::internal::CaptureStderr();
  publisher_.InitPumpingEventKorvApi();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(api_.posts.size(), 1u);
  EXPECT_EQ(api_.posts[0], cloudtest::PointsN(1, 2));
  EXPECT_NE(log.find("Init PumpingEventKorvApi"), std::string::npos) << log;
  EXPECT_NE(log.find("Error sending queued points to Korvi-API: korvi api returned status 503 Service Unavailable"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace cloud
