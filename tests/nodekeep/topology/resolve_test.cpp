// Link resolution: which container owns a queued link, what is written into the link and the
// container, the Kafka rule, and links that have to wait.

#include <gtest/gtest.h>

#include "tests/nodekeep/log_capture.h"
#include "tests/nodekeep/topology/fixture.h"

namespace nk::nodekeep::topology {
namespace {

using containers::testing::OwnTuple;
using containers::testing::Record;
using testing::Child;
using testing::Fixture;
using testing::Link;

struct Case {
  const char* name;
  bool disableDocker;
  bool workloadTuple;  // the link's tuple is the workload container's (else the init tuple)
  const char* type;
  uint64_t port;
  const char* l7;
  bool hostNet;
  const char* destIP;  // of an ACCEPT link
  const char* owner;   // "c1", "process" (the child's process container)
  const char* wantL7;
  std::vector<std::string> bound;  // host bindings recorded for the owner
};

class ResolveRules : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveRules, OwnerAndFields) {
  const Case& tc = GetParam();
  Fixture fx(tc.disableDocker);
  fx.engine.Start();
  fx.engine.Add("c1");
  fx.ConnectEngine();
  ASSERT_FALSE(fx.containerMap->AddDockerContainer(Record(common::DOCKER_CONTAINER_TYPE, "c1")));
  Child child;
  auto topo = fx.Make();

  auto rec = Link(7, tc.type, tc.port, child.pid, tc.l7);
  if (std::string(tc.type) == "ACCEPT") rec->DestIP = tc.destIP;
  fx.links->Add(7, rec);
  if (tc.hostNet) fx.links->SetHostNet(7);
  const auto tuple = tc.workloadTuple ? OwnTuple() : fx.env.initTuple;
  fx.links->SetResolve(7, tuple, child.pid);

  EXPECT_FALSE(topo->Resolve());
  EXPECT_TRUE(fx.links->CopyResolve().empty());

  std::string ownerID = tc.owner;
  if (ownerID == "process") {
    auto pc = fx.containerMap->ProcessContainer(child.pid);
    ASSERT_FALSE(pc.err) << pc.err.What();
    ownerID = pc.value->Copy().ContainerID;
  }
  const bool connect = std::string(tc.type) == "CONNECT";
  EXPECT_EQ(connect ? rec->SrcID : rec->DestID, ownerID);
  EXPECT_EQ(rec->L7Protocol, tc.wantL7);
  auto owner = fx.containerMap->ContainerByID(ownerID);
  ASSERT_TRUE(owner);
  const std::string learned = connect ? "172.17.0.9" : tc.destIP;
  if (!learned.empty()) {  // host addresses a process container has from the start
    auto ips = owner->Copy().ContainerIPs;
    EXPECT_NE(std::find(ips.begin(), ips.end(), learned), ips.end());
    EXPECT_EQ(fx.ids->Count("ip " + learned, ownerID), learned == "10.0.0.5" ? 0 : 1);
  }
  for (const auto& b : tc.bound) EXPECT_EQ(fx.ids->Count("bound " + b, ownerID), 1) << b;
  auto sent = fx.Take("LinksInfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->LinksInfo, common::Ref<common::LinksInfo>(rec));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ResolveRules, ::testing::Values(
  //   name                                              noDocker wl   type      port   l7                  hostNet destIP       owner      wantL7              bound
  Case{"KafkaPortUnknownBecomesKafka",                   false,  true,  "CONNECT", 9092, "UNKNOWN_L7_PROTO", false, "",          "c1",      "Kafka",            {}},
  Case{"KafkaPortLearnedHTTPStays",                      false,  true,  "CONNECT", 9092, "HTTP",             false, "",          "c1",      "HTTP",             {}},
  Case{"OtherPortStaysUnknown",                          false,  true,  "CONNECT", 80,   "UNKNOWN_L7_PROTO", false, "",          "c1",      "UNKNOWN_L7_PROTO", {}},
  Case{"AcceptOnKafkaPortKeepsProtocol",                 false,  true,  "ACCEPT",  9092, "UNKNOWN_L7_PROTO", false, "172.17.0.3", "c1",     "UNKNOWN_L7_PROTO", {}},
  Case{"HostProcessLinkGoesToProcessContainer",          false,  false, "CONNECT", 9092, "UNKNOWN_L7_PROTO", false, "",          "process", "Kafka",            {}},
  Case{"DockerDisabledEveryLinkIsAProcessLink",          true,   true,  "CONNECT", 80,   "MYSQL",            false, "",          "process", "MYSQL",            {}},
  Case{"HostNetAcceptWithAddressBindsIt",                false,  false, "ACCEPT",  8080, "HTTP",             true,  "10.0.0.5",  "process", "HTTP",             {"10.0.0.5:8080"}},
  Case{"HostNetAcceptWithoutAddressBindsEveryHostAddress", false, false, "ACCEPT", 8080, "HTTP",             true,  "",          "process", "HTTP",             {"10.0.0.5:8080", "192.168.1.9:8080"}}),
  [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Resolve, WorkloadLinkWaitsForItsContainerAndAsksForTheRuntime) {
  nk::testing::LogCapture logs;
  Fixture fx;
  auto topo = fx.Make();
  fx.links->Add(9, Link(9, "CONNECT", 80, 77));
  fx.links->SetResolve(9, OwnTuple(), 77);
  // No runtime client: the pass says so, and the link stays queued.
  EXPECT_TRUE(topo->Resolve());
  EXPECT_EQ(fx.links->CopyResolve().size(), 1u);
  EXPECT_TRUE(logs.Wait("could not yet resolve link 0000000000000009 of docker container: NS {"));
  EXPECT_TRUE(fx.Take("LinksInfo").empty());

  // The container appears: the next pass resolves it.
  fx.engine.Start();
  fx.engine.Add("c1");
  fx.ConnectEngine();
  ASSERT_FALSE(fx.containerMap->AddDockerContainer(Record(common::DOCKER_CONTAINER_TYPE, "c1")));
  EXPECT_FALSE(topo->Resolve());
  EXPECT_TRUE(fx.links->CopyResolve().empty());
  EXPECT_EQ(fx.links->Get(9)->SrcID, "c1");
  EXPECT_EQ(fx.Take("LinksInfo").size(), 1u);
}

TEST(Resolve, DeletedLinkLeavesTheQueueUnsent) {
  nk::testing::LogCapture logs;
  Fixture fx;
  auto topo = fx.Make();
  fx.links->Add(3, Link(3, "CONNECT", 80, 77));
  fx.links->SetResolve(3, fx.env.initTuple, 77);
  fx.links->Del({3});
  EXPECT_FALSE(topo->Resolve());
  EXPECT_TRUE(fx.links->CopyResolve().empty());
  EXPECT_TRUE(fx.Take("LinksInfo").empty());
}

TEST(AssociateIPtoContainer, NewAddressOnlyOnce) {
  Fixture fx;
  auto topo = fx.Make();
  auto c = Record(common::PROCESS_CONTAINER_TYPE, "p1");
  topo->AssociateIPtoContainer("", c);
  topo->AssociateIPtoContainer("172.17.0.4", nullptr);
  topo->AssociateIPtoContainer("172.17.0.4", c);
  topo->AssociateIPtoContainer("172.17.0.4", c);
  EXPECT_EQ(c->Copy().ContainerIPs, std::vector<std::string>{"172.17.0.4"});
  EXPECT_EQ(fx.ids->Count("ip 172.17.0.4", "p1"), 1);
  EXPECT_EQ(fx.ids->Count("roles", "p1"), 1);
  EXPECT_EQ(fx.ids->Count("server", "p1"), 1);
  EXPECT_EQ(fx.Take("ContainerEventsInfo").size(), 1u);
}

}  // namespace
}  // namespace nk::nodekeep::topology
