#include "nodekeep/run.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cfg/config.h"
#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/agent.h"
#include "nodekeep/build_info.h"
#include "nodekeep/certlink.h"
#include "nodekeep/cgroup.h"
#include "nodekeep/host_facts.h"
#include "nodekeep/interception.h"
#include "nodekeep/links/links.h"
#include "nodekeep/standins.h"
#include "nodekeep/startup.h"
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
// agent's user: a profile shows where the agent spends its time.
util::Error StartCPUProfile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return util::Error("open " + path + ": " + std::strerror(errno));
  ::close(fd);
  if (!ProfilerStart(path.c_str())) return util::Error("cannot start CPU profiling into " + path);
  return {};
}

// With CPU profiling on, SIGINT and SIGTERM complete the profile and end the process.
void StartProfileSignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked in every thread started from here on; the watcher takes them with sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  util::StartTask("CPU-profile signal watcher", [set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    ProfilerStop();
    log::Info("stopping CPU profiling");
    CloseLog();
    std::_Exit(1);
  });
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
  cfg::Loaded loaded = cfg::Do(argc, argv, kVersion, kRevision);
  Agent agent(std::move(loaded.config), std::move(loaded.dir), {});
  agent.subsystems = StandInSubsystems(agent);
  agent.subsystems.interception =
      std::make_shared<RuleInterception>(InterceptSettings(agent.config));
  util::StartTask("GCLinkMap",
                  [links = agent.linkMap, certs = agent.linkCertMap,
                   tick = std::shared_ptr(agent.clock.NewTicker(links::kAddrTupleSweep))] {
                    links::GCLinkMap(*links, *certs, *tick);
                  });
  cfg::Config& config = agent.config;
  agent.procs->StartOrExit();

  if (!config.CpuProfile.empty()) {
    if (auto err = StartCPUProfile(config.CpuProfile)) {
      log::Error("%s", err.What());
      CloseLog();
      return 1;
    }
    StartProfileSignalWatcher();
  }

  SetupLogging(config);
  if (cfg::ValidateConfig(config, agent.parapetInfo)) {
    CloseLog();
    return 1;
  }
  auto hostTags = cfg::PopulateHostTags(config);
  if (hostTags.err) {
    log::Error("%s", hostTags.err.What());
    CloseLog();
    return 1;
  }
  agent.hostTags = std::move(hostTags.value);
  log::Info("all settings: %s", cfg::SettingsDump(config));
  agent.subsystems.controller = std::make_shared<CertControllerLink>(agent);
  if (config.UseRSA) agent.subsystems.controller->UseRSA();
  setupCgroup(config.CpuLimit);

  // From here on a failing step ends through the exit handler.
  auto hostname = cfg::SystemHostName();
  if (hostname.err) {
    log::Error("exiting -- failed to lookup hostname: %s\n", hostname.err.What());
    ExitHandler(hostname.err);
  }
  agent.hostname = hostname.value;
  if (auto err = TopoInit(agent.hostFacts)) ExitHandler(err);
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
