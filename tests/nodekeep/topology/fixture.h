#pragma once
// The topology on a virtual clock: a link registry, a container map over scripted host facts
// (init tuple {1,2,3,4}, so this test's own processes count as a workload container's), a fake
// Docker engine that lists containers whose main process is this test (reached at the runtime's
// fixed socket by threads whose /run is the engine's folder), a controller client whose main queue
// the test reads, and an identities double that records what it was asked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodekeep/topology/topology.h"
#include "testing/docker/fakedocker.h"
#include "testing/netns/mountns.h"
#include "tests/nodekeep/containers/fixture.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep::topology::testing {

using namespace std::chrono_literals;
using parapet::MessagePtr;

class RecordingIdentities final : public Identities {
 public:
  bool ready = false;
  bool Ready() override { return ready; }
  void AssignRoles(const ContainerPtr& c, bool) override { Note("roles", c); }
  void AssignService(const ContainerPtr& c, bool) override { Note("service", c); }
  void AssignServiceAndRoles(const ContainerPtr& c) override { Note("serviceAndRoles", c); }
  void CreateAndUpdateServiceEndpointContainers() override {}
  void AssociateProtoInfo(const LinkPtr&, const ContainerPtr& c) override { Note("proto", c); }
  void ClientAddressAdded(const ContainerPtr& c, const std::string& ip) override {
    Note("ip " + ip, c);
  }
  void ServerAddressAdded(const ContainerPtr& c) override { Note("server", c); }
  void HostPortBound(const ContainerPtr& c, const std::string& ip, uint32_t port) override {
    Note("bound " + ip + ":" + std::to_string(port), c);
  }
  void PortBindingsPruned(const ContainerPtr& c) override { Note("pruned", c); }
  void ContainerStopped(const ContainerPtr& c) override { Note("stopped", c); }
  void ProcessContainerExited(const ContainerPtr& c) override { Note("exited", c); }

  // How often `what` was asked for the container.
  int Count(const std::string& what, const std::string& id) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [w, i] : calls_) n += w == what && i == id;
    return n;
  }

 private:
  void Note(const std::string& what, const ContainerPtr& c) {
    std::string id = c->Copy().ContainerID;
    std::lock_guard lk(mu_);
    calls_.emplace_back(what, id);
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// A fake Docker engine on a Unix socket in a temporary directory.
struct Engine {
  Engine() {
    std::string d = (std::filesystem::temp_directory_path() / "nktopo.XXXXXX").string();
    dir = ::mkdtemp(d.data());
    socket = dir + "/docker.sock";
  }
  ~Engine() {
    Stop();
    std::filesystem::remove_all(dir);
  }
  std::string Endpoint() const { return "unix://" + socket; }
  void Start() { fake = std::make_unique<testdocker::FakeDocker>(socket); }
  void Stop() {
    if (fake) fake->Server().Stop();
    fake.reset();
    std::filesystem::remove(socket);
  }
  // A container whose main process is this test: its tuple is this process's.
  void Add(const std::string& id) {
    testdocker::FakeContainer c;
    c.ID = id;
    c.Name = "/" + id;
    c.Pid = ::getpid();
    fake->AddContainer(c);
  }
  std::string dir, socket;
  std::unique_ptr<testdocker::FakeDocker> fake;
};

// A child process that sleeps until killed.
struct Child {
  Child() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() { Kill(); }
  void Kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  pid_t pid;
};

struct Fixture {
  explicit Fixture(bool disableDocker = false) {
    f.env.pid = 1;  // the agent is not this test: its processes are ordinary host processes
    containerMap = std::make_shared<containers::NamespaceContainerMap>(f.env);
    containerMap->Initialize(f.added, f.removed);
    parapet.SetPort(8443);
    parapet.SetResolvedIP({"10.9.9.9"});
    links = std::make_shared<links::LinkMap>(
        links::LinkMap::Env{{"noisy"},
                            1,
                            &parapet,
                            &f.clock,
                            [] {
                              return util::Result<std::string>{"node1", {}};
                            },
                            supers});
    certs = std::make_shared<links::LinkCertMap>(f.clock);
    client = std::make_shared<parapet::ParapetClient>(
        parapet::ParapetClient::Managers{links, containerMap, certs, nullptr, nullptr},
        util::MakeChan<parapet::SecEventPtr>(10));
    env.links = links;
    env.superlinks = supers;
    env.certs = certs;
    env.containers = containerMap;
    env.procs = &f.procs;
    env.client = client;
    env.ids = ids;
    env.clock = &f.clock;
    env.initTuple = f.env.initTuple;
    env.hostname = "node1";
    env.disableDocker = disableDocker;
    env.hostIPList = [] { return std::vector<std::string>{"10.0.0.5", "192.168.1.9"}; };
  }
  std::shared_ptr<Topology> Make() {
    if (!topo) topo = Topology::New(env);
    return topo;
  }
  // Runs f on a thread whose /run is runDir, so that the runtime's fixed socket
  // (/var/run/docker.sock) is runDir's docker.sock whenever an engine listens there; so it is for
  // the threads f starts (the topology's tasks among them).
  void OnRuntimeSocket(const std::function<void()>& f) {
    if (auto err = testnet::WithBinds({{runDir, "/run"}}, f)) throw std::runtime_error(err.What());
  }
  // Gives the container map a client of the fake engine (started when it is not).
  void ConnectEngine() {
    if (!engine.fake) engine.Start();
    auto c = clustermgr::dockermgr::EngineClient::New(engine.Endpoint(), 10s);
    if (c.err) throw std::runtime_error(c.err.What());
    containerMap->SetDockerClient(c.value);
  }
  // The next message on the controller's main queue, or none within `wait`.
  MessagePtr Next(util::Duration wait = 5s) {
    MessagePtr m;
    util::Select(util::Recv(client->queues().mainQueue, [&](MessagePtr v) { m = std::move(v); }),
                 util::Timeout(wait));
    return m;
  }
  // Messages of that type taken off the main queue until none comes for `quiet`.
  std::vector<MessagePtr> Take(const std::string& type, util::Duration quiet = 300ms) {
    std::vector<MessagePtr> out;
    while (MessagePtr m = Next(quiet)) {
      if (m->MsgType == type) out.push_back(m);
    }
    return out;
  }

  containers::testing::Fixture f;
  std::shared_ptr<containers::NamespaceContainerMap> containerMap;
  cfg::ParapetInfo parapet;
  std::shared_ptr<links::LinkIDMap> supers = std::make_shared<links::LinkIDMap>();
  std::shared_ptr<links::LinkMap> links;
  std::shared_ptr<links::LinkCertMap> certs;
  std::shared_ptr<parapet::ParapetClient> client;
  std::shared_ptr<RecordingIdentities> ids = std::make_shared<RecordingIdentities>();
  Engine engine;
  std::string runDir = engine.dir;  // the fake engine's folder unless a test names another
  Env env;
  std::shared_ptr<Topology> topo;
};

// The loop on its own thread; closing the control queue ends it.
struct Loop {
  explicit Loop(Fixture& fx, bool kernel = true) : fx(fx) {
    fx.env.kernel = kernel;
    topo = fx.Make();
    base = fx.f.clock.ArmedTimers();
    // The loop and the tasks it starts reach the runtime at its fixed socket.
    fx.OnRuntimeSocket([this] { thread = std::thread([this] { topo->topology(q); }); });
    // The kernel link remover: takes every batch at once, as the real one does when idle.
    remover = std::thread([this] {
      for (;;) {
        auto [b, ok] = q.gcBatches->recv();
        if (!ok) return;
        taken->send(std::move(b));
      }
    });
  }
  ~Loop() {
    q.control->close();
    thread.join();
    // The tasks the loop started use the fixture's clock and process cache: wait for them to end.
    // (The runtime event reader and the link senders hold only shared objects.)
    static const std::set<std::string> mine = {
        "topologyWatchDog",         "gcLinksPeriodic",       "gcProcessContainers",
        "gcHostPortBindings",       "restoreDocker",         "Resolve",
        "HandleContainerStartStop", "startedContainerLinks", "AssignService"};
    for (int i = 0; i < 1000; i++) {
      bool running = false;
      for (const auto& t : util::ListTasks()) running |= mine.contains(t.name);
      if (!running) break;
      std::this_thread::sleep_for(10ms);
    }
    q.gcBatches->close();
    remover.join();
  }
  // The next removal batch handed to the kernel link remover, or none within `wait`.
  std::optional<LinkBatch> Batch(util::Duration wait = 5s) {
    std::optional<LinkBatch> b;
    util::Select(util::Recv(taken, [&](LinkBatch v) { b = std::move(v); }), util::Timeout(wait));
    return b;
  }
  // Advances the clock once the loop has armed its timers.
  void Advance(util::Duration d) {
    fx.f.clock.AwaitTimers(base + 5, 5s);
    fx.f.clock.Advance(d);
  }

  Fixture& fx;
  Queues q{util::MakeChan<std::string>(), util::MakeChan<LinkBatch>(), util::MakeChan<bool>(1),
           nullptr, nullptr};
  std::shared_ptr<Topology> topo;
  size_t base = 0;  // timers armed before the loop started
  util::ChanPtr<LinkBatch> taken = util::MakeChan<LinkBatch>(1000);
  std::thread thread, remover;
};

// Polls f for up to 5 s.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

inline LinkPtr Link(uint64_t id, const char* type, uint64_t destPort, int32_t tgid,
                    const char* l7 = "UNKNOWN_L7_PROTO") {
  auto r = std::make_shared<common::LinksInfo>();
  r->LinkID = links::IDText(id);
  r->Type = type;
  r->DestPort = destPort;
  r->L7Protocol = l7;
  r->Tgid = tgid;
  if (std::string(type) == "CONNECT") {
    r->SrcIP = "172.17.0.9";
    r->DestIP = "10.1.1.1";
  } else {
    r->SrcIP = "10.1.1.1";
  }
  return r;
}

}  // namespace nk::nodekeep::topology::testing
