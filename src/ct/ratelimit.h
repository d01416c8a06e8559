#pragma once
// The proxy's close-delay limiter: events counted per key in windows of `Interval`; a key with more
// than MaxCount events per interval gets a delay that grows with every busy window (up to
// MaxDelay) and shrinks step by step once quiet.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/clock.h"
#include "util/duration.h"

namespace nk::ct {

class RateLimiter {
 public:
  struct Record {
    util::Duration delay{0};  // 0 or at least kMinDelay
    util::Clock::Time lastUpdate;
    int64_t count = 0;
  };
  static constexpr util::Duration kMinDelay = std::chrono::milliseconds(5);

  // Throws std::invalid_argument unless interval is positive.
  RateLimiter(int64_t maxCount, util::Duration interval, util::Duration maxDelay,
              util::Clock& clock);

  // Counts n events for the key.
  void Inc(const std::string& key, int64_t n);
  // A uniform random duration in [0, 2 x delay) for a key with a positive delay, else 0.
  util::Duration Delay(const std::string& key);
  void SetMaxDelay(util::Duration d);

  std::optional<Record> RecordForTest(const std::string& key);

  const int64_t MaxCount;
  const util::Duration Interval;

 private:
  util::Clock& clock_;
  std::shared_mutex mu_;
  util::Duration maxDelay_;                // guarded by mu_
  std::map<std::string, Record> records_;  // guarded by mu_
};

}  // namespace nk::ct
