// A replacement of the rule set with 1,000 registered-service lines (900 set entries, 100 port
// ranges, each range a nat rule) with the real iptables and ipset inside a network namespace of
// its own (root): the time to build the staging set beside the live one, the swap's whole time
// (its tools start before it takes the locks), how long it holds the rule sets' locks as the
// longest wait of a reader of the live set's lines (goal: under 100 ms), and the clean-up after
// it; beside installing the same lines one by one into the live set. Usage: bench_swap [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/setup.h"
#include "nodekeep/intercept/replace.h"
#include "testing/netns/mountns.h"
#include "testing/netns/netns.h"

namespace nk::nodekeep::intercept {
namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Lines1000 : ServiceSource {
  std::vector<ServiceCIDRs> ServiceLines() override {
    ServiceCIDRs s{"bench", true, {}, "", {}};
    for (int i = 0; i < 900; i++) {
      s.lines.push_back("10.60." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                        " --dport 443");
    }
    for (int i = 0; i < 100; i++) {
      s.lines.push_back("10.61.0." + std::to_string(i + 1) + " --dport 8000:8001");
    }
    return {s};
  }
  void RecordHandling(const ServiceCIDRs&, const std::vector<std::string>*,
                      const std::string&) override {}
};

int Run(int runs) {
  const auto dir = std::filesystem::temp_directory_path() / "nk-bench-swap";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cidrs.txt") << "10.70.0.1 --dport 80\n";
  Settings s;
  s.visibilityOnly = false;
  s.addressTransparency = false;
  FileSettings f;
  f.dir = dir.string();
  auto services = std::make_shared<Lines1000>();
  RuleSets r(s, f, services);
  CIDRMapInfo &live = r.Live(), &next = r.Next();

  auto t0 = Clock::now();
  if (auto err = r.SetupCIDRsExceptionsFromFiles()) {
    fprintf(stderr, "first application: %s\n", err.What().c_str());
    return 1;
  }
  printf("first application, 1,001 lines: %.0f ms (%zu lines live)\n", Ms(Clock::now() - t0),
         live.CurrentCIDRs().size());
  (void)live.AddException("10.60.0.9");

  for (int run = 0; run < runs; run++) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> longest{0};
    std::thread reader([&] {
      while (!stop) {
        auto a = Clock::now();
        (void)live.CurrentCIDRs();
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - a).count();
        longest = std::max<int64_t>(longest, us);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    (void)live.RemoveLeftovers(live.SwapLeftovers(next));
    next.CleanupIntercept(true);
    auto b0 = Clock::now();
    util::Error err = next.InitIntercept();
    auto copied = live.CopyExceptionsTo(next);
    if (!err) err = copied.err;
    if (!err) err = r.AddCIDRsFromFileAndServices(next, (dir / "cidrs.txt").string());
    if (!err) err = next.CommitIntercept();
    auto staged = next.NatRules();
    if (!err) err = staged.err;
    auto b1 = Clock::now();
    if (!err) err = live.ActivateNext(next, copied.value, staged.value);
    auto b2 = Clock::now();
    util::Error left = live.RemoveLeftovers(live.SwapLeftovers(next));
    auto b3 = Clock::now();
    next.ReInit("SORVELnext", "sorvelservicenext", "sorvelcidrnext");
    stop = true;
    reader.join();
    if (err) {
      fprintf(stderr, "replacement: %s\n", err.What().c_str());
      return 1;
    }
    printf(
        "run %d: build %.0f ms, swap %.1f ms, locks held (a reader's longest wait) %.1f ms, "
        "clean-up %.0f ms%s\n",
        run + 1, Ms(b1 - b0), Ms(b2 - b1), double(longest) / 1000, Ms(b3 - b2),
        left ? " (left over)" : "");
  }

  // The same lines one by one into the live set, as an unstaged update would install them.
  live.CleanupIntercept(true);
  (void)live.InitIntercept();
  auto lines = services->ServiceLines()[0].lines;
  auto i0 = Clock::now();
  for (const auto& l : lines) (void)live.AddCIDR(l);
  printf("the same 1,000 lines one by one into the live set: %.0f ms (%.1f ms per line)\n",
         Ms(Clock::now() - i0), Ms(Clock::now() - i0) / double(lines.size()));
  live.CleanupIntercept(true);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace nk::nodekeep::intercept

int main(int argc, char** argv) {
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
  // namespace of the run's thread.
  const std::string at = nk::ipt::kDefaultPath;
  int rc = 1;
  if (auto e = nk::testnet::WithBinds(
          {{"/usr/sbin/iptables", at}, {"/usr/sbin/iptables-restore", at + "-restore"}},
          [&] { rc = nk::nodekeep::intercept::Run(argc > 1 ? std::atoi(argv[1]) : 3); })) {
    fprintf(stderr, "cannot bind the tools: %s\n", e.What().c_str());
    return 1;
  }
  return rc;
}
