// The link registry on the kernel intake's path: activity reports on known links (one thread, and
// four threads on four distinct links), address-tuple lookups, and the memory one link with its
// address tuple costs, with what is left after the links are deleted.
//
//   build/release/bench/links/bench_links
//
// An activity update is what the intake asks of the registry for one report on a known link whose
// address and protocol were learned: SetActive, the superlink lookup, Get, Type, UpdateL7Proto,
// UpdateIP and Silenced, all on read locks. BM_ActivityWithFieldRead adds the intake's read of the
// record's addresses under the link-field lock.

#include <benchmark/benchmark.h>
#include <gperftools/malloc_extension.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench/common/warn_main.h"
#include "nodekeep/links/links.h"
#include "rusage/monitor.h"
#include "util/gofmt.h"

namespace nk::nodekeep::links {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLinks = 100000;

std::string TupleOf(uint64_t id) {
  return util::gofmt("10.%d.%d.%d:%d/10.12.34.56:443", id >> 16 & 255, id >> 8 & 255, id & 255,
                     30000 + id % 30000);
}

// A link as the kernel reports it, resolved to a container and with its address tuple recorded.
void AddResolvedLink(LinkMap& m, uint64_t id) {
  auto r = std::make_shared<common::LinksInfo>();
  r->LinkID = IDText(id);
  r->Type = "CONNECT";
  r->DestIP = "10.12.34.56";
  r->DestPort = 443;
  r->L7Protocol = "UNKNOWN_L7_PROTO";
  r->Hostname = "worker-node-17";
  r->Tgid = 4000 + static_cast<int32_t>(id % 1000);
  r->Ppid = 1;
  m.Add(id, r);
  m.SetResolve(id,
               {4026531836, static_cast<uint32_t>(4026532000u + id % 50), 4026531839, 4026531838},
               r->Tgid);
  m.SetSrc(r->LinkID, util::gofmt("%064x", id % 50), "web-frontend");
  m.RemoveResolved({id});
  const std::string tuple = TupleOf(id);
  m.UpdateIP(id, tuple.substr(0, tuple.find(':')));
  m.UpdateL7Proto(id, common::HTTP);
  (void)m.RecordSocket(tuple, id);
}

struct Shared {
  Shared() {
    for (uint64_t id = 1; id <= kLinks; id++) AddResolvedLink(m, id);
  }
  util::VirtualClock clock;
  std::shared_ptr<LinkIDMap> supers = std::make_shared<LinkIDMap>();
  LinkMap m{LinkMap::Env{{}, 1, nullptr, &clock, cfg::SystemHostName, supers}};
};
Shared& Registry() {
  static Shared* s = new Shared;
  return *s;
}

// One activity report's registry work on the thread's own link.
void Activity(benchmark::State& state, bool fieldRead) {
  Shared& s = Registry();
  const uint64_t id = 1 + static_cast<uint64_t>(state.thread_index()) * 7919;  // distinct links
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.m.SetActive(id));
    benchmark::DoNotOptimize(s.supers->Val(id));
    LinkPtr rec = s.m.Get(id);
    if (fieldRead) {
      std::shared_lock f(s.m.LinkMutex());
      benchmark::DoNotOptimize(rec->SrcIP.size() + rec->DestIP.size());
    }
    benchmark::DoNotOptimize(rec);
    benchmark::DoNotOptimize(s.m.Type(id));
    benchmark::DoNotOptimize(s.m.UpdateL7Proto(id, common::HTTP));
    benchmark::DoNotOptimize(s.m.UpdateIP(id, "10.0.0.1"));
    benchmark::DoNotOptimize(s.m.Silenced(id));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ActivityOnKnownLink(benchmark::State& state) { Activity(state, false); }
BENCHMARK(BM_ActivityOnKnownLink)->Threads(1)->Threads(4)->UseRealTime();

// The same, with the intake's read of the record's addresses under the process-wide link-field
// lock (a std::shared_mutex that every reader of every link shares).
void BM_ActivityWithFieldRead(benchmark::State& state) { Activity(state, true); }
BENCHMARK(BM_ActivityWithFieldRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_TupleLookup(benchmark::State& state) {
  Shared& s = Registry();
  std::vector<std::string> tuples;
  for (uint64_t i = 0; i < 4096; i++)
    tuples.push_back(TupleOf(1 + (i * 7919 + state.thread_index()) % kLinks));
  size_t i = 0;
  for (auto _ : state) {
    auto r = s.m.LinkByAddrTuple(tuples[i++ & 4095]);
    benchmark::DoNotOptimize(r.value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TupleLookup)->Threads(1)->Threads(4)->UseRealTime();

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Bytes per link with kLinks links and their tuples, then what is left once they are deleted and
// their tuples swept. The allocator keeps freed pages for reuse until told to release them.
void BM_MemoryPerLink(benchmark::State& state) {
  for (auto _ : state) {
    util::VirtualClock clock;
    LinkMap m{LinkMap::Env{{}, 1, nullptr, &clock, cfg::SystemHostName, nullptr}};
    MallocExtension::instance()->ReleaseFreeMemory();
    const int64_t heap0 = static_cast<int64_t>(rusage::HeapBytes()), rss0 = ResidentBytes();
    for (uint64_t id = 1; id <= kLinks; id++) AddResolvedLink(m, id);
    const int64_t heap1 = static_cast<int64_t>(rusage::HeapBytes()), rss1 = ResidentBytes();
    {
      std::vector<uint64_t> all;
      for (uint64_t id = 1; id <= kLinks; id++) all.push_back(id);
      m.Del(all);
    }
    clock.Advance(kAddrTupleAge + 1s);
    m.DeleteOldAddrTuple(kAddrTupleAge);
    MallocExtension::instance()->ReleaseFreeMemory();
    const int64_t heap2 = static_cast<int64_t>(rusage::HeapBytes()), rss2 = ResidentBytes();
    state.counters["heap_per_link"] = static_cast<double>(heap1 - heap0) / kLinks;
    state.counters["rss_per_link"] = static_cast<double>(rss1 - rss0) / kLinks;
    state.counters["heap_left_after_delete"] = static_cast<double>(heap2 - heap0);
    state.counters["rss_left_after_delete"] = static_cast<double>(rss2 - rss0);
  }
}
BENCHMARK(BM_MemoryPerLink)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nk::nodekeep::links

// The agent logs at info level: the per-link lines of setting up are not what is measured.
int main(int argc, char** argv) { return nk::bench::RunWithWarningsOnly(argc, argv); }
