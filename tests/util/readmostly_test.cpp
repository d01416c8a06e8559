#include "util/readmostly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace nk::util {
namespace {

// Readers on many threads never see a writer's change half made, and writers take turns.
TEST(ReadMostlyMutex, ExcludesWritersFromReaders) {
  ReadMostlyMutex mu;
  uint64_t a = 0, b = 0;  // guarded by mu; always equal outside a write
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      while (!stop) {
        std::shared_lock lk(mu);
        if (a != b) torn++;
        reads++;
      }
    });
  }
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        std::unique_lock lk(mu);
        a++;
        b++;
      }
    });
  }
  for (size_t i = 6; i < threads.size(); i++) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 6; i++) threads[i].join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(a, 40000u);
  EXPECT_EQ(b, 40000u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace nk::util
