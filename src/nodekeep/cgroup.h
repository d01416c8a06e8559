#pragma once
// The agent's own group in the cgroup v1 "cpu" hierarchy, which caps its CPU time by `cpu_limit`.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/constants.h"
#include "rusage/monitor.h"
#include "util/error.h"

namespace nk::nodekeep {

inline constexpr int64_t kCfsPeriodUs = 1'000'000;

// The CFS quota in µs per period for `cpuLimit` percent of each of `numCPUs` CPUs.
inline int64_t CfsQuota(uint64_t cpuLimit, int numCPUs) {
  return static_cast<int64_t>(cpuLimit) * kCfsPeriodUs * numCPUs / 100;
}

// One group, by its directory below the hierarchy's mount point.
class CpuCgroup {
 public:
  explicit CpuCgroup(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The mount point of the cgroup v1 hierarchy that holds the "cpu" controller, from the agent's
// mount table (/proc/self/mountinfo); error "no CPU subsystem" when there is none.
util::Result<std::string> CpuV1();

util::Result<CpuCgroup> LoadQvnCgroup(const std::string& hierarchy, std::string_view name);
util::Result<CpuCgroup> CreateQvnCgroup(const std::string& hierarchy, std::string_view name,
                                        int64_t quotaUs);
util::Error AddNodekeepToCgroup(const CpuCgroup& group, pid_t pid);
util::Error DestroyQvnCgroup(const CpuCgroup& group);

// Replaces a group left by an earlier run and, for a `cpuLimit` of 1 to 99, creates the agent's
// group (`kQvnCgroupName` in the hierarchy CpuV1 finds) with its quota over all the system's CPUs
// and moves the agent into it. Every failure is logged; none is returned, since the agent runs on
// without a limit.
std::optional<CpuCgroup> setupCgroup(uint64_t cpuLimit);

}  // namespace nk::nodekeep
