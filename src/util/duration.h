#pragma once

#include <chrono>

namespace nk::util {

// Go's time.Duration: signed nanoseconds.
using Duration = std::chrono::nanoseconds;

}  // namespace nk::util
