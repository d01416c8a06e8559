#include "testing/heapcount/heapcount.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace nk::testheap {

std::atomic<int64_t> held{0}, peak{0};

namespace {

// The allocator may allocate while it measures a block (once, for itself): that is not counted.
thread_local bool tlMeasuring = false;

int64_t Measure(void* p) {
  tlMeasuring = true;
  const auto n = int64_t(malloc_usable_size(p));
  tlMeasuring = false;
  return n;
}

}  // namespace

void* Counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (tlMeasuring) return p;
  const int64_t now = held += Measure(p);
  for (int64_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  if (!tlMeasuring) held -= Measure(p);
  std::free(p);
}

}  // namespace nk::testheap

// A sanitizer's allocator replaces these itself (and counts what it keeps its own way): there the
// tests that read the counts skip.
#if !defined(NK_SANITIZER_BUILD)
void* operator new(size_t n) { return nk::testheap::Counted(n); }
void* operator new[](size_t n) { return nk::testheap::Counted(n); }
void operator delete(void* p) noexcept { nk::testheap::Uncounted(p); }
void operator delete[](void* p) noexcept { nk::testheap::Uncounted(p); }
void operator delete(void* p, size_t) noexcept { nk::testheap::Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { nk::testheap::Uncounted(p); }
#endif
