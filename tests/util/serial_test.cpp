#include "util/serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace nk::util {
namespace {

// Jobs run in order, one at a time, and posting never waits for a job that blocks.
TEST(SerialTasks, RunsJobsInOrderOneAtATimeWithoutBlockingThePoster) {
  SerialTasks serial("serial test");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  std::promise<void> allDone;

  serial.Post([released] { released.wait(); });  // holds up every later job
  for (int i = 0; i < 1000; i++) {
    serial.Post([&, i] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      --running;
      if (i == 999) allDone.set_value();
    });
  }
  // All 1,001 posts returned while the first job still blocks.
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  allDone.get_future().wait();
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most.load(), 1);
}

// After it ran out of jobs the task starts again with the next post; jobs outlive their owner.
TEST(SerialTasks, StartsAgainAfterRunningDryAndOutlivesItsOwner) {
  std::promise<void> first, second;
  {
    SerialTasks serial("serial test");
    serial.Post([&] { first.set_value(); });
    first.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the task run dry
    serial.Post([&] { second.set_value(); });
  }
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace nk::util
