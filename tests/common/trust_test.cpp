#include "common/trust/trust.h"

#include <gtest/gtest.h>

#include <vector>

namespace nk::common::trust {
namespace {

TEST(TrustScoreFromLevel, NamesWithoutRegardToCase) {
  const std::pair<std::string, int32_t> known[] = {
      {"AlwaysDeny", 0}, {"low", 40},          {"Medium", 70},       {"MEDIUM", 70},
      {"hIgH", 90},      {"alwaysallow", 100}, {"AlwaysAllow", 100},
  };
  for (const auto& [name, score] : known) {
    auto r = TrustScoreFromLevel(name);
    EXPECT_EQ(r.value, score) << name;
    EXPECT_FALSE(r.err) << name;
  }
  for (std::string bad : {"None", "", "high ", "Hi", "alwaysallowx", "h\xC3\xADgh"}) {
    auto r = TrustScoreFromLevel(bad);
    EXPECT_EQ(r.value, 0) << bad;
    EXPECT_EQ(r.err.What(), "Invalid Level") << bad;
  }
}

TEST(FinalTrustScore, SmallestOrZero) {
  const std::pair<std::vector<int32_t>, int32_t> cases[] = {
      {{90, 40, 70}, 40}, {{}, 0}, {{-5, 10}, -5}, {{100}, 100}, {{70, 70}, 70},
  };
  for (const auto& [scores, want] : cases) {
    auto r = FinalTrustScore(scores);
    EXPECT_EQ(r.value, want);
    EXPECT_FALSE(r.err);
  }
}

}  // namespace
}  // namespace nk::common::trust
