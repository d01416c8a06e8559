#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "stream/stream.h"
#include "util/asan.h"
#include "util/heapslots.h"

namespace nk::stream {
namespace {

// The process allocator (tcmalloc) rounds some of the blocks a TLS connection keeps for its whole
// life well up: OpenSSL 3.0's session object (7,608 bytes) to 8,192 (it has no class between
// 6,656 and 8,192), its two cipher contexts (960) and the session's record (928) to 1,024, the
// certificate set (536) to 576. OpenSSL's blocks of those ranges come from slots of a size of
// their own instead, each size carved in order out of its part of one reservation of address
// space (a page is taken only once a slot on it is first used) and taken again, last freed first,
// once freed. The parts hold the blocks of kConns connections at once: beyond, and for every other
// size, the process allocator serves as before. Free slots are listed beside the slots (a slot
// holds nothing of the list), so the pages that hold only free slots can be given back to the
// system (ReleaseAll, when the process gives back its allocator's free memory): after a peak the
// process keeps no more than its allocator would.
constexpr uint32_t kConns = 8192;
struct Size {
  size_t from, slot;  // requests of from..slot bytes (the allocator's class below ends at from-1)
  uint32_t count;     // slots
};
constexpr Size kSizes[] = {{513, 544, kConns}, {897, 960, 3 * kConns}, {6657, 7616, kConns}};
constexpr size_t kCount = std::size(kSizes);
constexpr size_t kPage = 4096;
// Each part starts on a page of its own.
constexpr size_t PartBytes(const Size& s) { return (s.slot * s.count + kPage - 1) / kPage * kPage; }
constexpr size_t kReserve = [] {
  size_t n = 0;
  for (const Size& s : kSizes) n += PartBytes(s);
  return n;
}();
constexpr uint32_t kAllSlots = [] {
  uint32_t n = 0;
  for (const Size& s : kSizes) n += s.count;
  return n;
}();
static_assert(
    [] {
      for (const Size& s : kSizes)
        if (s.slot % 16 != 0) return false;
      return true;
    }(),
    "every slot is aligned as malloc's blocks are");
static_assert(
    [] {
      for (const Size& s : kSizes)
        if (s.count % 64 != 0) return false;
      return true;
    }(),
    "no word of the free bitmap is shared by two sizes (each is guarded by its own size's lock)");

struct Slots {
  std::mutex mu;
  uint32_t carved = 0;  // guarded by mu: slots handed out at least once, from the part's start
  uint32_t free = 0;    // guarded by mu: how many of them are free; their numbers head the stack
  bool kept = false;  // guarded by mu: a slot was freed since the part's pages were last given back
};
constinit Slots slots[kCount];
// Each size's free slots by number, last freed on top, at the size's offset; and whether each slot
// is free. Guarded by the size's mu.
constinit uint32_t freeStack[kAllSlots] = {};
constinit uint64_t freeBits[(kAllSlots + 63) / 64] = {};
constinit char* base = nullptr;  // set once, before OpenSSL allocates anything

constexpr uint32_t FirstSlot(size_t i) {
  uint32_t n = 0;
  for (size_t j = 0; j < i; j++) n += kSizes[j].count;
  return n;
}

char* PartBase(size_t i) {
  char* b = base;
  for (size_t j = 0; j < i; j++) b += PartBytes(kSizes[j]);
  return b;
}

// Whether p lies in the reservation. OpenSSL takes and frees a couple of thousand blocks per
// connection, nearly all of them small: the test and the one for the sizes below are all the
// allocator's blocks pay on their way to it.
bool InReserve(const void* p) {
  return base != nullptr && uintptr_t(p) - uintptr_t(base) < kReserve;
}
static_assert(
    [] {
      for (size_t i = 0; i < kCount; i++)
        if (kSizes[i].from > kSizes[i].slot || (i > 0 && kSizes[i].from <= kSizes[i - 1].slot))
          return false;
      return true;
    }(),
    "the sizes are in order, so that kSizes[0].from and the last slot bound every range");
bool SlotSize(size_t n) { return n >= kSizes[0].from && n <= kSizes[kCount - 1].slot; }

// The size whose part holds p, or kCount.
size_t PartOf(const void* p) {
  if (!InReserve(p)) return kCount;
  size_t at = size_t(static_cast<const char*>(p) - base), i = 0;
  while (at >= PartBytes(kSizes[i])) at -= PartBytes(kSizes[i++]);
  return i;
}

void SetFree(uint32_t g, bool f) {
  if (f) {
    freeBits[g / 64] |= uint64_t(1) << (g % 64);
  } else {
    freeBits[g / 64] &= ~(uint64_t(1) << (g % 64));
  }
}
bool IsFree(uint32_t g) { return (freeBits[g / 64] >> (g % 64)) & 1; }

[[gnu::noinline]] void* TakeSlot(size_t n) {
  for (size_t i = 0; i < kCount; i++) {
    const Size& s = kSizes[i];
    if (n < s.from || n > s.slot) continue;
    Slots& sl = slots[i];
    std::lock_guard lk(sl.mu);
    uint32_t k;
    if (sl.free > 0) {
      k = freeStack[FirstSlot(i) + --sl.free];
      SetFree(FirstSlot(i) + k, false);
    } else if (sl.carved < s.count) {
      k = sl.carved++;
    } else {
      break;
    }
    util::SlotBytesTaken(s.slot);
    return PartBase(i) + size_t(k) * s.slot;
  }
  return std::malloc(n);
}

void* Take(size_t n, const char*, int) { return SlotSize(n) ? TakeSlot(n) : std::malloc(n); }

[[gnu::noinline]] void GiveSlot(void* p) {
  const size_t i = PartOf(p);
  if (i == kCount) return std::free(p);
  const Size& s = kSizes[i];
  const auto k = uint32_t(size_t(static_cast<char*>(p) - PartBase(i)) / s.slot);
  Slots& sl = slots[i];
  std::lock_guard lk(sl.mu);
  freeStack[FirstSlot(i) + sl.free++] = k;
  SetFree(FirstSlot(i) + k, true);
  sl.kept = true;
  util::SlotBytesGiven(s.slot);
}

void Give(void* p, const char*, int) { InReserve(p) ? GiveSlot(p) : std::free(p); }

void* Resize(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return Take(n, file, line);
  const size_t i = PartOf(p);
  if (i == kCount) return std::realloc(p, n);
  if (n == 0) {
    Give(p, file, line);
    return nullptr;
  }
  if (n <= kSizes[i].slot) return p;
  void* q = Take(n, file, line);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, kSizes[i].slot);
  Give(p, file, line);
  return q;
}

// Gives back the pages of size i's part that hold only free slots (or free slots and the part's
// uncarved rest); their slots read as zeros when taken again. Dropping pages may take milliseconds:
// the size's lock is held only to take the slots on those pages out of reach (off the free stack,
// and the uncarved ones that start on them carved), and to put them back, at the bottom of the
// stack, once the pages are dropped.
void ReleasePart(size_t i) {
  const Size& s = kSizes[i];
  Slots& sl = slots[i];
  const uint32_t first = FirstSlot(i);
  char* const b = PartBase(i);
  std::vector<std::pair<size_t, size_t>> runs;  // [first page, end page) to give back
  std::vector<uint32_t> out;                    // the slots on them, out of reach meanwhile
  {
    std::lock_guard lk(sl.mu);
    if (!sl.kept) return;
    sl.kept = false;
    const size_t pages = (size_t(sl.carved) * s.slot + kPage - 1) / kPage;
    size_t run = 0;  // first page of the run of pages to give back, when run < pg
    // The lists are made before anything changes: memory short enough that they cannot be had
    // leaves the pages where they are (a later release tries again), never half moved.
    try {
      for (size_t pg = 0; pg <= pages; pg++) {
        bool unused = pg < pages;
        if (unused) {
          const size_t from = pg * kPage / s.slot;
          const size_t to = std::min(((pg + 1) * kPage - 1) / s.slot, size_t(sl.carved) - 1);
          for (size_t k = from; k <= to && unused; k++) unused = IsFree(first + uint32_t(k));
        }
        if (unused) continue;
        if (run < pg) runs.emplace_back(run, pg);
        run = pg + 1;
      }
      size_t slotsOut = 0;
      for (const auto& [from, to] : runs)
        slotsOut += std::min(size_t((to * kPage + s.slot - 1) / s.slot), size_t(s.count)) -
                    from * kPage / s.slot;
      out.reserve(slotsOut);
    } catch (const std::bad_alloc&) {
      sl.kept = true;
      return;
    }
    if (runs.empty()) return;
    // Every carved slot on a run's pages is free.
    for (const auto& [from, to] : runs) {
      const size_t end = std::min(size_t((to * kPage + s.slot - 1) / s.slot), size_t(s.count));
      for (size_t k = from * kPage / s.slot; k < end; k++) {
        out.push_back(uint32_t(k));
        if (k < sl.carved) SetFree(first + uint32_t(k), false);
      }
    }
    sl.carved = std::max(sl.carved, out.back() + 1);
    uint32_t* const stack = freeStack + first;
    sl.free = uint32_t(
        std::remove_if(stack, stack + sl.free, [&](uint32_t k) { return !IsFree(first + k); }) -
        stack);
  }
  for (const auto& [from, to] : runs) madvise(b + from * kPage, (to - from) * kPage, MADV_DONTNEED);
  std::lock_guard lk(sl.mu);
  uint32_t* const stack = freeStack + first;
  std::move_backward(stack, stack + sl.free, stack + sl.free + out.size());
  std::copy(out.begin(), out.end(), stack);
  sl.free += uint32_t(out.size());
  for (uint32_t k : out) SetFree(first + k, true);
}

void ReleaseAll() {
  for (size_t i = 0; i < kCount; i++) ReleasePart(i);
}

}  // namespace

bool InstallTlsSlots() {
  static const bool installed = [] {
#if defined(NK_UNDER_ASAN)
    // Under ASan, OpenSSL's blocks stay where it checks them (and where its leak check looks for
    // the pointers they hold).
    return false;
#endif
    // The parts and the pages given back are laid out in pages of kPage bytes.
    if (sysconf(_SC_PAGESIZE) != long(kPage)) return false;
    void* r = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return false;
    // Small pages only: a huge page would make resident (and keep) far more than the slots in use.
    madvise(r, kReserve, MADV_NOHUGEPAGE);
    base = static_cast<char*>(r);
    // Refused once OpenSSL has allocated anything: its blocks stay with the process allocator.
    // Nothing may set OpenSSL's allocator again after this (OpenSSL 3.0 does not refuse it while
    // its blocks live in slots: a slot would then be freed by the process allocator).
    if (CRYPTO_set_mem_functions(Take, Resize, Give) == 1) {
      util::SetSlotRelease(ReleaseAll);
      return true;
    }
    base = nullptr;
    munmap(r, kReserve);
    return false;
  }();
  return installed;
}

bool InTlsSlot(const void* p) { return PartOf(p) != kCount; }

}  // namespace nk::stream
