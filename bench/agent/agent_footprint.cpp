// The whole agent's footprint: idle, with the fake kernel and the Go controller connected, and
// under a steady feed of kernel activity datagrams over many links.
//
//   bash scripts/build.sh release bench_agent fake_controller
//   NK_BINARY_DIR=build/release build/release/bench/agent/bench_agent [IDLE_S FEED_S RATE LINKS]
//
// Defaults: 60 s idle, then 60 s of 100,000 datagrams per second over 1,000 links. The agent runs
// in this process (tests/nodekeep/agent_rig.h) with its file log on at info level, as installed;
// the controller is the Go fake in its counting mode, a process of its own. The agent's CPU time
// is the process's less that of the threads the benchmark itself runs (the feeder, which is the
// main thread, and the controller's event reader), read from /proc/self/task. Resident memory is
// the process's VmRSS, the benchmark's few buffers included.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/setup.h"
#include "nodekeep/links/links.h"
#include "tests/nodekeep/agent_rig.h"
#include "tests/parapet/link_fixture.h"

namespace {

using namespace std::chrono_literals;
using nk::testing::FakeKernel;
using Clock = std::chrono::steady_clock;

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double ProcessCPU() {
  ::rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

std::set<std::string> Tasks() {
  std::set<std::string> s;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    s.insert(e.path().filename().string());
  return s;
}

// CPU seconds of the given threads of this process.
double ThreadsCPU(const std::set<std::string>& tids) {
  const double tick = double(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& tid : tids) {
    std::ifstream f("/proc/self/task/" + tid + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += double(utime + stime) / tick;
  }
  return total;
}

// A field of /proc/self/status in MiB ("VmRSS", "RssAnon", "RssFile").
double StatusMiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}
double RSSMiB() { return StatusMiB("VmRSS"); }

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU of the agent alone, the benchmark's own threads left out.
struct AgentCPU {
  std::set<std::string> harness;
  double operator()() const { return ProcessCPU() - ThreadsCPU(harness); }
};

}  // namespace

int main(int argc, char** argv) {
  const int idleSecs = argc > 1 ? std::atoi(argv[1]) : 60;
  const int feedSecs = argc > 2 ? std::atoi(argv[2]) : 60;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 100000;
  const uint64_t links = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);

  nk::parapet::testing::FakeController fc(nk::parapet::testing::Certs(), "good", "count");
  if (fc.port() == 0) return std::fprintf(stderr, "the fake controller did not start\n"), 1;
  const AgentCPU agentCPU{Tasks()};  // the main thread and the controller's event reader

  const std::string dir = nk::parapet::testing::TempDir();
  ::setenv("SORVEL_DIR", dir.c_str(), 1);
  nk::log::Settings logs;
  logs.console_log_level = "WARN";
  nk::log::setupLogging(logs);
  auto rig = nk::nodekeep::testing::StartAgent({.controller = fc.addr(),
                                                .caFile = nk::parapet::testing::Certs() + "/ca.crt",
                                                .dir = dir,
                                                .disableDocker = true});
  if (!rig.error.empty()) return std::fprintf(stderr, "agent: %s\n", rig.error.c_str()), 1;
  FakeKernel& fk = *rig.kernel;
  if (!fk.Next(60s)) return std::fprintf(stderr, "no hello from the agent\n"), 1;
  if (fc.Next("tls", 60s).value("err", "?") != "")
    return std::fprintf(stderr, "the agent did not connect to the controller\n"), 1;
  std::printf("cores %ld, load average at start %s\n", cores, Load().c_str());

  // Idle: after 10 s to settle, CPU over the period and memory at its end.
  std::this_thread::sleep_for(10s);
  fk.Pending();
  double cpu0 = agentCPU();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSecs));
  double cpu = agentCPU() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "idle %.0f s: agent CPU %.3f%% of one core, RSS %.1f MiB (anonymous %.1f, file-backed %.1f) "
      "(goals: < 0.5%%, <= 20 MiB)\n",
      wall, 100 * cpu / wall, RSSMiB(), StatusMiB("RssAnon"), StatusMiB("RssFile"));

  // The links: of a host process (not the agent's own, whose links it leaves out), then their
  // activity.
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto& init = rig.agent->hostFacts.initTuple;
  std::vector<nk::testing::Bytes> frames;
  for (uint64_t id = 1; id <= links; id++) {
    const auto t = nk::testing::TopoLink(id, "10.12.34.56", 443, 1, init, peer);
    frames.push_back(nk::testing::FamilyFrame(FakeKernel::kFamily, uint32_t(id),
                                              nk::nodekeep::kernel::CMD_NEW_LINK,
                                              nk::testing::RecordBytes(t)));
  }
  fk.SendAll(frames);
  const auto until = Clock::now() + 60s;
  while (!rig.agent->linkMap->Exists(links) && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  if (!rig.agent->linkMap->Exists(links)) return std::fprintf(stderr, "links not taken\n"), 1;
  frames.clear();
  for (uint64_t i = 0; i < links; i++) {
    const uint64_t id = 1 + i;
    const auto d = nk::testing::LinkDetails(id, i % 2 ? 1 : 2, "10.1.0.1",
                                            30000 + uint32_t(i % 30000), 443, nk::common::HTTP, id);
    frames.push_back(nk::testing::FamilyFrame(FakeKernel::kFamily, uint32_t(i),
                                              nk::nodekeep::kernel::CMD_LINK_ACTIVITY,
                                              nk::testing::RecordBytes(d)));
  }
  // Every 10 ms a hundredth of a second's datagrams, in batches of the prepared frames.
  const int perTick = rate / 100;
  std::vector<nk::testing::Bytes> tick;
  for (int i = 0; i < perTick; i++) tick.push_back(frames[size_t(i) % frames.size()]);
  const double rss0 = RSSMiB();
  double rss5 = 0;
  uint64_t sent = 0;
  cpu0 = agentCPU();
  t0 = Clock::now();
  auto next = t0;
  const auto end = t0 + std::chrono::seconds(feedSecs);
  while (Clock::now() < end) {
    fk.SendAll(tick);
    sent += tick.size();
    fk.Pending();
    fk.Pending(true);
    if (rss5 == 0 && Clock::now() - t0 >= 5s) rss5 = RSSMiB();
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  cpu = agentCPU() - cpu0;
  wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rss1 = RSSMiB();
  std::printf(
      "feed %.0f s over %llu links: %.0f datagrams/s sent (target %d); agent CPU %.1f%% of one "
      "core = %.1f%% of each of %ld cores; RSS start %.1f MiB, at 5 s %.1f MiB, end %.1f MiB "
      "(growth %+.1f%% from start, %+.1f%% from 5 s; goal <= 10%%)\n",
      wall, (unsigned long long)links, double(sent) / wall, rate, 100 * cpu / wall,
      100 * cpu / wall / double(cores), cores, rss0, rss5, rss1, 100 * (rss1 / rss0 - 1),
      100 * (rss1 / rss5 - 1));
  std::printf("load average at end %s\n", Load().c_str());
  std::fflush(nullptr);
  ::kill(peer, SIGKILL);
  std::_Exit(0);  // the agent's tasks never end
}
