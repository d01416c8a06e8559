// The close-delay limiter's arithmetic on a virtual clock.
#include "ct/ratelimit.h"

#include <gtest/gtest.h>

#include "util/random.h"

namespace nk::ct {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using util::Duration;

constexpr const char* kKey = "default";

TEST(RateLimiterTest, RefusesAnIntervalThatIsNotPositive) {
  EXPECT_THROW(RateLimiter(80, Duration(0), seconds(120), util::Clock::Real()),
               std::invalid_argument);
  EXPECT_THROW(RateLimiter(80, -seconds(1), seconds(120), util::Clock::Real()),
               std::invalid_argument);
}

TEST(RateLimiterTest, ABusyWindowStartsADelayOfFiveMilliseconds) {
  util::VirtualClock clock;
  RateLimiter r(80, seconds(1), seconds(120), clock);
  for (int i = 0; i < 100; i++) {
    r.Inc(kKey, 1);
    clock.Advance(milliseconds(9));
  }
  EXPECT_EQ(r.RecordForTest(kKey)->delay, Duration(0));  // still inside the first window
  clock.Advance(milliseconds(200));
  r.Inc(kKey, 1);
  auto rec = r.RecordForTest(kKey);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->delay, milliseconds(5));
  EXPECT_EQ(rec->count, 0);

  // Each further busy window adds less than the delay itself, never beyond MaxDelay.
  Duration before = rec->delay;
  for (int w = 0; w < 40; w++) {
    clock.Advance(milliseconds(1001));
    r.Inc(kKey, 200);
    Duration d = r.RecordForTest(kKey)->delay;
    EXPECT_GE(d, before);
    EXPECT_LT(d, 2 * before);
    EXPECT_LE(d, seconds(120));
    before = d;
  }
  EXPECT_EQ(before, seconds(120));  // 40 windows of growth reach the cap
}

TEST(RateLimiterTest, AQuietPeriodLowersTheDelayOneStepPerSecond) {
  struct Case {
    Duration cap;                  // the delay reached by busy windows (MaxDelay holds it there)
    Duration quiet;                // since the last window began
    std::optional<Duration> want;  // none: the key is forgotten
  };
  const Case cases[] = {
      {milliseconds(30), milliseconds(3500), milliseconds(15)},     // 3 steps of 5 ms
      {milliseconds(8), milliseconds(1500), std::nullopt},          // 3 ms is under 5 ms
      {milliseconds(5), milliseconds(9000), std::nullopt},          // 5 ms or less: to 0
      {seconds(2), milliseconds(3100), milliseconds(1850)},         // 3 steps of 50 ms
      {milliseconds(1010), milliseconds(3000), milliseconds(950)},  // 50, 5, 5 ms
      {seconds(61), milliseconds(3999), milliseconds(59500)},       // 500 ms from 60 s on
      {milliseconds(30), milliseconds(1000), milliseconds(30)},     // not past the interval
  };
  util::Random::Global().Seed(7);
  for (const auto& c : cases) {
    util::VirtualClock clock;
    RateLimiter r(80, seconds(1), c.cap, clock);
    r.Inc(kKey, 1);
    for (int w = 0; w < 200 && (!r.RecordForTest(kKey) || r.RecordForTest(kKey)->delay < c.cap);
         w++) {
      clock.Advance(milliseconds(1001));
      r.Inc(kKey, 200);
    }
    ASSERT_EQ(r.RecordForTest(kKey)->delay, c.cap);
    clock.Advance(c.quiet);
    r.Inc(kKey, 1);
    auto rec = r.RecordForTest(kKey);
    if (c.want) {
      ASSERT_TRUE(rec) << util::DurationString(c.cap);
      EXPECT_EQ(rec->delay, *c.want) << util::DurationString(c.cap);
    } else {
      EXPECT_FALSE(rec) << util::DurationString(c.cap);
    }
  }
}

TEST(RateLimiterTest, DelayIsDrawnBelowTwiceTheKeysDelay) {
  util::VirtualClock clock;
  RateLimiter r(1, seconds(1), milliseconds(10), clock);
  EXPECT_EQ(r.Delay(kKey), Duration(0));
  r.Inc(kKey, 1);
  EXPECT_EQ(r.Delay(kKey), Duration(0));  // delay 0
  for (int w = 0; w < 100 && r.RecordForTest(kKey)->delay < milliseconds(10); w++) {
    clock.Advance(milliseconds(1001));
    r.Inc(kKey, 10);
  }
  ASSERT_EQ(r.RecordForTest(kKey)->delay, milliseconds(10));
  Duration most{0};
  for (int i = 0; i < 1000; i++) {
    Duration d = r.Delay(kKey);
    EXPECT_GE(d, Duration(0));
    EXPECT_LT(d, milliseconds(20));
    most = std::max(most, d);
  }
  EXPECT_GT(most, milliseconds(10));  // the draw covers the upper half too
}

}  // namespace
}  // namespace nk::ct
