// The whole agent on a real Docker daemon and the Go fake controller: a role sent by the
// controller that starts to match a running container (by its label) has the agent file a client
// certificate request for that container with the role in it; the controller signs it and the
// certificate, with the role's name, reaches the proxy's queues for that container.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "keypair/keypair.h"
#include "nodekeep/agent.h"
#include "testing/docker/harness.h"
#include "tests/nodekeep/agent_rig.h"
#include "tests/nodekeep/controller_watch.h"
#include "tests/parapet/link_fixture.h"
#include "util/select.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using parapet::testing::FakeController;
using parapet::testing::Json;
using testdocker::DockerHost;

bool HasEntry(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(AgentRoleCertificate, RoleMatchingARunningContainerGetsItsCertificateToTheProxy) {
  if (auto why = DockerHost::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto docker = DockerHost::Start();
  FakeController fc(parapet::testing::Certs(), "good", "normal", "allow", /*sign=*/true);
  ASSERT_NE(fc.port(), 0);
  testing::Received received(fc);

  auto proxyRecords = util::MakeChan<UserProxyInfoPtr>(1000);
  testing::AgentRig rig = testing::StartAgent({
      .controller = fc.addr(),
      .caFile = parapet::testing::Certs() + "/ca.crt",
      .dir = parapet::testing::TempDir(),
      .dockerSocket = docker->Socket(),
      .proxyObserver = [proxyRecords](int, const UserProxyInfoPtr& r) { proxyRecords->send(r); },
  });
  ASSERT_EQ(rig.error, "");

  // Two running containers, known to the agent (their START events reached the controller)
  // before any role exists.
  const std::string web = docker->Run("web", {"sleep", "1000"}, {"--label", "app=web"});
  const std::string db = docker->Run("db", {"sleep", "1000"}, {"--label", "app=db"});
  for (const std::string& id : {web, db}) {
    Json start = received.Await("ContainerEventsInfo", [&](const Json& r) {
      return r.value("ContainerID", "") == id && r.value("Action", "") == "START";
    });
    ASSERT_FALSE(start.is_null()) << "no START event for " << id;
  }

  // The role "web-clients" (version 1) selects the label app=web.
  fc.Command("security service");
  ASSERT_FALSE(fc.Next("sent").is_null());

  // The proxy gets the container's name and roles, and its client certificate for the
  // request's key, naming the role, signed by the controller's CA.
  std::shared_ptr<UserProxyCertInfo> cert;
  std::vector<std::string> nameRoles;
  const auto until = std::chrono::steady_clock::now() + testing::kPatience;
  while ((!cert || nameRoles.empty()) && std::chrono::steady_clock::now() < until) {
    util::Select(util::Recv(proxyRecords,
                            [&](UserProxyInfoPtr r) {
                              if (!r) return;
                              if (r->MsgType == USER_PROXY_CERT_INFO && r->UserProxyCertInfo &&
                                  r->UserProxyCertInfo->ContainerID == web &&
                                  !r->UserProxyCertInfo->Cert.empty())
                                cert = r->UserProxyCertInfo;
                              if (r->MsgType == USER_PROXY_NAMEROLES_INFO &&
                                  r->UserProxyNameRolesInfo &&
                                  r->UserProxyNameRolesInfo->Container &&
                                  HasEntry(r->UserProxyNameRolesInfo->NameRoles, "web-clients"))
                                nameRoles = r->UserProxyNameRolesInfo->NameRoles;
                            }),
                 util::Timeout(5s));
  }
  ASSERT_TRUE(cert) << "the proxy got no certificate for the container";
  EXPECT_TRUE(cert->Client);
  EXPECT_TRUE(keypair::CertPEMMatchesKeyPEM(cert->Cert, cert->Priv));
  auto x509 = keypair::PEMtoCertificate(cert->Cert);
  ASSERT_FALSE(x509.err) << x509.err.What();
  EXPECT_TRUE(HasEntry(keypair::DNSNames(*x509.value), "1.web-clients"));
  EXPECT_NE(keypair::NameText(X509_get_issuer_name(x509.value.get())).find("Test Parapet CA"),
            std::string::npos);
  EXPECT_TRUE(HasEntry(nameRoles, "/web")) << "name and roles: " << nameRoles.size();
}

}  // namespace
}  // namespace nk::nodekeep
