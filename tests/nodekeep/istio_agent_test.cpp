// The mesh adapter's decisions on the agent's own tables: the cluster name of the container
// directory, the security intake's live policies and attachments, and the agent's event queue.
#include <gtest/gtest.h>

#include "nodekeep/assembly.h"
#include "nodekeep/meshstats.h"
#include "nodekeep/securitystate.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep {
namespace {

TEST(IstioAuthOnTheAgent, DecisionsFromTheAgentsTables) {
  cfg::Config config;
  Agent agent(config, {}, {}, util::Clock::Real());
  Assembly parts = AssembleAgent(agent, AgentPlacement(config));
  containers::testing::Fixture fx;
  agent.containers = std::shared_ptr<containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
  AgentSecurityState* state = parts.security.get();
  AgentMeshStats& mesh = *parts.mesh;
  istio::server::istioAuthCtrl ctrl(mesh.AuthEnv(agent.secEvents));

  istio::server::Query q;
  q.ClientSrcIP = "10.0.0.1";
  q.ClientName = "productpage";
  q.ServiceName = "reviews";
  q.ServiceVersion = "v2";
  q.QueryProtocol = "http";
  q.QueryType = "GET";
  q.QueryResources = {"/api"};
  auto addPolicy = [&](const std::string& id, const std::string& spec) {
    auto p = std::make_shared<common::SecurityPoliciesInfo>();
    p->PolicyID = id;
    p->PolicySpec = spec;
    p->PolicyVersion = 1;
    state->Intake().Policies().Insert(p);
  };
  auto nextEvent = [&]() -> std::string {
    auto e = agent.secEvents->try_recv();
    return e ? (*e)->EventAction : "none";
  };

  auto [ok, err] = ctrl.Authorized(q);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.What(), "istio-server cluster name is unknown");

  fx.Map().SetClusterName("c1");
  const std::string service = "v2:reviews.c1.qvn";
  EXPECT_EQ(ctrl.Authorized(q), std::make_pair(true, util::Error()));  // no policy attached
  EXPECT_EQ(nextEvent(), "none");

  addPolicy("any", R"({"spec":{"access":[{"roles":["ANY"],"rules":{}}]}})");
  state->Intake().Attachments().Insert("any", 1, service, true);
  EXPECT_EQ(ctrl.Authorized(q), std::make_pair(true, util::Error()));
  EXPECT_EQ(nextEvent(), "authorized");

  addPolicy("any", R"({"spec":{"access":[{"roles":["reader"],"rules":{}}]}})");
  state->Intake().Attachments().Insert("any", 2, service, true);
  auto p =
      std::make_shared<common::SecurityPoliciesInfo>(*state->Intake().Policies().Get("any").first);
  p->PolicyVersion = 2;
  state->Intake().Policies().Insert(p);
  EXPECT_EQ(ctrl.Authorized(q), std::make_pair(false, util::Error()));
  EXPECT_EQ(nextEvent(), "unauthorized");

  // The roles of the accounts a client names: lines for the few accounts the query's lines show,
  // escaped, and none when the query's lines are off.
  {
    nk::testing::LogCapture logs;
    istio::server::Query many = q;
    for (int i = 0; i < 40; i++) many.ClientIdentity.push_back("sa\nforged " + std::to_string(i));
    size_t mark = logs.Sync().size();
    EXPECT_FALSE(ctrl.Authorized(many, {.query = false}).first);
    EXPECT_EQ(logs.Sync().find("rolesFromServiceAccount", mark), std::string::npos);
    mark = logs.Sync().size();
    EXPECT_FALSE(ctrl.Authorized(many).first);
    const std::string text = logs.Sync().substr(mark);
    EXPECT_EQ(text.find("\nforged"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(rolesFromServiceAccount "sa\nforged 0" is nil)"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(R"(rolesFromServiceAccount "sa\nforged 39")"), std::string::npos) << text;
  }

  state->Intake().Attachments().Delete("any", service);
  state->Intake().Attachments().Insert("absent", 1, service, true);
  std::tie(ok, err) = ctrl.Authorized(q);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.What(), "failed to lookup policy absent");
  EXPECT_EQ(nextEvent(), "none");
}

}  // namespace
}  // namespace nk::nodekeep
