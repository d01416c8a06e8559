#pragma once
// What the test binary holds on the heap, each block at its usable size (with the agent's
// allocator linked in, the size class the block took), and the most it held since `peak` was last
// set: a decoder of outside input must stay within the bound its budget states.

#include <atomic>
#include <cstdint>

namespace nk::testheap {

extern std::atomic<int64_t> held;  // bytes in blocks now
extern std::atomic<int64_t> peak;  // the most `held` reached since it was last set

}  // namespace nk::testheap
