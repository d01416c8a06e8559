#include "ct/ratelimit.h"

#include <mutex>
#include <stdexcept>

#include "util/random.h"

namespace nk::ct {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// A random duration in [0, d); d positive.
util::Duration Below(util::Duration d) {
  return util::Duration(static_cast<int64_t>(util::Random::Global().Below(d.count())));
}

util::Duration DecayStep(util::Duration d) {
  if (d < seconds(1)) return milliseconds(5);
  if (d < seconds(60)) return milliseconds(50);
  return milliseconds(500);
}
}  // namespace

RateLimiter::RateLimiter(int64_t maxCount, util::Duration interval, util::Duration maxDelay,
                         util::Clock& clock)
    : MaxCount(maxCount), Interval(interval), clock_(clock), maxDelay_(maxDelay) {
  if (interval <= util::Duration(0)) {
    throw std::invalid_argument("RateLimiter: interval must be positive");
  }
}

void RateLimiter::Inc(const std::string& key, int64_t n) {
  auto now = clock_.Now();
  std::unique_lock lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) {
    records_.emplace(key, Record{util::Duration(0), now, n});
    return;
  }
  Record& r = it->second;
  r.count += n;
  util::Duration elapsed = now - r.lastUpdate;
  if (elapsed <= Interval) return;
  int64_t k = elapsed / Interval;
  if (r.count > k * MaxCount) {
    if (r.delay < kMinDelay) {
      r.delay = kMinDelay;
    } else {
      r.delay += Below(r.delay);
    }
    r.delay = std::min(r.delay, maxDelay_);
  } else if (r.delay <= kMinDelay) {
    r.delay = util::Duration(0);
  } else {
    for (; k > 0 && r.delay > util::Duration(0); k--) r.delay -= DecayStep(r.delay);
    r.delay = std::max(r.delay, util::Duration(0));
  }
  if (r.delay < kMinDelay) {
    records_.erase(it);
    return;
  }
  r.lastUpdate = now;
  r.count = 0;
}

util::Duration RateLimiter::Delay(const std::string& key) {
  std::shared_lock lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.delay <= util::Duration(0)) return util::Duration(0);
  return Below(2 * it->second.delay);
}

void RateLimiter::SetMaxDelay(util::Duration d) {
  std::unique_lock lk(mu_);
  maxDelay_ = d;
}

std::optional<RateLimiter::Record> RateLimiter::RecordForTest(const std::string& key) {
  std::shared_lock lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace nk::ct
