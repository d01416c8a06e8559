// The circuit breaker's counting, openings and closings on a virtual clock, against a recording
// stand-in of iptables at the agent's path.
#include "circuit/circuit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fwfake/fake_tool.h"
#include "testing/fwfake/tool_paths.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::circuit {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kMark = "0x40000000/0x40000000";
const std::string kReject =
    " SORVEL_BREAKER -p tcp -m conntrack --ctorigdst 10.0.0.2 --ctorigdstport 80 -j REJECT "
    "--reject-with tcp-reset";

struct BreakerTest : ::testing::Test {
  void SetUp() override {
    if (at.Skip()) GTEST_SKIP() << at.Problem();
    ASSERT_EQ(at.Problem(), "");
  }
  std::unique_ptr<Breaker> Make(bool visibilityOnly = false) {
    ipt.Refuse({" -D "});  // no old copy to remove
    auto [b, err] = NewBreaker(kMark, "SORVEL_BREAKER", 10, 60s, 30s,
                               {std::make_shared<ipt::IPTBL>(), visibilityOnly, &clock});
    EXPECT_FALSE(err) << err.What();
    ipt.Clear();
    ipt.Refuse({});
    return std::move(b);
  }
  testfw::FakeTool ipt{"iptables"};
  testfw::ToolsAtAgentPaths at{ipt.Path(), ""};
  util::VirtualClock clock;
};

TEST_F(BreakerTest, Validation) {
  struct Case {
    std::string mark, chain;
    int64_t max;
    util::Duration interval, open;
    std::string want;
  };
  const Case cases[] = {{"", "C", 10, 60s, 30s, "empty string"},
                        {kMark, "", 10, 60s, 30s, "empty string"},
                        {kMark, "C", 0, 60s, 30s, "Invalid MaxFailures 0 <= 0"},
                        {kMark, "C", 10, 0s, 30s, "Uninitialized duration"},
                        {kMark, "C", 10, 60s, 0s, "Uninitialized duration"}};
  for (const auto& c : cases) {
    auto [b, err] = NewBreaker(c.mark, c.chain, c.max, c.interval, c.open,
                               {std::make_shared<ipt::IPTBL>(), false, &clock});
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(err.What(), c.want);
  }
  EXPECT_TRUE(ipt.Calls().empty());
}

TEST_F(BreakerTest, StartRemovesEveryOldCopyFirst) {
  ipt.Refuse({" -D "});
  auto [b, err] = NewBreaker(kMark, "SORVEL_BREAKER", 10, 60s, 30s,
                             {std::make_shared<ipt::IPTBL>(), false, &clock});
  ASSERT_FALSE(err) << err.What();
  const std::string jump = " INPUT -p tcp -m connmark ! --mark " + kMark + " -j SORVEL_BREAKER";
  EXPECT_EQ(ipt.Lines(), (Lines{"-w -t filter -D" + jump, "-w -t filter -L SORVEL_BREAKER -n",
                                "-w -t filter -F SORVEL_BREAKER", "-w -t filter -X SORVEL_BREAKER",
                                "-w -t filter -N SORVEL_BREAKER", "-w -t filter -A" + jump}));
}

TEST_F(BreakerTest, TenFailuresWithinTheIntervalOpenOnceAndCloseAfterTheDelay) {
  auto b = Make();
  for (int i = 0; i < 9; i++) {
    auto [open, err] = b->Failed("10.0.0.2:80");
    ASSERT_FALSE(open || err);
    clock.Advance(6s);
  }
  EXPECT_TRUE(ipt.Calls().empty());
  auto [open, err] = b->Failed("10.0.0.2:80");  // 54 s after the first
  EXPECT_TRUE(open);
  EXPECT_FALSE(err);
  EXPECT_TRUE(b->Failed("10.0.0.2:80").value);  // no second rule
  EXPECT_EQ(ipt.Lines(), Lines{"-w -t filter -A" + kReject});

  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  clock.Advance(30s);
  ASSERT_TRUE(testfw::Eventually([&] { return !b->IsOpen("10.0.0.2:80"); }));
  EXPECT_EQ(ipt.Lines(), (Lines{"-w -t filter -A" + kReject, "-w -t filter -C" + kReject,
                                "-w -t filter -D" + kReject}));
  EXPECT_FALSE(b->Failed("10.0.0.2:80").value);  // counting afresh
}

TEST_F(BreakerTest, OldFailuresAreDropped) {
  auto b = Make();
  for (int i = 0; i < 10; i++) {
    EXPECT_FALSE(b->Failed("10.0.0.2:80").value) << i;
    clock.Advance(7s);  // the tenth comes 63 s after the first
  }
  // Ten failures 7 s apart never fit in 60 s; the next one at once does (the last ten span 56 s).
  EXPECT_FALSE(b->Failed("10.0.0.2:80").value);
  EXPECT_TRUE(b->Failed("10.0.0.2:80").value);
}

TEST_F(BreakerTest, OpeningCountsOnlyWithItsRule) {
  auto b = Make();
  ipt.Refuse({" -A "});
  for (int i = 0; i < 9; i++) b->Failed("10.0.0.2:80");
  auto [open, err] = b->Failed("10.0.0.2:80");
  EXPECT_FALSE(open);
  EXPECT_EQ(err.What(), "exit status 1: fake: refused");
  EXPECT_FALSE(b->IsOpen("10.0.0.2:80"));
  // Further failures do not run the tool again until the open duration has passed.
  ipt.Refuse({});
  for (int i = 0; i < 5; i++) EXPECT_EQ(b->Failed("10.0.0.2:80").value, false);
  EXPECT_EQ(ipt.Calls().size(), 1u);
  clock.Advance(29s);
  EXPECT_FALSE(b->Failed("10.0.0.2:80").value);
  EXPECT_FALSE(b->IsOpen("10.0.0.2:80"));
  clock.Advance(1s);
  EXPECT_TRUE(b->Failed("10.0.0.2:80").value);
  EXPECT_TRUE(b->IsOpen("10.0.0.2:80"));
  EXPECT_EQ(ipt.Calls().size(), 2u);
}

// The tool runs without the breaker's lock: an opening whose command hangs holds up neither
// another address nor a look at the circuits.
TEST_F(BreakerTest, HangingOpeningHoldsUpNoOtherAddress) {
  auto b = Make();
  for (int i = 0; i < 9; i++) b->Failed("10.0.0.2:80");
  ipt.Hold({" -A "});
  std::thread opener([&] { b->Failed("10.0.0.2:80"); });
  ASSERT_TRUE(testfw::Eventually([&] { return !ipt.Calls().empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->Failed("10.0.0.3:80").value);
  EXPECT_FALSE(b->IsOpen("10.0.0.3:80"));
  EXPECT_FALSE(b->Failed("10.0.0.2:80").value);  // no second attempt meanwhile
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ipt.Release();
  opener.join();
  EXPECT_EQ(ipt.Calls().size(), 1u);
}

TEST_F(BreakerTest, FailedCloseIsRetried) {
  auto b = Make();
  for (int i = 0; i < 10; i++) b->Failed("10.0.0.2:80");
  ASSERT_TRUE(b->IsOpen("10.0.0.2:80"));
  ipt.Refuse({" -D "});
  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  clock.Advance(30s);
  ASSERT_TRUE(
      testfw::Eventually([&] { return ipt.Calls().size() == 3 && clock.ArmedTimers() == 1; }));
  EXPECT_TRUE(b->IsOpen("10.0.0.2:80"));
  ipt.Refuse({});
  clock.Advance(kCloseRetry);
  EXPECT_TRUE(testfw::Eventually([&] { return !b->IsOpen("10.0.0.2:80"); }));
}

// A reject rule removed by someone else (a firewall reload) cannot be deleted: the circuit closes
// all the same instead of staying open for good.
TEST_F(BreakerTest, VanishedRuleClosesTheCircuit) {
  auto b = Make();
  for (int i = 0; i < 10; i++) b->Failed("10.0.0.2:80");
  ASSERT_TRUE(b->IsOpen("10.0.0.2:80"));
  ipt.Refuse({" -C ", " -D "});
  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  clock.Advance(30s);
  EXPECT_TRUE(testfw::Eventually([&] { return !b->IsOpen("10.0.0.2:80"); }));
  EXPECT_EQ(ipt.Lines(), (Lines{"-w -t filter -A" + kReject, "-w -t filter -C" + kReject}));
  EXPECT_FALSE(b->Failed("10.0.0.2:80").value);  // counting afresh
}

// A check that could not run (here: the tool's "resource problem") does not say the rule is gone:
// the circuit stays open and its closing is tried again, rather than closing with the rule still
// rejecting.
TEST_F(BreakerTest, CheckThatFailsOtherwiseKeepsTheCircuitOpen) {
  auto b = Make();
  for (int i = 0; i < 10; i++) b->Failed("10.0.0.2:80");
  ASSERT_TRUE(b->IsOpen("10.0.0.2:80"));
  ipt.FailCall(1);
  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  clock.Advance(30s);
  ASSERT_TRUE(
      testfw::Eventually([&] { return ipt.Calls().size() == 2 && clock.ArmedTimers() == 1; }));
  EXPECT_TRUE(b->IsOpen("10.0.0.2:80"));
  clock.Advance(kCloseRetry);
  EXPECT_TRUE(testfw::Eventually([&] { return !b->IsOpen("10.0.0.2:80"); }));
  EXPECT_EQ(ipt.Lines().back(), "-w -t filter -D" + kReject);
}

// Failing addresses are outside input (every port of an intercepted address reaches the proxy):
// the open circuits, and with them the chain's rules, are capped.
TEST_F(BreakerTest, OpenCircuitsAreCapped) {
  auto b = Make();
  nk::testing::LogCapture logs;
  auto fail10 = [&](const std::string& a) {
    bool open = false;
    for (int i = 0; i < 10; i++) open = b->Failed(a).value;
    return open;
  };
  // Openings run side by side (the tool runs outside the breaker's lock): more addresses reach
  // the limit at once than may open, and those under way count against the cap.
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < kMaxOpen + 16; i += 16) {
        opened += fail10("10.0.1.1:" + std::to_string(i + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(opened, static_cast<int>(kMaxOpen));
  EXPECT_EQ(ipt.Calls().size(), kMaxOpen);
  EXPECT_FALSE(fail10("10.0.0.2:80"));
  EXPECT_FALSE(fail10("10.0.0.3:80"));
  EXPECT_FALSE(b->IsOpen("10.0.0.2:80"));
  EXPECT_EQ(ipt.Calls().size(), kMaxOpen);  // no rule added past the cap
  EXPECT_EQ(logs.Count("circuits open"), 1);
}

// An address that stopped failing is forgotten, unless its circuit is open.
TEST_F(BreakerTest, QuietAddressesAreForgotten) {
  auto b = Make();
  for (int i = 0; i < 1000; i++) b->Failed("10.0.0.2:80");  // opens; the rest change nothing
  ASSERT_TRUE(b->IsOpen("10.0.0.2:80"));
  for (int i = 0; i < 9; i++) b->Failed("10.0.0.3:80");
  ipt.Refuse({" -D "});  // 10.0.0.2:80 cannot close
  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  clock.Advance(30s);
  ASSERT_TRUE(
      testfw::Eventually([&] { return clock.ArmedTimers() == 1 && ipt.Calls().size() == 3; }));
  EXPECT_EQ(b->Tracked(), 2u);
  clock.Advance(31s);  // 61 s after the last failures
  EXPECT_FALSE(b->Failed("10.0.0.4:80").value);
  EXPECT_EQ(b->Tracked(), 2u);  // 10.0.0.4:80, and 10.0.0.2:80 whose circuit is still open
  EXPECT_TRUE(b->IsOpen("10.0.0.2:80"));
  // 10.0.0.3:80 starts afresh: nine more failures do not open it.
  for (int i = 0; i < 9; i++) EXPECT_FALSE(b->Failed("10.0.0.3:80").value);
}

// A flood of failing addresses is remembered within a bound: those that failed least recently are
// forgotten first, an open circuit never.
TEST_F(BreakerTest, RememberedFailuresAreBounded) {
  auto b = Make();
  const auto fail = [&](const std::string& a, int times) {
    bool open = false;
    for (int i = 0; i < times; i++) open = b->Failed(a).value;
    return open;
  };
  const auto flood = [&](int from, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const size_t k = static_cast<size_t>(from) + i;
      fail("10.1." + std::to_string(k / 250) + "." + std::to_string(k % 250) + ":80", 1);
    }
  };
  ASSERT_TRUE(fail("10.0.0.2:80", 10));
  flood(0, kMaxTracked);  // older than the next address's failures
  clock.Advance(1s);
  EXPECT_FALSE(fail("10.0.0.3:80", 9));
  clock.Advance(1s);
  flood(static_cast<int>(kMaxTracked), kMaxTracked / 2);
  EXPECT_LE(b->Tracked(), kMaxTracked);
  EXPECT_TRUE(b->IsOpen("10.0.0.2:80"));
  EXPECT_TRUE(fail("10.0.0.3:80", 1));  // its nine failures were kept
  // The open circuit closes as ever, its state dropped with it.
  ASSERT_TRUE(clock.AwaitTimers(2, 5s));
  clock.Advance(29s);
  ASSERT_TRUE(testfw::Eventually([&] { return !b->IsOpen("10.0.0.2:80"); }));
  EXPECT_TRUE(b->IsOpen("10.0.0.3:80"));

  // An address failing slowly outlasts a newer flood of addresses that fail once: the fewest
  // failures are forgotten first.
  EXPECT_FALSE(fail("10.0.0.4:80", 2));
  clock.Advance(1s);
  flood(static_cast<int>(kMaxTracked * 2), kMaxTracked + kMaxTracked / 2);
  EXPECT_LE(b->Tracked(), kMaxTracked);
  EXPECT_TRUE(fail("10.0.0.4:80", 8));
}

TEST_F(BreakerTest, BadAddressesAndVisibilityOnly) {
  auto b = Make();
  for (int i = 0; i < 9; i++) b->Failed("no-port");
  EXPECT_EQ(b->Failed("no-port").err.What(), "address no-port: missing port in address");
  for (int i = 0; i < 9; i++) b->Failed("-j:80");
  EXPECT_TRUE(b->Failed("-j:80").err);
  EXPECT_TRUE(ipt.Calls().empty());

  auto vis = Make(true);
  for (int i = 0; i < 9; i++) vis->Failed("10.0.0.2:80");
  EXPECT_TRUE(vis->Failed("10.0.0.2:80").value);
  EXPECT_TRUE(vis->Failed("10.0.0.2:80").value);
  EXPECT_FALSE(vis->SetClosed("10.0.0.2:80"));
  EXPECT_TRUE(ipt.Calls().empty());
}

}  // namespace
}  // namespace nk::circuit
