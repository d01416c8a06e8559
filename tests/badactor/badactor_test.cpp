// The jail's counting and sentences on a virtual clock, with the punishment action against a
// recording stand-in of ipset and iptables at the agent's paths.
#include "badactor/badactor.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fwfake/fake_tool.h"
#include "testing/fwfake/tool_paths.h"

namespace nk::badactor {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

struct JailTest : ::testing::Test {
  void SetUp() override {
    if (at.Skip()) GTEST_SKIP() << at.Problem();
    ASSERT_EQ(at.Problem(), "");
  }
  testfw::FakeTool ipt{"iptables"};
  testfw::FakeTool ipset{"ipset", &ipt};
  testfw::ToolsAtAgentPaths at{ipt.Path(), ipset.Path()};
  util::VirtualClock clock;
  std::shared_ptr<PunishmentAction> action =
      std::make_shared<PunishmentAction>(std::make_shared<ipset::IPSet>());
};

TEST_F(JailTest, TenthInfractionJailsUntilTheSentenceEnds) {
  Jail jail(600s, action, clock);
  const Rule rule{"You have failed to handshake properly too many times", 10};
  for (int i = 0; i < 9; i++) ASSERT_FALSE(jail.Infraction("10.0.0.7", rule));
  EXPECT_TRUE(jail.HasInfraction("10.0.0.7"));
  EXPECT_FALSE(jail.IsJailed("10.0.0.7"));
  ASSERT_FALSE(jail.Infraction("10.0.0.7", rule));
  EXPECT_TRUE(jail.IsJailed("10.0.0.7"));
  EXPECT_FALSE(jail.HasInfraction("10.0.0.7"));
  EXPECT_EQ(jail.JailInmates(), Lines{"10.0.0.7"});
  EXPECT_EQ(jail.Infraction("10.0.0.7", rule).What(), "actor [10.0.0.7] is jailed");
  EXPECT_EQ(jail.NotInfraction("10.0.0.7", rule).What(), "actor [10.0.0.7] is jailed");
  EXPECT_EQ(ipset.Lines(), Lines{"add SORVELJAIL 10.0.0.7 -exist"});

  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  clock.Advance(599s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(jail.IsJailed("10.0.0.7"));
  clock.Advance(1s);
  ASSERT_TRUE(testfw::Eventually([&] { return !jail.IsJailed("10.0.0.7"); }));
  EXPECT_EQ(ipset.Lines(),
            (Lines{"add SORVELJAIL 10.0.0.7 -exist", "del SORVELJAIL 10.0.0.7 -exist"}));
  // Counting starts afresh.
  ASSERT_FALSE(jail.Infraction("10.0.0.7", rule));
  EXPECT_TRUE(jail.HasInfraction("10.0.0.7"));
  EXPECT_FALSE(jail.IsJailed("10.0.0.7"));
}

TEST_F(JailTest, LimitOfOneAndForgiveness) {
  Jail jail(1h, action, clock);
  for (int64_t limit : {1, 0, -3}) {
    const std::string name = "10.0.1." + std::to_string(limit + 5);
    ASSERT_FALSE(jail.Infraction(name, {"m", limit}));
    EXPECT_TRUE(jail.IsJailed(name)) << limit;
  }
  const Rule ten{"m", 10};
  for (int i = 0; i < 9; i++) ASSERT_FALSE(jail.Infraction("10.0.0.8", ten));
  ASSERT_FALSE(jail.NotInfraction("10.0.0.8", ten));
  EXPECT_FALSE(jail.HasInfraction("10.0.0.8"));
  for (int i = 0; i < 9; i++) ASSERT_FALSE(jail.Infraction("10.0.0.8", ten));
  EXPECT_FALSE(jail.IsJailed("10.0.0.8"));
  jail.RemoveSuspect("10.0.0.8");
  jail.RemoveSuspect("10.9.9.9");
  EXPECT_TRUE(jail.GetSuspects().empty());
}

TEST_F(JailTest, NamesThatAreNoAddressNeverReachTheTool) {
  Jail jail(1h, action, clock);
  ASSERT_FALSE(jail.Infraction("-exist", {"m", 1}));
  EXPECT_TRUE(jail.IsJailed("-exist"));  // counted, but nothing to block
  jail.Release("-exist");
  EXPECT_TRUE(ipset.Lines().empty());
}

TEST_F(JailTest, RestartEmptiesTheSetAndKeepsOneDropRule) {
  ipt.Refuse({" -D "});
  ASSERT_FALSE(initPunishment(ipt::IPTBL(), ipset::IPSet()));
  EXPECT_EQ(
      ipt.AllLines(),
      (Lines{"ipset create SORVELJAIL hash:ip -exist", "ipset flush SORVELJAIL",
             "iptables -w -t filter -D INPUT -p tcp -m set --match-set SORVELJAIL src -j DROP",
             "iptables -w -t filter -I INPUT -p tcp -m set --match-set SORVELJAIL src -j DROP"}));
  ipset.Refuse({"create"});
  EXPECT_EQ(initPunishment(ipt::IPTBL(), ipset::IPSet()).What(),
            "ipset create SORVELJAIL hash:ip: exit status 1: fake: refused");
}

}  // namespace
}  // namespace nk::badactor
