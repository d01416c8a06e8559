// The start handler on a fake engine: roles and service at start, the stop's collection, and the
// "MYSQL" recycle window across a restart in the same namespaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "k8s/k8s.h"
#include "testing/kubelet/fake_kubelet.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/nodekeep/topology/fixture.h"

namespace nk::nodekeep::topology {
namespace {

using namespace std::chrono_literals;
using containers::testing::OwnTuple;
using testing::Eventually;
using testing::Fixture;
using testing::Link;

ContainerEvent Event(const std::string& id, const char* action) {
  ContainerEvent e;
  e.ContainerID = id;
  e.ContainerName = id;
  e.Action = action;
  return e;
}

struct Handler : Fixture {
  Handler() {
    env.kernel = false;  // no remover: the batches are dropped
    engine.Start();
    ConnectEngine();
    topo = Make();
  }
  void Handle(const std::string& id, const char* action) {
    if (std::string(action) == "START") engine.Add(id);
    topo->handleStartStop(Event(id, action), gc, restore);
    // A start's link task runs on its own; let it finish before the test goes on.
    Eventually([] {
      for (const auto& t : util::ListTasks()) {
        if (t.name == "startedContainerLinks") return false;
      }
      return true;
    });
  }
  util::ChanPtr<LinkBatch> gc = util::MakeChan<LinkBatch>();
  util::ChanPtr<bool> restore = util::MakeChan<bool>();
};

TEST(StartHandler, StartRecordsTheContainerAndAssignsServiceOnlyOnceTheCAIsKnown) {
  Handler h;
  h.Handle("c1", "START");
  ASSERT_TRUE(h.containerMap->ContainerByID("c1"));
  EXPECT_EQ(h.containerMap->NSTuple("c1").first, OwnTuple());
  EXPECT_EQ(h.ids->Count("roles", "c1"), 1);
  auto sent = h.Take("ContainerEventsInfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->ContainerEventsInfo->Action, "START");

  h.ids->ready = true;
  h.Handle("c2", "START");
  EXPECT_TRUE(Eventually([&] { return h.ids->Count("service", "c2") == 1; }));
  EXPECT_EQ(h.ids->Count("service", "c1"), 0);
  EXPECT_EQ(h.Take("ContainerEventsInfo").size(), 1u);

  h.Handle("c1", "PAUSE");  // neither start nor stop: nothing
  EXPECT_TRUE(h.Take("ContainerEventsInfo").empty());
}

TEST(StartHandler, StopCollectsTheContainersLinksAndRecyclesYoungMysqlLinks) {
  nk::testing::LogCapture logs;
  Handler h;
  h.Handle("c1", "START");
  auto old = Link(3, "CONNECT", 3306, 77, "MYSQL");
  auto young = Link(1, "CONNECT", 3306, 77, "MYSQL");
  auto http = Link(2, "CONNECT", 80, 77, "HTTP");
  auto other = Link(4, "CONNECT", 80, 77, "HTTP");
  old->SrcID = young->SrcID = http->SrcID = "c1";
  other->SrcID = "c9";
  h.links->Add(3, old);  // 15 s before the stop
  h.f.clock.Advance(10s);
  h.links->Add(1, young);  // 5 s before the stop
  h.links->Add(2, http);
  h.links->Add(4, other);
  h.f.clock.Advance(5s);
  h.Take("ContainerEventsInfo");

  h.Handle("c1", "STOP");
  EXPECT_TRUE(h.links->Exists(1));  // in the bin
  EXPECT_FALSE(h.links->Exists(2));
  EXPECT_FALSE(h.links->Exists(3));
  EXPECT_TRUE(h.links->Exists(4));
  EXPECT_FALSE(h.containerMap->ContainerByID("c1"));
  EXPECT_EQ(h.ids->Count("stopped", "c1"), 1);
  EXPECT_TRUE(logs.Wait("adding link 1 to recycle bin"));
  std::vector<std::string> discarded;
  for (const auto& m : h.Take("DiscardLinks")) {
    discarded.insert(discarded.end(), m->DiscardLinks.begin(), m->DiscardLinks.end());
  }
  std::sort(discarded.begin(), discarded.end());
  EXPECT_EQ(discarded, (std::vector<std::string>{"0000000000000002", "0000000000000003"}));
  auto recycled = h.links->GetRecycle(OwnTuple());
  EXPECT_EQ(recycled.inactive, std::vector<uint64_t>{1});

  // The link shows activity while in the bin; a container starts in the same namespaces and
  // takes it over.
  h.links->SetActive(1);
  h.Handle("c2", "START");
  EXPECT_TRUE(logs.Wait("re-assigning link 1 to newly started container"));
  EXPECT_TRUE(Eventually([&] { return h.links->Get(1)->SrcID == "c2"; }));
  EXPECT_TRUE(h.links->GetRecycle(OwnTuple()).active.empty());
}

TEST(StartHandler, InactiveRecycledLinkIsOnlyTakenOutOfTheBin) {
  nk::testing::LogCapture logs;
  Handler h;
  h.Handle("c1", "START");
  auto young = Link(1, "CONNECT", 3306, 77, "MYSQL");
  young->SrcID = "c1";
  h.links->Add(1, young);
  h.Handle("c1", "STOP");
  ASSERT_EQ(h.links->GetRecycle(OwnTuple()).inactive, std::vector<uint64_t>{1});
  h.Handle("c2", "START");
  EXPECT_TRUE(logs.Wait("removing link 1 from recycle bin"));
  EXPECT_TRUE(h.links->Exists(1));
  EXPECT_EQ(h.links->Get(1)->SrcID, "c1");
  EXPECT_EQ(logs.Count("re-assigning link 1"), 0);
}

TEST(RestoreDocker, AttemptsWithinOneSecondCostOneSetUp) {
  nk::testing::LogCapture logs;
  Fixture fx;
  fx.engine.Start();
  fx.engine.fake->Server().Handle("/_ping", [](testdocker::FakeConn& c) { c.Respond(500, "no"); });
  auto topo = fx.Make();
  auto out = util::MakeChan<Topology::Restored>(1);
  // The ping gives up after 50 ms: on a loaded machine the fake engine may count the request only
  // after that, so the count is awaited.
  auto pings = [&](int atLeast) {
    for (int i = 0; i < 1000 && fx.engine.fake->Server().Hits("/_ping") < atLeast; i++)
      std::this_thread::sleep_for(10ms);
    return fx.engine.fake->Server().Hits("/_ping");
  };
  fx.OnRuntimeSocket([&] {
    topo->restoreDocker(out);
    topo->restoreDocker(out);
    EXPECT_EQ(pings(1), 1);
    fx.f.clock.Advance(1s);
    topo->restoreDocker(out);
    EXPECT_EQ(pings(2), 2);
  });
  // Only the first failure of a run is logged.
  EXPECT_EQ(logs.Count("failed to connect to docker, will keep trying: "), 1);
  EXPECT_FALSE(fx.containerMap->DockerClient());
}

// Kubelet mode: a started container takes its pod's labels and address from the pod list, and its
// stop removes its pod entry.
TEST(StartHandler, KubeletPodLabelsAndAddressAtStartPodEntryGoneAtStop) {
  testkubelet::FakeKubelet kubelet;
  kubelet.SetPods(testkubelet::PodList({testkubelet::PodJSON(
      "web-1", "uid-web", R"({"app":"web"})", "default", "10.244.0.7", {}, {"docker://c1"})}));
  Handler h;
  auto pods = std::make_shared<k8s::PodMap>();
  auto client = std::make_shared<k8s::Kubelet>(k8s::KubeletSettings{true, kubelet.Addr(), 2s},
                                               *pods, h.f.clock);
  h.env.kubelet = client;
  h.env.pods = pods;
  h.topo = Topology::New(h.env);
  h.Handle("c1", "START");
  auto c = h.containerMap->ContainerByID("c1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetLabel("app").first, "web");
  const auto ips = c->Copy().ContainerIPs;
  EXPECT_NE(std::find(ips.begin(), ips.end(), "10.244.0.7"), ips.end());
  EXPECT_TRUE(pods->Lookup("c1"));
  h.Handle("c1", "STOP");
  EXPECT_FALSE(pods->Lookup("c1"));
}

}  // namespace
}  // namespace nk::nodekeep::topology
