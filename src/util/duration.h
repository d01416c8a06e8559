#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nk::util {

// Go's time.Duration: signed nanoseconds.
using Duration = std::chrono::nanoseconds;

// Go's Duration.String: "1m30s", "1.5µs", "-2h0m0s", "0s".
std::string DurationString(Duration d);

// Go's time.ParseDuration: a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "300ms", "-1.5h", "2h45m".
// Errors carry Go's texts, e.g. `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace nk::util
