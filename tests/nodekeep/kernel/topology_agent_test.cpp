// The agent's topology task beside its kernel link: a host process's new link, reported by the
// fake kernel, is resolved to the process's container and reported to the controller.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "nodekeep/agent.h"
#include "nodekeep/topology_task.h"
#include "testing/fake_kernel/fake_kernel.h"
#include "tests/nodekeep/containers/fixture.h"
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
  auto topo = std::make_shared<AgentTopology>(a, fk);
  a.subsystems.topology = topo;
  topo->InitializeContainerMap(a.containers, a.topologyIPAdded, a.topologyIPRemoved);
  a.parapetClient = std::make_shared<parapet::ParapetClient>(
      parapet::ParapetClient::Managers{topo->Links(), topo->Containers(), topo->SniffedCerts(),
                                       nullptr, nullptr},
      a.secEvents);
  util::StartTask("doQvnet", [topo] { topo->doQvnet(); });
  util::StartTask("topology", [topo, &a] {
    topo->topology({a.topologyResync, a.gcBatches, true, nullptr, nullptr});
  });
  util::StartTask("kernelLinkRemoval", [topo, &a, &f] {
    topo->kernelLinkRemoval(a.gcBatches, a.linkRemoval, f.clock.NewTicker(3000s));
  });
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
  EXPECT_TRUE(a.linkMap->CopyResolve().empty());
}

}  // namespace
}  // namespace nk::nodekeep
