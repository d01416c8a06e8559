// The proxied-connection map: records, waiters, reply sources and the return-set clean-up.
#include "ct/ipsetmap.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fwfake/fake_tool.h"
#include "testing/fwfake/tool_paths.h"
#include "util/select.h"

namespace nk::ct {
namespace {

using conntrack::Conn;
using conntrack::IP;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// A zone-1 record: reply source 10.3.0.1:80 answering reply destination 10.0.0.5:dport, whose
// original source is 10.0.0.5:dport.
Conn Rec(const char* state, uint16_t dport, IP src = IP::V4(10, 3, 0, 1)) {
  Conn c;
  c.MsgType = conntrack::NfConntrackUpdate;
  c.Proto = 6;
  c.Src = src;
  c.SrcPort = 80;
  c.Dst = IP::V4(10, 0, 0, 5);
  c.DstPort = dport;
  c.TCPState = state;
  c.OrigSrc = IP::V4(10, 0, 0, 5);
  c.OrigSrcPort = dport;
  c.OrigDst = IP::V4(10, 9, 9, 9);
  c.OrigDstPort = 8080;
  c.Zone = 1;
  return c;
}

std::optional<Conn> Ready(const IPSetMap::ConnChan& ch) {
  std::optional<Conn> got;
  util::Select(util::Recv(ch, [&](Conn c) { got = c; }), util::Default());
  return got;
}

class IPSetMapTest : public ::testing::Test {
 protected:
  IPSetMapTest() { m.Initialize(); }
  void SetUp() override {
    if (at.Skip()) GTEST_SKIP() << at.Problem();
    ASSERT_EQ(at.Problem(), "");
  }
  util::VirtualClock clock;
  testfw::FakeTool tool{"ipset"};
  testfw::ToolsAtAgentPaths at{"", tool.Path()};
  IPSetMap m{clock, ipset::IPSet()};
};

TEST_F(IPSetMapTest, ConnHoldsAStoredRecordAtOnce) {
  m.Add(Rec("ESTABLISHED", 40000));
  auto got = Ready(m.Conn("10.0.0.5:40000"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Src, IP::V4(10, 3, 0, 1));
  EXPECT_EQ(m.WaitersForTest(), 0u);
}

TEST_F(IPSetMapTest, AWaiterGetsTheRecordWhenItIsEstablished) {
  m.Add(Rec("SYN_SENT", 40000));
  auto ch = m.Conn("10.0.0.5:40000");
  EXPECT_FALSE(Ready(ch));
  m.Add(Rec("ESTABLISHED", 40000));
  EXPECT_TRUE(Ready(ch));
  EXPECT_EQ(m.WaitersForTest(), 0u);
}

// A source port reused for another destination while conntrack still holds the earlier flow's
// record (TIME_WAIT): a caller naming the destination it dialled waits for its own flow.
TEST_F(IPSetMapTest, ARecordToAnotherDestinationIsNotTheDialledFlows) {
  m.Add(Rec("ESTABLISHED", 40000));  // to 10.9.9.9:8080
  EXPECT_TRUE(Ready(m.Conn("10.0.0.5:40000", "10.9.9.9:8080")));
  EXPECT_FALSE(m.Await("10.0.0.5:40000", std::chrono::milliseconds(5), "10.9.9.8:80"));
  auto ch = m.Conn("10.0.0.5:40000", "10.9.9.8:80");
  EXPECT_FALSE(Ready(ch));
  m.Add(Rec("ESTABLISHED", 40000));  // the earlier flow again: not delivered
  EXPECT_FALSE(Ready(ch));
  Conn reused = Rec("ESTABLISHED", 40000, IP::V4(10, 3, 0, 2));
  reused.OrigDst = IP::V4(10, 9, 9, 8);
  reused.OrigDstPort = 80;
  m.Add(reused);
  auto got = Ready(ch);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Src, IP::V4(10, 3, 0, 2));
  EXPECT_EQ(m.WaitersForTest(), 0u);
  // The earlier flow's end, reported after the new flow's start, leaves the new flow's record.
  m.Del(Rec("TIME_WAIT", 40000));
  EXPECT_TRUE(Ready(m.Conn("10.0.0.5:40000", "10.9.9.8:80")));
  m.Del(reused);
  EXPECT_FALSE(Ready(m.Conn("10.0.0.5:40000", "10.9.9.8:80")));
}

TEST_F(IPSetMapTest, OnlyTheLaterOfTwoWaitersReceives) {
  auto first = m.Conn("10.0.0.5:40000");
  auto second = m.Conn("10.0.0.5:40000");
  m.Add(Rec("ESTABLISHED", 40000));
  EXPECT_FALSE(Ready(first));
  EXPECT_TRUE(Ready(second));
}

TEST_F(IPSetMapTest, AClosedFlowIsForgotten) {
  m.Add(Rec("ESTABLISHED", 40000));
  m.Del(Rec("TIME_WAIT", 40000));
  EXPECT_FALSE(Ready(m.Conn("10.0.0.5:40000")));
  EXPECT_EQ(m.WaitersForTest(), 1u);
}

TEST_F(IPSetMapTest, RecordsWithoutIPv4AddressesAreIgnored) {
  m.Add(Rec("ESTABLISHED", 40000, IP{}));
  EXPECT_FALSE(Ready(m.Conn("10.0.0.5:40000")));
}

TEST_F(IPSetMapTest, WaitersDoNotAccumulate) {
  // A caller that gives up takes its waiter away.
  EXPECT_FALSE(m.Await("10.0.0.5:1", std::chrono::milliseconds(5)));
  EXPECT_EQ(m.WaitersForTest(), 0u);
  // One left behind goes after the bound, at the next registration.
  m.Conn("10.0.0.5:2");
  clock.Advance(seconds(5));
  m.Conn("10.0.0.5:3");
  EXPECT_EQ(m.WaitersForTest(), 2u);
  clock.Advance(seconds(6));
  m.Conn("10.0.0.5:4");
  EXPECT_EQ(m.WaitersForTest(), 2u);  // :3 and :4
  clock.Advance(seconds(11));
  m.Conn("10.0.0.5:4");  // the replacement of :4 is younger than the bound
  EXPECT_EQ(m.WaitersForTest(), 1u);
}

TEST_F(IPSetMapTest, InitializeEmptiesTheTablesAndKeepsWaiters) {
  m.Add(Rec("ESTABLISHED", 40000));
  auto waiting = m.Conn("10.0.0.5:40001");
  m.Initialize();
  EXPECT_FALSE(Ready(m.Conn("10.0.0.5:40000")));
  m.Add(Rec("ESTABLISHED", 40001));
  EXPECT_TRUE(Ready(waiting));
}

// Collection of released reply sources: the deletions it asks of the ipset tool.
TEST_F(IPSetMapTest, ReleasedReplySourcesLeaveTheReturnSet) {
  const Strings del{"del", "sorvel", "10.3.0.1,80"};
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t wantCalls;
  };
  const std::vector<Step> steps = {
      {"two flows from one reply source",
       [&] {
         m.Add(Rec("SYN_SENT", 1));
         m.Add(Rec("ESTABLISHED", 2));
       },
       0},
      {"closing one leaves it in use",
       [&] {
         m.Del(Rec("TIME_WAIT", 1));
         clock.Advance(seconds(15));
         m.GCIPSet(true);
       },
       0},
      {"closing both releases it; 10 s later it is still kept",
       [&] {
         m.Del(Rec("CLOSE", 2));
         clock.Advance(seconds(10));
         m.GCIPSet(true);
       },
       0},
      {"a pass without doDelete changes nothing",
       [&] {
         clock.Advance(seconds(1));
         m.GCIPSet(false);
       },
       0},
      {"more than 10 s after release it goes", [&] { m.GCIPSet(true); }, 1},
      {"once",
       [&] {
         clock.Advance(seconds(120));
         m.GCIPSet(true);
       },
       1},
      {"released and used again within 10 s: kept",
       [&] {
         m.Add(Rec("ESTABLISHED", 3));
         m.Del(Rec("TIME_WAIT", 3));
         clock.Advance(seconds(5));
         m.Add(Rec("ESTABLISHED", 4));
         clock.Advance(seconds(20));
         m.GCIPSet(true);
       },
       1},
      {"a restart forgets released sources",
       [&] {
         m.Del(Rec("TIME_WAIT", 4));
         m.Initialize();
         clock.Advance(seconds(20));
         m.GCIPSet(true);
       },
       1},
  };
  for (const auto& s : steps) {
    s.act();
    auto calls = tool.Calls();
    EXPECT_EQ(calls.size(), s.wantCalls) << s.what;
    for (const auto& c : calls) EXPECT_EQ(c, del) << s.what;
  }
}

TEST_F(IPSetMapTest, ConcurrentWaitersAndRecords) {
  constexpr int kFlows = 200;
  std::atomic<int> got{0};
  std::vector<std::jthread> waiters;
  for (int t = 0; t < 4; t++) {
    waiters.emplace_back([&, t] {
      for (int i = t; i < kFlows; i += 4) {
        auto key = "10.0.0.5:" + std::to_string(1000 + i);
        auto ch = m.Conn(key);
        if (ch->recv().ok) got++;
      }
    });
  }
  std::jthread feeder([&] {
    for (int round = 0; got < kFlows && round < 10000; round++) {
      for (int i = 0; i < kFlows; i++) m.Add(Rec("ESTABLISHED", static_cast<uint16_t>(1000 + i)));
      m.GCIPSet(true);
    }
  });
  waiters.clear();
  EXPECT_EQ(got, kFlows);
}

}  // namespace
}  // namespace nk::ct
