// The detector against the kernel: links and addresses changed inside a namespace of the test's
// own.
#include "ipdetect/detect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "testing/netns/netns.h"
#include "util/select.h"

namespace nk::ipdetect {
namespace {

using namespace std::chrono_literals;

struct Pending {
  bool topology_new, topology_deleted, proxy_new, proxy_deleted;
  bool operator==(const Pending&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Pending& p) {
  return o << "{new " << p.topology_new << "/" << p.proxy_new << ", deleted " << p.topology_deleted
           << "/" << p.proxy_deleted << "}";
}

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    auto [ns, err] = testnet::NetNs::Create();
    ASSERT_FALSE(err) << err.What();
    ns_ = std::move(ns);
    ASSERT_FALSE(ns_->Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  }
  void TearDown() override {
    detector_ = {};  // stops and joins before the namespace goes
  }

  // Opens the listener inside the namespace and runs the loop on it.
  void Start() {
    auto [l, err] = ns_->Call([] { return IPListenNetlink(); });
    ASSERT_FALSE(err) << err.What();
    listener_ = std::move(l);
    StartLoop();
  }
  void StartLoop() {
    detector_ = std::jthread([this](std::stop_token st) { RunDetector(*listener_, q_, st); });
  }

  // Waits until every signal in `expect` has come (the detector may be slow on a loaded machine)
  // and then until the changes settle (no signal for a while); reports what was pending.
  Pending Settle(const Pending& expect = {}) {
    Pending p{};
    auto take = [](util::ChanPtr<bool>& ch, bool& flag) {
      if (!ch->try_recv()) return false;
      flag = true;
      return true;
    };
    auto takeAll = [&] {
      bool any = take(q_.TopologyNew, p.topology_new);
      any |= take(q_.TopologyDeleted, p.topology_deleted);
      any |= take(q_.ProxyNew, p.proxy_new);
      return take(q_.ProxyDeleted, p.proxy_deleted) || any;
    };
    auto missing = [&] {
      return (expect.topology_new && !p.topology_new) ||
             (expect.topology_deleted && !p.topology_deleted) ||
             (expect.proxy_new && !p.proxy_new) || (expect.proxy_deleted && !p.proxy_deleted);
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         missing() && std::chrono::steady_clock::now() < deadline;) {
      if (!takeAll()) std::this_thread::sleep_for(10ms);
    }
    for (bool any = true; any;) {
      std::this_thread::sleep_for(300ms);
      any = takeAll();
    }
    return p;
  }

  std::unique_ptr<testnet::NetNs> ns_;
  IPChangeQueues q_{util::MakeChan<bool>(1), util::MakeChan<bool>(1), util::MakeChan<bool>(1),
                    util::MakeChan<bool>(1)};
  std::unique_ptr<NetlinkIPListener> listener_;
  std::jthread detector_;
};

TEST_F(DetectTest, ChangesSignalTheirQueues) {
  Start();
  struct Step {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    Pending want;
  };
  const std::vector<Step> steps = {
      {"address added", {{"addr", "add", "10.7.0.1/24", "dev", "v0"}}, {true, false, true, false}},
      {"link state changed", {{"link", "set", "v0", "up"}}, {true, false, true, false}},
      {"address deleted",
       {{"addr", "del", "10.7.0.1/24", "dev", "v0"}},
       {false, true, false, true}},
      {"IPv6 address added",
       {{"addr", "add", "fd00:7::1/64", "dev", "v0", "nodad"}},
       {false, false, false, false}},
  };
  for (const auto& s : steps) {
    for (const auto& c : s.commands) ASSERT_FALSE(ns_->Ip(c)) << s.name;
    EXPECT_EQ(Settle(s.want), s.want) << s.name;
  }
}

TEST_F(DetectTest, LinkRemovalSignalsDeleted) {
  Start();
  ASSERT_FALSE(ns_->Ip({"link", "del", "v0"}));
  Pending p = Settle({false, true, false, true});
  EXPECT_TRUE(p.topology_deleted && p.proxy_deleted) << p;
}

TEST_F(DetectTest, BurstLeavesOneSignalPerQueue) {
  Start();
  // The receivers take nothing while ten addresses arrive.
  for (int i = 1; i <= 10; i++) {
    ASSERT_FALSE(ns_->Ip({"addr", "add", "10.8.0." + std::to_string(i) + "/24", "dev", "v0"}));
  }
  // Each queue holds one signal however many changes came: wait for both, then for the rest of
  // the burst to be read.
  for (int i = 0; i < 1000 && (q_.TopologyNew->size() == 0 || q_.ProxyNew->size() == 0); i++)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(q_.TopologyNew->size(), 1u);
  EXPECT_EQ(q_.ProxyNew->size(), 1u);
  EXPECT_EQ(Settle({true, false, true, false}), (Pending{true, false, true, false}));
  EXPECT_EQ(Settle(), (Pending{})) << "no second signal for the same burst";
}

TEST_F(DetectTest, OverflowSignalsEverythingAndGoesOn) {
  auto [l, err] = ns_->Call([] { return IPListenNetlink(); });
  ASSERT_FALSE(err) << err.What();
  listener_ = std::move(l);
  int small = 1;  // the kernel raises it to its minimum, a few messages
  ASSERT_EQ(setsockopt(listener_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  for (int i = 1; i <= 40; i++) {
    ASSERT_FALSE(ns_->Ip({"addr", "add", "10.9.0." + std::to_string(i) + "/24", "dev", "v0"}));
  }
  StartLoop();
  EXPECT_EQ(Settle({true, true, true, true}), (Pending{true, true, true, true}))
      << "dropped notifications signal all";
  ASSERT_FALSE(ns_->Ip({"addr", "del", "10.9.0.1/24", "dev", "v0"}));
  Pending p = Settle({false, true, false, true});
  EXPECT_TRUE(p.topology_deleted && p.proxy_deleted) << "the loop still runs: " << p;
}

TEST_F(DetectTest, DetectNewIPOpensItsOwnSocket) {
  detector_ = ns_->Thread([this](std::stop_token st) {
    DetectNewIP(q_.TopologyNew, q_.TopologyDeleted, q_.ProxyNew, q_.ProxyDeleted, st);
  });
  // The task binds at its own pace: change the link until a signal shows it listens.
  bool heard = false;
  for (int i = 0; i < 50 && !heard; i++) {
    ASSERT_FALSE(ns_->Ip({"link", "set", "v0", i % 2 ? "down" : "up"}));
    heard = util::Select(util::Recv(q_.TopologyNew), util::Timeout(100ms)) == 0;
  }
  ASSERT_TRUE(heard);
  Settle();
  ASSERT_FALSE(ns_->Ip({"addr", "add", "10.6.0.1/24", "dev", "v0"}));
  EXPECT_EQ(Settle({true, false, true, false}), (Pending{true, false, true, false}));
}

}  // namespace
}  // namespace nk::ipdetect
