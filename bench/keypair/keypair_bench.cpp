// Workload certificate requests for 1,000 containers, in EC and in RSA mode: requests per second,
// and the longest time a reader of the container directory or the request map waited for its lock
// while the keys were made (goal: none longer than 1 ms). Beside it: the same with the lock held
// over each key, and key and request making alone.
//
//   build/release/bench/keypair/bench_keypair
//   chrt -f 1 build/release/bench/keypair/bench_keypair   (root: on a busy machine, keeps other
//                                                         processes from preempting a lock holder)

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <shared_mutex>
#include <thread>

#include "keypair/keypair.h"
#include "testing/certs/certworld.h"

namespace nk {
namespace {

// NK_BENCH_CONTAINERS overrides the number of containers (for short diagnostic runs).
const int kContainers = [] {
  const char* v = std::getenv("NK_BENCH_CONTAINERS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1000;
}();
using Clock = std::chrono::steady_clock;

std::string Name(const char* prefix, int i) {
  std::string s(prefix);
  s.append(std::to_string(i));
  return s;
}

// Involuntary context switches of the calling thread so far.
long Preemptions() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nivcsw;
}

// Readers that take a lock over and over and keep the longest wait and the number of waits over
// 1 ms. They run at real-time priority when allowed (root), so a reader is not kept waiting for a
// CPU after the lock is free; a probe the scheduler preempted anyway is not counted.
class LockProbe {
 public:
  explicit LockProbe(std::vector<std::function<void()>> readers) {
    for (auto& read : readers) {
      threads_.emplace_back([this, read = std::move(read)] {
        sched_param sp{};
        sp.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) realtime_ = true;
        while (!stop_.load(std::memory_order_relaxed)) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          long preempted = Preemptions();
          auto t0 = Clock::now();
          read();
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
          if (Preemptions() != preempted) {
            skipped_.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          if (ns > 1'000'000) over1ms_.fetch_add(1, std::memory_order_relaxed);
          int64_t cur = maxNs_.load();
          while (ns > cur && !maxNs_.compare_exchange_weak(cur, ns)) {
          }
          probes_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~LockProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  void Report(benchmark::State& state) const {
    state.counters["max_lock_wait_us"] = double(maxNs_.load()) / 1000.0;
    state.counters["waits_over_1ms"] = double(over1ms_.load());
    state.counters["probes"] = double(probes_.load());
    state.counters["preempted_probes"] = double(skipped_.load());
    state.counters["rt_probes"] = realtime_ ? 1 : 0;
  }

 private:
  std::atomic<bool> stop_{false}, realtime_{false};
  std::atomic<int64_t> maxNs_{0}, probes_{0}, skipped_{0}, over1ms_{0};
  std::vector<std::thread> threads_;
};

// One server request (container metadata bound) and one client request (two roles) per
// container, made by `tasks` callers at once (the agent makes them on several tasks).
void BM_Requests(benchmark::State& state) {
  const bool rsa = state.range(0) != 0;
  const int tasks = int(state.range(1));
  keypair::SetUseRSA(rsa);
  int64_t requests = 0;
  std::unique_ptr<LockProbe> probe;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<testing::CertWorld>();
    // The proxy side takes every record at once.
    std::jthread proxy([q = &w->proxyQueues] {
      nodekeep::ProxyQueues::Handler alive(*q, 0);
      while (q->proxyDataChan[0]->recv().ok) {
      }
    });
    w->map->SetClusterName("bench");
    std::vector<safe::ContainerPtr> cs;
    std::vector<nodekeep::ContainerMDPtr> mds;
    for (int i = 0; i < kContainers; i++) {
      std::string id = Name("c", i);
      cs.push_back(w->dir.Add(id, Name("app-", i), {Name("10.1.0.", i % 250)}));
      auto md = std::make_shared<common::ContainerMDInfo>();
      md->ContainerID = id;
      md->ServiceName = Name("svc-", i % 10);
      mds.push_back(md);
    }
    w->csrs.SetReady(true);
    probe = std::make_unique<LockProbe>(std::vector<std::function<void()>>{
        // Reads that allocate nothing, so a wait is a wait for the map's lock, not for malloc.
        [&] { benchmark::DoNotOptimize(w->map->ClusterName()); },
        [&] { benchmark::DoNotOptimize(w->csrs.Ready()); }});
    state.ResumeTiming();

    {
      std::vector<std::jthread> callers;
      for (int t = 0; t < tasks; t++) {
        callers.emplace_back([&, t] {
          std::vector<nodekeep::ContainerMDPtr> mine;
          for (int i = t; i < kContainers; i += tasks) mine.push_back(mds[i]);
          w->certsCode.BindServiceCerts(mine);
          for (int i = t; i < kContainers; i += tasks) {
            w->certsCode.sendClientCSR(Name("c", i), cs[i], {"web", "db"}, {2, 5});
          }
        });
      }
    }

    state.PauseTiming();
    probe->Stop();
    requests += int64_t(w->Sent().size());
    w->proxyQueues.proxyDataChan[0]->close();
    proxy.join();
    // Name-and-roles tasks still sending see the closed queue and end; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
  }
  keypair::SetUseRSA(false);
  state.counters["requests_per_s"] =
      benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
  probe->Report(state);
}
// One timed run per case: a run makes thousands of keys.
void OneRun(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rsa", "tasks"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Requests)->Args({0, 1})->Args({0, 4})->Args({1, 4})->Apply(OneRun);

// For comparison: the same server requests with the map's lock held while each key is made, as a
// map that generated keys inside its write lock would (fewer containers in RSA mode: the lock
// serialises every key).
void BM_KeysUnderTheLock(benchmark::State& state) {
  const bool rsa = state.range(0) != 0;
  const int tasks = int(state.range(1)), containers = rsa ? 40 : kContainers;
  keypair::SetUseRSA(rsa);
  std::shared_mutex mu;
  std::map<std::string, std::string> table;
  LockProbe probe({[&] {
    std::shared_lock lk(mu);
    benchmark::DoNotOptimize(table.find("c7"));
  }});
  for (auto _ : state) {
    std::vector<std::jthread> callers;
    for (int t = 0; t < tasks; t++) {
      callers.emplace_back([&, t] {
        for (int i = t; i < containers; i += tasks) {
          std::unique_lock lk(mu);
          table[Name("c", i)] = keypair::Server(Name("svc-", i % 10), {Name("c", i)}, {"a"}).csr;
        }
      });
    }
  }
  probe.Stop();
  keypair::SetUseRSA(false);
  state.counters["requests_per_s"] = benchmark::Counter(
      double(containers) * double(state.iterations()), benchmark::Counter::kIsRate);
  probe.Report(state);
}
BENCHMARK(BM_KeysUnderTheLock)->Args({0, 4})->Args({1, 4})->Apply(OneRun);

// Baseline: a key and a signed request, nothing else.
void BM_KeyAndRequest(benchmark::State& state) {
  keypair::SetUseRSA(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(keypair::Server("svc", {"c"}, {"a", "b"}));
  keypair::SetUseRSA(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyAndRequest)->Arg(0)->Arg(1)->ArgNames({"rsa"})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nk

BENCHMARK_MAIN();
