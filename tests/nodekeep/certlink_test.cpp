// The certificate side of the controller link over the agent's real container directory: the
// addresses and labels come from the directory, the hand-offs go to the agent's proxy queues.
#include "nodekeep/certlink.h"

#include <gtest/gtest.h>

#include "keypair/keypair.h"
#include "nodekeep/containers/pseudo.h"
#include "testing/certs/certworld.h"
#include "testing/certs/testca.h"
#include "tests/nodekeep/containers/fixture.h"

namespace nk::nodekeep {
namespace {

using Strings = std::vector<std::string>;

TEST(CertControllerLink, OverTheContainerDirectory) {
  if (!testing::HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  containers::testing::Fixture fx;
  util::VirtualClock clock;
  Agent a(cfg::Config{}, "/inst", Subsystems{}, clock);
  a.containers = std::shared_ptr<containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
  CertControllerLink link(a);
  testing::RecordingProxy proxy(a.proxy);
  testing::TestCA ca;

  auto w = containers::testing::Record(common::DOCKER_CONTAINER_TYPE, "w1", {"172.17.0.2"},
                                       {{"443/tcp", {{"0.0.0.0", "8443"}}}});
  ASSERT_FALSE(fx.Map().AddDockerContainer(w));
  const Strings proxyIPs = containers::IPsForProxy(fx.Map(), w);
  ASSERT_FALSE(proxyIPs.empty());

  // Client identity: the request is filed (no controller to send it to), signed, taken, and
  // handed to the proxy with the container's addresses.
  ASSERT_FALSE(link.Workload().sendClientCSR("w1", w, {"web"}, {1}));
  auto pending = link.Requests().AllClientInfo();
  ASSERT_EQ(pending.rids.size(), 1u);
  auto cert = ca.Sign(pending.csrs[0]);
  ASSERT_FALSE(cert.err) << cert.err.What();
  link.ReceiveCert({.ID = pending.rids[0], .CertPEM = cert.cert});
  auto client = proxy.Wait(0, 2);
  ASSERT_EQ(client.size(), 2u);
  auto ci = proxy.Of(0, USER_PROXY_CERT_INFO);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0]->UserProxyCertInfo->IP, (Strings{"172.17.0.2"}));
  EXPECT_EQ(ci[0]->UserProxyCertInfo->ContainerID, "w1");

  // Server identity: binding labels the stored record through the directory; the certificate
  // goes to the proxy on the directory's proxy addresses.
  fx.Map().SetClusterName("prod");
  auto md = std::make_shared<common::ContainerMDInfo>();
  md->ContainerID = "w1";
  md->ServiceName = "web";
  link.Workload().BindServiceCerts({md});
  EXPECT_EQ(fx.Map().ContainerByID("w1")->GetLabel("com.sorvelops.servicename").first, "web");
  auto servers = link.Requests().AllServerInfo();
  ASSERT_EQ(servers.rids.size(), 1u);
  auto scert = ca.Sign(servers.csrs[0]);
  ASSERT_FALSE(scert.err) << scert.err.What();
  link.ReceiveCert({.ID = servers.rids[0], .CertPEM = scert.cert});
  auto srv = proxy.Wait(1, 1);
  ASSERT_EQ(srv.size(), 1u);
  EXPECT_EQ(srv[0]->UserProxyCertInfo->IP, proxyIPs);
  EXPECT_EQ(srv[0]->UserProxyCertInfo->ServiceID, "web.prod.qvn");
  EXPECT_FALSE(link.Certs().ServerInfo("w1").err);
}

}  // namespace
}  // namespace nk::nodekeep
