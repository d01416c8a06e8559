#pragma once
// Lines that outside parties can set off, bounded.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nk::log {

// Bounds a line that outside parties can set off once per connection: the first call may write
// it, then at most one call per period; the one that may says how many were held back since the
// last line written. Shared by every caller of the line, from any thread.
class EveryPeriod {
 public:
  explicit EveryPeriod(std::chrono::steady_clock::duration period) : period_(period) {}
  struct Turn {
    bool write = false;
    uint64_t heldBack = 0;  // calls that wrote nothing since the last line, when `write`
  };
  Turn Allow();

 private:
  const std::chrono::steady_clock::duration period_;
  std::atomic<int64_t> next_{INT64_MIN};  // steady-clock count from which a line may be written
  std::atomic<uint64_t> held_{0};
};

}  // namespace nk::log
