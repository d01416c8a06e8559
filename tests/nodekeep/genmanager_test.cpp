// The general manager the controller link is given: each slot reaches the agent's object.

#include "nodekeep/genmanager.h"

#include <gtest/gtest.h>

#include "nodekeep/assembly.h"

namespace nk::nodekeep {
namespace {

struct RecSecurity : SecurityState {
  util::Error LoadServicesFile(const std::string&,
                               const std::map<std::string, std::string>&) override {
    return {};
  }
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo&,
                                 const parapet::StatusChan&) override {}
  void SetAllPoliciesToPermissive() override {}
  void serviceHandlingReporter(parapet::ParapetClient&) override {}
  void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>& mds,
                          bool events) override {
    calls.push_back({mds.size(), events});
  }
  std::vector<std::pair<size_t, bool>> calls;  // list length, event reporting
};

TEST(GenManager, ContainerMetadataIsAppliedWithEventReportingOn) {
  auto sec = std::make_shared<RecSecurity>();
  cfg::Config c;
  Agent a(c, "/inst", {});
  AssembleAgent(a, AgentPlacement(c));
  a.subsystems.security = sec;
  gmForParapet gm(a);
  gm.HandleContainerMDs(
      {std::make_shared<common::ContainerMDInfo>(), std::make_shared<common::ContainerMDInfo>()});
  gm.HandleContainerMDs({});
  EXPECT_EQ(sec->calls, (std::vector<std::pair<size_t, bool>>{{2, true}, {0, true}}));
}

TEST(GenManager, ControllerEndpoint) {
  cfg::Config c;
  c.ParapetAddress = "ctl:9000";
  Agent a(c, "/inst", {});
  AssembleAgent(a, AgentPlacement(c));
  a.parapetInfo.SetPort(9000);
  gmForParapet gm(a);
  EXPECT_EQ(gm.ConfigDir(), "/inst");
  EXPECT_EQ(gm.ParapetAddr(), "ctl:9000");
  EXPECT_EQ(gm.ParapetPort(), 9000u);
  gm.SetParapetIP({"10.0.0.1"});
  auto ips = gm.ParapetIP();
  ips[0] = "changed";  // a copy
  EXPECT_EQ(gm.ParapetIP(), std::vector<std::string>{"10.0.0.1"});
  gm.SetParapetIP({""});  // the connection closed
  EXPECT_EQ(gm.ParapetIP(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace nk::nodekeep
