#include "util/heapslots.h"

#include <atomic>

namespace nk::util {
namespace {
constinit std::atomic<uint64_t> slotBytes{0};
constinit std::atomic<void (*)()> slotRelease{nullptr};
}  // namespace

void SlotBytesTaken(size_t n) { slotBytes.fetch_add(n, std::memory_order_relaxed); }
void SlotBytesGiven(size_t n) { slotBytes.fetch_sub(n, std::memory_order_relaxed); }
uint64_t SlotBytes() { return slotBytes.load(std::memory_order_relaxed); }
void SetSlotRelease(void (*release)()) { slotRelease.store(release); }
void ReleaseSlots() {
  if (auto* f = slotRelease.load()) f();
}

}  // namespace nk::util
