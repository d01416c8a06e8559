#include "nodekeep/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "log/log.h"

namespace nk::nodekeep {
namespace {

util::Error SysError(std::string_view what, const std::string& path, int err) {
  return util::Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Undoes the octal escapes (\040 for a blank) of a mount table field.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

util::Error WriteFile(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  ssize_t n = ::write(fd, value.data(), value.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(value.size())) return SysError("write", path, n < 0 ? err : EIO);
  return {};
}

std::string GroupDir(const std::string& hierarchy, std::string_view name) {
  std::string dir = hierarchy;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (name.empty() || name[0] != '/') dir += '/';
  return dir + std::string(name);
}

}  // namespace

util::Result<std::string> CpuV1() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    size_t sep = 0;
    while (sep < f.size() && f[sep] != "-") sep++;
    if (sep < 5 || sep + 3 >= f.size() || f[sep + 1] != "cgroup") continue;
    std::istringstream opts(f[sep + 3]);
    for (std::string o; std::getline(opts, o, ',');) {
      if (o == "cpu") return {Unescape(f[4]), {}};
    }
  }
  return {{}, util::Error("no CPU subsystem")};
}

util::Result<CpuCgroup> LoadQvnCgroup(const std::string& hierarchy, std::string_view name) {
  std::string dir = GroupDir(hierarchy, name);
  struct stat st {};
  if (::stat((dir + "/cpu.cfs_quota_us").c_str(), &st) != 0) {
    return {CpuCgroup(""), SysError("load cgroup", dir, errno)};
  }
  return {CpuCgroup(dir), {}};
}

util::Result<CpuCgroup> CreateQvnCgroup(const std::string& hierarchy, std::string_view name,
                                        int64_t quotaUs) {
  std::string dir = GroupDir(hierarchy, name);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return {CpuCgroup(""), SysError("mkdir", dir, errno)};
  }
  util::Error err = WriteFile(dir + "/cpu.cfs_period_us", std::to_string(kCfsPeriodUs));
  if (!err) err = WriteFile(dir + "/cpu.cfs_quota_us", std::to_string(quotaUs));
  if (err) {
    ::rmdir(dir.c_str());  // leave no half-made group behind
    return {CpuCgroup(""), err};
  }
  return {CpuCgroup(dir), {}};
}

util::Error AddNodekeepToCgroup(const CpuCgroup& group, pid_t pid) {
  return WriteFile(group.Dir() + "/cgroup.procs", std::to_string(pid));
}

util::Error DestroyQvnCgroup(const CpuCgroup& group) {
  if (::rmdir(group.Dir().c_str()) != 0) return SysError("remove", group.Dir(), errno);
  return {};
}

std::optional<CpuCgroup> setupCgroup(uint64_t cpuLimit) {
  const std::string_view name = common::kQvnCgroupName;
  auto hierarchy = CpuV1();
  auto old = hierarchy.err ? util::Result<CpuCgroup>{CpuCgroup(""), hierarchy.err}
                           : LoadQvnCgroup(hierarchy.value, name);
  if (old.err) {
    log::Warn("%s", old.err.What());
  } else if (DestroyQvnCgroup(old.value)) {
    log::Error("failed to delete old qvn cgroup");
  } else {
    log::Info("deleted old qvn cgroup from previous run");
  }
  if (cpuLimit == 100) {
    log::Info("CPU Limit is 100 percent, so not setting up a CPU cgroup");
    return std::nullopt;
  }
  if (cpuLimit < 1 || cpuLimit > 100) {
    log::Error("invalid value %d for CPU limit", cpuLimit);
    return std::nullopt;
  }
  int64_t quota = CfsQuota(cpuLimit, rusage::NumCPU());
  std::printf("period: %lld , quota %lld\n", static_cast<long long>(kCfsPeriodUs),
              static_cast<long long>(quota));
  std::fflush(stdout);
  auto group = hierarchy.err ? util::Result<CpuCgroup>{CpuCgroup(""), hierarchy.err}
                             : CreateQvnCgroup(hierarchy.value, name, quota);
  if (group.err) {
    log::Error("failed to setup CPU cgroup for nodekeep: %s", group.err.What());
    return std::nullopt;
  }
  log::Info("created qvn CPU cgroup with per-CPU usage limit=%d percent", cpuLimit);
  if (AddNodekeepToCgroup(group.value, ::getpid())) {
    log::Error("failed to add nodekeep to CPU cgroup");
  } else {
    log::Info("added nodekeep to qvn CPU cgroup");
  }
  return group.value;
}

}  // namespace nk::nodekeep
