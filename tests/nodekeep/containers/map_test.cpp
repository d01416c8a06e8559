// The container directory's tables, own-container detection, host facts, copies and the tuple
// read from a process list.

#include "nodekeep/containers/map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "tests/nodekeep/containers/fixture.h"

namespace nk::nodekeep::containers {
namespace {

using namespace std::chrono_literals;
using common::DOCKER_CONTAINER_TYPE;
using common::PROCESS_CONTAINER_TYPE;
using common::SERVICE_ENDPOINT_CONTAINER_TYPE;
using testing::Fixture;
using testing::Record;

const char* kSiteTag = "com.sorvelops.hosttag.site_name";
const char* kTeamTag = "com.sorvelops.hosttag.team";

TEST(ContainerMap, EmptyMapAnswersNothing) {
  Fixture f;
  auto& m = f.Map();
  EXPECT_TRUE(m.AllContainers().empty());
  EXPECT_EQ(m.ContainerByID("x"), nullptr);
  EXPECT_FALSE(m.Exists("x"));
  EXPECT_FALSE(m.NetEqualsHost("x"));
  EXPECT_FALSE(m.Del("x"));
  EXPECT_EQ(m.DockerContainer({1, 2, 3, 4}).err.What(),
            "Unknown container for namespace tuple {1 2 3 4}");
  EXPECT_EQ(m.ProcessContainer(77777777).err.What(), "Unknown container for tgid 77777777");
  EXPECT_EQ(m.AddLabels("x", {}).err.What(), "no labels");
  EXPECT_EQ(m.AddLabels("x", {{"a", "1"}}).err.What(), "unknown container");
  EXPECT_EQ(m.AddDockerContainer(nullptr).What(), "nil container");
  EXPECT_EQ(m.AddProcessContainer(nullptr, 1, {}).What(), "nil container");
  EXPECT_EQ(m.AddServiceEndpointContainer(nullptr).What(), "nil container");
  EXPECT_EQ(m.CopyContainer(nullptr).err.What(), "nil container");
  EXPECT_EQ(m.NodekeepContainerID(), "");
}

TEST(ContainerMap, KindsAreFoundByTheirKeysAndListedInOrder) {
  Fixture f;
  auto& m = f.Map();
  auto w = Record(DOCKER_CONTAINER_TYPE, "w");
  auto p = Record(PROCESS_CONTAINER_TYPE, "p");
  auto s = Record(SERVICE_ENDPOINT_CONTAINER_TYPE, "s");
  ASSERT_FALSE(m.AddDockerContainer(w));  // no Docker client: the host's tuple
  ASSERT_FALSE(m.AddProcessContainer(p, 4242, {9, 9, 9, 9}));
  ASSERT_FALSE(m.AddServiceEndpointContainer(s));

  EXPECT_EQ(m.DockerContainer(f.env.initTuple).value, w);
  EXPECT_EQ(m.NSTuple("w"), std::make_pair(f.env.initTuple, true));
  EXPECT_TRUE(m.NetEqualsHost("w"));
  EXPECT_EQ(m.Tgid("p"), std::make_pair(int32_t{4242}, true));
  EXPECT_EQ(m.NSTuple("p"), std::make_pair(Tuple{9, 9, 9, 9}, true));
  EXPECT_FALSE(m.NetEqualsHost("p"));  // its own network namespace
  EXPECT_EQ(m.ProcessContainer(4242).value, p);
  EXPECT_TRUE(m.Exists("w"));
  EXPECT_TRUE(m.Exists("p"));
  EXPECT_FALSE(m.Exists("s"));  // service endpoints do not count
  for (auto [id, c] : {std::pair{"w", w}, {"p", p}, {"s", s}}) EXPECT_EQ(m.ContainerByID(id), c);
  EXPECT_EQ(m.AllContainers(), (std::vector<ContainerPtr>{w, p, s}));

  for (const char* id : {"w", "p", "s"}) {
    EXPECT_FALSE(m.Del(id));
    EXPECT_EQ(m.ContainerByID(id), nullptr) << id;
  }
  EXPECT_FALSE(m.NetEqualsHost("w"));
  // The host tuple's workload slot is shared by every host-network container and is never freed
  // by a deletion.
  EXPECT_EQ(m.AllContainers(), std::vector<ContainerPtr>{w});
}

TEST(ContainerMap, LookupByIdentifierStopsAtTheFirstTableThatHasIt) {
  Fixture f;
  auto& m = f.Map();
  auto p1 = Record(PROCESS_CONTAINER_TYPE, "p1");
  auto p2 = Record(PROCESS_CONTAINER_TYPE, "p2");
  ASSERT_FALSE(m.AddProcessContainer(p1, 10, {}));
  ASSERT_FALSE(m.AddProcessContainer(p2, 10, {}));  // takes process 10's slot
  EXPECT_EQ(m.ContainerByID("p1"), p2);
  ASSERT_FALSE(m.AddServiceEndpointContainer(Record(SERVICE_ENDPOINT_CONTAINER_TYPE, "p1")));
  // p1 is still in the process-ID table, so the service endpoint of that name is not looked at.
  ASSERT_FALSE(m.Del("p2"));
  EXPECT_EQ(m.ContainerByID("p1"), nullptr);
}

TEST(ContainerMap, WorkloadContainersOnTheHostTuple) {
  Fixture f;
  f.env.initTuple = {7, 7, 7, 7};
  auto& m = f.Map();
  // Without a Docker client every workload container is given the host's tuple.
  auto a = Record(DOCKER_CONTAINER_TYPE, "a");
  auto b = Record(DOCKER_CONTAINER_TYPE, "b");
  ASSERT_FALSE(m.AddDockerContainer(a));
  ASSERT_FALSE(m.AddDockerContainer(b));
  EXPECT_EQ(m.ContainerByID("a"), b);  // the later one holds the tuple's slot
  EXPECT_TRUE(m.Exists("a"));
  // The tuple is the host's: deleting leaves the host tuple's slot alone.
  ASSERT_FALSE(m.Del("a"));
  EXPECT_EQ(m.DockerContainer({7, 7, 7, 7}).value, b);
  EXPECT_EQ(m.ContainerByID("b"), b);
}

TEST(ContainerMap, OwnContainerDetectionAndHostTags) {
  const Tuple own = testing::OwnTuple();
  const struct {
    const char* name;
    bool accessTier;
    bool ownTuple;  // the host's tuple (given to workload containers without a client) is ours
    bool wantOwn;
    bool wantSite;
  } cases[] = {
      {"own container, access tier", true, true, true, true},
      {"own container, not access tier", false, true, true, false},
      {"other container, access tier", true, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.env.accessTier = tc.accessTier;
    f.env.initTuple = tc.ownTuple ? own : Tuple{1, 2, 3, 4};
    auto& m = f.Map();
    auto c = Record(DOCKER_CONTAINER_TYPE, "c");
    (*c)->Labels->emplace("com.sorvelops.hosttag.stale", "x");
    ASSERT_FALSE(m.AddDockerContainer(c));
    EXPECT_EQ(m.NodekeepContainerID(), tc.wantOwn ? "c" : "");
    EXPECT_EQ(c->GetLabel(kTeamTag).first, "blue");
    EXPECT_EQ(c->GetLabel(kSiteTag).second, tc.wantSite);
    EXPECT_FALSE(c->GetLabel("com.sorvelops.hosttag.stale").second);

    // A later container with the same tuple is labelled like any other.
    auto d = Record(DOCKER_CONTAINER_TYPE, "d");
    ASSERT_FALSE(m.AddDockerContainer(d));
    EXPECT_EQ(m.NodekeepContainerID(), tc.wantOwn ? "c" : "");
    EXPECT_FALSE(d->GetLabel(kSiteTag).second);
    // Removing the agent's container does not forget it.
    ASSERT_FALSE(m.Del("c"));
    EXPECT_EQ(m.NodekeepContainerID(), tc.wantOwn ? "c" : "");
  }
}

TEST(ContainerMap, OwnProcessContainerAndServiceEndpointTags) {
  Fixture f;
  f.env.accessTier = true;
  auto& m = f.Map();
  auto other = Record(PROCESS_CONTAINER_TYPE, "other");
  ASSERT_FALSE(m.AddProcessContainer(other, 1, {}));
  EXPECT_FALSE(other->GetLabel(kSiteTag).second);
  auto self = Record(PROCESS_CONTAINER_TYPE, "self");
  ASSERT_FALSE(m.AddProcessContainer(self, ::getpid(), {}));
  EXPECT_EQ(m.NodekeepContainerID(), "self");
  EXPECT_EQ(self->GetLabel(kSiteTag).first, "paris");
  auto ep = Record(SERVICE_ENDPOINT_CONTAINER_TYPE, "ep");
  ASSERT_FALSE(m.AddServiceEndpointContainer(ep));
  EXPECT_EQ(ep->GetLabel(kSiteTag).first, "paris");
  EXPECT_EQ(ep->GetLabel(kTeamTag).first, "blue");
}

TEST(ContainerMap, ProcessContainerGoesToTheApplicationRoot) {
  Fixture f;
  auto& m = f.Map();
  const int32_t root = ::getpid();  // must live for the cache to answer
  f.procs.tgids().Add(99999999, root, "app", nullptr);
  EXPECT_EQ(m.ProcessContainer(99999999).err.What(),
            "Unknown container for tgid " + std::to_string(root));
  auto c = Record(PROCESS_CONTAINER_TYPE, "app");
  ASSERT_FALSE(m.AddProcessContainer(c, root, {}));
  EXPECT_EQ(m.ProcessContainer(99999999).value, c);
}

TEST(ContainerMap, AddLabelsReportsChanges) {
  Fixture f;
  auto& m = f.Map();
  ASSERT_FALSE(m.AddProcessContainer(Record(PROCESS_CONTAINER_TYPE, "p"), 3, {}));
  EXPECT_TRUE(m.AddLabels("p", {{"a", "1"}}).value);
  EXPECT_FALSE(m.AddLabels("p", {{"a", "1"}}).value);
  EXPECT_TRUE(m.AddLabels("p", {{"a", "2"}}).value);
  EXPECT_EQ(m.ContainerByID("p")->GetLabel("a").first, "2");
}

TEST(ContainerMap, CopiesAreDeepAndNeverChangeTheStoredRecord) {
  Fixture f;
  auto& m = f.Map();
  auto c = Record(DOCKER_CONTAINER_TYPE, "c", {"172.17.0.2"}, {{"80/tcp", {{"0.0.0.0", "8080"}}}});
  ASSERT_FALSE(m.AddDockerContainer(c));
  // The caller passes a record of its own that only names the stored one.
  auto name = std::make_shared<common::ContainerEventsInfo>();
  name->ContainerID = "c";
  auto copy = m.CopyContainer(name);
  ASSERT_FALSE(copy.err);
  EXPECT_EQ(copy.value->ContainerIPs, std::vector<std::string>{"172.17.0.2"});
  (*copy.value->PortMap)["80/tcp"].push_back({"1.1.1.1", "1"});
  copy.value->Labels->emplace("x", "y");
  EXPECT_EQ((*(*c)->PortMap)["80/tcp"].size(), 1u);
  EXPECT_FALSE(c->GetLabel("x").second);

  auto unknown = std::make_shared<common::ContainerEventsInfo>();
  unknown->ContainerID = "elsewhere";
  unknown->PortMap.emplace();
  auto ucopy = m.CopyContainer(unknown);
  ASSERT_FALSE(ucopy.err);
  EXPECT_EQ(ucopy.value->ContainerID, "elsewhere");
  EXPECT_NE(ucopy.value, unknown);
  (*ucopy.value->PortMap)["1/tcp"] = {};
  EXPECT_TRUE(unknown->PortMap->empty());
}

TEST(ContainerMap, HostFactsAreCachedAndRefreshedOnSignalOrAge) {
  Fixture f;
  auto& m = f.Map();
  EXPECT_EQ(f.host.calls, 1);  // Initialize collects them
  auto h = m.HostInfo();
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.value.Hostname, "node1");
  EXPECT_EQ(f.host.calls, 1);
  EXPECT_TRUE(m.HostIP("10.0.0.5"));

  f.host.ips = {"10.0.0.6"};
  f.added->send(true);
  EXPECT_EQ(m.HostInfo().value.IPs, std::vector<std::string>{"10.0.0.6"});
  EXPECT_EQ(f.host.calls, 2);
  // A removed address still counts as a host address until the next Initialize.
  EXPECT_TRUE(m.HostIP("10.0.0.5"));
  EXPECT_TRUE(m.HostIP("10.0.0.6"));

  f.host.ips = {"10.0.0.7"};
  f.clock.Advance(1799s);
  EXPECT_EQ(m.HostInfo().value.IPs, std::vector<std::string>{"10.0.0.6"});
  f.clock.Advance(1s);
  EXPECT_EQ(m.HostInfo().value.IPs, std::vector<std::string>{"10.0.0.7"});

  // A failed refresh returns its error and keeps the cache and its age.
  f.host.err = "no interfaces";
  f.removed->send(true);
  EXPECT_EQ(m.HostInfo().err.What(), "no interfaces");
  f.host.err.clear();
  f.host.ips = {"10.0.0.8"};
  EXPECT_EQ(m.HostInfo().value.IPs, std::vector<std::string>{"10.0.0.7"});

  m.Initialize(f.added, f.removed);
  EXPECT_FALSE(m.HostIP("10.0.0.5"));
  EXPECT_TRUE(m.HostIP("10.0.0.8"));
}

TEST(ContainerMap, OwnTupleIsReadAtInitialize) {
  Fixture f;
  f.env.initTuple = testing::OwnTuple();
  auto& m = f.Map();
  ASSERT_FALSE(m.AddDockerContainer(Record(DOCKER_CONTAINER_TYPE, "me")));
  EXPECT_EQ(m.NodekeepContainerID(), "me");
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
  EXPECT_EQ(TgidNamespaces(::getpid()).value.Net_ns, static_cast<uint32_t>(st.st_ino));
  auto missing = TgidNamespaces(std::numeric_limits<int32_t>::max());  // above any pid_max
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.value, Tuple{});
}

TEST(ContainerMap, TupleFromProcessList) {
  using clustermgr::dockermgr::DockerTop;
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    Tuple want;
    std::string err;
  } cases[] = {
      {"five fields",
       {{"12", "4026531836", "4026531840", "4026531839", "4026531838"}},
       {4026531836, 4026531840, 4026531839, 4026531838},
       ""},
      {"dash is zero", {{"12", "-", "5", "-", "7"}}, {0, 5, 0, 7}, ""},
      {"only the first row", {{"1", "2", "3", "4", "5"}, {"x"}}, {2, 3, 4, 5}, ""},
      {"four fields", {{"1", "2", "3", "4"}}, {}, "Incorrect number of values 4 from docker top"},
      {"six fields",
       {{"1", "2", "3", "4", "5", "6"}},
       {},
       "Incorrect number of values 6 from docker top"},
      {"no rows", {}, {}, "No processes found for container c1"},
      {"not a number",
       {{"1", "x", "3", "4", "5"}},
       {},
       "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"over 32 bits",
       {{"1", "4294967296", "3", "4", "5"}},
       {},
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"negative",
       {{"1", "-1", "3", "4", "5"}},
       {},
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DockerTop top;
    top.Processes = tc.rows;
    auto r = TupleFromTop(top, "c1");
    EXPECT_EQ(r.err.What(), tc.err);
    if (tc.err.empty()) {
      EXPECT_EQ(r.value, tc.want);
    }
  }
}

}  // namespace
}  // namespace nk::nodekeep::containers
