#include "nodekeep/run.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cfg/config.h"
#include "common/constants.h"
#include "l7http/tokenroles.h"
#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/agent.h"
#include "nodekeep/assembly.h"
#include "nodekeep/build_info.h"
#include "nodekeep/cgroup.h"
#include "nodekeep/host_facts.h"
#include "nodekeep/links/links.h"
#include "nodekeep/profiling.h"
#include "nodekeep/startup.h"
#include "proc/procs.h"
#include "util/file.h"
#include "util/random.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;

// Sets up the console and file logs from the settings.
void SetupLogging(const cfg::Config& config) {
  log::Settings s;
  s.console_log_level = config.ConsoleLogLevel;
  s.file_log_level = config.FileLogLevel;
  s.file_log = config.FileLog;
  auto clamp = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
  };
  s.log_size = clamp(config.LogSize);
  s.log_num = clamp(config.LogNum);
  log::setupLogging(s);
}

// Writes every queued log line and closes the log files.
void CloseLog() { log::Close(); }

// Creates or truncates the CPU profile and starts profiling into it. The file is private to the
// agent's user: a profile shows where the agent spends its time. The profiler opens a name of its
// own, so it is handed the descriptor's /proc name: it writes the very file checked here, whatever
// takes the path's place meanwhile.
util::Error StartCPUProfile(const std::string& path) {
  auto [fd, err] = util::OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err) return err;
  std::string opened = "/proc/self/fd/" + std::to_string(fd);
  bool started = ProfilerStart(opened.c_str());
  ::close(fd);
  if (!started) return util::Error("cannot start CPU profiling into " + path);
  return {};
}

// SIGINT and SIGTERM are taken by the signal watcher task with sigwait, never by a default
// action: blocked here before any thread starts, so that every thread inherits the mask. This also
// holds when the agent is the first process of a PID namespace, where the kernel drops a signal
// left to its default action. Commands the agent may run later must be given an empty mask.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Ends the process on SIGINT or SIGTERM with every queued log line written. With CPU profiling the
// profile is completed and the status is 1; otherwise the process ends as the signal's default
// action would end it (as the first process of a PID namespace, which cannot be, with 128 plus
// the signal's number, as a shell reports such an end).
void StartSignalWatcher(sigset_t set, bool profiling) {
  util::StartTask(profiling ? "CPU-profile signal watcher" : "signal watcher", [set, profiling] {
    util::SetTaskState("waiting for SIGINT or SIGTERM");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    intercept::RestoreLocalnet();
    if (profiling) {
      ProfilerStop();
      log::Info("stopping CPU profiling");
      ExitClosingLog(1);
    }
    CloseLog();
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  });
}

// tcmalloc reads its heap-sampling period once, as the process starts. With mem_profile the agent
// starts itself again with the period set, so that the heap page has samples; a period already in
// the environment (0 turns sampling off) is kept. Runs before any other thread than the process
// facts' window task exists, which the new image starts again.
void SampleHeapFromStart(char** argv) {
  if (!HeapProfilesAvailable() || std::getenv("TCMALLOC_SAMPLE_PARAMETER") != nullptr) return;
  ::setenv("TCMALLOC_SAMPLE_PARAMETER", common::kHeapSamplePeriod, 1);
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "heap profiles stay empty: cannot restart with heap sampling: %s\n",
               std::strerror(errno));
}

// Raises the soft limit of open descriptors to the hard limit, so that many idle connections to
// the listeners cannot starve the agent of descriptors.
util::Error RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return util::Error(std::strerror(errno));
  if (rl.rlim_cur == rl.rlim_max) return {};
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return util::Error(std::strerror(errno));
  return {};
}

// Seeds the process-wide generator from 8 bytes of the system's random source.
util::Error SeedRandom() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Error(n < 0 ? std::strerror(errno) : "short read");
    got += static_cast<size_t>(n);
  }
  uint64_t seed = 0;
  for (int i = 7; i >= 0; i--) seed = seed << 8 | b[i];  // little-endian
  util::Random::Global().Seed(seed);
  return {};
}

}  // namespace

int Run(int argc, char** argv) {
  const sigset_t stopSignals = BlockStopSignals();
  cfg::Loaded loaded = cfg::Do(argc, argv, kVersion, kRevision);
  if (loaded.config.MemProfile) SampleHeapFromStart(argv);
  Agent agent(std::move(loaded.config), std::move(loaded.dir), {}, util::Clock::Real());
  // The process facts' checks (Java class-name pattern, boot time) end a failing start with
  // status 1 before any task runs and before logging exists.
  agent.procs->StartOrExit();
  util::StartTask("GCLinkMap",
                  [links = agent.linkMap, certs = agent.linkCertMap,
                   tick = std::shared_ptr(agent.clock.NewTicker(links::kAddrTupleSweep))] {
                    links::GCLinkMap(*links, *certs, *tick);
                  });
  cfg::Config& config = agent.config;

  const bool profiling = !config.CpuProfile.empty();
  if (profiling) {
    if (auto err = StartCPUProfile(config.CpuProfile)) {
      log::Error("%s", err.What());
      CloseLog();
      return 1;
    }
  }
  StartSignalWatcher(stopSignals, profiling);

  SetupLogging(config);
  if (auto err = RaiseDescriptorLimit()) {
    log::Warn("failed to raise the open-file limit to its hard limit: %s", err.What());
  }
  if (cfg::ValidateConfig(config, agent.parapetInfo, cfg::SystemResolve,
                          [] { StartProfilingServerTask(kProfilingAddress); })) {
    CloseLog();
    return 1;
  }
  auto hostTags = cfg::PopulateHostTags(config, cfg::SystemHostName);
  if (hostTags.err) {
    log::Error("%s", hostTags.err.What());
    CloseLog();
    return 1;
  }
  agent.hostTags = std::move(hostTags.value);
  log::Info("all settings: %s", cfg::SettingsDump(config));
  AssembleAgent(agent, AgentPlacement(config));
  if (config.UseRSA) agent.subsystems.controller->UseRSA();
  agent.tokenRoles->StartSweeper();
  setupCgroup(config.CpuLimit);

  // From here on a failing step ends through the exit handler.
  auto hostname = cfg::SystemHostName();
  if (hostname.err) {
    log::Error("exiting -- failed to lookup hostname: %s\n", hostname.err.What());
    ExitHandler(hostname.err);
  }
  agent.hostname = hostname.value;
  // TopoInit has logged its failure.
  if (TopoInit(agent.hostFacts)) ExitClosingLog(1);
  agent.clock.Sleep(5s);
  log::Warn("Sorvel Nodekeep %s Started: rev %s", kVersion, kRevision);
  if (auto err = SeedRandom()) {
    log::Error("failed to read random data: %s", err.What());
    ExitHandler(err);
  }

  util::Task self("main", true);
  if (auto err = StartAndSupervise(agent)) ExitHandler(err);
  return 0;
}

}  // namespace nk::nodekeep
