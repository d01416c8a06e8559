// In a test namespace (root): (1) events per second the conntrack subscription delivers into the
// zone-1 tracker while loader threads open and reset loopback connections, all tracked in zone 1,
// and whether events were lost (ENOBUFS restarts the tracker); once at full speed and once paced
// at 20,000 new connections per second; (2) MatchReply latency on an established redirected flow.
//
// Run: bench_conntrack [seconds per load run, default 4]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "conntrack/query.h"
#include "ct/tracker.h"
#include "log/log.h"
#include "tests/conntrack/flows.h"

namespace nk {
namespace {

using Clock = std::chrono::steady_clock;
using testflows::Fd;

constexpr uint16_t kFirstPort = 7000;
constexpr int kListeners = 4;
constexpr int kLoaders = 4;

struct LoadResult {
  double seconds = 0;
  uint64_t conns = 0, events = 0, restarts = 0;
};

// Connections at `rate` per second in total (0: as fast as the loaders go) for `secs`.
LoadResult Load(const testnet::NetNs& ns, ct::ZoneTracker& t, double rate, double secs) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> conns{0};
  std::vector<std::jthread> threads;
  std::vector<Fd> listeners;
  ns.Call([&] {
    for (int i = 0; i < kListeners; i++) {
      listeners.push_back(testflows::Listen("127.0.0.1", static_cast<uint16_t>(kFirstPort + i)));
    }
  });
  for (int i = 0; i < kListeners; i++) {
    threads.push_back(ns.Thread([&, i](std::stop_token) {
      while (!stop) {
        Fd c = testflows::Accept(listeners[i]);
      }
    }));
  }
  uint64_t events0 = t.Events(), lives0 = t.Lives();
  auto start = Clock::now();
  for (int l = 0; l < kLoaders; l++) {
    threads.push_back(ns.Thread([&, l](std::stop_token) {
      double perLoader = rate / kLoaders;
      for (uint64_t n = 0; !stop; n++) {
        if (rate > 0) {
          auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(n / perLoader));
          std::this_thread::sleep_until(due);
        }
        Fd c =
            testflows::Dial("127.0.0.1", static_cast<uint16_t>(kFirstPort + (n + l) % kListeners));
        if (c) conns++;
        c.Abort();
      }
    }));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  // Wake the acceptors.
  ns.Call([&] {
    for (int i = 0; i < kListeners; i++) testflows::Dial("127.0.0.1", kFirstPort + i).Abort();
  });
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  threads.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the queue drain
  return {elapsed, conns.load(), t.Events() - events0, t.Lives() - lives0};
}

void MatchReplyLatency() {
  auto [nsp, nerr] = testnet::NetNs::Create();
  if (nerr) return;
  const testnet::NetNs& ns = *nsp;
  if (auto r = testflows::InNs(
          ns, {"iptables", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "10.1.1.2", "--dport",
               "80", "-j", "REDIRECT", "--to-ports", "9999"});
      r.err) {
    std::printf("redirect rule: %s\n", r.err.What().c_str());
    return;
  }
  ns.Ip({"addr", "add", "10.1.1.1/24", "dev", "lo"});
  ns.Call([] {
    Fd l = testflows::Listen("0.0.0.0", 9999);
    Fd c = testflows::Bound("10.1.1.1");
    testflows::Connect(c, "10.1.1.2", 80);
    std::string client;
    Fd s = testflows::Accept(l, &client);
    constexpr int kCalls = 20000;
    std::vector<double> us;
    us.reserve(kCalls);
    for (int i = 0; i < kCalls; i++) {
      auto t0 = Clock::now();
      auto r = conntrack::MatchReply("127.0.0.1:9999", client);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (r.err || r.value.size() != 1) {
        std::printf("MatchReply failed: %s\n", r.err.What().c_str());
        return;
      }
    }
    std::sort(us.begin(), us.end());
    std::printf(
        "MatchReply (%d calls, own socket each): median %.1f us, p99 %.1f us, max %.1f us\n",
        kCalls, us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  });
}

int Main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 4;
  if (!testnet::SkipReason().empty()) {
    std::printf("skipped: %s\n", testnet::SkipReason().c_str());
    return 0;
  }
  log::Main().RemoveFilter("stdout");
  auto [ns, err] = testnet::NetNs::Create();
  if (err) {
    std::printf("namespace: %s\n", err.What().c_str());
    return 1;
  }
  if (auto r = testflows::InNs(
          *ns, {"iptables", "-t", "raw", "-A", "OUTPUT", "-p", "tcp", "-j", "CT", "--zone", "1"});
      r.err) {
    std::printf("zone rule: %s %s\n", r.err.What().c_str(), r.value.c_str());
    return 1;
  }
  ct::IPSetMap map(util::Clock::Real(), ipset::IPSet());  // no collection within the run
  ct::ZoneTracker tracker(map, util::Clock::Real());
  std::jthread run = ns->Thread([&](std::stop_token st) { tracker.Run(st); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  for (double rate : {20000.0, 0.0}) {
    LoadResult r = Load(*ns, tracker, rate, secs);
    std::printf(
        "load %-9s: %8.0f new connections/s, %9.0f events/s into the tracker, %llu events, "
        "%llu tracker restarts (lost events)\n",
        rate > 0 ? "20000/s" : "full", r.conns / r.seconds, r.events / r.seconds,
        static_cast<unsigned long long>(r.events), static_cast<unsigned long long>(r.restarts));
    // Let the CLOSE entries of this run expire before the next (10 s).
    if (rate > 0) std::this_thread::sleep_for(std::chrono::seconds(11));
  }
  run.request_stop();
  run.join();
  MatchReplyLatency();  // in a namespace of its own: zone 0
  return 0;
}

}  // namespace
}  // namespace nk

int main(int argc, char** argv) { return nk::Main(argc, argv); }
