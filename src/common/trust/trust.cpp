#include "common/trust/trust.h"

#include <algorithm>
#include <utility>

namespace nk::common::trust {

namespace {

constexpr std::pair<std::string_view, TrustLevel> kLevels[] = {
    {"alwaysdeny", TrustLevel::AlwaysDeny},   {"low", TrustLevel::Low},
    {"medium", TrustLevel::Medium},           {"high", TrustLevel::High},
    {"alwaysallow", TrustLevel::AlwaysAllow},
};

bool EqualFoldAscii(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? char(x - 'A' + 'a') : x) == y;
         });
}

}  // namespace

util::Result<int32_t> TrustScoreFromLevel(std::string_view level) {
  for (const auto& [name, value] : kLevels) {
    if (EqualFoldAscii(level, name)) return {static_cast<int32_t>(value), {}};
  }
  return {0, util::Error("Invalid Level")};
}

util::Result<int32_t> FinalTrustScore(std::span<const int32_t> scores) {
  if (scores.empty()) return {0, {}};
  return {*std::ranges::min_element(scores), {}};
}

}  // namespace nk::common::trust
