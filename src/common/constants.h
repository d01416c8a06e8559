#pragma once
// Values this agent's implementers chose where the system leaves the choice open. One line each.

namespace nk::common {

// Name of the agent's own group in the cgroup v1 "cpu" hierarchy.
inline constexpr const char* kQvnCgroupName = "/qvn";

// Root of the process filesystem; tests point the readers of /proc elsewhere.
inline constexpr const char* kProcRoot = "/proc";

// Time inserted before the extension of a rotated log file, in UTC (strftime layout, then "." and
// three digits of milliseconds): nodekeep.log becomes nodekeep-2024-05-01T12-30-45.123.log.
inline constexpr const char* kRotatedLogTimeLayout = "%Y-%m-%dT%H-%M-%S";

}  // namespace nk::common
