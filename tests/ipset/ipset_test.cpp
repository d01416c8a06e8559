// The ipset wrapper against a recording stand-in: the exact command lines, the argument checks
// that run no command, and the deadline.
#include "ipset/ipset.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/fwfake/fake_tool.h"
#include "testing/fwfake/tool_paths.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::ipset {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(IPSet, CommandLines) {
  testfw::FakeTool fake("ipset");
  testfw::ToolsAtAgentPaths at("", fake.Path());
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPSet s;
  EXPECT_FALSE(s.Create("sorvelservice", "hash:ip,port"));
  EXPECT_FALSE(s.Flush("a"));
  EXPECT_FALSE(s.Destroy("a"));
  EXPECT_FALSE(s.Swap("a", "b"));
  EXPECT_FALSE(s.Add("a", "10.1.2.3,80"));
  EXPECT_FALSE(s.DelTimeout(1s, "a", "10.1.2.3,80"));
  EXPECT_EQ(fake.Lines(),
            (Lines{"create sorvelservice hash:ip,port -exist", "flush a", "destroy a", "swap a b",
                   "add a 10.1.2.3,80 -exist", "del a 10.1.2.3,80 -exist"}));
}

TEST(IPSet, ArgumentChecksRunNoCommand) {
  testfw::FakeTool fake("ipset");
  testfw::ToolsAtAgentPaths at("", fake.Path());
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPSet s;
  EXPECT_EQ(s.Create("", "hash:ip").What(), "empty name for ipset or setType");
  EXPECT_EQ(s.Create("a", "").What(), "empty name for ipset or setType");
  EXPECT_EQ(s.Flush("").What(), "empty name for ipset");
  EXPECT_EQ(s.Destroy("").What(), "empty name for ipset");
  EXPECT_EQ(s.Swap("a", "a").What(), "invalid set name arg");
  EXPECT_EQ(s.Swap("", "b").What(), "invalid set name arg");
  EXPECT_EQ(s.Add("a", "").What(), "nil arg");
  EXPECT_EQ(s.DelTimeout(1s, "", "x").What(), "nil arg");
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(IPSet, ToolErrorsAndTheDeadline) {
  testfw::FakeTool fake("ipset");
  testfw::ToolsAtAgentPaths at("", fake.Path());
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPSet s;
  fake.Refuse({"add"});
  nk::testing::LogCapture logs;
  EXPECT_EQ(s.Add("a", "1.2.3.4").What(), "exit status 1: fake: refused");
  // The tool's output once, the error on its own.
  EXPECT_TRUE(
      logs.Wait("PROXY ipset add a 1.2.3.4 failed: output=fake: refused\n\nerr=exit status 1\n"));
  EXPECT_EQ(logs.Count("fake: refused"), 1);
  fake.Hang(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.DelTimeout(200ms, "a", "1.2.3.4").What(), "killed at the 200ms deadline");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(IPSet, IPPortToEntry) {
  EXPECT_EQ(IPPortToEntry("10.0.0.1:80"), "10.0.0.1,80");
  EXPECT_EQ(IPPortToEntry("10.0.0.1"), "");
  EXPECT_EQ(IPPortToEntry("[::1]:80"), "::1,80");
}

}  // namespace
}  // namespace nk::ipset
