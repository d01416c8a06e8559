#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "stream/stream.h"
#include "util/heapslots.h"

// ASan's own allocator checks every block and its leak check reads them for pointers.
#if defined(__SANITIZE_ADDRESS__)
#define NK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NK_UNDER_ASAN 1
#endif
#endif

namespace nk::stream {
namespace {

// The process allocator (tcmalloc) rounds some of the blocks a TLS connection keeps for its whole
// life well up: OpenSSL 3.0's session object (7,608 bytes) to 8,192 (it has no class between
// 6,656 and 8,192), its two cipher contexts (960) and the session's record (928) to 1,024, the
// certificate set (536) to 576. OpenSSL's blocks of those ranges come from slots of a size of
// their own instead, each size carved in order out of its part of one reservation of address
// space (a page is taken only once a slot on it is first used) and taken again, last freed first,
// once freed. Beyond its part, and for every other size, the process allocator serves as before.
struct Size {
  size_t from, slot;  // requests of from..slot bytes (the allocator's class below ends at from-1)
  size_t part;        // bytes of the reservation
};
constexpr size_t kMiB = size_t(1) << 20;
constexpr Size kSizes[] = {
    {513, 544, 256 * kMiB}, {897, 960, 256 * kMiB}, {6657, 7616, 1024 * kMiB}};
constexpr size_t kCount = std::size(kSizes);
constexpr size_t kReserve = [] {
  size_t n = 0;
  for (const Size& s : kSizes) n += s.part;
  return n;
}();
static_assert(
    [] {
      for (const Size& s : kSizes)
        if (s.slot % 16 != 0 || s.part % 16 != 0) return false;
      return true;
    }(),
    "every slot is aligned as malloc's blocks are");

struct Slots {
  std::mutex mu;
  size_t carved = 0;      // guarded by mu
  void* freed = nullptr;  // guarded by mu: the last slot freed, each holding the one before
};
constinit Slots slots[kCount];
constinit char* base = nullptr;  // set once, before OpenSSL allocates anything

// The size whose part holds p, or kCount.
size_t PartOf(const void* p) {
  const auto* c = static_cast<const char*>(p);
  if (base == nullptr || c < base || c >= base + kReserve) return kCount;
  size_t at = size_t(c - base), i = 0;
  while (at >= kSizes[i].part) at -= kSizes[i++].part;
  return i;
}

char* PartBase(size_t i) {
  char* b = base;
  for (size_t j = 0; j < i; j++) b += kSizes[j].part;
  return b;
}

void* Take(size_t n, const char*, int) {
  for (size_t i = 0; i < kCount; i++) {
    const Size& s = kSizes[i];
    if (n < s.from || n > s.slot) continue;
    Slots& sl = slots[i];
    std::lock_guard lk(sl.mu);
    if (void* p = sl.freed) {
      std::memcpy(&sl.freed, p, sizeof(void*));
      util::SlotBytesTaken(s.slot);
      return p;
    }
    if (sl.carved + s.slot <= s.part) {
      void* p = PartBase(i) + sl.carved;
      sl.carved += s.slot;
      util::SlotBytesTaken(s.slot);
      return p;
    }
    break;
  }
  return std::malloc(n);
}

void Give(void* p, const char*, int) {
  const size_t i = PartOf(p);
  if (i == kCount) return std::free(p);
  Slots& sl = slots[i];
  std::lock_guard lk(sl.mu);
  std::memcpy(p, &sl.freed, sizeof(void*));
  sl.freed = p;
  util::SlotBytesGiven(kSizes[i].slot);
}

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

}  // namespace

bool InstallTlsSlots() {
  static const bool installed = [] {
#if defined(NK_UNDER_ASAN)
    // Under ASan, OpenSSL's blocks stay where it checks them (and where its leak check looks for
    // the pointers they hold).
    return false;
#endif
    void* r = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return false;
    base = static_cast<char*>(r);
    // Refused once OpenSSL has allocated anything: its blocks stay with the process allocator.
    if (CRYPTO_set_mem_functions(Take, Resize, Give) == 1) return true;
    base = nullptr;
    munmap(r, kReserve);
    return false;
  }();
  return installed;
}

bool InTlsSlot(const void* p) { return PartOf(p) != kCount; }

}  // namespace nk::stream
