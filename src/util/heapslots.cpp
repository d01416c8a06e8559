#include "util/heapslots.h"

#include <atomic>

namespace nk::util {
namespace {
constinit std::atomic<uint64_t> slotBytes{0};
}  // namespace

void SlotBytesTaken(size_t n) { slotBytes.fetch_add(n, std::memory_order_relaxed); }
void SlotBytesGiven(size_t n) { slotBytes.fetch_sub(n, std::memory_order_relaxed); }
uint64_t SlotBytes() { return slotBytes.load(std::memory_order_relaxed); }

}  // namespace nk::util
