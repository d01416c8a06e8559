// Delayed functions: run once their time has passed on the clock, cancelled with their owner.
#include "util/delayed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nk::util {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(Delayed, RunsAfterItsDelayAndMayScheduleAgain) {
  VirtualClock clock;
  std::atomic<int> runs{0};
  Delayed d(clock);
  d.After("first", 10s, [&] {
    runs++;
    d.After("again", 10s, [&] { runs++; });
  });
  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  clock.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1 && clock.ArmedTimers() == 1; }));
  clock.Advance(10s);
  EXPECT_TRUE(Eventually([&] { return runs.load() == 2 && d.Pending() == 0; }));
}

TEST(Delayed, OwnerGoingCancelsWhatWaits) {
  VirtualClock clock;
  std::atomic<int> runs{0};
  {
    Delayed d(clock);
    d.After("never", 1h, [&] { runs++; });
    ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

}  // namespace
}  // namespace nk::util
