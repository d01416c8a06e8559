#pragma once
// Values this agent's implementers chose where the system leaves the choice open. One line each.

namespace nk::common {

// Name of the agent's own group in the cgroup v1 "cpu" hierarchy.
inline constexpr const char* kQvnCgroupName = "/qvn";

// Root of the process filesystem; tests point the readers of /proc elsewhere.
inline constexpr const char* kProcRoot = "/proc";

}  // namespace nk::common
