#include "nodekeep/l7stats/istio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/nodekeep/log_capture.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

// What happened, in order, across the tasks of the test.
struct Journal {
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits (up to 20 s) until the journal holds `e`.
  bool Wait(const std::string& e) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// A generator that waits each period for its quit, as the real one: after a period it runs a
// query round (failing the first `failures` calls of Generate, or holding on `hold` when given).
class FakeGenerater final : public istioGenerater {
 public:
  FakeGenerater(int n, util::Clock& clock, Journal& j, util::ChanPtr<bool> quit, int failures,
                util::ChanPtr<bool> hold)
      : n_(n), clock_(clock), j_(j), quit_(std::move(quit)), failures_(failures),
        hold_(std::move(hold)) {}
  util::Error Generate(const std::string& horizon, util::Duration period) override {
    EXPECT_EQ(horizon, "10m");
    EXPECT_EQ(period, 20s);
    j_.Add("generate " + std::to_string(n_));
    for (;;) {
      auto timer = clock_.NewTimer(period);
      bool quit = false;
      util::Select(util::Recv(quit_, [&] { quit = true; }), util::Recv(timer->C));
      if (quit) {
        j_.Add("quit " + std::to_string(n_));
        return {};
      }
      j_.Add("query " + std::to_string(n_));
      if (hold_) hold_->recv();
      if (failures_ > 0) {
        failures_--;
        return util::Error("query failed");
      }
    }
  }

 private:
  const int n_;
  util::Clock& clock_;
  Journal& j_;
  const util::ChanPtr<bool> quit_;
  int failures_;
  const util::ChanPtr<bool> hold_;
};

class IstioDataTest : public ::testing::Test {
 protected:
  void Run() {
    IstioDataEnv env;
    env.clock = &clock;
    env.address = "127.0.0.1:9090";
    env.clusterName = [this] {
      std::lock_guard lk(mu);
      return cluster;
    };
    env.makeGenerator = [this](const GeneratorArgs& a) {
      EXPECT_EQ(a.address, "127.0.0.1:9090");
      EXPECT_EQ(a.clusterName, "c1");
      EXPECT_EQ(a.linkStats, linkStats);
      const int n = ++made;
      journal.Add("make " + std::to_string(n));
      return std::make_shared<FakeGenerater>(n, clock, journal, a.quit, failures, hold);
    };
    env.startStats = [this](util::ChanPtr<StatsBatch> q) {
      EXPECT_EQ(q, linkStats);
      journal.Add("stats");
    };
    env.start = [](std::string name, std::function<void()> fn) { util::StartTask(name, fn); };
    task = std::thread([this, env] { istioData(env, nodes, links, linkStats, reset); });
  }
  void SetCluster(std::string c) {
    std::lock_guard lk(mu);
    cluster = std::move(c);
  }
  void TearDown() override {
    if (task.joinable()) {
      reset->close();
      task.join();
    }
  }

  util::VirtualClock clock;
  Journal journal;
  std::mutex mu;
  std::string cluster;  // guarded by mu
  std::atomic<int> made{0};
  int failures = 0;
  util::ChanPtr<bool> hold;
  util::ChanPtr<NodeBatch> nodes = util::MakeChan<NodeBatch>(1000);
  util::ChanPtr<EdgeBatch> links = util::MakeChan<EdgeBatch>(1000);
  util::ChanPtr<StatsBatch> linkStats = util::MakeChan<StatsBatch>(1000);
  util::ChanPtr<bool> reset = util::MakeChan<bool>(1);
  std::thread task;
};

TEST_F(IstioDataTest, NoGeneratorUntilTheClusterNameIsKnown) {
  testing::LogCapture logs;
  Run();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(clock.AwaitTimers(1, 20s));  // the 5 s poll
    clock.Advance(5s);
  }
  ASSERT_TRUE(clock.AwaitTimers(1, 20s));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(logs.Count("istio: found clustername"), 0);
  SetCluster("c1");
  clock.Advance(5s);
  ASSERT_TRUE(journal.Wait("generate 1"));
  EXPECT_TRUE(logs.Wait("istio: found clustername c1"));
}

TEST_F(IstioDataTest, EachResetStartsAFreshGeneratorAfterThePreviousFinished) {
  testing::LogCapture logs;
  // A reset already waiting ends the first cycle as soon as it has started.
  reset->send(true);
  SetCluster("c1");
  Run();
  ASSERT_TRUE(journal.Wait("generate 2"));
  reset->send(true);
  ASSERT_TRUE(journal.Wait("generate 3"));
  reset->close();
  task.join();
  auto ev = journal.Events();
  // One forwarding task for every cycle, started in the first (beside its generator).
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stats"), 1);
  ev.erase(std::remove(ev.begin(), ev.end(), "stats"), ev.end());
  EXPECT_EQ(ev, (std::vector<std::string>{"make 1", "generate 1", "quit 1", "make 2", "generate 2",
                                          "quit 2", "make 3", "generate 3", "quit 3"}));
  EXPECT_EQ(logs.Count("istio: exiting istioGenerate due to quit signal"), 3);
}

TEST_F(IstioDataTest, AFailedQueryIsRetriedAndTheQuitWaitsForTheNextPeriod) {
  testing::LogCapture logs;
  failures = 1;
  hold = util::MakeChan<bool>();
  SetCluster("c1");
  Run();
  ASSERT_TRUE(journal.Wait("generate 1"));
  ASSERT_TRUE(clock.AwaitTimers(1, 20s));
  clock.Advance(20s);
  ASSERT_TRUE(journal.Wait("query 1"));
  hold->send(true);  // the round fails
  EXPECT_TRUE(logs.Wait("promHandler: query failed"));
  ASSERT_TRUE(clock.AwaitTimers(1, 20s));  // Generate again, waiting a period
  clock.Advance(20s);
  ASSERT_TRUE(journal.Wait("query 1"));
  // A reset while the generator is busy: the quit waits until the generator takes it.
  reset->send(true);
  EXPECT_TRUE(logs.Wait("Deleting prom handler"));
  EXPECT_EQ(logs.Count("istio: wait for generate to finish"), 0);
  hold->send(true);  // the round succeeds; the generator waits for its next period
  EXPECT_TRUE(logs.Wait("istio: wait for generate to finish"));
  ASSERT_TRUE(journal.Wait("generate 2"));
  const auto ev = journal.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "generate 1"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stats"), 1);
}

}  // namespace
}  // namespace nk::nodekeep::l7stats
