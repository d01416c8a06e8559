// The zone-1 tracker and the return-set clean-ups against the kernel and the ipset tool, in a test
// namespace.
#include "ct/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "ct/dsttrack.h"
#include "log/log.h"
#include "testing/fwfake/fake_tool.h"
#include "testing/fwfake/tool_paths.h"
#include "tests/conntrack/flows.h"
#include "tests/nodekeep/log_capture.h"
#include "util/gofmt.h"
#include "util/select.h"

namespace nk::ct {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testflows::Fd;
using testflows::InNs;

constexpr uint16_t kZonePort = 5555;

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!testflows::Have("iptables")) GTEST_SKIP() << "iptables not found";
    ASSERT_EQ(tools_.Problem(), "");
    auto [ns, err] = testnet::NetNs::Create();
    ASSERT_FALSE(err) << err.What();
    ns_ = std::move(ns);
    ASSERT_FALSE(testflows::ZoneOne(*ns_, kZonePort));
    listener_ = ns_->Call([] { return testflows::Listen("127.0.0.1", kZonePort); });
    ASSERT_TRUE(listener_);
  }
  void TearDown() override { tracker_ = {}; }

  void Start(TrackerOptions o = {}) {
    // The map logs every record at debug level; the console must not slow the tracker down.
    log::Main().RemoveFilter("stdout");
    t_ = std::make_unique<ZoneTracker>(map_, util::Clock::Real(), o);
    tracker_ = ns_->Thread([this](std::stop_token st) { t_->Run(st); });
    // Ready once a zone-1 flow reaches the map (through the dump or the events).
    ns_->Call([&] {
      for (int i = 0; i < 50; i++) {
        auto [c, s] = Flow();
        if (map_.Await(testflows::LocalText(c.get()), milliseconds(100))) return;
      }
      FAIL() << "the tracker never learned a zone-1 flow";
    });
  }

  // A zone-1 flow on loopback: client and server ends (on the namespace's thread).
  std::pair<Fd, Fd> Flow() {
    Fd c = testflows::Dial("127.0.0.1", kZonePort);
    return {std::move(c), testflows::Accept(listener_)};
  }

  // First, so that the namespace, its flows and the tracker go while the tool is still there.
  testfw::FakeTool ipset_{"ipset"};
  testfw::ToolsAtAgentPaths tools_{"", ipset_.Path()};
  std::unique_ptr<testnet::NetNs> ns_;
  Fd listener_;
  IPSetMap map_{util::Clock::Real(), ipset::IPSet()};
  std::unique_ptr<ZoneTracker> t_;
  std::jthread tracker_;
};

// Registers a waiter for a new flow's client end before its SYN, connects, and waits for the
// answer (up to 5 s: how fast it comes is for the benchmark, not for a loaded test machine).
std::optional<conntrack::Conn> AnswerFor(IPSetMap& m, const Fd& listener) {
  Fd c = testflows::Bound("127.0.0.1");
  auto ch = m.Conn(testflows::LocalText(c.get()));
  if (!testflows::Connect(c, "127.0.0.1", kZonePort)) return std::nullopt;
  Fd s = testflows::Accept(listener);
  std::optional<conntrack::Conn> got;
  util::Select(util::Recv(ch, [&](conntrack::Conn r) { got = r; }), util::Timeout(seconds(5)));
  return got;
}

TEST_F(TrackerTest, AWaiterIsAnsweredWhenItsZoneOneFlowIsEstablished) {
  Start();
  ns_->Call([&] {
    for (int i = 0; i < 20; i++) {
      auto got = AnswerFor(map_, listener_);
      ASSERT_TRUE(got) << "flow " << i;
      EXPECT_EQ(got->TCPState, "ESTABLISHED");
      EXPECT_EQ(got->Src, conntrack::IP::V4(127, 0, 0, 1));
      EXPECT_EQ(got->SrcPort, kZonePort);
      EXPECT_EQ(got->Zone, 1);
    }
    // Zone 0 never reaches the map.
    Fd l0 = testflows::Listen("127.0.0.1", 6000);
    Fd c0 = testflows::Dial("127.0.0.1", 6000);
    Fd s0 = testflows::Accept(l0);
    EXPECT_FALSE(map_.Await(testflows::LocalText(c0.get()), milliseconds(200)));
  });
  EXPECT_EQ(t_->Lives(), 1u);
}

TEST_F(TrackerTest, AfterLostEventsTheTrackerStartsAgainFromADump) {
  // The smallest socket buffer and a queue of one record: flows opened by several callers at once
  // raise events faster than the tracker takes them, and the kernel drops what does not fit.
  Start({.follow = {.rcvbuf = 1, .queue = 1}});
  Fd heldClient, heldServer;
  ns_->Call([&] {
    std::mutex pairing;  // each caller accepts its own connection
    auto flow = [&] {
      std::lock_guard lk(pairing);
      return Flow();
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
      callers.emplace_back([&] {
        for (int i = 0; i < 100; i++) {
          auto [c, s] = flow();
          c.Abort();
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(5));
    std::tie(heldClient, heldServer) = flow();  // opened while events are being lost
    for (auto& c : callers) c.join();
  });
  for (int i = 0; i < 100 && t_->Lives() < 2; i++) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_GE(t_->Lives(), 2u);
  // The fresh dump knows the flow whose events were lost; new flows are followed again.
  EXPECT_TRUE(map_.Await(testflows::LocalText(heldClient.get()), seconds(10)));
  ns_->Call([&] {
    auto [c, s] = Flow();
    EXPECT_TRUE(map_.Await(testflows::LocalText(c.get()), seconds(10)));
  });
}

TEST(TrackerHandleTest, RecordsByKindAndState) {
  util::VirtualClock clock;
  testfw::FakeTool tool("ipset");
  testfw::ToolsAtAgentPaths at("", tool.Path());
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  IPSetMap m(clock, ipset::IPSet());
  m.Initialize();
  conntrack::Conn c;
  c.Proto = 6;
  c.Zone = 1;
  c.Src = conntrack::IP::V4(10, 3, 0, 1);
  c.SrcPort = 80;
  c.Dst = c.OrigSrc = conntrack::IP::V4(10, 0, 0, 5);
  c.DstPort = c.OrigSrcPort = 40000;
  auto with = [&](conntrack::NfConntrackMsg t, const char* state, uint16_t zone = 1,
                  int proto = 6) {
    auto r = c;
    r.MsgType = t;
    r.TCPState = state;
    r.Zone = zone;
    r.Proto = proto;
    return r;
  };
  auto known = [&] {
    std::optional<conntrack::Conn> got;
    auto ch = m.Conn("10.0.0.5:40000");
    util::Select(util::Recv(ch, [&](conntrack::Conn r) { got = r; }), util::Default());
    m.Forget("10.0.0.5:40000", ch);
    return got.has_value();
  };
  struct Case {
    conntrack::Conn rec;
    bool wantKnown;
  };
  const Case cases[] = {
      {with(conntrack::NfConntrackUpdate, "ESTABLISHED", 0), false},      // zone 0
      {with(conntrack::NfConntrackUpdate, "ESTABLISHED", 1, 17), false},  // not TCP
      {with(conntrack::NfConntrackNew, "SYN_SENT"), false},
      {with(conntrack::NfConntrackUpdate, "ESTABLISHED"), true},
      {with(conntrack::NfConntrackUpdate, "FIN_WAIT"), true},  // ignored
      {with(conntrack::NfConntrackUnknown, "CLOSE"), true},    // ignored
      {with(conntrack::NfConntrackUpdate, "TIME_WAIT"), false},
      {with(conntrack::NfConntrackNew, "ESTABLISHED"), true},
      {with(conntrack::NfConntrackDestroy, ""), false},
      {with(conntrack::NfConntrackUpdate, "ESTABLISHED"), true},
      {with(conntrack::NfConntrackUpdate, "CLOSE"), false},
  };
  for (const auto& k : cases) {
    trackSorvelZoneHandleMsg(&m, k.rec);
    EXPECT_EQ(known(), k.wantKnown) << util::gofmt("%v", k.rec);
  }
  trackSorvelZoneHandleMsg(nullptr, c);
  trackSorvelZone(nullptr);  // returns at once
  EXPECT_TRUE(matchesSorvelZone(with(0, "", 1)));
  EXPECT_FALSE(matchesSorvelZone(with(0, "", 0)));
}

// The ipset tool itself, in a namespace with a "sorvel" set.
class ReturnSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!testflows::Have("ipset")) GTEST_SKIP() << "ipset not found";
    auto [ns, err] = testnet::NetNs::Create();
    ASSERT_FALSE(err) << err.What();
    ns_ = std::move(ns);
    auto r = InNs(*ns_, {"ipset", "create", kReturnSet, "hash:ip,port"});
    ASSERT_FALSE(r.err) << r.value;
    for (const char* e : {"10.3.0.1,80", "10.3.0.2,443", "10.3.0.3,8080"}) {
      ASSERT_FALSE(InNs(*ns_, {"ipset", "add", kReturnSet, e}).err);
    }
  }
  bool InSet(const std::string& entry) {
    return !InNs(*ns_, {"ipset", "test", kReturnSet, entry}).err;
  }
  // Waits (up to 30 s: the tracker's worker starts the tool, slow under TSan on a loaded machine)
  // until the entry has left the set.
  bool Left(const std::string& entry) {
    for (auto deadline = std::chrono::steady_clock::now() + seconds(30);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(milliseconds(20))) {
      if (!InSet(entry)) return true;
    }
    return !InSet(entry);
  }
  std::unique_ptr<testnet::NetNs> ns_;
};

TEST_F(ReturnSetTest, AReplySourceReleasedLongerThanTenSecondsLeaves) {
  util::VirtualClock clock;
  IPSetMap m(clock, ipset::IPSet());
  m.Initialize();
  conntrack::Conn c;
  c.Proto = 6;
  c.Zone = 1;
  c.TCPState = "ESTABLISHED";
  c.Src = conntrack::IP::V4(10, 3, 0, 1);
  c.SrcPort = 80;
  c.Dst = c.OrigSrc = conntrack::IP::V4(10, 0, 0, 5);
  c.DstPort = c.OrigSrcPort = 40000;
  m.Add(c);
  m.Del(c);
  clock.Advance(seconds(9));
  ns_->Call([&] { m.GCIPSet(true); });
  EXPECT_TRUE(InSet("10.3.0.1,80"));
  clock.Advance(seconds(2));
  ns_->Call([&] { m.GCIPSet(true); });
  EXPECT_FALSE(InSet("10.3.0.1,80"));
  EXPECT_TRUE(InSet("10.3.0.2,443"));
}

TEST_F(ReturnSetTest, TheDestinationTrackerRemovesIdleDestinations) {
  util::VirtualClock clock;
  // The clean-up gives `ipset del` 500 ms; on a loaded machine the tool may not even have started
  // by then, is killed, and the entry stays. The test's clean-up runs the real one again until the
  // entry is gone (at most ten times).
  DstTrack::Cleanup cleanup =
      [this, real = ipsetCleanup(ipset::IPSet())](const std::vector<std::string>& dsts) {
        std::vector<std::string> failed;
        for (int i = 0; i < 10; i++) {
          failed = real(dsts);
          if (std::none_of(dsts.begin(), dsts.end(),
                           [&](const auto& d) { return InSet(ipset::IPPortToEntry(d)); })) {
            break;
          }
        }
        return failed;
      };
  // Made on a thread inside the namespace: its worker, which runs the tool, lives there too.
  auto track = ns_->Call([&] { return std::make_unique<DstTrack>(seconds(45), cleanup, clock); });
  track->Incr("10.3.0.1:80");
  track->Incr("10.3.0.2:443");
  track->Decr("10.3.0.1:80");
  track->Decr("10.3.0.2:443");
  ASSERT_TRUE(clock.AwaitTimers(1, seconds(2)));
  clock.Advance(seconds(30));
  track->Incr("10.3.0.2:443");  // in use again
  clock.Advance(seconds(16));
  EXPECT_TRUE(Left("10.3.0.1,80"));
  EXPECT_TRUE(InSet("10.3.0.2,443"));
  // A failed dial: at once.
  track->Incr("10.3.0.3:8080");
  track->DecrNow("10.3.0.3:8080");
  EXPECT_TRUE(Left("10.3.0.3,8080"));
}

// Destinations removed together leave the set through one tool run; one no longer in the set
// (or never there) is no error and holds up none of the others.
TEST_F(ReturnSetTest, DestinationsRemovedTogetherLeaveTogether) {
  nk::testing::LogCapture logs;
  const auto cleanup = ipsetCleanup(ipset::IPSet());
  // A text that would add a line to the tool's input is left out.
  const std::vector<std::string> dsts = {"10.3.0.1:80", "10.3.0.9:9", "10.3.0.2\nflush sorvel\n:1",
                                         "10.3.0.3:8080"};
  // Up to ten tries: on a loaded machine the tool may not have started within its 500 ms.
  for (int i = 0; i < 10 && (InSet("10.3.0.1,80") || InSet("10.3.0.3,8080")); i++) {
    ns_->Call([&] { cleanup(dsts); });
  }
  EXPECT_FALSE(InSet("10.3.0.1,80"));
  EXPECT_FALSE(InSet("10.3.0.3,8080"));
  EXPECT_TRUE(InSet("10.3.0.2,443"));
  EXPECT_TRUE(logs.Wait("removed 10.3.0.9:9 from sorvel ipset"));
}

// While the tool fails (the set renamed away, here), the destinations stay in the set and the
// failure is logged instead of their removal; they are tried again and leave once the tool works,
// except one counted again meanwhile, whose entry is in use.
TEST_F(ReturnSetTest, AFailedCleanupIsLoggedAndTriedAgain) {
  nk::testing::LogCapture logs;
  util::VirtualClock clock;
  auto track = ns_->Call(
      [&] { return std::make_unique<DstTrack>(seconds(45), ipsetCleanup(ipset::IPSet()), clock); });
  const auto rename = [&](const char* from, const char* to) {
    auto r = InNs(*ns_, {"ipset", "rename", from, to});
    ASSERT_FALSE(r.err) << r.value;
  };
  struct Case {
    const char* name;
    std::vector<std::string> dsts;
    const char* failure;
    std::string usedAgain;  // counted again before the retry
  };
  const std::vector<Case> cases = {
      {"one destination", {"10.3.0.1:80"}, "PROXY ipset del sorvel 10.3.0.1,80 failed", ""},
      {"destinations together",
       {"10.3.0.2:443", "10.3.0.3:8080"},
       "PROXY ipset restore of 2 deletions from sorvel failed",
       "10.3.0.2:443"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rename(kReturnSet, "away");
    for (const auto& d : k.dsts) {
      track->Incr(d);
      track->Decr(d);
    }
    ASSERT_TRUE(clock.AwaitTimers(1, seconds(2)));
    clock.Advance(seconds(46));
    ASSERT_TRUE(logs.Wait(k.failure));
    const std::string text = logs.Sync();
    for (const auto& d : k.dsts) {
      EXPECT_EQ(text.find("removed " + d + " from sorvel ipset"), std::string::npos) << text;
      EXPECT_FALSE(InNs(*ns_, {"ipset", "test", "away", ipset::IPPortToEntry(d)}).err) << d;
    }
    rename("away", kReturnSet);
    if (!k.usedAgain.empty()) track->Incr(k.usedAgain);
    // Tried again every kCleanupRetry (again after a tool that did not start within its 500 ms on
    // a loaded machine) until the entries left.
    for (const auto& d : k.dsts) {
      if (d == k.usedAgain) continue;
      for (int i = 0; i < 20 && InSet(ipset::IPPortToEntry(d)); i++) {
        if (clock.AwaitTimers(1, seconds(1))) clock.Advance(DstTrack::kCleanupRetry);
        std::this_thread::sleep_for(milliseconds(100));
      }
      EXPECT_FALSE(InSet(ipset::IPPortToEntry(d))) << d;
      EXPECT_TRUE(logs.Wait("removed " + d + " from sorvel ipset")) << d;
    }
    if (!k.usedAgain.empty()) {
      EXPECT_TRUE(InSet(ipset::IPPortToEntry(k.usedAgain)));
      EXPECT_EQ(track->Count(k.usedAgain), 1);
    }
  }
}

TEST(IPSetDelTest, BothArgumentsAreNeededAndNoShellIsInvolved) {
  testfw::FakeTool tool("ipset");
  testfw::ToolsAtAgentPaths at("", tool.Path());
  if (at.Skip()) GTEST_SKIP() << at.Problem();
  ASSERT_EQ(at.Problem(), "");
  ipset::IPSet set;
  EXPECT_EQ(ipsetDel(set, "", "10.0.0.1,80").What(), "nil arg");
  EXPECT_EQ(ipsetDel(set, "sorvel", "").What(), "nil arg");
  EXPECT_TRUE(tool.Calls().empty());
  EXPECT_FALSE(ipsetDel(set, "sorvel", "10.0.0.1,80;reboot"));
  EXPECT_EQ(tool.Lines(), std::vector<std::string>{"del sorvel 10.0.0.1,80;reboot"});
  tool.Refuse({"10.0.0.2,80"});
  EXPECT_TRUE(ipsetDel(set, "sorvel", "10.0.0.2,80"));
}

}  // namespace
}  // namespace nk::ct
