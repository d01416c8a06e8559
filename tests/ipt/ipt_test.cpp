// The iptables wrapper against a recording stand-in at the agent's path: the exact command lines,
// the checks that run no command, and the deadline.
#include "ipt/ipt.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ipt/words.h"
#include "testing/fwfake/fake_tool.h"
#include "testing/fwfake/tool_paths.h"

namespace nk::ipt {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(IPTBL, CommandLines) {
  testfw::FakeTool fake("iptables");
  testfw::ToolsAtAgentPaths at(fake.Path(), "");
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPTBL t;
  EXPECT_FALSE(t.Do({"-t", "nat", "-A", "C", "-d", "10.0.0.1"}).err);
  EXPECT_FALSE(t.ListChain("nat", "C").err);
  EXPECT_FALSE(t.CheckChain("raw", "C"));
  EXPECT_FALSE(t.FlushChain("filter", "C"));
  EXPECT_FALSE(t.DeleteChain("mangle", "C"));
  EXPECT_FALSE(t.CreateChain("nat", "C"));
  EXPECT_FALSE(t.RenameChain("nat", "OLD", "NEW"));
  EXPECT_EQ(fake.Lines(), (Lines{"-w -t nat -A C -d 10.0.0.1", "-w -t nat -L C -n",
                                 "-w -t raw -L C -n", "-w -t filter -L C -n", "-w -t filter -F C",
                                 "-w -t mangle -L C -n", "-w -t mangle -F C", "-w -t mangle -X C",
                                 "-w -t nat -N C", "-w -t nat -E OLD NEW"}));
}

TEST(IPTBL, MissingChainStopsFlushAndDelete) {
  testfw::FakeTool fake("iptables");
  fake.Refuse({" -L "});
  testfw::ToolsAtAgentPaths at(fake.Path(), "");
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPTBL t;
  EXPECT_EQ(t.FlushChain("nat", "C").What(), "exit status 1: fake: refused");
  EXPECT_TRUE(t.DeleteChain("nat", "C"));
  EXPECT_EQ(fake.Lines(), (Lines{"-w -t nat -L C -n", "-w -t nat -L C -n"}));
}

TEST(IPTBL, CreateChainChecksAndToolMessage) {
  testfw::FakeTool fake("iptables");
  testfw::ToolsAtAgentPaths at(fake.Path(), "");
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPTBL t;
  EXPECT_EQ(t.CreateChain("security", "C").What(), "Invalid table name: security");
  EXPECT_EQ(t.CreateChain("nat", "").What(), "empty chain name");
  EXPECT_TRUE(fake.Calls().empty());
  fake.Refuse({" -N "});
  // The tool's error, a colon and a blank, and what the tool printed.
  EXPECT_EQ(t.CreateChain("nat", "C").What(), "exit status 1: fake: refused");
}

TEST(IPTBL, HangingToolIsKilledAtTheFiveSecondDeadline) {
  testfw::FakeTool fake("iptables");
  fake.Hang(true);
  testfw::ToolsAtAgentPaths at(fake.Path(), "");
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPTBL t;
  auto start = std::chrono::steady_clock::now();
  auto r = t.Do({"-L"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.err.What(), "killed at the 5s deadline");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
}

TEST(Words, AddressesNetworksAndPorts) {
  for (const char* ok : {"10.1.2.3", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(IsIPv4(ok)) << ok;
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "256.1.1.1", "010.1.1.1", "-j", "1.2.3.4 ",
                          "::1", "a.b.c.d", "1.2.3.4/32"}) {
    EXPECT_FALSE(IsIPv4(bad)) << bad;
  }
  for (const char* ok : {"10.0.0.0/8", "1.2.3.4/32", "0.0.0.0/0", "1.2.3.4"}) {
    EXPECT_TRUE(IsIPv4OrCIDR(ok)) << ok;
  }
  for (const char* bad : {"1.2.3.4/33", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/+8", "1.2.3.4/008", "/8",
                          "10.0.0.0/8/8", "--dport"}) {
    EXPECT_FALSE(IsIPv4OrCIDR(bad)) << bad;
  }
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("65535"), 65535);
  for (const char* bad : {"0", "65536", "-1", "+80", "80a", "", "999999", " 80"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
  for (const char* ok : {"80", "8000:8010", "80:80"}) EXPECT_TRUE(IsPortOrRange(ok)) << ok;
  for (const char* bad : {"8010:8000", "0:10", "10:", ":10", "1:2:3", "80,81"}) {
    EXPECT_FALSE(IsPortOrRange(bad)) << bad;
  }
}

}  // namespace
}  // namespace nk::ipt
