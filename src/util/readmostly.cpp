#include "util/readmostly.h"

#include <thread>

namespace nk::util {

void ReadMostlyMutex::lock() {
  writer_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  // Readers hold the lock for a few table lookups (a walk over every link at most): spin briefly,
  // then give the processor away while they finish.
  for (Slot& s : slots_) {
    for (unsigned spins = 0; s.readers.load(std::memory_order_acquire) != 0; spins++) {
      if (spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }
}

}  // namespace nk::util
