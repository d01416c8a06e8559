// The application-root search and the process cache over fake /proc trees, with a virtual clock
// for the high-frequency windows.

#include <gtest/gtest.h>

#include <thread>

#include "proc/procs.h"
#include "tests/proc/fake_proc.h"
#include "util/clock.h"

namespace nk::proc {
namespace {

using testing::FakeProc;
using testing::FakeProcess;
using testing::OnFakeProc;
using namespace std::chrono_literals;

// The virtual clock's start, and a boot time long before it.
const util::Clock::Time kNow = util::Clock::Time(std::chrono::seconds(1704067200));
constexpr int64_t kUptime = 100000;
constexpr int64_t kOld = 0;                      // started at boot
constexpr int64_t kYoung = (kUptime - 5) * 100;  // started 5 s ago

struct Fixture {
  util::VirtualClock clock{kNow};
  FakeProc fake{std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count() -
                kUptime};
  Procs procs{ProcsOptions{&clock}};
  Fixture() {
    EXPECT_FALSE(procs.Start());
    EXPECT_TRUE(clock.AwaitTimers(2, 5s));  // both window tickers armed
  }
  int32_t CachedSuper(int32_t tgid) {
    auto e = procs.tgids().Val(tgid);
    return e.found ? e.super : 0;
  }
  // Moves the clock by d and waits until the window task has handled the ticks.
  void Advance(util::Duration d, uint64_t resets) {
    clock.Advance(d);
    for (int i = 0; i < 5000 && procs.WindowResetsForTest() < resets; i++) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(procs.WindowResetsForTest(), resets);
  }
};

const std::vector<std::string> kApp = {"com.sorvelops.app=shop"};

TEST(SuperTest, Ancestry) {
  OnFakeProc([&] {
    struct Case {
      const char* name;
      std::vector<FakeProcess> tree;
      int32_t tgid, ppid;
      int32_t want;           // 0 when an error is expected
      std::string want_name;  // or the error text
      LabelMap want_labels;
      std::vector<int32_t> cached;  // processes cached under `want`
      std::vector<int32_t> not_cached;
    } cases[] = {
        {"shells are skipped",
         {{10, 1, "bash", {"bash"}, {}, kOld},
          {11, 10, "python", {"python", "server.py"}, {}, kOld},
          {12, 11, "sh", {"sh", "-c", "job"}, {}, kOld}},
         12,
         0,
         11,
         "python",
         {},
         {12, 11},
         {10}},
        {"a given parent that differs from /proc is replaced",
         {{10, 1, "bash", {"-bash"}, {}, kOld},
          {11, 10, "python", {"python", "server.py"}, {}, kOld},
          {12, 11, "sh", {"sh", "-c", "job"}, {}, kOld}},
         12,
         99,
         11,
         "python",
         {},
         {12, 11},
         {10}},
        {"programs without real arguments are wrappers",
         {{10, 1, "runner", {"runner"}, {}, kOld},
          {11, 10, "worker", {"worker", "--fast", "-v"}, {}, kOld},
          {12, 11, "leaf", {"leaf", "x"}, {}, kOld}},
         12,
         0,
         12,
         "leaf",
         {},
         {12},
         {10, 11}},
        {"sudo is a wrapper",
         {{10, 1, "sudo", {"sudo", "app"}, {}, kOld}, {11, 10, "app", {"app", "run"}, {}, kOld}},
         11,
         0,
         11,
         "app",
         {},
         {11},
         {10}},
        {"nothing but wrappers",
         {{10, 1, "bash", {"bash"}, {}, kOld}, {11, 10, "env", {"env"}, {}, kOld}},
         11,
         0,
         0,
         "Unknown process",
         {},
         {},
         {10, 11}},
        {"the topmost labelled ancestor, named by its first argument",
         {{10, 1, "java", {"/opt/app-a", "run"}, kApp, kOld},
          {11, 10, "worker", {"worker", "x"}, kApp, kOld},
          {12, 11, "sh", {"sh", "-c", "job"}, kApp, kOld}},
         12,
         0,
         10,
         "/opt/app-a",
         {{"com.sorvelops.app", "shop"}},
         {12, 11, 10},
         {}},
        {"an sshd leaf belongs to the daemon below init",
         {{10, 1, "sshd", {"/usr/sbin/sshd", "-D"}, {}, kOld},
          {11, 10, "sshd", {"sshd: alice [priv]"}, {}, kOld},
          {12, 11, "sshd", {"sshd: alice@pts/0"}, {}, kOld}},
         12,
         0,
         10,
         "sshd",
         {},
         {12, 11, 10},
         {}},
        {"docker-proxy by command name is its own root",
         {{10, 1, "dockerd", {"dockerd", "-H", "x"}, {}, kOld},
          {11, 10, "docker-proxy", {"/usr/bin/docker-proxy", "-proto", "tcp"}, {}, kOld}},
         11,
         0,
         11,
         "docker-proxy",
         {},
         {11},
         {10}},
        {"docker-proxy by first argument",
         {{10, 1, "dockerd", {"dockerd", "-H", "x"}, {}, kOld},
          {11, 10, "exe", {"/usr/libexec/docker/docker-proxy", "-proto"}, {}, kOld}},
         11,
         0,
         11,
         "docker-proxy",
         {},
         {11},
         {10}},
        {"unknown process and parent",
         {},
         500,
         0,
         0,
         "Unknown processes tgid=500 ppid=0",
         {},
         {},
         {}},
        {"unknown process, unknown parent",
         {},
         500,
         501,
         0,
         "Unknown processes tgid=500 ppid=501",
         {},
         {},
         {}},
        {"an exited process is answered from its parent",
         {{10, 1, "bash", {"bash"}, {}, kOld}, {11, 10, "python", {"python", "s.py"}, {}, kOld}},
         500,
         11,
         11,
         "python",
         {},
         {11},
         {500, 10}},
        {"a parent that vanished ends the walk",
         {{12, 11, "worker", {"worker", "job"}, {}, kOld}},
         12,
         0,
         12,
         "worker",
         {},
         {12},
         {}},
        {"a parent ID loop ends the walk",
         {{10, 11, "a", {"a", "x"}, {}, kOld}, {11, 10, "b", {"b", "y"}, {}, kOld}},
         11,
         0,
         10,
         "a",
         {},
         {11, 10},
         {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.fake.Add(c.tree);
      auto r = f.procs.Super(c.tgid, c.ppid);
      if (c.want == 0) {
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.What(), c.want_name);
      } else {
        ASSERT_FALSE(r.err) << r.err.What();
        EXPECT_EQ(r.super, c.want);
        EXPECT_EQ(r.name, c.want_name);
        EXPECT_EQ(r.labels ? *r.labels : LabelMap{}, c.want_labels);
      }
      for (int32_t t : c.cached) EXPECT_EQ(f.CachedSuper(t), c.want) << "tgid " << t;
      for (int32_t t : c.not_cached) EXPECT_EQ(f.CachedSuper(t), 0) << "tgid " << t;
    }
  });
}

TEST(SuperTest, UnreadableProcessAndParent) {
  OnFakeProc([&] {
    Fixture f;
    std::filesystem::create_directories(f.fake.root() + "/12");
    std::filesystem::create_directories(f.fake.root() + "/11");
    auto r = f.procs.Super(12, 11);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.What(), "Unknown process tgid=12 err=open " + f.fake.root() +
                                "/11/comm: no such file or directory");
  });
}

TEST(SuperTest, CacheUse) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add({{10, 1, "bash", {"bash"}, {}, kOld},
                {11, 10, "python", {"python", "server.py"}, {}, kOld},
                {12, 11, "sh", {"sh", "-c", "a"}, {}, kOld},
                {13, 11, "sh", {"sh", "-c", "b"}, {}, kOld},
                {14, 11, "sh", {"sh", "-c", "c"}, kApp, kOld}});
    ASSERT_EQ(f.procs.Super(12, 0).super, 11);
    // A sibling is answered at the cached parent, even with python's files gone.
    f.fake.Remove("11/environ");
    auto sib = f.procs.Super(13, 0);
    EXPECT_EQ(sib.super, 11);
    EXPECT_EQ(sib.name, "python");
    EXPECT_EQ(f.CachedSuper(13), 11);
    // A labelled process does not take the cache's answer: the walk fails at python now.
    auto labelled = f.procs.Super(14, 0);
    EXPECT_TRUE(labelled.err) << labelled.super;

    // A super process that exits takes its cached entries with it, one lookup at a time.
    EXPECT_EQ(f.procs.tgids().ExitedProcesses(), std::vector<int32_t>{});
    f.fake.Remove("11");
    EXPECT_FALSE(f.procs.tgids().Val(12).found);
    EXPECT_FALSE(f.procs.tgids().Val(13).found);
    auto exited = f.procs.tgids().ExitedProcesses();
    EXPECT_EQ(exited, std::vector<int32_t>{11});
    f.procs.tgids().Del(11);
    EXPECT_TRUE(f.procs.tgids().ExitedProcesses().empty());
  });
}

TEST(SuperTest, CachedShellOrSshdIsWalkedAgain) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add({{10, 1, "sshd", {"/usr/sbin/sshd", "-D"}, {}, kOld},
                {11, 10, "sshd", {"sshd: bob [priv]"}, {}, kOld},
                {12, 11, "bash", {"-bash"}, {}, kOld},
                {13, 12, "vim", {"vim", "notes"}, {}, kOld}});
    ASSERT_EQ(f.procs.Super(11, 0).super, 10);  // caches 10 as "sshd"
    auto r = f.procs.Super(13, 0);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.super, 13);
    EXPECT_EQ(r.name, "vim");
  });
}

TEST(SuperTest, ChildrenOfInit) {
  OnFakeProc([&] {
    struct Case {
      const char* name;
      std::string comm;
      std::vector<std::string> first_env, second_env;
      bool joined;
    } cases[] = {
        {"same daemon, same labels", "cron", kApp, kApp, true},
        {"same daemon, no labels", "atd", {}, {}, true},
        {"sorvel.app wins over the app label",
         "cron",
         {"sorvel_app=a", "com.sorvelops.app=x"},
         {"sorvel_app=a", "com.sorvelops.app=y"},
         true},
        {"different app", "cron", kApp, {"com.sorvelops.app=other"}, false},
        {"different service",
         "cron",
         {"com.sorvelops.servicename=a"},
         {"com.sorvelops.servicename=b"},
         false},
        {"not a daemon", "nginx", {}, {}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.fake.Add({{20, 1, c.comm, {c.comm, "-f"}, c.first_env, kOld},
                  {21, 1, c.comm, {c.comm, "-f"}, c.second_env, kOld}});
      ASSERT_EQ(f.procs.Super(20, 1).super, 20);
      auto r = f.procs.Super(21, 1);
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.super, c.joined ? 20 : 21);
      EXPECT_EQ(r.name, c.comm);
      // Only the first of a name is the recorded child of init, unless it is no daemon.
      EXPECT_EQ(f.procs.tgids().InitChildVal(c.comm).tgid, c.comm == "nginx" ? 21 : 20);
    }

    Fixture f;
    f.fake.Add({{20, 1, "cron", {"cron"}, {"com.sorvelops.x=1"}, kOld},
                {21, 1, "cron", {"cron"}, {"com.sorvelops.x=1"}, kOld}});
    ASSERT_EQ(f.procs.Super(20, 1).super, 20);
    // The older cron exited: the newer one becomes the recorded child of init.
    f.fake.Remove("20");
    EXPECT_EQ(f.procs.Super(21, 1).super, 21);
    EXPECT_EQ(f.procs.tgids().InitChildVal("cron").tgid, 21);
    // An unreadable child of init is cached as its own root with an empty name.
    auto gone = f.procs.Super(30, 1);
    EXPECT_TRUE(gone.err);
    EXPECT_EQ(gone.super, 30);
    std::filesystem::create_directories(f.fake.root() + "/30");
    EXPECT_EQ(f.CachedSuper(30), 30);
    EXPECT_EQ(f.procs.tgids().Val(30).name, "");
    // Del of a recorded child of init forgets it as such.
    f.procs.tgids().Del(21);
    EXPECT_FALSE(f.procs.tgids().InitChildVal("cron").found);
  });
}

TEST(SuperTest, TgidMapRefusesInvalidIDs) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add({{5, 1, "x", {"x"}, {}, kOld}});
    f.procs.tgids().Add(0, 5, "x", nullptr);
    f.procs.tgids().Add(5, -1, "x", nullptr);
    f.procs.tgids().InitChildAdd(0, "x");
    EXPECT_FALSE(f.procs.tgids().Val(0).found);
    EXPECT_FALSE(f.procs.tgids().Val(5).found);
    EXPECT_FALSE(f.procs.tgids().InitChildVal("x").found);
  });
}

TEST(SuperTest, Shell) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    bool want;
  } cases[] = {
      {{}, "bash", false},
      {{"bash", "script.sh"}, "bash", true},
      {{"/usr/local/bin/ksh", "x"}, "", true},
      {{"-zsh", "x"}, "", false},
      {{"/usr/bin/mysudo", "x"}, "app", true},
      {{"app", "x"}, "visudo", true},
      {{"app"}, "app", true},
      {{"app", "-a", "--b"}, "app", true},
      {{"app", "-a", ""}, "app", false},
      {{"app", "-a", "file"}, "app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell(c.args, c.name), c.want) << c.name << " " << c.args.size();
  }
}

TEST(SuperTest, HighFrequency) {
  OnFakeProc([&] {
    struct Case {
      const char* name;
      std::vector<FakeProcess> tree;  // the frequent child is added below the last one
      int32_t want;                   // super of the eleventh start
      bool child_label;
    } cases[] = {
        {"an old shell takes it", {{10, 1, "bash", {"bash"}, {}, kOld}}, 10, true},
        {"short-lived levels are passed over",
         {{10, 1, "supervisord", {"supervisord", "-n"}, {}, kOld},
          {11, 10, "bash", {"bash"}, {}, kYoung}},
         10,
         true},
        {"sshd stops the search",
         {{10, 1, "sshd", {"/usr/sbin/sshd", "-D"}, {}, kOld},
          {11, 10, "bash", {"bash"}, {}, kYoung}},
         0,
         false},
        {"no old level", {{10, 1, "bash", {"bash"}, {}, kYoung}}, 0, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.fake.Add(c.tree);
      int32_t parent = c.tree.back().pid;
      for (int32_t i = 0; i < 11; i++) {
        int32_t pid = 100 + i;
        f.fake.Add(FakeProcess{pid, parent, "php", {"php", "w.php"}, {}, kYoung});
        auto r = f.procs.Super(pid, 0);
        ASSERT_FALSE(r.err);
        int32_t want = i < 10 ? pid : (c.want == 0 ? pid : c.want);
        EXPECT_EQ(r.super, want) << "start " << i + 1;
        bool labelled = r.labels && r.labels->count("com.sorvelops.child.php");
        EXPECT_EQ(labelled, i == 10 && c.child_label);
      }
      EXPECT_TRUE(f.procs.IsHighFreq("php"));
    }
  });
}

TEST(SuperTest, HighFrequencyWindows) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add({{10, 1, "bash", {"bash"}, {}, kOld}});
    int32_t next = 100;
    auto start = [&] {
      f.fake.Add(FakeProcess{next, 10, "php", {"php", "w.php"}, {}, kYoung});
      return f.procs.Super(next++, 0);
    };
    for (int i = 0; i < 11; i++) start();
    ASSERT_TRUE(f.procs.IsHighFreq("php"));
    EXPECT_FALSE(f.procs.IsHighFreq(""));
    // The first minute tick sees eleven starts and keeps the name, then empties the minute window;
    // the next tick lets it go.
    f.Advance(60s, 1);
    EXPECT_TRUE(f.procs.IsHighFreq("php"));
    f.Advance(60s, 2);
    EXPECT_FALSE(f.procs.IsHighFreq("php"));

    // Fifty-one starts within an hour, never more than ten a minute: the hour window decides.
    uint64_t resets = 2;
    for (int minute = 0; minute < 6; minute++) {
      for (int i = 0; i < (minute == 5 ? 1 : 10); i++) start();
      if (minute < 5) f.Advance(60s, ++resets);
    }
    // The clock reads 420 s now; the hour tick comes at 3600 s.
    EXPECT_TRUE(f.procs.IsHighFreq("php"));
    for (int s = 420; s < 3540; s += 60) f.Advance(60s, ++resets);
    EXPECT_TRUE(f.procs.IsHighFreq("php"));
    f.Advance(60s, resets + 2);  // the minute and the hour tick
    EXPECT_FALSE(f.procs.IsHighFreq("php"));
  });
}

TEST(SuperTest, ConcurrentSearches) {
  OnFakeProc([&] {
    Fixture f;
    f.fake.Add({{10, 1, "bash", {"bash"}, {}, kOld},
                {11, 10, "python", {"python", "server.py"}, {}, kOld}});
    for (int32_t pid = 100; pid < 140; pid++) {
      f.fake.Add(FakeProcess{pid, 11, "sh", {"sh", "-c", "x"}, kApp, kOld});
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; round++) {
          for (int32_t pid = 100 + t; pid < 140; pid += 4) {
            auto r = f.procs.Super(pid, 0);
            EXPECT_FALSE(r.err);
            if (r.labels) {
              EXPECT_EQ(r.labels->at("com.sorvelops.app"), "shop");
            }
            if (round % 5 == 4) f.procs.tgids().Del(pid);
          }
          f.procs.tgids().ExitedProcesses();
        }
      });
    }
    for (auto& t : threads) t.join();
  });
}

}  // namespace
}  // namespace nk::proc
