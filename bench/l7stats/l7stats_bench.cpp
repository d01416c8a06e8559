// The L7 statistics on one core.
//
//   build/release/bench/l7stats/bench_l7stats [--benchmark_filter=...]
//
// BM_Report/<kind>: one kernel report through classification and the socket and link statistics,
// as the kernel receive thread makes it: 0 HTTP request lines, 1 HTTP requests each followed by
// its response (two reports), 2 MySQL statements, 3 a protocol that is not classified (the
// statistics alone, beside which the others show what classification costs). 1,000 sockets on
// 100 links. Goal: at least 1 M reports/s for HTTP request lines.
// BM_Classify/<kind>: classification alone (0 HTTP, 1 SQL).
// BM_ReporterPass/<writer>: what an epoch tick does to the link and socket statistics over
// 100,000 links and as many sockets: the pass (the records offered to a queue of 10,000 that drops
// when full, as the controller link's is), the new epoch and the collection of sockets (every
// socket idle past its 300 s, so each pass is a full collection, the worst of every third epoch);
// alone (/0), while a second thread plays the kernel receive thread, accounting requests on the
// same links and sockets without pause (/1), and beside the same thread working on statistics of
// its own (/2, made beforehand as /1's are): no lock shared, the same competition for the CPUs,
// which is what /1's waits are compared with. Given two CPUs or more (taskset), the tick runs on
// the first and the writer on the second, as a host would keep the kernel receive thread off the
// reporter's CPU. "writer_wait_max_us" is the longest one of the writer's calls took,
// "writer_waits_over_1ms" counts its calls over 1 ms during the ticks ("writer_calls" all of
// them): on a loaded machine some are its own preemption, which no lock causes.
// "writer_lock_wait_max_us" and "writer_lock_waits_over_1ms" are the same over the calls in which
// the thread slept and was not preempted: the waits on a lock; "..._pass" and "..._gc" count those
// that ended during the pass and new epoch, and during the collection. "pass_cpu_ms" is the
// pass's and the new epoch's CPU time, "gc_cpu_ms" the collection's, "hold_avg_us" the pass's
// over its batches of links (the lock is held for part of each). Goal: a pass under 50 ms, holds
// under 5 ms, the receive thread never waiting more than 1 ms.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/warn_main.h"
#include "nodekeep/l7stats/reporter.h"
#include "util/chan.h"
#include "util/clock.h"

// g++ 12 takes the inlined comparisons of the two-letter direction text for reads past it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

// No HTTP request statistics: the link statistics alone.
class NoHttpRequests final : public HttpStatsExport {
 public:
  StatsBatch ExportLinkStatsInfo() override { return {}; }
  void NewEpoch() override {}
  void ClearExportCache() override {}
};

std::vector<uint8_t> Window(std::string_view text) {
  std::vector<uint8_t> w(128, 0);
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 128), w.begin());
  return w;
}

std::vector<uint8_t> ComQuery(std::string_view sql) {
  std::string p{char(sql.size() + 1), '\0', '\0', '\0', '\3'};
  return Window(p + std::string(sql));
}

const std::vector<std::vector<uint8_t>>& HTTPPayloads() {
  static const std::vector<std::vector<uint8_t>> p{
      Window("GET /index.html?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
             "Accept: */*\r\n\r\n"),
      Window("POST /api/v1/items HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
             "Accept: */*\r\nContent-Length: 3\r\n"),
      Window("GET /static/css/site.min.css HTTP/1.1\r\nHost: shop.internal\r\nAccept: text/css"),
      Window("DELETE /api/v1/items/42 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"),
  };
  return p;
}

const std::vector<std::vector<uint8_t>>& SQLPayloads() {
  static const std::vector<std::vector<uint8_t>> p{
      ComQuery("SELECT name, email FROM users WHERE id=1"),
      ComQuery("insert ignore into t1 values (1)"),
      ComQuery("UPDATE low_priority accounts SET balance=balance-1 WHERE id=7"),
      ComQuery("begin"),
  };
  return p;
}

void BM_Report(benchmark::State& state) {
  const int kind = int(state.range(0));
  util::Clock& clock = util::Clock::Real();
  Statistics s(false, clock);
  common::KernelLinkDetails d;
  d.SrcIP = "10.0.0.9";
  d.SocketTS = 1;
  d.L7Proto = kind == 2 ? common::MYSQL : kind == 3 ? common::UNKNOWN_L7_PROTO : common::HTTP;
  const auto& payloads = kind == 2 ? SQLPayloads() : HTTPPayloads();
  const std::vector<uint8_t> answer(128, 0);
  uint32_t rid = 0;
  uint64_t i = 0, reports = 0;
  for (auto _ : state) {
    const uint64_t socket = i % 1000;
    if (socket == 0) rid = (rid + 1) % kRIDModulus;
    d.SocketID = socket;
    d.LinkID = socket % 100;
    d.SrcPort = uint32_t(40000 + socket);
    d.RID = rid;
    d.Timestamp = int64_t(i) * 1000;
    d.Dir = "in";
    d.CumBytesRX += 100;
    d.Payload = payloads[i % payloads.size()];
    s.sockets.AddRequest(&d, &s.links);
    reports++;
    if (kind == 1) {
      d.Dir = "out";
      d.CumBytesTX += 1000;
      d.Timestamp += 500'000;
      d.Payload = answer;
      s.sockets.AddResponse(&d, &s.links);
      reports++;
    }
    i++;
  }
  state.SetItemsProcessed(int64_t(reports));
}
BENCHMARK(BM_Report)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_Classify(benchmark::State& state) {
  Classifier c(false, util::Clock::Real());
  const bool sql = state.range(0) == 1;
  const auto& payloads = sql ? SQLPayloads() : HTTPPayloads();
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = payloads[i++ % payloads.size()];
    benchmark::DoNotOptimize(sql ? c.parseSQL(p) : c.parseHTTP(p));
  }
  state.SetItemsProcessed(int64_t(i));
}
BENCHMARK(BM_Classify)->Arg(0)->Arg(1);

constexpr uint64_t kLinks = 100'000;

// Puts the calling thread on `cpu` alone; no change for a negative one.
void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(0, sizeof(one), &one);
}

void Populate(Statistics& s) {
  common::KernelLinkDetails d;
  d.SrcIP = "10.0.0.9";
  d.L7Proto = common::HTTP;
  d.Dir = "in";
  const auto& p = HTTPPayloads();
  for (uint64_t id = 1; id <= kLinks; id++) {
    d.LinkID = id;
    d.SocketID = id;
    d.RID = 1;
    d.Payload = p[id % p.size()];
    d.Dir = "in";
    d.CumBytesRX = 100;
    s.sockets.AddRequest(&d, &s.links);
    d.Dir = "out";
    d.CumBytesTX = 1000;
    d.Timestamp += 1'000'000;
    d.Payload.assign(128, 0);
    s.sockets.AddResponse(&d, &s.links);
  }
}

void BM_ReporterPass(benchmark::State& state) {
  const int writer = int(state.range(0));
  // Virtual time: the pass sees its epoch's length and the collection sockets past their 300 s.
  util::VirtualClock clock;
  Statistics s(false, clock), own(false, clock);
  NoHttpRequests http;
  auto queue = util::MakeChan<std::shared_ptr<common::LinkStatsInfo>>(10000);
  Reporter::Env env;
  env.clock = &clock;
  env.links = &s.links;
  env.sockets = &s.sockets;
  env.http = &http;
  env.silenced = [](uint64_t) { return false; };
  env.send = [&](std::shared_ptr<common::LinkStatsInfo> r) { queue->try_send(std::move(r)); };
  Reporter rep(std::move(env));
  // The tick on the first CPU allowed, the writer on the second, when there are two.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof(allowed), &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  const bool pin = cpus.size() >= 2;
  PinTo(pin ? cpus[0] : -1);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> waitMax{0}, over1ms{0}, calls{0}, lockMax{0}, lockOver1ms{0};
  // What the tick is doing (1 the pass and new epoch, 2 the collection), and the writer's lock
  // waits over 1 ms in each.
  std::atomic<int> phase{0};
  std::atomic<int64_t> lockOver1msIn[3]{};
  std::thread w;
  if (writer != 0) {
    Statistics& target = writer == 1 ? s : own;
    // The floor's writer finds its sockets and links made, as /1's does: no table grows under it.
    if (writer == 2) Populate(own);
    w = std::thread([&] {
      PinTo(pin ? cpus[1] : -1);
      common::KernelLinkDetails d;
      d.SrcIP = "10.0.0.9";
      d.L7Proto = common::HTTP;
      d.Dir = "in";
      d.Payload = HTTPPayloads()[0];
      ::rusage r0, r1;
      ::getrusage(RUSAGE_THREAD, &r0);
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
        d.LinkID = d.SocketID = 1 + i % kLinks;
        d.RID = uint32_t(2 + i / kLinks % 1000);
        const auto t0 = std::chrono::steady_clock::now();
        target.sockets.AddRequest(&d, &target.links);
        const int64_t us = (std::chrono::steady_clock::now() - t0) / 1us;
        ::getrusage(RUSAGE_THREAD, &r1);
        if (us > waitMax.load(std::memory_order_relaxed)) waitMax.store(us);
        if (us > 1000) over1ms.fetch_add(1, std::memory_order_relaxed);
        // Slept (on a lock) without being preempted: a wait of ours, not the machine's.
        if (r1.ru_nvcsw != r0.ru_nvcsw && r1.ru_nivcsw == r0.ru_nivcsw) {
          if (us > lockMax.load(std::memory_order_relaxed)) lockMax.store(us);
          if (us > 1000) {
            lockOver1ms.fetch_add(1, std::memory_order_relaxed);
            lockOver1msIn[phase.load(std::memory_order_relaxed)].fetch_add(1);
          }
        }
        r0 = r1;
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto cpuUs = [] {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
  };
  double passes = 0, passUs = 0, gcUs = 0, overSum = 0, callSum = 0, lockOverSum = 0;
  int64_t worst = 0, lockWorst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Populate(s);
    while (queue->try_recv()) {
    }
    clock.Advance(301s);
    waitMax = 0;
    over1ms = 0;
    lockMax = 0;
    lockOver1ms = 0;
    calls = 0;
    state.ResumeTiming();
    const double t0 = cpuUs();
    phase = 1;
    rep.statsIter();
    s.links.NewEpoch();
    const double t1 = cpuUs();
    phase = 2;
    s.sockets.GarbageCollect();
    gcUs += cpuUs() - t1;
    passUs += t1 - t0;
    passes++;
    // The writer's call that waited for the tick's last hold ends after it: its figure counts.
    if (writer != 0) {
      const int64_t made = calls.load();
      while (calls.load() == made) std::this_thread::yield();
    }
    phase = 0;
    overSum += double(over1ms.load());
    worst = std::max(worst, waitMax.load());
    lockWorst = std::max(lockWorst, lockMax.load());
    lockOverSum += double(lockOver1ms.load());
    callSum += double(calls.load());
  }
  stop = true;
  if (w.joinable()) w.join();
  ::sched_setaffinity(0, sizeof(allowed), &allowed);
  // Over all the passes.
  state.counters["writer_wait_max_us"] = double(worst);
  state.counters["writer_waits_over_1ms"] = overSum;
  state.counters["writer_calls"] = callSum;
  state.counters["writer_lock_wait_max_us"] = double(lockWorst);
  state.counters["writer_lock_waits_over_1ms"] = lockOverSum;
  state.counters["writer_lock_waits_over_1ms_pass"] = double(lockOver1msIn[1]);
  state.counters["writer_lock_waits_over_1ms_gc"] = double(lockOver1msIn[2]);
  state.counters["pass_cpu_ms"] = passUs / passes / 1000;
  state.counters["gc_cpu_ms"] = gcUs / passes / 1000;
  state.counters["hold_avg_us"] =
      passUs / passes / double((kLinks + kLinksPerHold - 1) / kLinksPerHold);
  state.counters["records_queued"] = double(queue->size());
}
BENCHMARK(BM_ReporterPass)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nk::nodekeep::l7stats

#pragma GCC diagnostic pop

int main(int argc, char** argv) { return nk::bench::RunWithWarningsOnly(argc, argv); }
