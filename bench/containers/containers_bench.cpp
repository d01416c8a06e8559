// Container-directory lookups with 10,000 workload containers, each of its own namespace tuple:
// by tuple (the kernel link's question for every new link) and by identifier (every subsystem's).
// One thread and four threads, each thread on its own core's worth of keys; items/s is the rate.
// A lock-free table of the same records shows what the machine itself allows.
// The containers are added through a fake Docker engine that answers the process list with a
// tuple of the container's own. Log output is off so that the figures show the lookups.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "nodekeep/containers/map.h"
#include "testing/docker/fakedocker.h"
#include "util/gofmt.h"

namespace {

namespace containers = nk::nodekeep::containers;
using containers::Tuple;
using namespace std::chrono_literals;

constexpr int kContainers = 10000;

struct World {
  World() {
    nk::log::Main().RemoveFilter("stdout");
    char d[] = "/tmp/nkbench.XXXXXX";
    dir = ::mkdtemp(d);
    fake = std::make_unique<nk::testdocker::FakeDocker>(dir + "/docker.sock");
    // Container "c<i>..." answers the process list with the tuple {i+1, i+2, i+3, i+4}.
    fake->Server().Handle("/containers/", [](nk::testdocker::FakeConn& c) {
      const std::string& p = c.Path();
      const int i = std::stoi(p.substr(std::string("/containers/c").size(), 8));
      c.Respond(200, nk::util::gofmt(R"({"Titles":[],"Processes":[["1","%d","%d","%d","%d"]]})",
                                     i + 1, i + 2, i + 3, i + 4));
    });
    procs = std::make_unique<nk::proc::Procs>();
    containers::Env env;
    env.kernelMajor = 2;  // the process list only
    env.initTuple = {0, 0, 0, 0};
    env.procs = procs.get();
    env.getHostInfo = [] {
      nk::host::Info i;
      i.Host = {"node1", {"10.0.0.5"}};
      return i;
    };
    map = std::make_unique<containers::NamespaceContainerMap>(env);
    map->Initialize(nullptr, nullptr);
    auto client = nk::clustermgr::dockermgr::EngineClient::New(fake->Endpoint(), 10s);
    if (client.err) throw std::runtime_error(client.err.What());
    map->SetDockerClient(client.value);
    for (int i = 0; i < kContainers; i++) {
      auto r = std::make_shared<nk::common::ContainerEventsInfo>();
      // 64 hexadecimal digits, as Docker's identifiers.
      r->ContainerID = nk::util::gofmt("c%08d%055x", i, i * 7919);
      ids.push_back(r->ContainerID);
      tuples.push_back({uint32_t(i + 1), uint32_t(i + 2), uint32_t(i + 3), uint32_t(i + 4)});
      auto c = nk::safe::NewContainerEventsInfo(nk::common::DOCKER_CONTAINER_TYPE, r);
      if (auto err = map->AddDockerContainer(c)) throw std::runtime_error(err.What());
      plain.emplace(tuples.back(), c);
    }
    fake->Server().Stop();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<nk::testdocker::FakeDocker> fake;
  std::unique_ptr<nk::proc::Procs> procs;
  std::unique_ptr<containers::NamespaceContainerMap> map;
  std::vector<std::string> ids;
  std::vector<Tuple> tuples;
  // The same records in a table without any lock: the machine's own ceiling for the same reads.
  boost::unordered_flat_map<Tuple, nk::safe::ContainerPtr, containers::TupleHash> plain;
};

World& TheWorld() {
  static World w;
  return w;
}

// Each thread starts at its own place and walks the key list in order, so threads look up
// different containers; the tables themselves are visited in hash order, that is at random, while
// the caller's keys stay in cache as a caller's own key would.
size_t Next(size_t i) { return i + 1 == kContainers ? 0 : i + 1; }

// Runs lookup(world, i) over the keys, one item per lookup.
template <class F>
void Lookups(benchmark::State& state, F lookup) {
  World& w = TheWorld();
  size_t i = static_cast<size_t>(state.thread_index()) * (kContainers / 4);
  for (auto _ : state) {
    nk::safe::ContainerPtr c = lookup(w, i);
    benchmark::DoNotOptimize(c);
    i = Next(i);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupByTuple(benchmark::State& state) {
  Lookups(state, [](World& w, size_t i) { return w.map->DockerContainer(w.tuples[i]).value; });
}
BENCHMARK(BM_LookupByTuple)->Threads(1)->Threads(4)->UseRealTime();

// The peer in the same run: the same lookups in a table that no lock guards.
void BM_LookupByTupleNoLock(benchmark::State& state) {
  Lookups(state, [](World& w, size_t i) { return w.plain.find(w.tuples[i])->second; });
}
BENCHMARK(BM_LookupByTupleNoLock)->Threads(1)->Threads(4)->UseRealTime();

void BM_LookupByID(benchmark::State& state) {
  Lookups(state, [](World& w, size_t i) { return w.map->ContainerByID(w.ids[i]); });
}
BENCHMARK(BM_LookupByID)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
