// The topology loop against a real Docker daemon (testing/docker/harness.h): a started container's
// START record with its namespaces, labels and address; its stop with the collection of its links;
// and a daemon restart, after which every running container is reported once again.

#include <gtest/gtest.h>

#include "testing/docker/harness.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/nodekeep/topology/fixture.h"

namespace nk::nodekeep::topology {
namespace {

using namespace std::chrono_literals;
using parapet::MessagePtr;
using testdocker::DockerHost;
using testing::Fixture;
using testing::Link;
using testing::Loop;

// Container records on the main queue until one of `action` for `id` came (or 60 s passed).
std::vector<std::shared_ptr<common::ContainerEventsInfo>> AwaitRecord(Fixture& fx,
                                                                      const std::string& id,
                                                                      const std::string& action) {
  std::vector<std::shared_ptr<common::ContainerEventsInfo>> seen;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    MessagePtr m = fx.Next(1s);
    if (!m || m->MsgType != "ContainerEventsInfo") continue;
    seen.push_back(m->ContainerEventsInfo);
    if (seen.back()->ContainerID == id && seen.back()->Action == action) break;
  }
  return seen;
}

int Count(const std::vector<std::shared_ptr<common::ContainerEventsInfo>>& recs,
          const std::string& id, const std::string& action) {
  int n = 0;
  for (const auto& r : recs) n += r->ContainerID == id && r->Action == action;
  return n;
}

TEST(TopologyDocker, StartStopAndRestoreAfterTheDaemonRestarts) {
  if (auto why = DockerHost::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  nk::testing::LogCapture logs;
  auto host = DockerHost::Start();
  host->Docker({"network", "create", "nkbr"});
  auto run = [&](const std::string& name, const std::string& label) {
    return host->Docker({"run", "-d", "--network", "nkbr", "--restart", "always", "--name", name,
                         "-l", label, DockerHost::kImage, "sleep", "1000"});
  };
  const std::string web = run("web", "team=blue");

  Fixture fx;
  fx.runDir = std::filesystem::path(host->Socket()).parent_path();
  Loop loop(fx);
  ASSERT_TRUE(logs.Wait("connected to docker daemon"));

  // Running before the loop: reported from the daemon's list.
  auto recs = AwaitRecord(fx, web, "START");
  ASSERT_EQ(Count(recs, web, "START"), 1);
  const auto& start = *recs.back();
  EXPECT_EQ(start.ContainerName, "/web");
  ASSERT_TRUE(start.Labels);
  EXPECT_EQ(start.Labels->at("team"), "blue");
  const std::string ip = host->Docker(
      {"inspect", "--format", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", web});
  EXPECT_EQ(start.ContainerIPs, std::vector<std::string>{ip});
  auto tupleOf = [&](const std::string& id) {
    const int pid = std::stoi(host->Docker({"inspect", "--format", "{{.State.Pid}}", id}));
    return containers::TgidNamespaces(pid).value;
  };
  ASSERT_TRUE(testing::Eventually([&] { return fx.containerMap->NSTuple(web).second; }));
  EXPECT_EQ(fx.containerMap->NSTuple(web).first, tupleOf(web));

  // Started while the loop runs: from the event stream. Then stopped with a link of its own.
  const std::string db = run("db", "team=red");
  recs = AwaitRecord(fx, db, "START");
  ASSERT_EQ(Count(recs, db, "START"), 1);
  ASSERT_TRUE(testing::Eventually([&] { return fx.containerMap->NSTuple(db).second; }));
  const auto dbTuple = fx.containerMap->NSTuple(db).first;
  EXPECT_EQ(dbTuple, tupleOf(db));
  auto link = Link(21, "CONNECT", 80, 77, "HTTP");
  fx.links->Add(21, link);
  fx.links->SetResolve(21, dbTuple, 77);
  loop.q.resolveTrigger->send(true);
  ASSERT_TRUE(testing::Eventually([&] { return fx.links->Get(21)->SrcID == db; }));

  host->Docker({"update", "--restart", "no", db});
  host->Docker({"stop", "-t", "1", db});
  recs = AwaitRecord(fx, db, "STOP");
  EXPECT_EQ(Count(recs, db, "STOP"), 1);
  auto batch = loop.Batch(30s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0], link);
  EXPECT_FALSE(fx.links->Exists(21));
  EXPECT_FALSE(fx.containerMap->ContainerByID(db));

  // The daemon goes away and comes back: the loop lives through the outage and reports the
  // running container once.
  host->RestartDaemon();
  ASSERT_TRUE(logs.Wait("received quit from getContainerEvents"));
  loop.Advance(kDockerRetry);
  ASSERT_TRUE(logs.Wait("connected to docker daemon", 2));
  recs = AwaitRecord(fx, web, "START");
  // A little longer, for a duplicate that would follow.
  for (MessagePtr m; (m = fx.Next(2s));) {
    if (m->MsgType == "ContainerEventsInfo") recs.push_back(m->ContainerEventsInfo);
  }
  EXPECT_EQ(Count(recs, web, "START"), 1);
  EXPECT_EQ(Count(recs, db, "START"), 0);
  EXPECT_TRUE(fx.containerMap->DockerClient());
  EXPECT_EQ(fx.containerMap->NSTuple(web).first, tupleOf(web));
}

}  // namespace
}  // namespace nk::nodekeep::topology
