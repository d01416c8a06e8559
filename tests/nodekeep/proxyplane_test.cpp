// The proxy's server side over the agent's security state: the attachments it reads are the
// intake's live table and the services it finds are the registered ones.
#include "nodekeep/proxyplane.h"

#include <gtest/gtest.h>

#include "nodekeep/assembly.h"
#include "nodekeep/securitystate.h"

namespace nk::nodekeep {
namespace {

TEST(GiveServerSecurity, AttachmentsAndServicesAreTheAgentsOwn) {
  cfg::Config config;
  Agent agent(config, {}, {});
  Assembly parts = AssembleAgent(agent, AgentPlacement(config));
  proxy::QvnConnHelpers h;
  GiveServerSecurity(agent, parts.security, h);
  ASSERT_TRUE(h.ap);
  ASSERT_TRUE(h.svcInfoer);
  AgentSecurityState* state = parts.security.get();

  // Changes after the hand-over are seen: the helpers read the live tables, not copies.
  state->Intake().Attachments().Insert("p1", 3, "s1", true);
  auto info = std::make_shared<common::service::Info>();
  ASSERT_FALSE(common::service::DecodeInfo(R"({"metadata":{"name":"web"},"spec":{"attributes":{
      "frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]}}})",
                                           *info));
  agent.securityTables->services.Insert("s1",
                                        std::make_shared<common::service::ExpandedServiceInfo>(
                                            common::service::ExpandedServiceInfo{info, nullptr}));

  auto p = h.ap->Policies("s1");
  EXPECT_EQ(p.ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(p.versions, std::vector<int64_t>{3});
  EXPECT_TRUE(h.ap->Policies("s2").ids.empty());
  auto found = h.svcInfoer->CandidateServiceInfo("10.0.0.5:443");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->Name, "web");
  EXPECT_TRUE(h.svcInfoer->CandidateServiceInfo("10.0.0.5:80").empty());

  // The helpers keep the security state alive after the agent replaces it.
  state = nullptr;
  parts = {};
  agent.subsystems = {};
  EXPECT_EQ(h.ap->Policies("s1").ids, std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace nk::nodekeep
