#include "log/every.h"

namespace nk::log {

EveryPeriod::Turn EveryPeriod::Allow() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t next = next_.load();
  while (now >= next) {
    if (next_.compare_exchange_weak(next, now + period_.count())) return {true, held_.exchange(0)};
  }
  held_.fetch_add(1);
  return {};
}

}  // namespace nk::log
