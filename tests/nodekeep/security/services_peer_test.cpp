// One role and one registered service from the Go fake controller through the real controller
// link and the intake into role and service processing over the real container directory: the
// interception lines with their reasons, the handling report, the rebuild requests and the client
// certificate request of the container the role matches.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/service/registered.h"
#include "nodekeep/security/intake.h"
#include "nodekeep/security/roles.h"
#include "nodekeep/security/services.h"
#include "parapet/link.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace nk::nodekeep::security {
namespace {

using parapet::testing::Certs;
using parapet::testing::FakeController;
using Strings = std::vector<std::string>;
namespace svc = common::service;

// Everything the link's tasks reach; never freed, as they run on after the test.
struct Agent {
  containers::testing::Fixture fx;
  common::role::Records roles;
  svc::ExpandedServiceMapInfo services{
      [](const std::string& n) -> util::Result<Strings> {
        return {{}, util::Error("lookup " + n + ": no such host")};
      },
      [](const std::string&) -> std::optional<bool> { return true; }};
  svc::ServiceHandlingMap handling;
  std::atomic<int> rebuilds{0};
  std::mutex mu;
  Strings csrs;
  util::ChanPtr<proxy::SecEventPtr> events = util::MakeChan<proxy::SecEventPtr>(1000);
  parapet::StatusChan status = util::MakeChan<std::string>();
  std::mutex wordsMu;
  Strings words;

  struct Dir : Directory {
    containers::NamespaceContainerMap* m;
    safe::ContainerPtr ContainerByID(const std::string& id) override { return m->ContainerByID(id); }
    std::vector<std::string> ContainerIDsByServiceID(const std::string& s) override {
      return m->ContainerIDsByServiceID(s);
    }
  } dir;

  struct Rest : RolesAndServices {
    RoleProcessor* r;
    ServiceProcessor* s;
    util::Error ProcessSecurityRole(const secpolicy::Rec<common::SecurityRoleInfo>& x,
                                    bool csrs) override {
      return r->ProcessSecurityRole(x.get(), csrs);
    }
    void EndTransactionRoles(const std::vector<secpolicy::Rec<common::SecurityRoleInfo>>& x) override {
      r->EndTransactionRoles(x);
    }
    util::Error ProcessSecurityRegisteredService(
        const secpolicy::Rec<common::RegisteredServiceInfo>& x) override {
      return s->processSecurityRegisteredService(x.get(), true);
    }
    void EndTransactionRegisteredServicesMap(
        const std::vector<secpolicy::Rec<common::RegisteredServiceInfo>>& x) override {
      s->EndTransactionRegisteredServicesMap(x);
    }
    void DeleteRole(const std::string& id) override { r->DeleteRole(id); }
    void DeleteRegisteredService(const std::string& id) override { s->DeleteRegisteredService(id); }
  } rest;

  std::unique_ptr<RoleProcessor> roleP;
  std::unique_ptr<ServiceProcessor> serviceP;
  std::unique_ptr<SecurityIntake> intake;

  Agent() {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = "web1";
    r->ContainerName = "web1";
    r->Labels = std::map<std::string, std::string>{{"app", "web"}};
    if (auto err = fx.Map().AddDockerContainer(
            safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r)))
      throw std::runtime_error(err.What());
    fx.Map().SetClusterName("c1");
    dir.m = &fx.Map();
    roleP = std::make_unique<RoleProcessor>(RolesEnv{
        .roles = &roles,
        .dir = &fx.Map(),
        .ignore = {},
        .secEvents = events,
        .sendClientCSR = [this](const std::string& id, const safe::ContainerPtr&,
                                const Strings& names, const std::vector<int64_t>&) {
          std::lock_guard lk(mu);
          for (const auto& n : names) csrs.push_back(id + ":" + n);
        },
        .dropClientCert = {},
        .withdrawClientCert = {},
        .ipsForProxy = {},
        .invalidateTokenRoles = {}});
    serviceP = std::make_unique<ServiceProcessor>(ServicesEnv{
        .services = &services,
        .handling = &handling,
        .dir = &fx.Map(),
        .hostTags = {},
        .siteDomainNames = {"*.shop.example"},
        .visibilityOnly = false,
        .accessTier = false,
        .hostOnly = true,
        .scheduleUpdate = [this] { rebuilds++; },
        .assignService = {},
        .assignRoles = {},
        .generateMD = {},
        .sendContainer = {},
        .deleteProxyServer = {}});
    rest.r = roleP.get();
    rest.s = serviceP.get();
    intake = std::make_unique<SecurityIntake>(Env{.proxy = nullptr,
                                                  .secEvents = events,
                                                  .dir = &dir,
                                                  .rolesAndServices = &rest,
                                                  .processCACertInfo = {},
                                                  .bindContainerMDs = {},
                                                  .assignRoles = {}});
    util::StartTask("status reader", [this] {
      for (;;) {
        auto w = status->recv();
        if (!w.ok) return;
        std::lock_guard lk(wordsMu);
        words.push_back(w.value);
      }
    });
  }
  bool WaitWord(const std::string& word, size_t n = 1) {
    for (int i = 0; i < 200; i++) {
      {
        std::lock_guard lk(wordsMu);
        if (size_t(std::count(words.begin(), words.end(), word)) >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

class IntakeGen : public parapet::testing::FakeGen {
 public:
  explicit IntakeGen(SecurityIntake& intake) : intake_(intake) {}
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo& m,
                                 const parapet::StatusChan& status) override {
    intake_.handleSecurityMessageInfo(&m, status);
  }

 private:
  SecurityIntake& intake_;
};

void Link(const FakeController& fc, Agent& a) {
  auto gen = std::make_shared<IntakeGen>(*a.intake);
  gen->addr = fc.addr();
  gen->dir = parapet::testing::TempDir();
  std::filesystem::copy_file(Certs() + "/ca.crt", gen->dir + "/cacert.crt");
  auto* client = new parapet::ParapetClient({std::make_shared<parapet::testing::FakeLinks>(),
                                             std::make_shared<parapet::testing::FakeContainers>(),
                                             std::make_shared<parapet::testing::FakeCerts>(),
                                             std::make_shared<parapet::testing::FakeCSR>(), gen},
                                            util::MakeChan<parapet::SecEventPtr>(100));
  parapet::LinkEnv env;
  env.clock = new util::VirtualClock();
  env.hostFacts = [] {
    parapet::HostFacts f;
    f.Host.Hostname = "node-test";
    return f;
  };
  auto* link = new parapet::ParapetLink(*client, env);
  util::StartTask("ParapetClient", [link, status = a.status] { link->Run(status); });
}

TEST(ServicesPeer, RoleAndRegisteredServiceFromTheController) {
  nk::testing::LogCapture logs;
  FakeController fc(Certs());
  ASSERT_NE(fc.port(), 0);
  auto* a = new Agent;
  Link(fc, *a);
  ASSERT_TRUE(a->WaitWord("ResyncDone"));

  fc.Command("security service");
  ASSERT_TRUE(a->WaitWord("SecurityEndTransaction"));
  auto s7 = a->services.Get("s7");
  ASSERT_TRUE(s7 && s7->SvcInfo);
  auto server = svc::CIDRs(*s7);
  EXPECT_EQ(server.lines, Strings{"10.0.0.5 --dport 443"});
  EXPECT_EQ(server.reason, "added CIDR");
  auto client = svc::ClientCIDRs(*s7, {}, "c1");
  EXPECT_EQ(client.lines, Strings{"10.9.0.0/16 --dport 443"});
  EXPECT_EQ(client.reason, "added cidr, no addresses");
  EXPECT_EQ(a->services.CandidateServiceInfo("10.0.0.5:443").specs.size(), 1u);
  EXPECT_EQ(a->services.GetSvcOIDC("s7").second->ClientID, "web");
  int rebuilds = a->rebuilds.load();
  EXPECT_GE(rebuilds, 1);

  auto report = a->handling.Dump();
  ASSERT_FALSE(report.err);
  EXPECT_EQ(report.value.find("do-not-log-me"), std::string::npos);
  auto j = nlohmann::json::parse(report.value);
  EXPECT_EQ(j["s7"]["client_cidrs"], nlohmann::json::array({"10.9.0.0/16 --dport 443"}));
  EXPECT_EQ(j["s7"]["client_cidr_reason"], "added cidr, no addresses");
  EXPECT_EQ(j["s7"]["server_sni"], nlohmann::json::array({"web.shop.example"}));
  {
    std::lock_guard lk(a->mu);
    EXPECT_EQ(a->csrs, Strings{"web1:web-clients"});  // filed once, at the reload's end
  }

  // A new version on its own: another rebuild, new lines.
  fc.Command("security service2");
  for (int i = 0; i < 200 && a->rebuilds.load() == rebuilds; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_GT(a->rebuilds.load(), rebuilds);
  EXPECT_EQ(svc::CIDRs(*a->services.Get("s7")).lines, Strings{"10.0.0.5 --dport 8443"});
  EXPECT_EQ(logs.Sync().find("do-not-log-me"), std::string::npos);
}

}  // namespace
}  // namespace nk::nodekeep::security
