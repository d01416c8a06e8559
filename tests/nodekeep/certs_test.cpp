#include "nodekeep/certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/constants.h"
#include "keypair/keypair.h"
#include "testing/certs/certworld.h"
#include "testing/certs/testca.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep {
namespace {

using testing::CertWorld;
using testing::OpenSSLOn;
using testing::RecordingProxy;
using Strings = std::vector<std::string>;

class WorkloadCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
    ca_ = std::make_unique<testing::TestCA>();
  }
  std::string Sign(const std::string& csr) {
    auto s = ca_->Sign(csr);
    EXPECT_FALSE(s.err) << s.err.What();
    return s.cert;
  }
  // Binds `id` to service "web" and returns the server request sent for it.
  common::CASignInfo BindWeb(const std::string& id) {
    size_t before = w_.Sent().size();
    auto md = std::make_shared<common::ContainerMDInfo>();
    md->ContainerID = id;
    md->ServiceName = "web";
    md->ServiceVersion = "v2";
    md->DNSNames = {"web.example"};
    w_.certsCode.BindServiceCerts({md});
    auto sent = w_.Sent();
    EXPECT_EQ(sent.size(), before + 1);
    return sent.empty() ? common::CASignInfo{} : sent.back();
  }

  testing::LogCapture log_;
  CertWorld w_;
  RecordingProxy proxy_{w_.proxyQueues};
  std::unique_ptr<testing::TestCA> ca_;
};

TEST_F(WorkloadCertsTest, ClientCertificateRequestedSignedAndHandedToTheProxy) {
  auto c = w_.dir.Add("c0ffee", "web-1", {"10.0.1.5"});
  ASSERT_FALSE(w_.certsCode.sendClientCSR("c0ffee", c, {"web", "db"}, {2, 5}));
  ASSERT_EQ(w_.Sent().size(), 1u);
  common::CASignInfo req = w_.Sent()[0];
  EXPECT_EQ(req.ID, "0");

  // What the controller's CA would read.
  auto o = OpenSSLOn("req", req.ReqPEM, {"-verify", "-text", "-subject", "-nameopt", "compat"});
  EXPECT_NE(o.text.find("verify OK"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("/OU=web-1/OU=host-a/"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("/CN=Sorvel Client c0ffee"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("DNS:2.web, DNS:5.db"), std::string::npos) << o.text;

  // The proxy hears the name and roles whatever happens to the request.
  auto nr = proxy_.Wait(0, 1);
  ASSERT_EQ(nr.size(), 1u);
  ASSERT_EQ(nr[0]->MsgType, USER_PROXY_NAMEROLES_INFO);
  EXPECT_EQ(nr[0]->UserProxyNameRolesInfo->NameRoles, (Strings{"web-1", "web", "db"}));
  EXPECT_EQ(nr[0]->UserProxyNameRolesInfo->IPs, (Strings{"10.0.1.5"}));

  std::string cert = Sign(req.ReqPEM);
  w_.certsCode.ReceiveCert({.ID = "0", .CertPEM = cert});
  auto stored = w_.certs.ClientInfo("c0ffee");
  ASSERT_FALSE(stored.err);
  EXPECT_EQ(stored.cert, cert);
  EXPECT_TRUE(w_.csrs.ClientInfo("0").err);  // no longer pending

  auto recs = proxy_.Wait(0, 2);
  ASSERT_EQ(recs.size(), 2u);
  const auto& ci = recs[1]->UserProxyCertInfo;
  ASSERT_EQ(recs[1]->MsgType, USER_PROXY_CERT_INFO);
  EXPECT_TRUE(ci->Client);
  EXPECT_EQ(ci->ContainerID, "c0ffee");
  EXPECT_EQ(ci->ContainerName, "web-1");
  EXPECT_EQ(ci->IP, (Strings{"10.0.1.5"}));
  EXPECT_EQ(ci->Cert, cert);
  EXPECT_TRUE(keypair::CertPEMMatchesKeyPEM(ci->Cert, ci->Priv));
  EXPECT_TRUE(
      log_.Wait("CCTRL CASignInfo 0 from Parapet matches a client CSR for container c0ffee"));
  EXPECT_EQ(log_.Sync().find("PRIVATE KEY"), std::string::npos);
}

// Answers that must not be taken: each leaves the pending request as it was.
TEST_F(WorkloadCertsTest, RefusedAnswersLeaveTheRequestPending) {
  auto c = w_.dir.Add("c0ffee", "web-1", {"10.0.1.5"});
  ASSERT_FALSE(w_.certsCode.sendClientCSR("c0ffee", c, {"web"}, {1}));
  proxy_.Wait(0, 1);
  const std::string first = w_.Sent().at(0).ReqPEM;

  // A certificate for another key under the pending identifier.
  keypair::Request other = keypair::Client("c0ffee", {}, {"1.web"});
  w_.certsCode.ReceiveCert({.ID = "0", .CertPEM = Sign(other.csr)});
  EXPECT_FALSE(w_.csrs.ClientInfo("0").err);
  EXPECT_TRUE(w_.certs.ClientInfo("c0ffee").err);
  EXPECT_TRUE(log_.Wait("does not carry the key of the pending CSR for container ID=c0ffee"));

  // An empty certificate, and an identifier that was never filed.
  w_.certsCode.ReceiveCert({.ID = "0"});
  EXPECT_TRUE(log_.Wait("CCTRL received empty certificate from Parapet!"));
  w_.certsCode.ReceiveCert({.ID = "7", .CertPEM = Sign(first)});
  EXPECT_TRUE(log_.Wait("received cert for unknown CSR request ID 7"));
  EXPECT_FALSE(w_.csrs.ClientInfo("0").err);

  // The CA changed: identifiers start again at "0". The late answer to the old "0" carries the old
  // key and is refused; the new "0" stays pending and its own answer is taken.
  std::string late = Sign(first);
  w_.csrs.Initialize();
  ASSERT_FALSE(w_.certsCode.sendClientCSR("c0ffee", c, {"web"}, {1}));
  proxy_.Wait(0, 2);
  const std::string second = w_.Sent().at(1).ReqPEM;
  w_.certsCode.ReceiveCert({.ID = "0", .CertPEM = late});
  EXPECT_EQ(w_.csrs.ClientInfo("0").csr, second);
  EXPECT_TRUE(w_.certs.ClientInfo("c0ffee").err);
  w_.certsCode.ReceiveCert({.ID = "0", .CertPEM = Sign(second)});
  EXPECT_FALSE(w_.certs.ClientInfo("c0ffee").err);
  EXPECT_TRUE(w_.csrs.ClientInfo("0").err);
}

TEST_F(WorkloadCertsTest, RolesDecideTheRequest) {
  auto c = w_.dir.Add("abc", "db-1", {"10.0.0.6"});
  EXPECT_EQ(w_.certsCode.sendClientCSR("gone", nullptr, {"web"}, {1}).What(),
            "container gone is unknown");
  // Only "insecure": no request, but the proxy still learns the name and role.
  EXPECT_FALSE(w_.certsCode.sendClientCSR("abc", c, {"insecure"}, {1}));
  EXPECT_TRUE(log_.Wait("CCTRL not sending client CSR for container ID=abc: insecure role"));
  // Lists of different lengths: logged, nothing requested.
  EXPECT_FALSE(w_.certsCode.sendClientCSR("abc", c, {"web", "db"}, {1}));
  EXPECT_TRUE(log_.Wait("length of role list [web db] doesn't match length of version list [1]"));
  EXPECT_TRUE(w_.Sent().empty());
  auto nr = proxy_.Wait(0, 2);
  ASSERT_EQ(nr.size(), 2u);
  Strings seen[2];
  for (int i = 0; i < 2; i++) seen[i] = nr[i]->UserProxyNameRolesInfo->NameRoles;
  std::sort(std::begin(seen), std::end(seen));
  EXPECT_EQ(seen[0], (Strings{"db-1", "insecure"}));
  EXPECT_EQ(seen[1], (Strings{"db-1", "web", "db"}));
  // "insecure" beside another role is an ordinary role.
  EXPECT_FALSE(w_.certsCode.sendClientCSR("abc", c, {"insecure", "web"}, {1, 3}));
  EXPECT_EQ(w_.Sent().size(), 1u);
  proxy_.Wait(0, 3);
}

TEST_F(WorkloadCertsTest, ServerCertificateWithChainOnTheProxyAddresses) {
  w_.map->SetClusterName("prod");
  std::string intermediate = ca_->Intermediate("Nodekeep Test Intermediate");
  w_.map->SetCACertPEM(ca_->CertPEM() + intermediate);
  w_.dir.Add("c1", "web-1", {"10.0.0.7"});
  common::CASignInfo req = BindWeb("c1");
  auto o = OpenSSLOn("req", req.ReqPEM, {"-verify", "-text", "-subject", "-nameopt", "compat"});
  EXPECT_NE(o.text.find("/OU=c1/"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("/CN=web"), std::string::npos) << o.text;
  EXPECT_NE(
      o.text.find(std::string("DNS:") + common::kWorkloadServerName + ", DNS:web, DNS:web.example"),
      std::string::npos)
      << o.text;

  std::string cert = Sign(req.ReqPEM);
  w_.certsCode.ReceiveCert({.ID = req.ID, .CertPEM = cert});
  auto s = w_.certs.ServerInfo("c1");
  ASSERT_FALSE(s.err) << s.err.What();
  EXPECT_EQ(s.serviceID, "v2:web.prod.qvn");
  auto recs = proxy_.Wait(1, 1);
  ASSERT_EQ(recs.size(), 1u);
  const auto& ci = recs[0]->UserProxyCertInfo;
  EXPECT_TRUE(ci->Server);
  EXPECT_EQ(ci->IP, w_.dir.IPsForProxy(w_.dir.ContainerByID("c1")));
  EXPECT_EQ(ci->IP, (Strings{"10.0.0.7"}));
  EXPECT_EQ(ci->ServiceID, "v2:web.prod.qvn");
  // The certificate followed by the CA's non-root part.
  EXPECT_EQ(ci->Cert.find(cert.substr(0, cert.size() - 1)), 0u);
  EXPECT_NE(ci->Cert.find(intermediate.substr(0, intermediate.size() - 1)), std::string::npos);
  EXPECT_EQ(ci->Cert.find(ca_->CertPEM().substr(30, 40)), std::string::npos);

  // Presented again on the container's addresses, the stored entry kept.
  w_.certsCode.updateProxyServer(w_.dir.ContainerByID("c1"));
  recs = proxy_.Wait(1, 2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]->MsgType, USER_PROXY_CERT_INFO);
  EXPECT_EQ(recs[1]->UserProxyCertInfo->Cert, ci->Cert);
  EXPECT_FALSE(w_.certs.ServerInfo("c1").err);

  // Withdrawn: a delete on the same addresses, and the map forgets it; a second delete finds no
  // certificate and sends nothing.
  w_.certsCode.deleteProxyServer(w_.dir.ContainerByID("c1"));
  w_.certsCode.deleteProxyServer(w_.dir.ContainerByID("c1"));
  sendProxyDeleteServerCert(w_.proxyQueues, {"marker"}, "", "", nullptr);
  recs = proxy_.Wait(1, 4);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3]->UserProxyCertInfo->IP, Strings{"marker"});
  EXPECT_EQ(recs[2]->MsgType, USER_PROXY_DELETE_CERT_INFO);
  EXPECT_EQ(recs[2]->UserProxyCertInfo->IP, (Strings{"10.0.0.7"}));
  EXPECT_TRUE(w_.certs.ServerInfo("c1").err);
  EXPECT_EQ(log_.Count("inconsistency"), 0);
}

TEST_F(WorkloadCertsTest, ForwardModeIdentities) {
  w_.map->SetClusterName("prod");
  ASSERT_FALSE(w_.certsCode.sendVPNClientCSR());
  ASSERT_FALSE(w_.certsCode.sendVPNServerCSR());
  auto sent = w_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  auto o = OpenSSLOn("req", sent[0].ReqPEM, {"-text", "-subject", "-nameopt", "compat"});
  EXPECT_NE(o.text.find("/OU=vpn-client of host host-a/OU=host-a/"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("DNS:1.vpn-client"), std::string::npos) << o.text;
  auto server = w_.csrs.ServerInfo(sent[1].ID);
  EXPECT_EQ(server.serviceID, "vpn-server.prod.qvn");

  w_.certsCode.ReceiveCert({.ID = sent[0].ID, .CertPEM = Sign(sent[0].ReqPEM)});
  w_.certsCode.ReceiveCert({.ID = sent[1].ID, .CertPEM = Sign(sent[1].ReqPEM)});
  auto client = proxy_.Wait(0, 1), srv = proxy_.Wait(1, 1);
  ASSERT_EQ(client.size(), 1u);
  ASSERT_EQ(srv.size(), 1u);
  EXPECT_EQ(client[0]->UserProxyCertInfo->ContainerID, "vpn-client");
  EXPECT_TRUE(client[0]->UserProxyCertInfo->IP.empty());
  EXPECT_EQ(srv[0]->UserProxyCertInfo->ContainerName, "vpn-server");
  EXPECT_EQ(srv[0]->UserProxyCertInfo->ServiceName, "vpn-server");
}

// The controller names custom certificate and key files; only a readable, small, matching pair of
// regular files at absolute paths replaces the controller-signed pair.
TEST_F(WorkloadCertsTest, CustomServerCertificateFiles) {
  w_.map->SetClusterName("prod");
  w_.dir.Add("c1", "web-1", {"10.0.0.7"});
  testing::TempDir d;
  // A custom pair signed by the same CA, for a key the test makes.
  keypair::Request customReq = keypair::Server("web", {"custom"}, {"web.example"});
  const std::string customCert = Sign(customReq.csr);
  const std::string certPath = d.Write("custom.crt", customCert);
  const std::string keyPath = d.Write("custom.key", customReq.key);
  const std::string otherKey = d.Write("other.key", keypair::Server("x", {}, {}).key);
  const std::string big =
      d.Write("big.crt", customCert + std::string(common::kCustomCertMaxBytes, '\n'));
  const std::string empty = d.Write("empty.key", "");
  const std::string link = d.Path() + "/link.crt";
  ASSERT_EQ(symlink(certPath.c_str(), link.c_str()), 0);
  const std::string fifo = d.Path() + "/fifo.key";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* what;
    std::string cert, key;
    bool custom;  // the custom pair is used
    std::string logged;
  };
  const Case cases[] = {
      {"matching pair", certPath, keyPath, true, "CCTRL Read Custom cert/key"},
      {"key of another pair", certPath, otherKey, false, "do not parse as a matching pair"},
      {"certificate through a link", link, keyPath, false, "failed to read custom cert PEM"},
      {"key is a fifo", certPath, fifo, false, "not a regular file"},
      {"certificate too large", big, keyPath, false, "is larger than"},
      {"relative path", "custom.crt", keyPath, false, "is not an absolute path"},
      {"empty key file", certPath, empty, false, "CCTRL read empty custom key"},
      {"key file not named", certPath, "", false, "but cert or key file is not specified"},
      {"missing file", certPath, d.Path() + "/none.key", false, "failed to read custom key PEM"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(w_.services.mu);
      w_.services.custom["v2:web.prod.qvn"] = {true, c.cert, c.key};
    }
    common::CASignInfo req = BindWeb("c1");
    std::string signedCert = Sign(req.ReqPEM);
    w_.certsCode.ReceiveCert({.ID = req.ID, .CertPEM = signedCert});
    auto s = w_.certs.ServerInfo("c1");
    ASSERT_FALSE(s.err);
    EXPECT_EQ(s.cert, c.custom ? customCert : signedCert);
    EXPECT_EQ(s.key == customReq.key, c.custom);
    auto recs = proxy_.Wait(1, ++n);
    ASSERT_EQ(recs.size(), n);
    EXPECT_EQ(recs.back()->UserProxyCertInfo->Priv, s.key);
    EXPECT_TRUE(log_.Wait(c.logged)) << log_.Text();
  }
  std::string text = log_.Sync();
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);  // paths only, never contents
  EXPECT_EQ(text.find("BEGIN CERTIFICATE-----\nMII"), std::string::npos);
}

TEST(ReadControllerNamedFile, Limits) {
  testing::TempDir d;
  std::string p = d.Write("f", "12345");
  EXPECT_EQ(ReadControllerNamedFile(p, 5).value, "12345");
  EXPECT_TRUE(ReadControllerNamedFile(p, 4).err);
  EXPECT_TRUE(ReadControllerNamedFile(d.Path(), 100).err);  // a directory
  EXPECT_TRUE(ReadControllerNamedFile("", 100).err);
}

}  // namespace
}  // namespace nk::nodekeep
