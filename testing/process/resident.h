#pragma once
// The test process's own memory as the system counts it.

#include <cstdint>
#include <fstream>
#include <string>

namespace nk::testproc {

// The process's resident set in bytes (VmRSS of /proc/self/status), 0 when it cannot be read.
inline uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace nk::testproc
