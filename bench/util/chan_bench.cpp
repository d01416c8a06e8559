// Messages per second through a Chan between two threads, and the wake-up latency of a thread
// parked in Select, each beside a plain mutex + condition-variable queue doing the same work.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/chan.h"
#include "util/select.h"

namespace nk::util {
namespace {

using namespace std::chrono_literals;

// The baseline: a bounded queue on one mutex and two condition variables. Capacity 0 is taken as
// 1 (a plain queue has no rendezvous).
class CvQueue {
 public:
  explicit CvQueue(size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  void Push(int v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  bool Pop(int& v) {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_;
  bool closed_ = false;
};

void BM_ChanThroughput(benchmark::State& state) {
  Chan<int> ch(static_cast<size_t>(state.range(0)));
  int64_t sum = 0;
  std::thread consumer([&] {
    for (;;) {
      auto [v, ok] = ch.recv();
      if (!ok) break;
      sum += v;
    }
  });
  int i = 0;
  for (auto _ : state) ch.send(i++);
  ch.close();
  consumer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanThroughput)->ArgName("cap")->Arg(0)->Arg(1)->Arg(128)->UseRealTime();

void BM_CvQueueThroughput(benchmark::State& state) {
  CvQueue q(static_cast<size_t>(state.range(0)));
  int64_t sum = 0;
  std::thread consumer([&] {
    int v;
    while (q.Pop(v)) sum += v;
  });
  int i = 0;
  for (auto _ : state) q.Push(i++);
  q.Close();
  consumer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CvQueueThroughput)->ArgName("cap")->Arg(1)->Arg(128)->UseRealTime();

// Ping-pong: the echo thread is parked when each ping arrives, so half a round trip is the time
// from a send to the parked thread running. range(0): 1 = the echo thread waits in a select over
// the ping channel, a second idle channel and a timeout; 0 = in a plain recv.
void BM_ChanWakeUp(benchmark::State& state) {
  const bool use_select = state.range(0) == 1;
  Chan<int> ping(1), pong(1), idle;
  std::thread echo([&] {
    for (;;) {
      bool ok = false;
      int v = 0;
      if (use_select) {
        Select(Recv(ping, [&](int x, bool o) { v = x, ok = o; }), Recv(idle), Timeout(10s));
      } else {
        auto r = ping.recv();
        v = r.value, ok = r.ok;
      }
      if (!ok) break;
      pong.send(v);
    }
  });
  int i = 0;
  for (auto _ : state) {
    ping.send(i++);
    benchmark::DoNotOptimize(pong.recv());
  }
  ping.close();
  echo.join();
  state.counters["wakeup"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChanWakeUp)->ArgName("select")->Arg(0)->Arg(1)->UseRealTime();

void BM_CvQueueWakeUp(benchmark::State& state) {
  CvQueue ping(1), pong(1);
  std::thread echo([&] {
    int v;
    while (ping.Pop(v)) pong.Push(v);
  });
  int i = 0;
  int v;
  for (auto _ : state) {
    ping.Push(i++);
    pong.Pop(v);
  }
  ping.Close();
  echo.join();
  state.counters["wakeup"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CvQueueWakeUp)->UseRealTime();

}  // namespace
}  // namespace nk::util

BENCHMARK_MAIN();
