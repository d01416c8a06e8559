// The Docker client and event handler against a real daemon (testing/docker/harness.h).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>

#include "clustermgr/dockermgr/dockercm.h"
#include "testing/docker/harness.h"
#include "testing/netns/mountns.h"
#include "util/select.h"

namespace nk::clustermgr::dockermgr {
namespace {

using namespace std::chrono_literals;
using testdocker::DockerHost;

std::optional<ContainerEventsInfo> RecvWithin(util::Chan<ContainerEventsInfo>& ch,
                                              util::Duration d) {
  std::optional<ContainerEventsInfo> got;
  util::Select(util::Recv(ch,
                          [&](ContainerEventsInfo v, bool ok) {
                            if (ok) got = std::move(v);
                          }),
               util::Timeout(d));
  return got;
}

std::unique_ptr<DockerHost> StartHost() {
  auto host = DockerHost::Start();
  return host;
}

std::shared_ptr<DockerCMInfo> Manager(const DockerHost& host) {
  auto cm = NewDockerCM(host.Endpoint(), false);
  if (cm.err) throw std::runtime_error(cm.err.What());
  return cm.value;
}

uint64_t NsInode(const std::string& pid, const std::string& ns) {
  struct stat st {};
  std::string p = "/proc/" + pid + "/ns/" + ns;
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p);
  return st.st_ino;
}

#define SKIP_WITHOUT_DOCKER()                                \
  do {                                                       \
    if (auto why = DockerHost::SkipReason(); !why.empty()) { \
      GTEST_SKIP() << why;                                   \
    }                                                        \
  } while (0)

TEST(DockerEngine, ContainerLifecycleBecomesStartAndStopRecordsInOrder) {
  SKIP_WITHOUT_DOCKER();
  auto host = StartHost();
  const std::string c1 = host->Run("c1", {"sleep", "1000"},
                                   {"-l", "team=blue", "-e", "MARATHON_APP_ID=/shop/web", "-e",
                                    "MARATHON_DB_PASSWORD=pw", "-e", "HOME=/root"});
  auto cm = Manager(*host);
  auto out = util::MakeChan<ContainerEventsInfo>(100);
  auto quit = util::MakeChan<bool>(0);
  util::Error handler_err;
  // Marathon service addresses are looked up in a hosts file of the test's alone, never on the
  // network: the handler runs in that file's mount namespace.
  std::thread handler;
  if (auto err = testnet::WithHosts({}, [&] {
        handler = std::thread([&] { handler_err = cm->GetContainerEvents("", quit, out); });
      })) {
    GTEST_SKIP() << err.What();
  }

  // The initial pass reports the running container with what inspection gives.
  auto first = RecvWithin(*out, 20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ContainerID, c1);
  EXPECT_EQ(first->ContainerName, "/c1");
  EXPECT_EQ(first->Action, "START");
  EXPECT_EQ(first->Image, host->ImageID());
  EXPECT_EQ(first->Repo, "nktest");
  EXPECT_EQ(first->Tag, "1");
  EXPECT_EQ(first->ContainerIPs, std::vector<std::string>{""});  // network "none"
  ASSERT_TRUE(first->Labels);
  const auto& labels = *first->Labels;
  EXPECT_EQ(labels.at("team"), "blue");
  EXPECT_EQ(labels.at("ENV:MARATHON_APP_ID"), "/shop/web");
  EXPECT_EQ(labels.at("ENV:MARATHON_DB_PASSWORD"), "<REDACTED>");
  EXPECT_EQ(labels.count("ENV:HOME"), 0u);
  EXPECT_EQ(labels.at("com.sorvelops.starttime").size(), 20u)
      << labels.at("com.sorvelops.starttime");
  EXPECT_EQ(labels.at("com.sorvelops.starttime").back(), 'Z');

  // The stream is opened right after the last START is queued; docker run itself takes far
  // longer than this pause.
  std::this_thread::sleep_for(300ms);
  const std::string c2 = host->Run("c2", {"sleep", "1000"});
  host->Docker({"pause", c2});
  host->Docker({"unpause", c2});
  host->Docker({"kill", c1});  // kill, die: one STOP
  host->Docker({"rm", c1});    // destroy: already deleted
  host->Docker({"stop", "-t", "1", c2});

  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 5; ++i) {
    auto r = RecvWithin(*out, 20s);
    ASSERT_TRUE(r) << "record " << i << " missing";
    got.emplace_back(r->Action, r->ContainerID);
    if (i == 0) {
      EXPECT_EQ(r->ContainerName, "/c2");
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"START", c2}, {"STOP", c2}, {"START", c2}, {"STOP", c1}, {"STOP", c2}}));
  EXPECT_FALSE(RecvWithin(*out, 1s)) << "no record beyond one STOP per stop";

  // The daemon going away ends the stream: the handler signals quit and returns an error.
  host.reset();
  bool q = false;
  util::Select(util::Recv(*quit, [&](bool v, bool ok) { q = ok && v; }), util::Timeout(30s));
  EXPECT_TRUE(q);
  handler.join();
  EXPECT_TRUE(handler_err);
}

TEST(DockerEngine, InspectionImageAndProcessListParse) {
  SKIP_WITHOUT_DOCKER();
  auto host = StartHost();
  const std::string id = host->Run("ns", {"sleep", "1000"});
  auto client = EngineClient::New(host->Endpoint(), 10s);
  ASSERT_FALSE(client.err) << client.err.What();
  const EngineClient& c = *client.value;
  EXPECT_FALSE(c.Ping(2s));

  auto list = c.ContainerList();
  ASSERT_FALSE(list.err) << list.err.What();
  EXPECT_EQ(list.value, std::vector<std::string>{id});

  auto info = c.ContainerInspect(id);
  ASSERT_FALSE(info.err) << info.err.What();
  ASSERT_GT(info.value.Pid, 0);
  const std::string pid = std::to_string(info.value.Pid);
  for (const char* ns : {"pid", "net", "ipc", "uts", "mnt"}) {
    EXPECT_NE(NsInode(pid, ns), NsInode("self", ns)) << ns;
  }
  EXPECT_EQ(info.value.Name, "/ns");
  EXPECT_EQ(info.value.ConfigImage, DockerHost::kImage);

  auto image = c.ImageInspect(info.value.Image);
  ASSERT_FALSE(image.err) << image.err.What();
  EXPECT_EQ(image.value, host->ImageID());
  auto by_name = c.ImageInspect(DockerHost::kImage);
  EXPECT_EQ(by_name.value, host->ImageID());

  auto top = c.ContainerTop(id, "-eo pid,pidns,netns,ipcns,utsns");
  ASSERT_FALSE(top.err) << top.err.What();
  ASSERT_EQ(top.value.Titles.size(), 5u);
  ASSERT_FALSE(top.value.Processes.empty());
  const auto& row = top.value.Processes[0];
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[0], pid);
  EXPECT_EQ(std::stoull(row[1]), NsInode(pid, "pid"));
  EXPECT_EQ(std::stoull(row[2]), NsInode(pid, "net"));

  EXPECT_TRUE(c.ContainerInspect("no-such-container").err);

  auto cm = Manager(*host);
  auto current = cm->GetCurrentContainerEvents("");
  ASSERT_FALSE(current.err) << current.err.What();
  ASSERT_EQ(current.value.size(), 1u);
  EXPECT_EQ(current.value[0].ContainerID, id);
}

}  // namespace
}  // namespace nk::clustermgr::dockermgr
