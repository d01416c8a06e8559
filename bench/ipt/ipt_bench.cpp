// Installing and removing 1,000 interception lines with the real iptables and ipset inside a
// network namespace of its own (root). Besides the totals it times what one line is made of: a
// bare process start, and a tool start that changes nothing, so the note can say where time goes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "log/setup.h"
#include "nodekeep/intercept/intercept.h"
#include "testing/netns/mountns.h"
#include "testing/netns/netns.h"
#include "util/command.h"

namespace nk::nodekeep::intercept {
namespace {

using namespace std::chrono_literals;
constexpr int kLines = 1000;
const std::string kIpt = "/usr/sbin/iptables";
const std::string kIpset = "/usr/sbin/ipset";

std::unique_ptr<CIDRMapInfo> Prepared() {
  Settings s;
  s.visibilityOnly = false;
  s.addressTransparency = false;
  auto m = NewLiveSet(s);
  m->CleanupIntercept(true);
  if (auto err = m->InitIntercept()) fprintf(stderr, "init: %s\n", err.What().c_str());
  return m;
}

std::string Addr(int i) {
  return "10.50." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Adds then removes kLines lines made by `line`; reports milliseconds per line for each half.
void InstallRemove(benchmark::State& state, const std::function<std::string(int)>& line) {
  auto m = Prepared();
  double add = 0, del = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++) {
      if (auto err = m->AddCIDR(line(i))) state.SkipWithError(err.What().c_str());
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++) {
      if (auto err = m->DelCIDR(line(i))) state.SkipWithError(err.What().c_str());
    }
    auto t2 = std::chrono::steady_clock::now();
    add += std::chrono::duration<double, std::milli>(t1 - t0).count();
    del += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["add_ms_per_line"] = add / kLines / state.iterations();
  state.counters["del_ms_per_line"] = del / kLines / state.iterations();
  m->CleanupIntercept(true);
}

// "X --dport P": one ipset call per line.
void BM_SetLines(benchmark::State& state) {
  InstallRemove(state, [](int i) { return Addr(i) + " --dport 80"; });
}
BENCHMARK(BM_SetLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// "X": one iptables call per line, each appending a DNAT rule to a growing chain.
void BM_RuleLines(benchmark::State& state) {
  InstallRemove(state, [](int i) { return Addr(i); });
}
BENCHMARK(BM_RuleLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What one call costs before the tool does anything.
void BM_ProcessStart(benchmark::State& state) {
  for (auto _ : state) util::RunCommand("/bin/true", {}, 5s);
}
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMicrosecond);

void BM_IpsetStartOnly(benchmark::State& state) {
  for (auto _ : state) util::RunCommand(kIpset, {"-v"}, 5s);
}
BENCHMARK(BM_IpsetStartOnly)->Unit(benchmark::kMicrosecond);

void BM_IpsetAddExisting(benchmark::State& state) {
  auto m = Prepared();
  ipset::IPSet set;
  set.Add("sorvelservice", "10.50.0.1,80");
  for (auto _ : state)
    util::RunCommand(kIpset, {"add", "sorvelservice", "10.50.0.1,80", "-exist"}, 5s);
  m->CleanupIntercept(true);
}
BENCHMARK(BM_IpsetAddExisting)->Unit(benchmark::kMicrosecond);

void BM_IptablesListEmptyChain(benchmark::State& state) {
  auto m = Prepared();
  for (auto _ : state) util::RunCommand(kIpt, {"-w", "-t", "filter", "-L", "SORVEL", "-n"}, 5s);
  m->CleanupIntercept(true);
}
BENCHMARK(BM_IptablesListEmptyChain)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nk::nodekeep::intercept

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nk::log::Settings quiet;  // the per-line log lines are not what is measured
  quiet.console_log_level = "ERR";
  quiet.file_log = false;
  nk::log::setupLogging(quiet);
  if (!nk::testnet::SkipReason().empty()) {
    fprintf(stderr, "skipped: %s\n", nk::testnet::SkipReason().c_str());
    return 0;
  }
  auto [ns, err] = nk::testnet::NetNs::Create();
  if (err || ns->Enter()) {
    fprintf(stderr, "cannot enter a namespace: %s\n", err.What().c_str());
    return 1;
  }
  // The interception runs iptables at its fixed path: the real one is bound there, in a mount
  // namespace of the benchmarks' thread.
  const std::string at = nk::ipt::kDefaultPath;
  if (auto e =
          nk::testnet::WithBinds({{nk::nodekeep::intercept::kIpt, at},
                                  {nk::nodekeep::intercept::kIpt + "-restore", at + "-restore"}},
                                 [] { benchmark::RunSpecifiedBenchmarks(); })) {
    fprintf(stderr, "cannot bind the tools: %s\n", e.What().c_str());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
