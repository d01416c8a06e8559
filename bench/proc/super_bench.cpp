// Super over a real tree of 1,000 processes (10 applications of 99 children each, plus the
// applications themselves), with a warm and a cold process cache, and the cost of one stat read
// and parse. The tree lives in one process group that is killed at the end. Log output is off so
// that the figures show the search itself.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proc/procs.h"

namespace {

using nk::proc::Procs;
using namespace std::chrono_literals;

constexpr int kApps = 10;
constexpr int kChildren = 99;

pid_t g_group = 0;
std::vector<pid_t> g_apps;
std::vector<int32_t> g_leaves;

pid_t SpawnApp() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, g_group);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string script =
        "for i in $(seq " + std::to_string(kChildren) + "); do /usr/bin/sleep 1000 & done; wait";
    ::execl("/bin/busybox", "/bin/busybox", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, g_group == 0 ? pid : g_group);
  return pid;
}

std::vector<int32_t> Children(const nk::proc::Facts& facts, pid_t ppid) {
  std::vector<int32_t> out;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto [stat, err] = facts.getStat(name);
    if (err || stat.size() < 2 || stat[1] != std::to_string(ppid)) continue;
    auto args = facts.Cmdline(name);
    if (!args.err && args.value[0] == "/usr/bin/sleep") out.push_back(std::stoi(name));
  }
  return out;
}

bool BuildTree(const nk::proc::Facts& facts) {
  for (int i = 0; i < kApps; i++) {
    pid_t p = SpawnApp();
    if (g_group == 0) g_group = p;
    g_apps.push_back(p);
  }
  for (pid_t app : g_apps) {
    std::vector<int32_t> kids;
    for (int tries = 0; tries < 200 && kids.size() < kChildren; tries++) {
      std::this_thread::sleep_for(50ms);
      kids = Children(facts, app);
    }
    if (kids.size() < kChildren) return false;
    g_leaves.insert(g_leaves.end(), kids.begin(), kids.end());
  }
  return true;
}

void KillTree() {
  if (g_group > 0) ::kill(-g_group, SIGKILL);
  for (pid_t p : g_apps) ::waitpid(p, nullptr, 0);
}

std::unique_ptr<Procs> NewProcs() {
  auto p = std::make_unique<Procs>(nk::proc::ProcsOptions{});
  if (auto err = p->Start()) std::fprintf(stderr, "%s\n", err.What().c_str());
  return p;
}

void BM_SuperWarm(benchmark::State& state) {
  auto procs = NewProcs();
  for (int32_t leaf : g_leaves) procs->Super(leaf, 0);
  size_t i = 0;
  for (auto _ : state) {
    auto r = procs->Super(g_leaves[i++ % g_leaves.size()], 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SuperWarm);

// Every search walks from the leaf to init: the entries it recorded are dropped before the next.
void BM_SuperCold(benchmark::State& state) {
  auto procs = NewProcs();
  size_t i = 0;
  for (auto _ : state) {
    int32_t leaf = g_leaves[i++ % g_leaves.size()];
    auto r = procs->Super(leaf, 0);
    benchmark::DoNotOptimize(r);
    procs->tgids().Del(leaf);
    procs->tgids().Del(r.super);
    procs->tgids().Del(g_apps[(i - 1) % g_leaves.size() / kChildren]);
  }
}
BENCHMARK(BM_SuperCold);

// The same, with a cache that keeps everything: one walk per application, then lookups.
void BM_SuperColdStartOfTree(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto procs = NewProcs();
    state.ResumeTiming();
    for (int32_t leaf : g_leaves) benchmark::DoNotOptimize(procs->Super(leaf, 0));
    state.PauseTiming();
    procs.reset();
    state.ResumeTiming();
  }
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(g_leaves.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SuperColdStartOfTree)->Unit(benchmark::kMillisecond);

void BM_StatReadAndParse(benchmark::State& state) {
  nk::proc::Facts facts;
  if (auto err = facts.Init()) state.SkipWithError(err.What().c_str());
  std::string self = std::to_string(::getpid());
  for (auto _ : state) {
    auto stat = facts.getStat(self);
    auto start = facts.getStartTime(stat.value);
    benchmark::DoNotOptimize(start);
  }
}
BENCHMARK(BM_StatReadAndParse);

}  // namespace

int main(int argc, char** argv) {
  nk::log::Main().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  nk::proc::Facts facts;
  if (auto err = facts.Init(); err || !BuildTree(facts)) {
    std::fprintf(stderr, "could not build the process tree\n");
    KillTree();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KillTree();
  return 0;
}
