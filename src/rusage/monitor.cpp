#include "rusage/monitor.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/constants.h"
#include "log/log.h"
#include "util/heapslots.h"
#include "util/select.h"

#if defined(NK_RUSAGE_TCMALLOC)
#include <gperftools/malloc_extension.h>
#elif defined(NK_SANITIZER_BUILD)
// From the sanitizer runtime (declared here: g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define NK_RUSAGE_SANITIZER 1
#endif

namespace nk::rusage {

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// The allocator's bytes in use, and those of the process's own slots beside it.
uint64_t HeapBytes() {
#if defined(NK_RUSAGE_TCMALLOC)
  size_t v = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v);
  return v + util::SlotBytes();
#elif defined(NK_RUSAGE_SANITIZER)
  // The sanitizer's allocator replaces malloc, so glibc's figures would stay near zero.
  return __sanitizer_get_current_allocated_bytes() + util::SlotBytes();
#else
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd + util::SlotBytes();
#endif
}

uint64_t AllocatedSize(uint64_t n) {
  if (n == 0) return 0;
#if defined(NK_RUSAGE_TCMALLOC)
  return MallocExtension::instance()->GetEstimatedAllocatedSize(n);
#else
  // glibc's chunks: a size word beside each block, 16-byte steps, 32 bytes at least; blocks from
  // 128 KiB up are whole pages of their own. A sanitizer's allocator is counted the same way.
  if (n >= (128u << 10)) return (n + 16 + 4095) / 4096 * 4096;
  return std::max<uint64_t>(32, (n + 8 + 15) / 16 * 16);
#endif
}

void ReleaseFreeMemory() {
  util::ReleaseSlots();
#if defined(NK_RUSAGE_TCMALLOC)
  MallocExtension::instance()->ReleaseFreeMemory();
#elif !defined(NK_RUSAGE_SANITIZER)
  ::malloc_trim(0);
#endif
}

util::Result<util::Duration> Monitor::CpuTime() const {
  std::ifstream in(statPath_);
  std::string line;
  if (!std::getline(in, line)) {
    return {{}, util::Error("read " + statPath_ + ": " + std::strerror(errno ? errno : EIO))};
  }
  // Fields after the command name, which is in parentheses and may hold blanks: state is the
  // first, utime the 12th and stime the 13th.
  size_t close = line.rfind(')');
  std::istringstream rest(close == std::string::npos ? std::string() : line.substr(close + 1));
  std::string f;
  int64_t utime = -1, stime = -1;
  for (int i = 1; rest >> f && i <= 13; i++) {
    if (i == 12 || i == 13) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      if (ec != std::errc() || end != f.data() + f.size()) break;
      (i == 12 ? utime : stime) = v;
    }
  }
  if (utime < 0 || stime < 0) return {{}, util::Error("malformed " + statPath_)};
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  auto perTick = std::chrono::nanoseconds(std::chrono::seconds(1)) / (ticks > 0 ? ticks : 100);
  return {(utime + stime) * perTick, {}};
}

Monitor::Reading Monitor::Report() {
  Reading r;
  auto cpu = CpuTime();
  if (cpu.err) {
    log::Error("RUSAGE: Failed to determine CPU usage of nodekeep: %s", cpu.err.What());
    r.err = cpu.err;
    return r;
  }
  auto now = clock_.Now();
  auto wall = std::chrono::duration<double>(now - lastWall_).count();
  auto used = std::chrono::duration<double>(cpu.value - lastCpu_).count();
  lastCpu_ = cpu.value;
  lastWall_ = now;
  r.cpu = wall > 0 ? used / wall * 100 / numCPUs_ : 0;
  r.heapMiB = HeapBytes() >> 20;
  return r;
}

std::unique_ptr<Monitor> NewMonitor(pid_t pid, util::Clock& clock, int numCPUs) {
  std::string dir = std::string(common::kProcRoot) + "/" + std::to_string(pid);
  if (pid <= 0 || ::access(dir.c_str(), F_OK) != 0) {
    log::Info("could not create process handle for nodekeep: %s",
              "process " + std::to_string(pid) + " not found");
    return nullptr;
  }
  if (numCPUs < 1) {
    log::Error("RUSAGE: Invalid number of CPUs: %d", numCPUs);
    return nullptr;
  }
  std::unique_ptr<Monitor> m(new Monitor(dir + "/stat", clock, numCPUs));
  auto cpu = m->CpuTime();
  if (cpu.err) {
    log::Error("RUSAGE error: %s", cpu.err.What());
    return nullptr;
  }
  m->lastCpu_ = cpu.value;
  m->lastWall_ = clock.Now();
  return m;
}

util::Error ReportLoop(pid_t pid, util::Duration period, const util::ChanPtr<bool>& stop,
                       util::Clock& clock) {
  auto m = NewMonitor(pid, clock);
  if (!m) return log::Error("Failed to allocate rusage monitor");
  log::Info("RUSAGE: %d CPU cores", m->numCPUs());
  auto ticker = clock.NewTicker(period);
  for (;;) {
    if (util::Select(util::Recv(ticker->C), util::Recv(stop)) == 1) {
      log::Info("RUSAGE: ReportLoop got stop signal, exiting");
      return {};
    }
    auto r = m->Report();
    if (r.err) {
      log::Error("RUSAGE: Failed to determine CPU usage of nodekeep: %s", r.err.What());
    } else {
      log::Info("RUSAGE: Per-CPU %f%%", r.cpu);
    }
    log::Info("RUSAGE: Mem heap %d MiB", r.heapMiB);
  }
}

}  // namespace nk::rusage
