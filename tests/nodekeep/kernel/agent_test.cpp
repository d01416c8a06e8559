// The agent's kernel link: the topology service runs the receive task, the intake and the remover
// on the agent's own tables and queues, here against the fake kernel; and the topology task beside
// it.

#include "nodekeep/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "nodekeep/assembly.h"
#include "nodekeep/ctrldump.h"
#include "nodekeep/kerneltopology.h"
#include "nodekeep/links/links.h"
#include "nodekeep/topology_task.h"
#include "testing/agent/standins.h"
#include "testing/fake_kernel/fake_kernel.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/log_capture.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using nk::testing::FakeKernel;

// Objects of endless tasks: kept reachable and never destroyed.
template <class T, class... A>
T& KeepForever(A&&... args) {
  static auto& kept = *new std::vector<std::shared_ptr<T>>;
  kept.push_back(std::make_shared<T>(std::forward<A>(args)...));
  return *kept.back();
}

// Gives the agent its controller client and starts the topology service's tasks.
void StartTopology(Agent& a, const std::shared_ptr<Topology>& topo, util::Clock& clock,
                   bool disableDocker) {
  a.subsystems.topology = topo;
  a.parapetClient = std::make_shared<parapet::ParapetClient>(
      parapet::ParapetClient::Managers{topo->Links(), topo->Containers(), topo->SniffedCerts(),
                                       nullptr, nullptr},
      a.secEvents);
  util::StartTask("doQvnet", [topo] { topo->doQvnet(); });
  util::StartTask("topology", [topo, &a, disableDocker] {
    topo->topology({a.topologyResync, a.gcBatches, disableDocker, nullptr, nullptr});
  });
  util::StartTask("kernelLinkRemoval", [topo, &a, &clock] {
    topo->kernelLinkRemoval(a.gcBatches, a.linkRemoval, clock.NewTicker(3000s));
  });
}

TEST(KernelAgent, TopologyServiceRunsTheKernelLinkOnTheAgentsTables) {
  cfg::Config c;
  c.ParapetAddress = "127.0.0.1:1";
  c.UseKernel = true;
  auto& clock = KeepForever<util::VirtualClock>();
  auto& a = KeepForever<Agent>(c, "/inst", Subsystems{}, clock);
  const Assembly parts = AssembleAgent(a, AgentPlacement(c));
  auto fk = std::shared_ptr<FakeKernel>(&KeepForever<FakeKernel>(), [](FakeKernel*) {});
  StartTopology(a, std::make_shared<KernelOnlyTopology>(a, fk), clock, false);

  auto hello = fk->Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->cmd, nodekeep::kernel::CMD_HELLO);
  EXPECT_EQ(hello->seq, 33u);
  const int fam = FakeKernel::kFamily;
  // Two container links: the second waits until the stand-in loop took the first signal.
  for (uint64_t id : {0xa1, 0xa2}) {
    const auto rec = nk::testing::TopoLink(id, "10.0.0.2", 80, 1, {1, 2, 3, 4}, 77);
    ASSERT_TRUE(fk->Send(nk::testing::FamilyFrame(fam, uint32_t(id), nodekeep::kernel::CMD_NEW_LINK,
                                                  nk::testing::RecordBytes(rec))));
  }
  // Activity of a link the agent never heard of: the remover asks the kernel to drop it.
  ASSERT_TRUE(fk->Send(nk::testing::FamilyFrame(
      fam, 3, nodekeep::kernel::CMD_LINK_ACTIVITY,
      nk::testing::RecordBytes(nk::testing::LinkDetails(0xdead, 1, "10.0.0.1", 5000, 80)))));
  auto drop = fk->Next(10s, true);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->bad, "");
  EXPECT_EQ(drop->cmd, nodekeep::kernel::CMD_REMOVE_LINK_ID);
  EXPECT_EQ(drop->U64(nodekeep::kernel::ATTR_LINK_ID), 0xdeadu);
  EXPECT_TRUE(a.linkMap->Exists(0xa1));
  EXPECT_TRUE(a.linkMap->Exists(0xa2));
  EXPECT_EQ(a.linkMap->CopyResolve().size(), 2u);

  // The control-state dump shows the kernel link connected (the proxy's answers are the
  // stand-in's).
  util::StartTask("userProxy", [&a] { StandInProxy().userProxy({&a.proxy, a.secEvents}); });
  nk::testing::LogCapture logs;
  WriteControlDump(log::Main(), AgentDumpSources(a, parts.controller, parts.security), nullptr,
                   *a.parapetClient, a.proxy);
  EXPECT_TRUE(logs.Wait("INFO Connection to drumlin is CONNECTED"));
  EXPECT_TRUE(logs.Wait("INFO Nodekeep connection to Parapet is DISCONNECTED"));
  EXPECT_TRUE(logs.Wait("INFO Server proxy has no active connections"));
}

// The topology task beside the kernel link: a host process's new link is resolved to the
// process's container and reported to the controller.
TEST(TopologyAgent, HostProcessLinkIsResolvedToItsProcessContainerAndReported) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  cfg::Config c;
  c.ParapetAddress = "127.0.0.1:1";
  c.UseKernel = true;
  c.DisableDocker = true;
  auto& f = KeepForever<containers::testing::Fixture>();
  auto& a = KeepForever<Agent>(c, "/inst", Subsystems{}, f.clock);
  a.hostFacts.initTuple = f.env.initTuple;
  a.hostname = "node1";
  ASSERT_FALSE(a.procs->Start());
  f.env.procs = a.procs.get();
  f.env.pid = 1;
  a.containers = std::make_shared<containers::NamespaceContainerMap>(f.env);
  auto fk = std::shared_ptr<FakeKernel>(&KeepForever<FakeKernel>(), [](FakeKernel*) {});
  // The agent's identities tell the proxy each container's names and roles: a proxy takes them.
  util::StartTask("userProxy", [&a] { StandInProxy().userProxy({&a.proxy, a.secEvents}); });
  auto topo = std::make_shared<AgentTopology>(a, std::make_shared<CertControllerLink>(a), fk);
  topo->InitializeContainerMap(a.containers, a.topologyIPAdded, a.topologyIPRemoved);
  StartTopology(a, topo, f.clock, true);
  ASSERT_TRUE(fk->Next());  // the hello

  const auto rec = nk::testing::TopoLink(0xb1, "10.0.0.2", 80, 1, f.env.initTuple, child);
  ASSERT_TRUE(fk->Send(nk::testing::FamilyFrame(
      FakeKernel::kFamily, 1, nodekeep::kernel::CMD_NEW_LINK, nk::testing::RecordBytes(rec))));
  parapet::MessagePtr link;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!link && std::chrono::steady_clock::now() < until) {
    util::Select(util::Recv(a.parapetClient->queues().mainQueue,
                            [&](parapet::MessagePtr m) {
                              if (m->MsgType == "LinksInfo" && !m->LinksInfo->SrcID.empty()) {
                                link = m;
                              }
                            }),
                 util::Timeout(1s));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(link);
  auto pc = a.containers->ProcessContainer(child);
  ASSERT_FALSE(pc.err) << pc.err.What();
  EXPECT_EQ(link->LinksInfo->SrcID, pc.value->Copy().ContainerID);
  // The link leaves the list of links to resolve once reported; the report may reach the queue
  // a moment before it has left.
  for (int i = 0; i < 250 && !a.linkMap->CopyResolve().empty(); i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(a.linkMap->CopyResolve().empty());
}

}  // namespace
}  // namespace nk::nodekeep
