// The container map against a real Docker daemon (testing/docker/harness.h): a started busybox
// container is found by the namespace tuple of its processes, with its labels, addresses and port
// bindings, and both ways of reading its namespaces agree with /proc.

#include <gtest/gtest.h>

#include <algorithm>

#include "clustermgr/dockermgr/dockercm.h"
#include "nodekeep/containers/map.h"
#include "testing/docker/harness.h"
#include "tests/nodekeep/containers/fixture.h"

namespace nk::nodekeep::containers {
namespace {

using namespace std::chrono_literals;
using clustermgr::dockermgr::EngineClient;
using testdocker::DockerHost;
using testing::Fixture;

TEST(ContainerMapDocker, StartedContainerIsFoundByItsProcessesTuple) {
  if (auto why = DockerHost::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto host = DockerHost::Start();
  // A bridge network of the daemon's own namespace, so the container has an address and a
  // published port.
  host->Docker({"network", "create", "nkbr"});
  const std::string id =
      host->Docker({"run", "-d", "--network", "nkbr", "-p", "8080:80", "--name", "web", "-l",
                    "team=blue", DockerHost::kImage, "sleep", "1000"});
  auto client = EngineClient::New(host->Endpoint(), 10s);
  ASSERT_FALSE(client.err) << client.err.What();

  // The start record as the runtime event handler builds it.
  auto start = clustermgr::dockermgr::BuildStartRecord(*client.value, id);
  ASSERT_FALSE(start.err) << start.err.What();
  auto c = safe::NewContainerEventsInfo(
      common::DOCKER_CONTAINER_TYPE,
      std::make_shared<common::ContainerEventsInfo>(std::move(start.value)));

  Fixture f;
  f.env.initTuple = testing::OwnTuple();
  auto& m = f.Map();
  m.SetDockerClient(client.value);
  ASSERT_FALSE(m.AddDockerContainer(c));

  auto inspect = client.value->ContainerInspect(id);
  ASSERT_FALSE(inspect.err);
  auto fromProc = TgidNamespaces(static_cast<int32_t>(inspect.value.Pid));
  ASSERT_FALSE(fromProc.err) << fromProc.err.What();
  EXPECT_NE(fromProc.value, f.env.initTuple);
  EXPECT_EQ(m.DockerContainer(fromProc.value).value, c);
  EXPECT_EQ(m.ContainerByID(id), c);
  EXPECT_FALSE(m.NetEqualsHost(id));
  EXPECT_EQ(m.NodekeepContainerID(), "");

  auto rec = c->Copy();
  EXPECT_EQ(rec.Labels->at("team"), "blue");
  EXPECT_EQ(rec.Labels->at("com.sorvelops.hosttag.team"), "blue");
  EXPECT_EQ(rec.Labels->count("com.sorvelops.hosttag.site_name"), 0u);
  ASSERT_EQ(rec.ContainerIPs.size(), 1u);
  EXPECT_FALSE(rec.ContainerIPs[0].empty());
  ASSERT_TRUE(rec.PortMap);
  ASSERT_TRUE(rec.PortMap->count("80/tcp"));
  const auto& bindings = rec.PortMap->at("80/tcp");
  EXPECT_NE(std::find(bindings.begin(), bindings.end(), common::PortBindingInfo{"0.0.0.0", "8080"}),
            bindings.end());
  auto hp = m.HostPortBindings(id);
  EXPECT_NE(std::find(hp.begin(), hp.end(), "10.0.0.5:8080"), hp.end());
  EXPECT_EQ(m.InversePortMap(c, "192.168.1.9:8080"), rec.ContainerIPs[0] + ":80");

  // Both ways of reading the namespaces agree with /proc.
  auto byInspect = namespacesFromInspect(f.procs.facts(), *client.value, id);
  ASSERT_FALSE(byInspect.err) << byInspect.err.What();
  EXPECT_EQ(byInspect.value, fromProc.value);
  auto byTop = namespacesFromTop(*client.value, id);
  ASSERT_FALSE(byTop.err) << byTop.err.What();
  EXPECT_EQ(byTop.value, fromProc.value);
  EXPECT_TRUE(namespacesFromTop(*client.value, "no-such-container").err);

  // Stopped and deleted, it is gone from every table.
  host->Docker({"rm", "-f", id});
  ASSERT_FALSE(m.Del(id));
  EXPECT_TRUE(m.DockerContainer(fromProc.value).err);
  EXPECT_FALSE(m.Exists(id));
}

}  // namespace
}  // namespace nk::nodekeep::containers
