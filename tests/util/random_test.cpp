#include "util/random.h"

#include <gtest/gtest.h>

namespace nk::util {
namespace {

TEST(Random, SameSeedSameSequenceAndBelowStaysInRange) {
  Random a, b;
  a.Seed(42);
  b.Seed(42);
  for (int i = 0; i < 100; i++) EXPECT_EQ(a.Next(), b.Next());
  for (uint64_t n : {1ull, 2ull, 7ull, 1000ull}) {
    for (int i = 0; i < 200; i++) EXPECT_LT(a.Below(n), n);
  }
}

}  // namespace
}  // namespace nk::util
