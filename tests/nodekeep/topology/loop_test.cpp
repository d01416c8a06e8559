// The topology loop on a virtual clock: resynchronisation requests, the collection periods, the
// runtime retry, and the watchdog that ends the process when a pass hangs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "log/writers.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/nodekeep/topology/fixture.h"
#include "util/tasks.h"

namespace nk::nodekeep::topology {
namespace {

using containers::testing::Record;
using parapet::MessagePtr;
using testing::Child;
using testing::Fixture;
using testing::Link;
using testing::Loop;
using namespace std::chrono_literals;

bool Registered(Fixture& fx, uint64_t id) { return fx.links->Exists(id); }

bool Active(Fixture& fx, uint64_t id) {
  bool active = false;
  fx.links->Walk([&](uint64_t l, const LinkPtr&, bool a) { active |= l == id && a; });
  return active;
}

TEST(TopologyLoop, ResyncBecomesOneResyncRequestAndUnknownCommandsAreDropped) {
  nk::testing::LogCapture logs;
  Fixture fx(true);
  Loop loop(fx);
  loop.q.control->send("Resync");
  loop.q.control->send("Reboot");
  EXPECT_TRUE(logs.Wait("unknown command=Reboot on topology control channel"));
  EXPECT_EQ(fx.Take("ResyncRequest").size(), 1u);
}

TEST(TopologyLoop, IdleLinkIsCollectedAfterTwoPeriodsActiveOneIsNot) {
  nk::testing::LogCapture logs;
  Fixture fx(true);
  fx.links->Add(1, Link(1, "CONNECT", 80, 77));  // idle from now on
  fx.links->Add(2, Link(2, "CONNECT", 80, 77));  // active in every period
  Loop loop(fx);

  // First period: both were active; the marks are cleared and nothing is collected.
  loop.Advance(kLinkGCPeriod);
  ASSERT_TRUE(logs.Wait("periodic link garbage collection"));
  for (int i = 0; i < 200 && (Active(fx, 1) || Active(fx, 2)); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Active(fx, 1));
  EXPECT_TRUE(Registered(fx, 1));

  // Second period: link 2 saw traffic, link 1 did not.
  fx.links->SetActive(2);
  loop.Advance(kLinkGCPeriod);
  auto batch = loop.Batch();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0]->LinkID, "0000000000000001");
  EXPECT_FALSE(Registered(fx, 1));
  EXPECT_TRUE(Registered(fx, 2));
  auto discard = fx.Take("DiscardLinks");
  ASSERT_EQ(discard.size(), 1u);
  EXPECT_EQ(discard[0]->DiscardLinks, std::vector<std::string>{"0000000000000001"});
}

TEST(TopologyLoop, IdleMysqlLinkStaysWhileItsContainerExists) {
  Fixture fx(true);
  auto c = Record(common::PROCESS_CONTAINER_TYPE, "p1");
  ASSERT_FALSE(fx.containerMap->AddProcessContainer(c, 77, fx.env.initTuple));
  auto mysql = Link(5, "CONNECT", 3306, 77, "MYSQL");
  mysql->SrcID = "p1";
  fx.links->Add(5, mysql);
  auto topo = fx.Make();
  auto gc = util::MakeChan<LinkBatch>(10);
  for (int i = 0; i < 3; i++) topo->gcLinksPeriodic(gc);
  EXPECT_TRUE(Registered(fx, 5));
  ASSERT_FALSE(fx.containerMap->Del("p1"));
  topo->gcLinksPeriodic(gc);
  EXPECT_FALSE(Registered(fx, 5));
}

TEST(TopologyLoop, LinksOfAnExitedProcessGoWithinFiveSeconds) {
  nk::testing::LogCapture logs;
  Fixture fx(true);
  Child child;
  fx.f.procs.tgids().Add(child.pid, child.pid, "sleeper", nullptr);
  fx.links->Add(4, Link(4, "CONNECT", 80, child.pid));
  fx.links->Add(6, Link(6, "CONNECT", 80, 77));
  Loop loop(fx);

  loop.Advance(kProcessGCPeriod);
  EXPECT_FALSE(loop.Batch(300ms));
  EXPECT_TRUE(Registered(fx, 4));

  const std::string line = "garbage collect links for exited tgid " + std::to_string(child.pid);
  child.Kill();
  loop.Advance(kProcessGCPeriod);
  auto batch = loop.Batch();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0]->LinkID, "0000000000000004");
  EXPECT_TRUE(logs.Wait(line));
  EXPECT_FALSE(Registered(fx, 4));
  EXPECT_TRUE(Registered(fx, 6));
}

TEST(TopologyLoop, RuntimeAbsentAtStartIsRetriedEverySixtySeconds) {
  nk::testing::LogCapture logs;
  Fixture fx;
  Loop loop(fx);
  ASSERT_TRUE(logs.Wait("failed to connect to docker, will keep trying"));

  // Still absent at the first retry: logged once with its reason.
  loop.Advance(kDockerRetry);
  ASSERT_TRUE(logs.Wait("failed to connect to docker, will keep trying: "));

  fx.engine.Start();
  fx.engine.Add("c1");
  fx.engine.fake->SetEvents([](testdocker::FakeConn& c) {
    c.StartChunked();
    c.Sleep(60s);
  });
  // The ping allows 50 ms: on a loaded machine the fake engine may answer later, which is one
  // more failed attempt (not logged again), and the next tick tries again.
  for (int i = 0; i < 20 && !fx.containerMap->DockerClient(); i++) {
    loop.Advance(kDockerRetry);
    for (int j = 0; j < 200 && !fx.containerMap->DockerClient(); j++)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logs.Wait("connected to docker daemon"));
  ASSERT_TRUE(logs.Wait("container ID=c1 started"));
  std::vector<MessagePtr> starts;
  for (int i = 0; i < 20 && starts.empty(); i++) starts = fx.Take("ContainerEventsInfo");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->ContainerEventsInfo->ContainerID, "c1");
  EXPECT_EQ(starts[0]->ContainerEventsInfo->Action, "START");
  EXPECT_TRUE(fx.containerMap->DockerClient());
  EXPECT_EQ(logs.Count("failed to connect to docker, will keep trying: "), 1);
  fx.engine.Stop();
}

TEST(TopologyLoop, WithDockerDisabledTheRetryTickerStopsAtItsFirstFiring) {
  nk::testing::LogCapture logs;
  Fixture fx(true);
  Loop loop(fx);
  loop.Advance(kDockerRetry);
  ASSERT_TRUE(logs.Wait("docker ticker fired"));
  loop.Advance(kDockerRetry);
  loop.Advance(kDockerRetry);
  EXPECT_EQ(logs.Count("docker ticker fired"), 1);
  EXPECT_FALSE(fx.containerMap->DockerClient());
  EXPECT_EQ(fx.engine.fake, nullptr);
}

// The loop's pass hangs on a full main queue; the watchdog must log, close the log and end the
// process with status 1. Run as a death test of the "threadsafe" style: the child is a fresh run of
// this binary, so no lock of an earlier test's threads is inherited.
void HangAndWaitForWatchdog(const std::string& path) {
  log::Main().AddFilter(
      "file", log::Level::Info,
      std::make_shared<log::IOWriterLogger>(std::make_shared<log::RotatingFile>(path, 1 << 24, 1),
                                            log::kFileFormat));
  Fixture fx(true);
  auto topo = fx.Make();  // default exit: _exit(1)
  Queues q{util::MakeChan<std::string>(), util::MakeChan<LinkBatch>(), nullptr, nullptr, nullptr};
  const size_t base = fx.f.clock.ArmedTimers();
  util::StartTask("topology", [&] { topo->topology(q); });
  auto& main = fx.client->queues().mainQueue;
  while (main->try_send(std::make_shared<common::NodeKeepMessage>())) {
  }
  q.control->send("Resync");  // the pass now waits for room on the main queue
  fx.f.clock.AwaitTimers(base + 6, 5s);
  // A loop that was not stuck would take the heartbeat after the first step and so end the pass.
  fx.f.clock.Advance(kHeartbeat);
  fx.f.clock.Advance(kWatchdog - kHeartbeat);
  std::this_thread::sleep_for(20s);
  ::_exit(3);  // the watchdog did not end the process
}

TEST(TopologyWatchdog, HungPassEndsTheProcessWithStatusOneAfterFlushingTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the directory in its environment.
  if (!::getenv("NK_WATCHDOG_DIR")) {
    char d[] = "/tmp/nkwd.XXXXXX";
    ::setenv("NK_WATCHDOG_DIR", ::mkdtemp(d), 1);
  }
  const std::string dir = ::getenv("NK_WATCHDOG_DIR");
  const std::string path = dir + "/nodekeep.log";
  // The child ends without removing its fixture's folders: they are made in this one.
  const char* tmp = ::getenv("TMPDIR");
  const std::optional<std::string> tmpBefore = tmp ? std::optional<std::string>(tmp) : std::nullopt;
  ::setenv("TMPDIR", dir.c_str(), 1);
  EXPECT_EXIT(HangAndWaitForWatchdog(path), ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("topology watchdog fired! exiting nodekeep"), std::string::npos);
  // The task dump, with the start handler's state.
  EXPECT_NE(text.str().find("waiting for container starts and stops"), std::string::npos);
  EXPECT_NE(text.str().find(") EOF"), std::string::npos) << text.str();
  std::filesystem::remove_all(dir);
  ::unsetenv("NK_WATCHDOG_DIR");
  if (tmpBefore)
    ::setenv("TMPDIR", tmpBefore->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace nk::nodekeep::topology
