#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "keypair/keypair.h"
#include "log/writers.h"
#include "nodekeep/containers/map.h"
#include "testing/certs/testca.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::containers {
namespace {

using Strings = std::vector<std::string>;

using ContainerMDPtr = std::shared_ptr<common::ContainerMDInfo>;

ContainerMDPtr MD(const std::string& id, const std::string& sid, const std::string& name,
                  const std::string& version = "") {
  auto md = std::make_shared<common::ContainerMDInfo>();
  md->ContainerID = id;
  md->ServiceID = sid;
  md->ServiceName = name;
  md->ServiceVersion = version;
  return md;
}

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ContainerMDsTest : public ::testing::Test {
 protected:
  NamespaceContainerMap::BoundMDs Add(std::vector<ContainerMDPtr> mds) {
    return m_.AddContainerMDs(&mds);
  }
  // A workload container in the directory.
  safe::ContainerPtr Container(const std::string& id, std::vector<std::string> ips = {}) {
    auto c = testing::Record(common::DOCKER_CONTAINER_TYPE, id, std::move(ips));
    EXPECT_FALSE(m_.AddDockerContainer(c));
    return m_.ContainerByID(id);
  }
  nk::testing::LogCapture log_;
  testing::Fixture fx_;
  NamespaceContainerMap& m_ = fx_.Map();
};

TEST_F(ContainerMDsTest, NothingBeforeTheClusterName) {
  Container("a", {});
  EXPECT_TRUE(m_.AddContainerMDs(nullptr).containerIDs.empty());
  EXPECT_TRUE(Add({MD("a", "s1", "web")}).containerIDs.empty());
  EXPECT_TRUE(log_.Wait("cluster name is not yet assigned, returning"));
  EXPECT_FALSE(m_.ServiceIDByContainerID("a").second);
  EXPECT_EQ(m_.ContainerMD("a"), nullptr);
}

TEST_F(ContainerMDsTest, BindMakesAServerRequestAndLabelsTheContainer) {
  m_.SetClusterName("prod");
  auto c = Container("a", {"10.0.0.1"});
  auto md = MD("a", "", "web", "v3");
  auto b = Add({md, nullptr});
  ASSERT_EQ(b.containerIDs, (Strings{"a"}));
  EXPECT_EQ(md->ServiceID, "v3:web.prod.qvn");  // filled in the caller's own entry
  EXPECT_EQ(b.serviceIDs, (Strings{"v3:web.prod.qvn"}));
  EXPECT_EQ(b.serviceNames, (Strings{"web"}));
  EXPECT_NE(b.csrs[0].find("CERTIFICATE REQUEST"), std::string::npos);
  EXPECT_TRUE(keypair::PEMtoPrivateKey(b.keys[0]).value != nullptr);
  EXPECT_EQ(m_.ContainerIDsByServiceID("v3:web.prod.qvn"), (Strings{"a"}));
  EXPECT_EQ(m_.ServiceIDByContainerID("a"), std::make_pair(std::string("v3:web.prod.qvn"), true));
  EXPECT_EQ(m_.ContainerMD("a"), md);
  EXPECT_EQ(c->GetLabel("com.sorvelops.servicename").first, "web");
  EXPECT_EQ(c->GetLabel("com.sorvelops.serviceversion").first, "v3");
  EXPECT_TRUE(
      log_.Wait("CCTRL created CSR for service name=web, service ID=v3:web.prod.qvn, "
                "container ID=a, DNS names=["));
}

TEST_F(ContainerMDsTest, UnbindAndRebind) {
  m_.SetClusterName("prod");
  Container("a", {});
  Container("b", {});
  Add({MD("a", "s1", "web"), MD("b", "s1", "web")});
  EXPECT_EQ(Sorted(m_.ContainerIDsByServiceID("s1")), (Strings{"a", "b"}));

  // Unbinding one leaves the other.
  Add({MD("a", "", "")});
  EXPECT_EQ(m_.ContainerIDsByServiceID("s1"), (Strings{"b"}));
  EXPECT_FALSE(m_.ServiceIDByContainerID("a").second);
  EXPECT_TRUE(log_.Wait("CCTRL deleted ContainerMD for container ID=a, service ID=s1"));

  // Rebinding to another service lists it under both; the last binding answers, and unbinding
  // removes it from that one's set only.
  Add({MD("b", "s2", "db")});
  EXPECT_EQ(m_.ContainerIDsByServiceID("s1"), (Strings{"b"}));
  EXPECT_EQ(m_.ContainerIDsByServiceID("s2"), (Strings{"b"}));
  EXPECT_EQ(m_.ServiceIDByContainerID("b").first, "s2");
  Add({MD("b", "", "")});
  EXPECT_EQ(m_.ContainerIDsByServiceID("s1"), (Strings{"b"}));
  EXPECT_TRUE(m_.ContainerIDsByServiceID("s2").empty());

  // Unbinding a container never bound changes nothing.
  Add({MD("never", "", "")});
  EXPECT_EQ(log_.Count("CCTRL deleted ContainerMD for container ID=never"), 0);
}

// Two bindings of one container at once: whichever is stored last wins, and the container's
// labels name the service it is bound to, never the overtaken one's.
TEST_F(ContainerMDsTest, OverlappingBindingsLabelTheWinner) {
  m_.SetClusterName("prod");
  auto c = Container("a", {});
  for (int trial = 0; trial < 20; trial++) {
    SCOPED_TRACE(trial);
    std::atomic<int> ready{0};
    auto bind = [&](const std::string& sid, const std::string& name) {
      ready++;
      while (ready < 2) {
      }
      Add({MD("a", sid, name)});
    };
    std::thread t1(bind, "s1", "one"), t2(bind, "s2", "two");
    t1.join();
    t2.join();
    const std::string bound = m_.ServiceIDByContainerID("a").first;
    ASSERT_TRUE(bound == "s1" || bound == "s2") << bound;
    EXPECT_EQ(c->GetLabel("com.sorvelops.servicename").first, bound == "s1" ? "one" : "two");
  }
}

TEST_F(ContainerMDsTest, UnknownContainersAndFailedRequests) {
  m_.SetClusterName("prod");
  // Not in the map: stored, a request is made, no result.
  EXPECT_TRUE(Add({MD("ghost", "s1", "web")}).containerIDs.empty());
  EXPECT_TRUE(log_.Wait("CCTRL failed to lookup container ID=ghost"));
  EXPECT_NE(m_.ContainerMD("ghost"), nullptr);
  EXPECT_TRUE(m_.ContainerIDsByServiceID("s1").empty());

  // No service name: the request fails, the container is still bound with an empty request.
  Container("a", {});
  auto b = Add({MD("a", "s1", "")});
  ASSERT_EQ(b.containerIDs, (Strings{"a"}));
  EXPECT_EQ(b.csrs, (Strings{""}));
  EXPECT_EQ(b.keys, (Strings{""}));
  EXPECT_TRUE(log_.Wait("CCTRL failed to generate CSR for service name=: empty name"));
  EXPECT_EQ(m_.ServiceIDByContainerID("a").first, "s1");

  // DelContainerMDs forgets the entry only.
  m_.DelContainerMDs("a");
  EXPECT_EQ(m_.ContainerMD("a"), nullptr);
  EXPECT_EQ(m_.ContainerIDsByServiceID("s1"), (Strings{"a"}));
}

TEST_F(ContainerMDsTest, DumpSkipsEmptyServicesAndGoneContainers) {
  m_.SetClusterName("prod");
  Container("a", {"10.0.0.1"});
  Container("b", {});
  Add({MD("a", "s1", "web"), MD("b", "s2", "db")});
  Add({MD("b", "", "")});
  m_.DumpContainersByServiceID(log::Main(), "dump:");
  std::string text = log_.Sync();
  EXPECT_NE(text.find("Not connected to Docker"), std::string::npos);
  EXPECT_NE(text.find("dump: service ID s1 matches containers:"), std::string::npos);
  EXPECT_NE(text.find("\ta with IPs: "), std::string::npos) << text;
  EXPECT_EQ(text.find("\tb with IPs: "), std::string::npos) << text;
  EXPECT_EQ(text.find("service ID s2"), std::string::npos);
}

TEST(ServiceFQDN, Forms) {
  struct Case {
    std::string name, qualifier, cluster, want;
  };
  const Case cases[] = {
      {"web", "v2", "prod", "v2:web.prod.qvn"},     {"web", "", "prod", "web.prod.qvn"},
      {"web", "UnKnown", "prod", "web.prod.qvn"},   {"ns:web", "v2", "prod", "ns:web.prod.qvn"},
      {"web.prod.qvn", "", "prod", "web.prod.qvn"}, {"", "v2", "prod", "UnknownSvc.prod.qvn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetServiceFQDN(c.name, c.qualifier, c.cluster), c.want)
        << c.name << " " << c.qualifier;
  }
}

TEST(NonRootPEM, KeepsOnlyCertificatesNotIssuedByThemselves) {
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  nk::testing::TestCA ca, other("Another Root");
  std::string inter = ca.Intermediate("Intermediate One");
  std::string interNoNL = inter.substr(0, inter.size() - 1);

  EXPECT_EQ(extractNonRootPEM(ca.CertPEM() + inter), inter);
  EXPECT_EQ(extractNonRootPEM(ca.CertPEM() + other.CertPEM()), "");
  // Text in front of a block goes with it; a missing final newline is added.
  EXPECT_EQ(extractNonRootPEM(ca.CertPEM() + "# chain\n" + interNoNL), "# chain\n" + inter);
  // A block that is not a certificate ends the walk; what came before stays.
  keypair::Request r = keypair::Client("c", {}, {});
  EXPECT_EQ(extractNonRootPEM(inter + r.csr + inter), inter);
  EXPECT_EQ(extractNonRootPEM("no blocks here"), "");

  testing::Fixture fx;
  NamespaceContainerMap& m = fx.Map();
  m.SetCACertPEM(ca.CertPEM() + inter);
  EXPECT_EQ(m.CACertPEM(), ca.CertPEM() + inter);
  EXPECT_EQ(m.CACertNonRootPEM(), inter);
}

}  // namespace
}  // namespace nk::nodekeep::containers
