#pragma once
// Trust levels named in policy conditions and their scores.

#include <cstdint>
#include <span>
#include <string_view>

#include "util/error.h"

namespace nk::common::trust {

enum class TrustLevel : int32_t {
  AlwaysDeny = 0,
  Low = 40,
  Medium = 70,
  High = 90,
  AlwaysAllow = 100,
};

// The score of the level whose name equals the given one without regard to case; any other name
// gives 0 and the error "Invalid Level".
util::Result<int32_t> TrustScoreFromLevel(std::string_view level);

// Several scores combined into one: the smallest; 0 for none. Never an error.
util::Result<int32_t> FinalTrustScore(std::span<const int32_t> scores);

}  // namespace nk::common::trust
