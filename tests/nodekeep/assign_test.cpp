#include "nodekeep/assign.h"

#include <gtest/gtest.h>

#include "common/jsonform.h"
#include "testing/certs/certworld.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep {
namespace {

using Strings = std::vector<std::string>;

class FakeState : public RoleAndServiceState {
 public:
  RoleMatches AddRoleMatches(const common::ContainerEventsInfo& r) override {
    std::lock_guard lk(mu);
    auto it = roles.find(r.ContainerID);
    return it == roles.end() ? RoleMatches{} : it->second;
  }
  util::Result<Spec> ContainerMatches(const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = registered.find(id);
    if (it == registered.end()) return {nullptr, util::Error("no match")};
    return {it->second, {}};
  }
  void AddLabelsFromExtensions(const common::service::Info& s, safe::Labels& l) override {
    if (auto it = healthPaths.find(s.Metadata.Name); it != healthPaths.end()) {
      l["com.sorvelops.httphealthcheck.path"] = it->second;
    }
  }
  void handleContainerMDs(const std::vector<ContainerMDPtr>& m, EmitEventsFlag f) override {
    std::lock_guard lk(mu);
    for (const auto& md : m) handled.push_back({*md, f.value});
  }
  std::mutex mu;
  std::map<std::string, RoleMatches> roles;
  std::map<std::string, Spec> registered;
  std::map<std::string, std::string> healthPaths;  // by service name
  std::vector<std::pair<common::ContainerMDInfo, int>> handled;
};

class AssignTest : public ::testing::Test {
 protected:
  Assigner Make(std::set<std::string> ignore = {}, bool accessTier = false) {
    return Assigner(AssignerDeps{w_.dir, w_.certsCode, w_.csrs, state_,
                                 [this](const safe::ContainerPtr& c) {
                                   std::lock_guard lk(state_.mu);
                                   reported_.push_back(IDAndName(c).first);
                                 },
                                 events_, std::move(ignore), accessTier});
  }
  std::vector<SecEventPtr> Events() {
    std::vector<SecEventPtr> out;
    while (auto e = events_->try_recv()) out.push_back(*e);
    return out;
  }

  testing::LogCapture log_;
  testing::CertWorld w_;
  testing::RecordingProxy proxy_{w_.proxyQueues};
  FakeState state_;
  util::ChanPtr<SecEventPtr> events_ = util::MakeChan<SecEventPtr>(10);
  Strings reported_;
};

TEST_F(AssignTest, RolesBecomeClientRequestsAndBindingEvents) {
  auto c = w_.dir.Add("c1", "web-1", {"10.0.0.1"});
  state_.roles["c1"] = {{"web", "db"}, {"r-web", "r-db"}, {2, 5}};
  Make().AssignRoles(c, true);

  ASSERT_EQ(w_.Sent().size(), 1u);
  auto pending = w_.csrs.ClientInfo(w_.Sent()[0].ID);
  EXPECT_EQ(pending.containerID, "c1");
  EXPECT_TRUE(log_.Wait("RCTRL container ID=c1 matches roles: [web db], versions: [2 5]"));
  EXPECT_TRUE(log_.Wait("roles [2.web 5.db]"));

  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  const char* ids[] = {"r-web", "r-db"};
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(ev[i]->EventType, "role");
    EXPECT_EQ(ev[i]->EventAction, "affix");
    auto j = nlohmann::json::parse(ev[i]->EventJSON);
    EXPECT_EQ(j["RoleID"], ids[i]);
    EXPECT_EQ(j["ClientID"], "c1");
    EXPECT_EQ(j["ContainerID"], "c1");
    EXPECT_EQ(j["ContainerName"], "web-1");  // the container's record is merged in
    EXPECT_EQ(j["Enabled"], "TRUE");
    EXPECT_GT(j["BoundAt"].get<int64_t>(), 0);
  }
  proxy_.Wait(0, 1);

  // Without emit: the request again, no events.
  Make().AssignRoles(c, false);
  EXPECT_EQ(w_.Sent().size(), 2u);
  EXPECT_TRUE(Events().empty());
  proxy_.Wait(0, 2);
}

TEST_F(AssignTest, WhoGetsRoles) {
  auto ignored = w_.dir.Add("i1", "noisy", {});
  auto own = w_.dir.Add("nk", "nodekeep", {});
  auto plain = w_.dir.Add("p1", "plain", {"10.0.0.2"});
  auto unidentified = safe::NewContainerEventsInfo(
      common::PROCESS_CONTAINER_TYPE,
      std::make_shared<common::ContainerEventsInfo>(common::ContainerEventsInfo{
          .ContainerID = "Unidentified", .ContainerName = "Unidentified"}));
  auto insecure = w_.dir.Add("s1", "legacy", {});
  w_.dir.nodekeepID = "nk";
  for (const char* id : {"i1", "nk"}) state_.roles[id] = {{"web"}, {"r"}, {1}};
  state_.roles["s1"] = {{"insecure"}, {"r-i"}, {1}};

  Assigner a = Make({"noisy"});
  a.AssignServiceAndRoles(ignored);  // ignored: nothing at all
  a.AssignRoles(own, true);          // own container outside access tier: nothing
  EXPECT_TRUE(w_.Sent().empty());
  EXPECT_TRUE(state_.handled.empty());

  // No roles: the proxy hears the name alone, nothing is requested.
  a.AssignRoles(plain, true);
  auto recs = proxy_.Wait(0, 1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->UserProxyNameRolesInfo->NameRoles, (Strings{"plain"}));
  EXPECT_TRUE(w_.Sent().empty());

  // "Unidentified" goes on without roles and gets a client request with no names.
  a.AssignRoles(unidentified, true);
  ASSERT_EQ(w_.Sent().size(), 1u);
  EXPECT_EQ(w_.csrs.ClientInfo(w_.Sent()[0].ID).containerID, "Unidentified");

  // Only "insecure": no request, the proxy still hears name and role.
  a.AssignRoles(insecure, false);
  EXPECT_EQ(w_.Sent().size(), 1u);
  EXPECT_TRUE(log_.Wait("CCTRL not sending client CSR for container ID=s1: insecure role"));
  proxy_.Wait(0, 3);

  // In access-tier mode the agent's own container gets its roles.
  Make({}, true).AssignRoles(own, false);
  EXPECT_EQ(w_.Sent().size(), 2u);
  EXPECT_TRUE(log_.Wait("RCTRL about to assign roles for nodekeep container ID=nk"));
  proxy_.Wait(0, 4);
}

TEST_F(AssignTest, RegisteredServiceBecomesMetadata) {
  auto c = w_.dir.Add("c1", "web-1", {"10.0.0.1"});
  auto spec = std::make_shared<common::service::Info>();
  spec->Metadata.Name = "web";
  spec->Spec.CertSettings.DNSNames = {"web.example", "www.example"};
  state_.registered["c1"] = spec;
  state_.healthPaths["web"] = "/healthz";
  Make().AssignService(c, kEmitEnabled);

  EXPECT_EQ(c->GetLabel("com.sorvelops.servicename").first, "web");
  EXPECT_EQ(c->GetLabel("com.sorvelops.httphealthcheck.path").first, "/healthz");
  EXPECT_EQ(reported_, (Strings{"c1"}));  // labels changed: sent again
  ASSERT_EQ(state_.handled.size(), 1u);
  const auto& [md, flag] = state_.handled[0];
  EXPECT_EQ(md.ContainerID, "c1");
  EXPECT_EQ(md.ContainerName, "web-1");
  EXPECT_EQ(md.ServiceName, "web");
  EXPECT_EQ(md.DNSNames, (Strings{"web.example", "www.example"}));
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(log_.Wait("container ID=c1 is service name=web with emit events=enabled"));

  // Labels unchanged the second time: not sent again.
  Make().AssignService(c, kEmitEnabled);
  EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(AssignTest, WithoutARegisteredService) {
  w_.map->SetClusterName("prod");
  // With a service-name label of its own, that service is used.
  auto labelled = w_.dir.Add("l1", "api-1", {});
  labelled->AddLabels({{"com.sorvelops.servicename", "api"}});
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = "l2";
  r->ContainerName = "api-2";
  r->Labels = std::map<std::string, std::string>{{"com.sorvelops.servicename", "api"}};
  auto fresh = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
  Make().AssignService(fresh, kEmitDisabled);
  ASSERT_EQ(state_.handled.size(), 1u);
  EXPECT_EQ(state_.handled[0].first.ServiceName, "api");
  EXPECT_EQ(state_.handled[0].second, 0);

  // A label added later is put back to what the container started with (here: none), the
  // container is reported again, and its binding and server certificate are withdrawn.
  std::vector<ContainerMDPtr> bind = {std::make_shared<common::ContainerMDInfo>(
      common::ContainerMDInfo{.ContainerID = "l1", .ServiceID = "s", .ServiceName = "api"})};
  w_.map->AddContainerMDs(&bind);
  w_.certs.AddServerContainer("l1", "cert", "key", "s", "api");
  labelled->AddLabels({{"com.sorvelops.servicename", "api"}});
  Make().AssignService(labelled, kEmitEnabled);
  EXPECT_FALSE(labelled->GetLabel("com.sorvelops.servicename").second);
  EXPECT_EQ(reported_, (Strings{"l1"}));
  EXPECT_FALSE(w_.map->ServiceIDByContainerID("l1").second);
  EXPECT_TRUE(w_.certs.ServerInfo("l1").err);
  EXPECT_EQ(state_.handled.size(), 1u);
  EXPECT_TRUE(log_.Wait("deleted service info for container ID=l1"));
}

TEST(EmitEventsFlag, Text) {
  EXPECT_EQ(kEmitDisabled.String(), "disabled");
  EXPECT_EQ(kEmitEnabled.String(), "enabled");
  EXPECT_EQ(EmitEventsFlag{2}.String(), "illegal value 2");
}

}  // namespace
}  // namespace nk::nodekeep
