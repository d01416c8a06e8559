// Host port bindings, the way back to a container's own address, implicit bindings and pruning.

#include <gtest/gtest.h>

#include <algorithm>

#include "nodekeep/containers/map.h"
#include "tests/nodekeep/containers/fixture.h"

namespace nk::nodekeep::containers {
namespace {

using common::DOCKER_CONTAINER_TYPE;
using common::PortBindingInfo;
using common::PROCESS_CONTAINER_TYPE;
using testing::Fixture;
using testing::Record;
using Ports = std::map<std::string, std::vector<PortBindingInfo>>;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PortBindings, HostBindingsAndTheWayBack) {
  // Host addresses A = 10.0.0.5 and B = 192.168.1.9.
  const struct {
    const char* name;
    Ports ports;
    std::vector<std::string> bindings;
    std::vector<std::pair<std::string, std::string>> inverse;  // host address:port -> answer
  } cases[] = {
      {"all addresses",
       {{"80/tcp", {{"0.0.0.0", "8080"}}}},
       {"10.0.0.5:8080", "192.168.1.9:8080"},
       {{"192.168.1.9:8080", "172.17.0.2:80"},
        {"10.0.0.5:8080", "172.17.0.2:80"},
        {"10.0.0.9:8080", ""},
        {"192.168.1.9:80", ""}}},
      {"empty address",
       {{"80/tcp", {{"", "8080/tcp"}}}},
       {"10.0.0.5:8080", "192.168.1.9:8080"},
       {{"10.0.0.5:8080", "172.17.0.2:80"}}},
      {"specific",
       {{"80/tcp", {{"10.0.0.77", "8080"}}}},
       {"10.0.0.77:8080"},
       {{"10.0.0.77:8080", "172.17.0.2:80"}, {"10.0.0.5:8080", "172.17.0.2:80"}}},
      {"one-character address is specific", {{"80/tcp", {{"x", "1"}}}}, {"x:1"}, {}},
      {"other protocols are listed but never matched",
       {{"53/udp", {{"0.0.0.0", "5353"}}}},
       {"10.0.0.5:5353", "192.168.1.9:5353"},
       {{"10.0.0.5:5353", ""}}},
      {"upper-case TCP key",
       {{"80/TCP", {{"0.0.0.0", "8080"}}}},
       {"10.0.0.5:8080", "192.168.1.9:8080"},
       {{"10.0.0.5:8080", "172.17.0.2:80"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto& m = f.Map();
    auto c = Record(DOCKER_CONTAINER_TYPE, "c", {"172.17.0.2", "172.18.0.2"}, tc.ports);
    ASSERT_FALSE(m.AddDockerContainer(c));
    EXPECT_EQ(Sorted(m.HostPortBindings("c")), tc.bindings);
    for (const auto& [in, want] : tc.inverse) EXPECT_EQ(m.InversePortMap(c, in), want) << in;
  }
}

TEST(PortBindings, NoContainerAddressOrRecord) {
  Fixture f;
  auto& m = f.Map();
  EXPECT_EQ(m.InversePortMap(nullptr, "10.0.0.5:80"), "");
  auto c = Record(DOCKER_CONTAINER_TYPE, "c", {}, {{"80/tcp", {{"0.0.0.0", "8080"}}}});
  ASSERT_FALSE(m.AddDockerContainer(c));
  EXPECT_EQ(m.InversePortMap(c, "10.0.0.5:8080"), "");
  EXPECT_TRUE(m.HostPortBindings("unknown").empty());
}

TEST(PortBindings, ImplicitBindingsOfHostNetworkContainers) {
  Fixture f;
  auto& m = f.Map();
  auto p = Record(PROCESS_CONTAINER_TYPE, "p", {"10.0.0.5"});
  ASSERT_FALSE(m.AddProcessContainer(p, 77, f.env.initTuple));

  EXPECT_EQ(m.AddImplicitPortMap("10.0.0.5", 5432, "p"), p);
  EXPECT_EQ((*(*p)->PortMap)["5432/tcp"], (std::vector<PortBindingInfo>{{"10.0.0.5", "5432"}}));
  EXPECT_EQ(f.sent.Count(), 1u);
  EXPECT_EQ(m.HostPortBindings("p"), std::vector<std::string>{"10.0.0.5:5432"});
  // The same binding again changes nothing and sends nothing.
  EXPECT_EQ(m.AddImplicitPortMap("10.0.0.5", 5432, "p"), nullptr);
  EXPECT_EQ(f.sent.Count(), 1u);
  // Unknown containers are refused, and nothing is sent for them.
  EXPECT_EQ(m.AddImplicitPortMap("10.0.0.5", 1, "nobody"), nullptr);
  EXPECT_EQ(f.sent.Count(), 1u);

  // Deleting the host-network container forgets its implicit bindings: a new container of the
  // same identifier gets the binding again.
  ASSERT_FALSE(m.Del("p"));
  auto p2 = Record(PROCESS_CONTAINER_TYPE, "p", {"10.0.0.5"});
  ASSERT_FALSE(m.AddProcessContainer(p2, 78, f.env.initTuple));
  EXPECT_EQ(m.AddImplicitPortMap("10.0.0.5", 5432, "p"), p2);
}

TEST(PortBindings, NoImplicitBindingForTheAgentsOwnContainer) {
  Fixture f;
  auto& m = f.Map();
  auto self = Record(PROCESS_CONTAINER_TYPE, "self");
  ASSERT_FALSE(m.AddProcessContainer(self, ::getpid(), f.env.initTuple));
  EXPECT_EQ(m.AddImplicitPortMap("10.0.0.5", 80, "self"), nullptr);
  EXPECT_FALSE((*self)->PortMap);
  EXPECT_EQ(f.sent.Count(), 0u);
}

TEST(PortBindings, PruningKeepsLiveBindingsOfBusyHostNetworkContainers) {
  const struct {
    const char* name;
    size_t keys;
    bool pruned;
  } cases[] = {
      {"29 keys", 29, false},
      {"30 keys", 30, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto& m = f.Map();
    auto p = Record(PROCESS_CONTAINER_TYPE, "p");
    ASSERT_FALSE(m.AddProcessContainer(p, 9, f.env.initTuple));
    for (size_t i = 0; i < tc.keys; i++) {
      ASSERT_TRUE(m.AddImplicitPortMap("10.0.0.5", static_cast<uint32_t>(1000 + i), "p"));
    }
    // A key with two bindings of which one is live.
    ASSERT_TRUE(m.AddImplicitPortMap("192.168.1.9", 1000, "p"));
    const BindingSet live = {{"10.0.0.5", "1001"}, {"192.168.1.9", "1000"}};
    auto changed = m.PruneHostPortBindings(live);
    if (!tc.pruned) {
      EXPECT_TRUE(changed.empty());
      EXPECT_EQ((*p)->PortMap->size(), tc.keys);
      continue;
    }
    EXPECT_EQ(changed, std::vector<ContainerPtr>{p});
    EXPECT_EQ(*(*p)->PortMap, (Ports{{"1000/tcp", {{"192.168.1.9", "1000"}}},
                                     {"1001/tcp", {{"10.0.0.5", "1001"}}}}));
    // A pruned binding is not given back: the implicit-binding table still lists it.
    EXPECT_EQ(m.AddImplicitPortMap("10.0.0.5", 1002, "p"), nullptr);
  }
}

TEST(PortBindings, HostNetContainers) {
  Fixture f;
  auto& m = f.Map();
  auto hostWorkload = Record(DOCKER_CONTAINER_TYPE, "hw");
  auto process = Record(PROCESS_CONTAINER_TYPE, "pr");
  ASSERT_FALSE(m.AddDockerContainer(hostWorkload));  // no client: the host's tuple
  ASSERT_FALSE(m.AddProcessContainer(process, 5, {8, 8, 8, 8}));
  ASSERT_FALSE(m.AddServiceEndpointContainer(Record(common::SERVICE_ENDPOINT_CONTAINER_TYPE, "s")));
  EXPECT_EQ(m.HostNetContainers(), (std::vector<ContainerPtr>{hostWorkload, process}));
}

}  // namespace
}  // namespace nk::nodekeep::containers
