#include "util/sampler/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "util/random.h"

namespace nk::util {
namespace {

TEST(AlgoRSampler, FillsEverySlotThenTakesPercentiles) {
  std::vector<int64_t> values(300);
  std::iota(values.begin(), values.end(), 1);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  AlgoRSampler s(300);
  EXPECT_EQ(s.ComputePercentile(95), 0);
  for (int64_t v : values) EXPECT_TRUE(s.AcceptSample(v));
  EXPECT_EQ(s.NumValuesSeen, 300u);
  EXPECT_EQ(s.NumSamplesSaved, 300u);
  EXPECT_DOUBLE_EQ(s.Mean, 150.5);
  const std::pair<int, double> percentiles[] = {
      {95, 285}, {100, 300}, {0, 1}, {50, 150}, {99, 297}, {101, 300}, {-1, 300},
  };
  for (auto [p, want] : percentiles) EXPECT_EQ(s.ComputePercentile(p), want) << p;
}

TEST(AlgoRSampler, SmallReservoirs) {
  AlgoRSampler one(300);
  EXPECT_TRUE(one.AcceptSample(-42));
  for (int p : {0, 1, 50, 95, 100}) EXPECT_EQ(one.ComputePercentile(p), -42) << p;

  // A reservoir without slots stores nothing; its percentile stays 0 rather than reading slot -1.
  AlgoRSampler none(0);
  EXPECT_FALSE(none.AcceptSample(5));
  EXPECT_FALSE(none.AcceptSample(7));
  EXPECT_EQ(none.NumValuesSeen, 2u);
  EXPECT_DOUBLE_EQ(none.Mean, 6);
  EXPECT_EQ(none.ComputePercentile(95), 0);
}

TEST(AlgoRSampler, ReplacesSlotsWithFallingProbabilityOnceFull) {
  Random::Global().Seed(12345);
  AlgoRSampler s(300);
  double sum = 0;
  for (int64_t v = 1; v <= 300; v++) s.AcceptSample(v), sum += double(v);
  int stored = 0;
  const int64_t kExtra = 2700;
  for (int64_t v = 1001; v < 1001 + kExtra; v++) {
    bool accepted = s.AcceptSample(v);
    sum += double(v);
    // The result tells whether the value now sits in a slot.
    EXPECT_EQ(accepted, std::find(s.Samples.begin(), s.Samples.end(), v) != s.Samples.end()) << v;
    stored += accepted;
  }
  EXPECT_EQ(s.NumValuesSeen, 3000u);
  EXPECT_EQ(s.NumSamplesSaved, 300u);
  EXPECT_EQ(s.Samples.size(), 300u);
  EXPECT_NEAR(s.Mean, sum / 3000, 1e-9);
  // The n-th value is kept with probability 300/n: about 300 ln 10 = 690 of them.
  EXPECT_GT(stored, 560);
  EXPECT_LT(stored, 820);
}

}  // namespace
}  // namespace nk::util
