// The supervision loop on a virtual clock: status words, the proxy-enable timer, the heartbeat and
// the once-only enabling step.

#include "nodekeep/supervise.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "tests/nodekeep/log_capture.h"
#include "util/gofmt.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;

class FakeInterception : public Interception {
 public:
  std::vector<std::string> CurrentCIDRs() override { return cidrs; }
  std::vector<std::string> CurrentExceptions() override { return exceptions; }
  util::Error SetupCIDRsExceptionsFromFiles() override {
    Record("setup");
    return util::Error("side files are broken");  // ignored by the enabling step
  }
  bool DidReadFiles() override { return didReadFiles; }
  std::string WatchedFile() override { return "/x/cidrs.txt"; }
  util::Error AddException(const std::string&) override { return {}; }
  util::Error DeleteAllExceptions() override { return {}; }
  void EnhanceNodekeepCIDRsExceptions() override { Record("enhance"); }
  void ScheduleUpdate() override { Record("rebuild"); }
  void KillZombies() override { Record("zombies"); }
  void WatchOptSorvel(const std::string& file) override { Record("watch " + file); }
  void InitializeIPSetMap() override {}
  void trackSorvelZone() override {}

  // The calls so far, once `n` of them were made (waits up to 10 s).
  std::multiset<std::string> Calls(size_t n = 0) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return calls.size() >= n; });
    return calls;
  }

  std::vector<std::string> cidrs, exceptions;
  bool didReadFiles = false;

 private:
  void Record(std::string c) {
    std::lock_guard lk(mu);
    calls.insert(std::move(c));
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> calls;
};

class Supervision : public ::testing::Test {
 protected:
  void Start(bool istioMode = false) {
    if (istioMode) q.istioReset = util::MakeChan<bool>(1);
    sup = std::make_unique<Supervisor>(clock, in, q);
    sup->StartEnableTimer();
    inputs = 0;
    loop = std::jthread([this] {
      util::Task task("supervisor", true);
      sup->Run();
    });
    ASSERT_TRUE(clock.AwaitTimers(2, 10s));
  }
  void TearDown() override {
    q.status->close();
    loop = {};
  }

  // Posts a status word; returns once the loop has taken it.
  void Word(const std::string& w) {
    ASSERT_TRUE(q.status->send(w));
    inputs++;
  }
  // Returns once the loop has handled `inputs` inputs and waits for the next.
  void Settle() {
    const std::string want = util::gofmt("(%d inputs handled)", inputs);
    for (int i = 0; i < 10000; i++) {
      for (const auto& t : util::ListTasks())
        if (t.name == "supervisor" && t.state.ends_with(want)) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the loop did not handle " << want;
  }
  // An ignored word, then Settle.
  void Sync() {
    Word("Connection Try 2");
    Settle();
  }
  // How many times the proxy was enabled so far.
  int Enabled() {
    while (q.proxyEnable->try_recv()) enabled++;
    return enabled;
  }

  util::VirtualClock clock;
  std::shared_ptr<FakeInterception> in = std::make_shared<FakeInterception>();
  SupervisorQueues q{util::MakeChan<std::string>(), util::MakeChan<std::string>(), nullptr,
                     util::MakeChan<bool>(1)};
  std::unique_ptr<Supervisor> sup;
  std::jthread loop;
  int inputs = 0;  // words posted and timer fires, as the loop counts them
  testing::LogCapture logs;
  int enabled = 0;
};

TEST_F(Supervision, OnlyTheFirstEnablingWordCounts) {
  Start();
  Word("Connection Try 2");
  Word("Connection Try 4");
  Sync();
  EXPECT_EQ(Enabled(), 0);

  Word("Connection Try 3");
  Sync();
  EXPECT_EQ(Enabled(), 1);
  Word("SecurityEndTransaction");
  Word("Connection Try 3");
  clock.Advance(kProxyEnableAfter);  // stopped by the word: does nothing
  Sync();
  EXPECT_EQ(Enabled(), 1);
  std::string text = logs.Sync();
  EXPECT_EQ(logs.Count("INFO Parapet client status Connection Try 3: enabling proxy listen"), 1)
      << text;
  EXPECT_EQ(text.find("SecurityEndTransaction"), std::string::npos) << text;
  EXPECT_EQ(text.find("timer fired"), std::string::npos) << text;
}

TEST_F(Supervision, TimerEnablesWhenNoWordCameFirst) {
  Start();
  clock.Advance(kProxyEnableAfter - 1s);
  Sync();
  EXPECT_EQ(Enabled(), 0);
  clock.Advance(1s);
  inputs++;
  Settle();
  EXPECT_TRUE(logs.Wait("INFO timer fired to enable proxy listen"));
  EXPECT_EQ(Enabled(), 1);
  Word("SecurityEndTransaction");
  Word("Connection Try 3");
  Sync();
  EXPECT_EQ(Enabled(), 1);
  EXPECT_EQ(logs.Count("enabling proxy listen"), 0);
}

TEST_F(Supervision, SecurityEndTransactionEnables) {
  Start();
  Word("SecurityEndTransaction");
  Sync();
  EXPECT_EQ(Enabled(), 1);
  EXPECT_EQ(logs.Count("INFO Parapet client status SecurityEndTransaction: enabling proxy listen"),
            1);
}

TEST_F(Supervision, OtherWords) {
  Start();
  std::string before = logs.Sync();
  Word("ResyncDone");  // outside Istio mode: silent
  Sync();
  std::string added = logs.Sync().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;

  Word("Bogus word");
  EXPECT_TRUE(logs.Wait("EROR unknown message=Bogus word received on parapetClientStatusChan"));
  EXPECT_EQ(Enabled(), 0);
}

TEST_F(Supervision, ResyncDoneResetsIstio) {
  Start(true);
  Word("ResyncDone");
  Sync();
  EXPECT_EQ(q.istioReset->try_recv(), std::optional<bool>(true));
}

TEST_F(Supervision, ResyncGoesToTheTopologyAndHoldsTheLoop) {
  Start();
  Word("Resync");
  // The loop now waits for the topology task; the next word must wait too.
  auto next = std::async(std::launch::async, [&] { return q.status->send("Connection Try 3"); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  auto [word, ok] = q.topologyResync->recv();
  EXPECT_TRUE(ok);
  EXPECT_EQ(word, "Resync");
  EXPECT_TRUE(next.get());
  inputs++;
  Sync();
  EXPECT_EQ(Enabled(), 1);
}

TEST_F(Supervision, HeartbeatAfter900sWithoutInput) {
  Start();
  Word("Connection Try 3");  // also stops the 420 s timer, which would count as an input
  Settle();
  clock.Advance(kHeartbeat - 1s);
  EXPECT_EQ(logs.Count("main heartbeat"), 0);
  clock.Advance(1s);
  inputs++;
  Settle();
  EXPECT_EQ(logs.Count("INFO main heartbeat"), 1);

  // A word 600 s later starts the count again.
  clock.Advance(600s);
  Sync();
  clock.Advance(kHeartbeat - 1s);
  EXPECT_EQ(logs.Count("main heartbeat"), 1);
  clock.Advance(1s);
  inputs++;
  Settle();
  EXPECT_EQ(logs.Count("main heartbeat"), 2);

  // With no input at all, once per 900 s.
  clock.Advance(kHeartbeat);
  inputs++;
  Settle();
  EXPECT_EQ(logs.Count("main heartbeat"), 3);
}

// The side files apply once per process, whatever the controller link installed before: in
// kubelet mode it adds exceptions before every dial.
TEST_F(Supervision, EnablingAppliesSideFilesOncePerProcess) {
  const struct {
    const char* name;
    std::vector<std::string> cidrs, exceptions;
    bool read;
    bool applied;
  } cases[] = {
      {"nothing installed", {}, {}, false, true},
      {"exceptions installed", {}, {"10.1.2.3 --dport 80"}, false, true},
      {"lines and exceptions installed", {"10.0.0.0/8"}, {"10.1.2.3"}, false, true},
      {"files already applied", {}, {}, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    in = std::make_shared<FakeInterception>();
    in->cidrs = tc.cidrs;
    in->exceptions = tc.exceptions;
    in->didReadFiles = tc.read;
    q.status = util::MakeChan<std::string>();
    q.proxyEnable = util::MakeChan<bool>(1);
    Start();
    Word("Connection Try 3");
    Sync();
    EXPECT_EQ(Enabled(), 1);
    std::multiset<std::string> want;
    if (tc.applied) want = {"setup", "zombies", "enhance", "watch /x/cidrs.txt"};
    EXPECT_EQ(in->Calls(want.size()), want);
    q.status->close();
    loop = {};
    enabled = 0;
  }
}

}  // namespace
}  // namespace nk::nodekeep
