#include "nodekeep/run.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "cfg/config.h"
#include "log/log.h"
#include "log/setup.h"
#include "nodekeep/build_info.h"
#include "nodekeep/cgroup.h"
#include "nodekeep/health.h"
#include "nodekeep/host_facts.h"
#include "rusage/monitor.h"
#include "util/chan.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;

// Threads that run the data plane's io_context.
constexpr int kIoThreads = 2;
// How often the resource usage goes to the main log.
constexpr auto kRusagePeriod = 300s;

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

}  // namespace

int Run(int argc, char** argv) {
  cfg::Loaded loaded = cfg::Do(argc, argv, kVersion, kRevision);
  cfg::Config& config = loaded.config;
  cfg::ParapetInfo parapet;
  parapet.SetAddr(config.ParapetAddress);

  SetupLogging(config);
  if (cfg::ValidateConfig(config, parapet)) {
    CloseLog();
    return 1;
  }
  auto hostTags = cfg::PopulateHostTags(config);
  if (hostTags.err) {
    log::Error("%s", hostTags.err.What());
    CloseLog();
    return 1;
  }
  log::Info("all settings: %s", cfg::SettingsDump(config));
  setupCgroup(config.CpuLimit);

  // From here on a failing step logs its error, closes the log and ends with status 1.
  auto fail = [](const util::Error& err) {
    log::Error("%s", err.What());
    CloseLog();
    return 1;
  };
  auto hostname = cfg::SystemHostName();
  if (hostname.err) {
    log::Error("exiting -- failed to lookup hostname: %s\n", hostname.err.What());
    return fail(hostname.err);
  }
  HostFacts facts;
  if (TopoInit(facts)) {
    CloseLog();
    return 1;
  }
  std::this_thread::sleep_for(5s);
  log::Warn("Sorvel Nodekeep %s Started: rev %s", kVersion, kRevision);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);

  auto rusageStop = util::MakeChan<bool>(1);
  std::thread rusage([&] { rusage::ReportLoop(::getpid(), kRusagePeriod, rusageStop); });

  auto health = startHealthChecker(io, config.ListenPortHealth);
  if (health.err) {
    util::Error err = log::Error("failed to start health checker: %s", health.err.What());
    rusageStop->send(true);
    rusage.join();
    return fail(health.err);
  }

  std::vector<std::jthread> ioThreads;
  for (int i = 0; i < kIoThreads; i++) ioThreads.emplace_back([&] { io.run(); });
  // The supervision loop takes this thread; until it exists the agent just keeps serving.
  for (;;) ::pause();
}

}  // namespace nk::nodekeep
