// The agent's interception service: settings taken from the configuration, and the rule half
// reaching the live rule set.
#include "nodekeep/interception.h"

#include "tests/nodekeep/containers/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nk::nodekeep {
namespace {

TEST(RuleInterception, SettingsFromTheConfiguration) {
  cfg::Config c;
  auto s = InterceptSettings(c);
  EXPECT_TRUE(s.visibilityOnly);  // the default: nothing is installed
  EXPECT_EQ(s.listenPort, 9999);
  EXPECT_EQ(s.ipt->Path(), "/opt/sorvel/local/sbin/iptables");
  EXPECT_EQ(s.ipset->Path(), "ipset");
  c.VisibilityOnly = false;
  c.AccessTier = true;
  c.ListenPort = 7777;
  s = InterceptSettings(c);
  EXPECT_FALSE(s.visibilityOnly);
  EXPECT_TRUE(s.accessTier);
  EXPECT_EQ(s.listenPort, 7777);
  auto [addrs, err] = s.hostAddrs();
  ASSERT_FALSE(err) << err.What();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
}

// "--dport P" covers the host's addresses as the container directory has them, the public
// address included.
TEST(RuleInterception, HostAddressesComeFromTheContainerDirectory) {
  containers::testing::Fixture fx;
  fx.host.ips = {"10.0.0.5", "203.0.113.7"};  // an interface address and the public address
  std::shared_ptr<containers::NamespaceContainerMap> dir;
  auto s = InterceptSettings(cfg::Config{}, [&] { return dir; });
  EXPECT_FALSE(s.hostAddrs().value.empty());  // before the directory: the interfaces
  dir = std::shared_ptr<containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
  EXPECT_EQ(s.hostAddrs().value, (std::vector<std::string>{"10.0.0.5", "203.0.113.7"}));
  fx.host.err = "no facts";
  fx.clock.Advance(containers::kHostInfoMaxAge);
  EXPECT_TRUE(s.hostAddrs().err);
}

TEST(RuleInterception, VisibilityOnlyAcceptsAndInstallsNothing) {
  RuleInterception in(InterceptSettings(cfg::Config{}));
  EXPECT_FALSE(in.AddException("10.0.0.1"));  // the tool path does not exist here: nothing ran
  EXPECT_FALSE(in.DeleteAllExceptions());
  EXPECT_TRUE(in.CurrentExceptions().empty());
  EXPECT_TRUE(in.CurrentCIDRs().empty());
  EXPECT_EQ(in.Live().ChainName(), "SORVEL");
  EXPECT_EQ(in.Next().ChainName(), "SORVELnext");
}

}  // namespace
}  // namespace nk::nodekeep
