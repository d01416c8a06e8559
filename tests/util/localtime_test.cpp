// Local time from many threads at once, first use included, in a zone of our own choosing.

#include "util/localtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace {

TEST(LocalTime, ManyThreadsFromTheFirstUseOn) {
  // Read by the C library on its first conversion, which is the threads' below.
  ::setenv("TZ", "XST-5:30", 1);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> zones(kThreads);
  std::vector<long> offsets(kThreads);
  std::vector<int> minutes(kThreads);
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < 200; n++) {
        std::tm tm = nk::util::LocalTime(0, &zones[i]);
        offsets[i] = tm.tm_gmtoff;
        minutes[i] = tm.tm_hour * 60 + tm.tm_min;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(zones[i], "XST");
    EXPECT_EQ(offsets[i], 5 * 3600 + 30 * 60);
    EXPECT_EQ(minutes[i], 5 * 60 + 30);  // the epoch, five and a half hours east
  }
  EXPECT_EQ(nk::util::LocalTime(0).tm_gmtoff, 19800);
}

}  // namespace
