#pragma once
// L7 statistics for tests and benchmarks of the kernel intake alone: reports are counted and
// dropped.

#include <atomic>
#include <cstdint>

#include "nodekeep/kernel/intake.h"

namespace nk::testing {

class CountingLinkStats final : public nodekeep::kernel::LinkStats {
 public:
  void AddRequest(const common::KernelLinkDetails&) override { requests++; }
  void AddResponse(const common::KernelLinkDetails&) override { responses++; }
  std::atomic<uint64_t> requests{0}, responses{0};
};

}  // namespace nk::testing
