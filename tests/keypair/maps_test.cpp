#include "keypair/maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "keypair/keypair.h"
#include "testing/certs/testca.h"

namespace nk::keypair {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CSRMap, IdentifiersAreSharedAndRestartAfterInitialize) {
  CSRMap m;
  EXPECT_FALSE(m.Ready());
  EXPECT_EQ(m.AddClientCSR("a", "csr-a", "key-a").value, "0");
  EXPECT_EQ(m.AddServerCSR("b", "sid", "svc", "csr-b", "key-b").value, "1");
  EXPECT_EQ(m.AddClientCSR("a", "csr-c", "key-c").value, "2");

  auto c = m.ClientInfo("2");
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.containerID, "a");
  EXPECT_EQ(c.csr, "csr-c");
  EXPECT_EQ(c.priv, "key-c");
  EXPECT_EQ(m.ClientInfo("1").err.What(), "CSR rid not found in client map");
  auto s = m.ServerInfo("1");
  EXPECT_EQ(s.serviceID, "sid");
  EXPECT_EQ(s.serviceName, "svc");
  EXPECT_EQ(m.ServerInfo("0").err.What(), "CSR rid not found in server map");

  auto all = m.AllClientInfo();
  EXPECT_EQ(Sorted(all.rids), (Strings{"0", "2"}));
  ASSERT_EQ(all.containerIDs.size(), 2u);
  for (size_t i = 0; i < all.rids.size(); i++) {
    EXPECT_EQ(all.csrs[i], all.rids[i] == "0" ? "csr-a" : "csr-c");
  }

  m.SetReady(true);
  m.Initialize();
  EXPECT_FALSE(m.Ready());
  EXPECT_TRUE(m.AllClientInfo().rids.empty());
  EXPECT_EQ(m.AddServerCSR("b", "sid", "svc", "csr", "key").value, "0");
}

TEST(CSRMap, InvalidArgumentsFileNothing) {
  CSRMap m;
  const std::vector<std::array<std::string, 3>> clients = {
      {"", "csr", "key"}, {"id", "", "key"}, {"id", "csr", ""}};
  for (const auto& a : clients) {
    EXPECT_EQ(m.AddClientCSR(a[0], a[1], a[2]).err.What(), "Invalid arg");
  }
  EXPECT_EQ(m.AddServerCSR("id", "", "svc", "csr", "key").err.What(), "Invalid arg");
  EXPECT_EQ(m.AddServerCSR("id", "sid", "", "csr", "key").err.What(), "Invalid arg");
  EXPECT_EQ(m.AddClientCSR("id", "csr", "key").value, "0");  // the counter did not move
}

TEST(CSRMap, DeletesByIdentifierRequestAndContainer) {
  CSRMap m;
  m.AddClientCSR("a", "a1", "k");
  m.AddClientCSR("a", "a2", "k");
  m.AddClientCSR("b", "b1", "k");
  m.ClientDelByContainerID("a");
  EXPECT_EQ(m.AllClientInfo().containerIDs, (Strings{"b"}));

  // A delete that names the request removes only that request.
  m.ClientDel("2", "another request");
  EXPECT_FALSE(m.ClientInfo("2").err);
  m.ClientDel("2", "b1");
  EXPECT_TRUE(m.ClientInfo("2").err);
  m.AddServerCSR("s", "sid", "svc", "s1", "k");
  m.ServerDel("3");
  EXPECT_TRUE(m.AllServerInfo().rids.empty());
}

TEST(CertMap, StoresLooksUpAndDeletes) {
  util::VirtualClock clock;
  CertMap m(clock);
  EXPECT_EQ(m.ClientInfo("a").err.What(), "cert not found in cert map");
  EXPECT_EQ(m.ServerInfo("a").err.What(), "cert not found in cert map");

  m.AddClientContainer("a", "not a certificate", "key-a");  // stored, insert time now
  m.AddServerContainer("a", "server cert", "skey", "sid", "svc");
  m.AddIP("a", "10.0.0.1");
  m.AddIP("a", "10.0.0.1");
  auto c = m.ClientInfo("a");
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.cert, "not a certificate");
  EXPECT_EQ(c.key, "key-a");
  auto s = m.ServerInfo("a");
  EXPECT_EQ(s.serviceID, "sid");
  EXPECT_EQ(s.serviceName, "svc");

  EXPECT_EQ(m.AllClients(0s), (Strings{"a"}));
  EXPECT_TRUE(m.AllClients(1h).empty());
  clock.Advance(1h);
  EXPECT_EQ(m.AllServers(1h), (Strings{"a"}));

  auto d = m.DumpInfo();
  EXPECT_EQ(d.clients, (Strings{"a"}));
  EXPECT_EQ(d.ips["a"], (Strings{"10.0.0.1", "10.0.0.1"}));

  m.DelServerContainer("a");
  EXPECT_EQ(m.ServerInfo("a").err.What(), "cert not found in cert map");
  EXPECT_EQ(m.DumpInfo().ips.count("a"), 1u);  // the address list stays
  m.DelClientContainer("a");
  EXPECT_TRUE(m.DumpInfo().ips.empty());
  EXPECT_TRUE(m.ClientInfo("a").err);
}

TEST(CertMap, DelAllCertsKeepsServiceFacts) {
  CertMap m(util::Clock::Real());
  m.AddServerContainer("a", "cert", "key", "sid", "svc");
  m.AddIP("a", "10.0.0.2");
  m.DelAllCerts();
  EXPECT_EQ(m.ServerInfo("a").err.What(), "cert not found in cert map");
  EXPECT_TRUE(m.AllServers(0s).empty());
  EXPECT_EQ(m.DumpInfo().ips.at("a"), (Strings{"10.0.0.2"}));
  // A new certificate finds the service facts still there.
  m.AddServerContainer("a", "cert2", "key2", "sid", "svc");
  m.DelContainer("a");
  EXPECT_TRUE(m.DumpInfo().ips.empty());
}

TEST(CertMap, InsertTimeIsTheCertificatesNotBefore) {
  if (!testing::HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  testing::TestCA ca;
  Request r = Client("c", {}, {"1.r"});
  auto signed_ = ca.Sign(r.csr);
  ASSERT_FALSE(signed_.err) << signed_.err.What();
  auto notBefore = NotBefore(*PEMtoCertificate(signed_.cert).value);

  // Two thirds of a day after NotBefore the certificate is due at once.
  util::VirtualClock clock(notBefore + 16h);
  CertMap m(clock);
  m.AddClientContainer("c", signed_.cert, r.key);
  EXPECT_EQ(m.AllClients(16h), (Strings{"c"}));
  EXPECT_TRUE(m.AllClients(16h + 1s).empty());
}

// Filing, lookups and listings from several threads at once (run under TSan too).
TEST(Maps, ConcurrentUse) {
  CSRMap csrs;
  CertMap certs(util::Clock::Real());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto rid = csrs.AddClientCSR(id, "csr", "key").value;
        csrs.ClientInfo(rid);
        csrs.AllClientInfo();
        csrs.ClientDel(rid);
        certs.AddClientContainer(id, "cert", "key");
        certs.AddIP(id, "10.0.0.1");
        certs.AllClients(0s);
        certs.DelContainer(id);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(csrs.AddClientCSR("x", "c", "k").value, "800");
  EXPECT_TRUE(certs.DumpInfo().ips.empty());
}

}  // namespace
}  // namespace nk::keypair
