#pragma once
#include <cstddef>

namespace nk::util {

// The CPUs the calling thread may run on (its affinity, which a cpuset or taskset narrows), at
// least 1.
size_t UsableCpus();

}  // namespace nk::util
