// The container map against a fake Docker Engine API: namespace tuples through inspection and the
// process list, containers sharing a tuple, and a stalled engine that must hold up no one but the
// caller that asked it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "nodekeep/containers/map.h"
#include "testing/docker/fakedocker.h"
#include "tests/nodekeep/containers/fixture.h"
#include "util/gofmt.h"

namespace nk::nodekeep::containers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clustermgr::dockermgr::EngineClient;
using common::DOCKER_CONTAINER_TYPE;
using common::PROCESS_CONTAINER_TYPE;
using testdocker::FakeConn;
using testdocker::FakeContainer;
using testdocker::FakeDocker;
using testing::Fixture;
using testing::Record;

struct Engine {
  Engine() {
    char d[] = "/tmp/nkfd.XXXXXX";
    dir = ::mkdtemp(d);
    fake = std::make_unique<FakeDocker>(dir + "/docker.sock");
    auto c = EngineClient::New(fake->Endpoint(), 30s);
    if (c.err) throw std::runtime_error(c.err.What());
    client = c.value;
  }
  ~Engine() {
    fake->Server().Stop();
    fs::remove_all(dir);
  }
  // A container whose main process is this test (or another process).
  void Add(const std::string& id, int pid = ::getpid()) {
    FakeContainer c;
    c.ID = id;
    c.Name = "/" + id;
    c.Pid = pid;
    fake->AddContainer(c);
  }
  void Top(const std::string& id, const std::string& body) {
    fake->Server().Handle("/containers/" + id + "/top",
                          [body](FakeConn& c) { c.Respond(200, body); });
  }
  std::string dir;
  std::unique_ptr<FakeDocker> fake;
  std::shared_ptr<EngineClient> client;
};

TEST(ContainerMapEngine, ContainersSharingANamespaceTuple) {
  Engine e;
  e.Add("a");
  e.Add("b");
  Fixture f;
  f.env.initTuple = {1, 2, 3, 4};
  auto& m = f.Map();
  m.SetDockerClient(e.client);
  auto a = Record(DOCKER_CONTAINER_TYPE, "a");
  auto b = Record(DOCKER_CONTAINER_TYPE, "b");
  ASSERT_FALSE(m.AddDockerContainer(a));
  ASSERT_FALSE(m.AddDockerContainer(b));
  const Tuple own = testing::OwnTuple();
  EXPECT_EQ(m.NSTuple("a").first, own);
  EXPECT_FALSE(m.NetEqualsHost("a"));
  EXPECT_EQ(m.NodekeepContainerID(), "a");  // the first container with the agent's tuple
  EXPECT_EQ(m.ContainerByID("a"), b);
  EXPECT_EQ(m.DockerContainer(own).value, b);
  ASSERT_FALSE(m.Del("a"));
  EXPECT_TRUE(m.DockerContainer(own).err);
  EXPECT_EQ(m.ContainerByID("b"), nullptr);
  EXPECT_TRUE(m.NSTuple("b").second);
}

TEST(ContainerMapEngine, TupleFromInspectionOrProcessList) {
  const std::string topBody =
      R"({"Titles":["PID","PIDNS","NETNS","IPCNS","UTSNS"],"Processes":[["7","11","-","13","14"]]})";
  const struct {
    const char* name;
    int kernelMajor;
    bool inspectable;
    std::string top;  // "" for a failing process list
    Tuple want;
    bool ok;
  } cases[] = {
      {"inspection", 5, true, topBody, testing::OwnTuple(), true},
      {"old kernel asks the process list only", 2, true, topBody, {11, 0, 13, 14}, true},
      {"failed inspection falls back", 5, false, topBody, {11, 0, 13, 14}, true},
      {"both fail", 5, false, "", {}, false},
      {"no rows", 5, false, R"({"Titles":[],"Processes":[]})", {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine e;
    FakeContainer fc;
    fc.ID = "c";
    fc.Pid = ::getpid();
    e.fake->Server().Handle("/containers/c/json", [&](FakeConn& c) {
      if (tc.inspectable) return c.Respond(200, fc.InspectJSON());
      c.Respond(404, R"({"message":"No such container: c"})");
    });
    if (!tc.top.empty()) e.Top("c", tc.top);
    Fixture f;
    f.env.kernelMajor = tc.kernelMajor;
    auto& m = f.Map();
    m.SetDockerClient(e.client);
    // An earlier entry of the identifier is removed even when the new tuple cannot be found.
    m.SetDockerClient(nullptr);
    ASSERT_FALSE(m.AddDockerContainer(Record(DOCKER_CONTAINER_TYPE, "c")));
    m.SetDockerClient(e.client);
    auto err = m.AddDockerContainer(Record(DOCKER_CONTAINER_TYPE, "c"));
    EXPECT_EQ(!err, tc.ok) << err.What();
    EXPECT_EQ(m.NSTuple("c"), std::make_pair(tc.want, tc.ok));
    EXPECT_EQ(e.fake->Server().Hits("/containers/c/json"), tc.kernelMajor >= 3 ? 1 : 0);
  }
}

TEST(ContainerMapEngine, WorkloadInItsOwnNetworkIsNeverPruned) {
  Engine e;
  e.Add("w");
  Fixture f;
  f.env.initTuple = {1, 2, 3, 4};
  f.env.pid = 0;  // the agent's own tuple stays unknown: "w" is not its container
  auto& m = f.Map();
  m.SetDockerClient(e.client);
  auto w = Record(DOCKER_CONTAINER_TYPE, "w");
  ASSERT_FALSE(m.AddDockerContainer(w));
  for (uint32_t p = 1; p <= 40; p++) ASSERT_TRUE(m.AddImplicitPortMap("10.0.0.5", p, "w"));
  EXPECT_TRUE(m.HostNetContainers().empty());
  EXPECT_TRUE(m.PruneHostPortBindings({}).empty());
  EXPECT_EQ((*w)->PortMap->size(), 40u);
}

// The map's lock is never held across a Docker request: while one caller waits on an engine that
// does not answer, other threads look containers up, add and delete them.
TEST(ContainerMapEngine, StalledEngineHoldsUpOnlyItsCaller) {
  Engine e;
  e.Add("quick");
  std::atomic<bool> release{false};
  std::atomic<int> stalled{0};
  e.fake->Server().Handle("/containers/stall/", [&](FakeConn& c) {
    stalled++;
    while (!release && c.Sleep(10ms)) {
    }
    FakeContainer s;
    s.ID = "stall";
    s.Pid = ::getpid();
    c.Respond(200, s.InspectJSON());
  });
  Fixture f;
  f.env.initTuple = {1, 2, 3, 4};
  auto& m = f.Map();
  m.SetDockerClient(e.client);
  ASSERT_FALSE(m.AddProcessContainer(Record(PROCESS_CONTAINER_TYPE, "p0"), 100, {}));

  util::Error stalledErr;
  std::thread adder(
      [&] { stalledErr = m.AddDockerContainer(Record(DOCKER_CONTAINER_TYPE, "stall")); });
  for (int i = 0; i < 1000 && stalled == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalled, 1);

  std::vector<std::future<bool>> others;
  for (int t = 0; t < 3; t++) {
    others.push_back(std::async(std::launch::async, [&m] {
      for (int i = 0; i < 1000; i++) {
        if (!m.ContainerByID("p0") || m.ProcessContainer(100).err || !m.Exists("p0")) return false;
        (void)m.AllContainers();
        (void)m.HostPortBindings("p0");
      }
      return true;
    }));
  }
  others.push_back(std::async(std::launch::async, [&m, &f] {
    for (int i = 0; i < 50; i++) {
      const std::string id = util::gofmt("p%d", i + 1);
      if (m.AddProcessContainer(Record(PROCESS_CONTAINER_TYPE, id), 200 + i, {})) return false;
      if (!m.AddImplicitPortMap("10.0.0.5", 80, id)) return false;
      if (!m.AddLabels(id, {{"k", "v"}}).value) return false;
      if (m.Del(id)) return false;
    }
    f.added->try_send(true);
    return !m.HostInfo().err && !m.AddDockerContainer(Record(DOCKER_CONTAINER_TYPE, "quick"));
  }));
  bool allDone = true;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto& o : others) {
    if (o.wait_until(deadline) != std::future_status::ready) allDone = false;
  }
  EXPECT_TRUE(allDone) << "another thread waited for the stalled Docker request";
  EXPECT_EQ(m.DockerContainer(testing::OwnTuple()).value, m.ContainerByID("quick"));
  EXPECT_FALSE(m.Exists("stall"));  // still waiting on the engine

  release = true;
  adder.join();
  for (auto& o : others) EXPECT_TRUE(o.get());
  EXPECT_FALSE(stalledErr) << stalledErr.What();
  EXPECT_TRUE(m.Exists("stall"));
}

}  // namespace
}  // namespace nk::nodekeep::containers
