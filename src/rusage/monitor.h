#pragma once
// The agent's own resource usage: CPU share per core since the previous reading, and heap in use.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::rusage {

// The CPUs this process may run on (its affinity mask), at least 1.
int NumCPU();

// Bytes the allocator has handed out and not yet taken back.
uint64_t HeapBytes();

// What one heap block of n bytes takes from the allocator: n rounded up to the size class or the
// pages the allocator gives such a request (0 for none).
uint64_t AllocatedSize(uint64_t n);

// Hands the allocator's free pages back to the system: after one input that took much memory,
// so that the process does not keep it resident (the free pages of the TLS slots too).
void ReleaseFreeMemory();

class Monitor {
 public:
  struct Reading {
    double cpu = 0;        // percent per core since the previous reading
    uint64_t heapMiB = 0;  // whole MiB
    util::Error err;
  };

  // The CPU share since the previous reading of this monitor and the heap in use.
  Reading Report();
  int numCPUs() const { return numCPUs_; }

 private:
  friend std::unique_ptr<Monitor> NewMonitor(pid_t, util::Clock&, int);
  Monitor(std::string statPath, util::Clock& clock, int numCPUs)
      : statPath_(std::move(statPath)), clock_(clock), numCPUs_(numCPUs) {}
  // The process's user plus system CPU time.
  util::Result<util::Duration> CpuTime() const;

  std::string statPath_;  // <proc root>/<pid>/stat
  util::Clock& clock_;
  int numCPUs_;
  util::Duration lastCpu_{0};
  util::Clock::Time lastWall_{};
};

// A monitor of process `pid`, or none (the reason logged).
std::unique_ptr<Monitor> NewMonitor(pid_t pid, util::Clock& clock, int numCPUs = NumCPU());

// Reports the usage of `pid` to the main log every `period` until a value arrives on `stop`.
// Returns an error only when no monitor could be made.
util::Error ReportLoop(pid_t pid, util::Duration period, const util::ChanPtr<bool>& stop,
                       util::Clock& clock);

}  // namespace nk::rusage
