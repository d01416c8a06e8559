// The topology's collections and container starts.
//
//   build/release/bench/topology/bench_topology [--benchmark_filter=...]
//
// BM_PeriodicGC: one periodic link collection over 100,000 links (half idle, a tenth of them
// "MYSQL" owned by one of 1,000 process containers), alone (/0) and while a second thread plays
// the kernel receive thread (/1), marking links active and registering new ones every 20 us;
// "writer_wait_max_us" is the longest that thread waited for one call in a pass (on a loaded
// machine this includes the collection being preempted while it holds the lock; BM_LockHolds
// gives the holds themselves in CPU time). Goal: a pass in at most 50 ms, the writer never
// waiting more than 5 ms.
// BM_ContainerStopScan: the walk that finds a stopped container's links among 100,000.
// BM_Start*: one container START through the start handler (the container map's record, roles,
// the link task, the report to the controller) without an engine client (no Docker call), with a
// fake engine on a Unix socket, and with a real daemon (testing/docker; skipped without root).
//
// The per-link info lines the agent writes during a collection are not part of what is measured:
// logging is at warning level here.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <span>
#include <thread>

#include "bench/common/warn_main.h"
#include "nodekeep/topology/topology.h"
#include "testing/docker/fakedocker.h"
#include "testing/docker/harness.h"
#include "util/tasks.h"

namespace nk::nodekeep::topology {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kLinks = 100000;
constexpr int kContainers = 1000;

// A topology over an empty agent: the registry, the container map (init tuple {1,2,3,4}, host
// facts scripted) and a controller client whose main queue a drain thread empties.
// Assignment and certificates are not measured here: identities that do nothing.
class NoIdentities final : public Identities {
 public:
  bool Ready() override { return false; }
  void AssignRoles(const ContainerPtr&, bool) override {}
  void AssignService(const ContainerPtr&, bool) override {}
  void AssignServiceAndRoles(const ContainerPtr&) override {}
  void CreateAndUpdateServiceEndpointContainers() override {}
  void AssociateProtoInfo(const LinkPtr&, const ContainerPtr&) override {}
  void ClientAddressAdded(const ContainerPtr&, const std::string&) override {}
  void ServerAddressAdded(const ContainerPtr&) override {}
  void HostPortBound(const ContainerPtr&, const std::string&, uint32_t) override {}
  void PortBindingsPruned(const ContainerPtr&) override {}
  void ContainerStopped(const ContainerPtr&) override {}
  void ProcessContainerExited(const ContainerPtr&) override {}
};

struct World {
  World() : procs(proc::ProcsOptions{&clock}) {
    if (auto err = procs.Start()) throw std::runtime_error(err.What());
    containers::Env ce;
    ce.pid = 1;
    ce.initTuple = {1, 2, 3, 4};
    ce.kernelMajor = 5;
    ce.procs = &procs;
    ce.clock = &clock;
    ce.getHostInfo = [] {
      host::Info i;
      i.Host = {"node1", {"10.0.0.5"}};
      return i;
    };
    ce.filterIPs = [](const std::vector<std::string>& v) { return v; };
    ce.sendContainer = [](const containers::ContainerPtr&) {};
    map = std::make_shared<containers::NamespaceContainerMap>(ce);
    map->Initialize(util::MakeChan<bool>(1), util::MakeChan<bool>(1));
    links = std::make_shared<links::LinkMap>(
        links::LinkMap::Env{{},
                            1,
                            nullptr,
                            &clock,
                            [] {
                              return util::Result<std::string>{"node1", {}};
                            },
                            supers});
    certs = std::make_shared<links::LinkCertMap>(clock);
    client = std::make_shared<parapet::ParapetClient>(
        parapet::ParapetClient::Managers{links, map, certs, nullptr, nullptr},
        util::MakeChan<parapet::SecEventPtr>(10));
    drain = std::thread([q = client->queues().mainQueue] {
      while (q->recv().ok) {
      }
    });
    gc = util::MakeChan<LinkBatch>();
    remover = std::thread([q = gc] {
      while (q->recv().ok) {
      }
    });
  }
  ~World() {
    gc->close();
    remover.join();
    // Link reports still being sent by their tasks go nowhere once the queue is closed.
    client->queues().mainQueue->close();
    drain.join();
  }
  std::shared_ptr<Topology> Make() {
    Env env;
    env.ids = std::make_shared<NoIdentities>();
    env.links = links;
    env.superlinks = supers;
    env.certs = certs;
    env.containers = map;
    env.procs = &procs;
    env.client = client;
    env.clock = &clock;
    env.initTuple = {1, 2, 3, 4};
    return Topology::New(std::move(env));
  }

  util::VirtualClock clock;
  proc::Procs procs;
  std::shared_ptr<containers::NamespaceContainerMap> map;
  std::shared_ptr<links::LinkIDMap> supers = std::make_shared<links::LinkIDMap>();
  std::shared_ptr<links::LinkMap> links;
  std::shared_ptr<links::LinkCertMap> certs;
  std::shared_ptr<parapet::ParapetClient> client;
  util::ChanPtr<LinkBatch> gc;
  std::thread drain, remover;
};

// prefix followed by the decimal number (g++ 12 warns wrongly on `"p" + std::to_string(n)`).
std::string Name(const char* prefix, uint64_t n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

LinkPtr NewLink(uint64_t id, bool mysql) {
  auto r = std::make_shared<common::LinksInfo>();
  r->LinkID = links::IDText(id);
  r->Type = "CONNECT";
  r->SrcID = Name("p", id % kContainers);
  r->SrcIP = "10.1.2.3";
  r->DestIP = "10.4.5.6";
  r->DestPort = 80;
  r->L7Protocol = mysql ? "MYSQL" : "HTTP";
  r->Tgid = static_cast<int32_t>(200000 + id % kContainers);
  return r;
}

void Populate(World& w) {
  for (int i = 0; i < kContainers; i++) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = Name("p", i);
    r->ContainerName = r->ContainerID;
    w.map->AddProcessContainer(safe::NewContainerEventsInfo(common::PROCESS_CONTAINER_TYPE, r),
                               200000 + i, {1, 2, 3, 4});
  }
}

void BM_PeriodicGC(benchmark::State& state) {
  World w;
  Populate(w);
  auto topo = w.Make();
  double worstWait = 0;
  uint64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    w.links->Del(w.links->IDs());
    for (uint64_t i = 0; i < kLinks; i++, next++) w.links->Add(next, NewLink(next, i % 10 == 0));
    // Half of them idle: their marks are cleared by a pass before this one.
    {
      std::vector<uint64_t> ids = w.links->IDs();
      for (size_t i = 0; i < ids.size(); i += 2) w.links->ClearActive(ids[i]);
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> maxWaitNs{0};
    std::thread writer([&, base = next + kLinks] {
      if (state.range(0) == 0) return;
      // Real-time priority where allowed, as a receive thread that is never preempted by the
      // collection: what it then waits for is the registry's lock.
      sched_param sp{};
      sp.sched_priority = 1;
      ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp);
      uint64_t k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Steady::now();
        if (k % 2) {
          w.links->SetActive(next - 1 - k % kLinks);
        } else {
          w.links->Add(base + k, NewLink(base + k, false));
        }
        const int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
        if (ns > maxWaitNs.load(std::memory_order_relaxed)) maxWaitNs.store(ns);
        k++;
        std::this_thread::sleep_for(20us);
      }
    });
    state.ResumeTiming();
    topo->gcLinksPeriodic(w.gc);
    state.PauseTiming();
    stop = true;
    writer.join();
    next += 1 << 20;
    worstWait = std::max(worstWait, maxWaitNs.load() / 1e3);
    state.ResumeTiming();
  }
  state.counters["links"] = kLinks;
  state.counters["writer_wait_max_us"] = worstWait;
}
BENCHMARK(BM_PeriodicGC)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CPU time of the calling thread: a lock hold measured without the time the holder was preempted
// on this shared machine.
double ThreadCPUus() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Each hold of the registry's lock a collection makes, timed one by one over a 100,000-link
// registry: the snapshot of IDs, a slice of the walk with the periodic collection's visitor, the
// clearing of a slice of marks, and the deletion of a slice of links.
void BM_LockHolds(benchmark::State& state) {
  World w;
  double snapshot = 0, walk = 0, clear = 0, del = 0;
  uint64_t next = 1;
  std::shared_mutex& fields = w.links->LinkMutex();
  for (auto _ : state) {
    for (uint64_t i = 0; i < kLinks; i++, next++) w.links->Add(next, NewLink(next, i % 10 == 0));
    double t0 = ThreadCPUus();
    std::vector<uint64_t> ids = w.links->IDs();
    snapshot = std::max(snapshot, ThreadCPUus() - t0);
    for (size_t i = 0; i < ids.size(); i += kWalkSlice) {
      auto slice = std::span<const uint64_t>(ids).subspan(i, std::min(kWalkSlice, ids.size() - i));
      size_t n = 0;
      t0 = ThreadCPUus();
      w.links->WalkIDs(slice, [&](uint64_t, const LinkPtr& rec, bool active) {
        if (active) return;
        std::shared_lock lk(fields);
        n += rec->L7Protocol == "MYSQL";
      });
      walk = std::max(walk, ThreadCPUus() - t0);
      t0 = ThreadCPUus();
      w.links->ClearActive(slice);
      clear = std::max(clear, ThreadCPUus() - t0);
      benchmark::DoNotOptimize(n);
    }
    for (size_t i = 0; i < ids.size(); i += kDelSlice) {
      std::vector<uint64_t> slice(
          ids.begin() + static_cast<ptrdiff_t>(i),
          ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), i + kDelSlice)));
      // The collection holds its removal batch, so no record is freed under the lock.
      std::vector<LinkPtr> batch;
      for (uint64_t id : slice) batch.push_back(w.links->Get(id));
      t0 = ThreadCPUus();
      w.links->Del(slice);
      del = std::max(del, ThreadCPUus() - t0);
    }
  }
  state.counters["ids_snapshot_us"] = snapshot;
  state.counters["walk_slice_max_us"] = walk;
  state.counters["clear_slice_max_us"] = clear;
  state.counters["del_slice_max_us"] = del;
}
BENCHMARK(BM_LockHolds)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ContainerStopScan(benchmark::State& state) {
  World w;
  auto topo = w.Make();
  for (uint64_t i = 1; i <= kLinks; i++) w.links->Add(i, NewLink(i, false));
  for (auto _ : state) {
    auto split = topo->linksToRemoveContainerStopped("p7");
    benchmark::DoNotOptimize(split);
  }
  state.counters["links"] = kLinks;
}
BENCHMARK(BM_ContainerStopScan)->Unit(benchmark::kMillisecond);

// Waits for the link tasks the handler started (each runs a resolution pass).
void AwaitLinkTasks() {
  for (;;) {
    bool running = false;
    for (const auto& t : util::ListTasks()) running |= t.name == "startedContainerLinks";
    if (!running) return;
    std::this_thread::sleep_for(1ms);
  }
}

void RunStarts(benchmark::State& state, World& w, Topology& topo,
               const std::vector<std::string>& ids) {
  auto restore = util::MakeChan<bool>();
  size_t n = 0;
  for (auto _ : state) {
    common::ContainerEventsInfo ev;
    ev.ContainerID = ids[n++ % ids.size()];
    ev.ContainerName = std::string("/").append(ev.ContainerID);
    ev.Action = "START";
    topo.handleStartStop(ev, w.gc, restore);
  }
  AwaitLinkTasks();  // after the timed loop: the handler does not wait for them either
}

void BM_StartNoEngine(benchmark::State& state) {
  World w;
  auto topo = w.Make();
  std::vector<std::string> ids;
  for (int i = 0; i < kContainers; i++) ids.push_back(Name("c", i));
  RunStarts(state, w, *topo, ids);
}
BENCHMARK(BM_StartNoEngine)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartFakeEngine(benchmark::State& state) {
  char d[] = "/tmp/nkbt.XXXXXX";
  const std::string dir = ::mkdtemp(d);
  testdocker::FakeDocker fake(dir + "/docker.sock");
  std::vector<std::string> ids;
  for (int i = 0; i < kContainers; i++) {
    testdocker::FakeContainer c;
    c.ID = Name("c", i);
    c.Name = std::string("/").append(c.ID);
    c.Pid = ::getpid();
    fake.AddContainer(c);
    ids.push_back(c.ID);
  }
  {
    World w;
    auto client = clustermgr::dockermgr::EngineClient::New(fake.Endpoint(), 10s);
    w.map->SetDockerClient(client.value);
    auto topo = w.Make();
    RunStarts(state, w, *topo, ids);
  }
  fake.Server().Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartFakeEngine)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartRealEngine(benchmark::State& state) {
  if (auto why = testdocker::DockerHost::SkipReason(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto host = testdocker::DockerHost::Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; i++) ids.push_back(host->Run(Name("c", i), {"sleep", "1000"}));
  World w;
  auto client = clustermgr::dockermgr::EngineClient::New(host->Endpoint(), 10s);
  w.map->SetDockerClient(client.value);
  auto topo = w.Make();
  RunStarts(state, w, *topo, ids);
}
BENCHMARK(BM_StartRealEngine)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace nk::nodekeep::topology

int main(int argc, char** argv) { return nk::bench::RunWithWarningsOnly(argc, argv); }
