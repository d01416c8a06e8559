// Kubelet pod labels against a fake kubelet on loopback (testing/kubelet/fake_kubelet.h).

#include "k8s/k8s.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "common/constants.h"
#include "testing/kubelet/fake_kubelet.h"

namespace nk::k8s {
namespace {

using namespace std::chrono_literals;
using testkubelet::FakeKubelet;
using testkubelet::PodJSON;
using testkubelet::PodList;

safe::ContainerPtr Container(const std::string& id, const std::string& name,
                             const Labels& labels = {}) {
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = id;
  r->ContainerName = name;
  r->Labels = labels;
  r->ContainerIPs = {"172.17.0.9"};
  return safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
}

class KubeletTest : public ::testing::Test {
 protected:
  Kubelet Make(util::Duration timeout = 2s) {
    return Kubelet({true, fake_.Addr(), timeout}, pods_, clock_);
  }
  // Runs the label lookup on a thread of its own and moves the clock on in 10 ms steps while the
  // lookup waits between tries (every pause is a multiple of 10 ms), noting each wait in sleeps_.
  void UpdateLabels(Kubelet& k, safe::ContainerEventsInfo* rec) {
    std::atomic<bool> done = false;
    std::thread t([&] {
      k.K8sUpdateContainerLabels(rec);
      done = true;
    });
    util::Duration waited{};
    for (;;) {
      while (!done && clock_.ArmedTimers() == 0) std::this_thread::sleep_for(100us);
      if (clock_.ArmedTimers() == 0) break;  // the lookup has ended
      const int fetches = fake_.Fetches();
      clock_.Advance(10ms);
      waited += 10ms;
      // The wait is over once its timer is gone or the next try has fetched (the timer is read
      // first: a try arms its wait only after its fetch).
      if (clock_.ArmedTimers() == 0 || fake_.Fetches() != fetches) {
        sleeps_.push_back(waited);
        waited = {};
      }
    }
    t.join();
  }
  util::Duration Slept() const {
    return std::accumulate(sleeps_.begin(), sleeps_.end(), util::Duration{});
  }

  FakeKubelet fake_;
  PodMap pods_;
  util::VirtualClock clock_;
  std::vector<util::Duration> sleeps_;
};

const std::string kWeb =
    PodJSON("web-1", "uid-web", R"({"app":"web","com.sorvelops.serviceaccount":"forged"})",
            "default", "10.0.0.5", {"docker://init1"}, {"docker://abc", "containerd://def", ""});
const std::string kBare = PodJSON("bare", "uid-bare", "null", "", "", {}, {"docker://zzz"});
const std::string kNoSA =
    PodJSON("ca-1", "uid-nosa", R"({"tier":"x","com.sorvelops.serviceaccount":"forged"})", "", "",
            {}, {"docker://nosa"});

TEST_F(KubeletTest, PodListRefillsTheMap) {
  pods_.Add({"old"}, Labels{{"k", "v"}});
  fake_.SetPods(PodList({kWeb, kBare, kNoSA}));
  auto k = Make();
  auto r = k.GetK8sPods();
  ASSERT_FALSE(r.err) << r.err.What();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->Items.size(), 3u);

  const Labels web = {{"app", "web"}, {"com.sorvelops.serviceaccount", "default"}};
  for (const char* id : {"init1", "abc", "containerd://def"}) {
    EXPECT_EQ(pods_.Lookup(id), web) << id;
    EXPECT_EQ(pods_.LookupPodIP(id), "10.0.0.5") << id;
  }
  EXPECT_EQ(pods_.Lookup("nosa"), (Labels{{"tier", "x"}}));
  EXPECT_FALSE(pods_.Lookup("zzz")) << "a pod without labels and account gets no entry";
  EXPECT_EQ(pods_.LookupPodIP("zzz"), "");
  EXPECT_FALSE(pods_.Lookup("old")) << "the map is refilled, not merged";
  EXPECT_FALSE(pods_.Lookup(""));

  pods_.Del("abc");
  EXPECT_FALSE(pods_.Lookup("abc"));
  EXPECT_EQ(pods_.LookupPodIP("abc"), "");
}

TEST_F(KubeletTest, SettingOffFetchesNothing) {
  Kubelet k({false, fake_.Addr(), 1s}, pods_, clock_);
  auto r = k.GetK8sPods();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(fake_.Fetches(), 0);
}

TEST_F(KubeletTest, BadAnswersLeaveTheMapAlone) {
  struct Case {
    std::string name;
    testdocker::FakeHandler answer;
    std::string err;
  } cases[] = {
      {"malformed", [](testdocker::FakeConn& c) { c.Respond(200, R"({"items":[{"metadata")"); },
       "invalid JSON"},
      {"wrong type",
       [](testdocker::FakeConn& c) {
         c.Respond(200, R"({"items":[{"metadata":{"name":"p","labels":["a"]}}]})");
       },
       "cannot unmarshal array"},
      {"half then silence",
       [](testdocker::FakeConn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"items\":[");
         c.Sleep(5s);
       },
       "timed out"},
      {"huge",
       [](testdocker::FakeConn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: " +
                 std::to_string(common::kKubeletMaxBodyBytes + 1) + "\r\n\r\n");
         std::string mib(1 << 20, ' ');
         for (unsigned long i = 0; i <= (common::kKubeletMaxBodyBytes >> 20) && c.Write(mib); ++i) {
         }
       },
       "larger than"},
      {"server error", [](testdocker::FakeConn& c) { c.Respond(500, "{}"); }, "status 500"},
      {"nested too deeply",
       [](testdocker::FakeConn& c) {
         c.Respond(200, R"({"items":[{"metadata":{"name":"p","x":)" + std::string(100000, '[') +
                            std::string(100000, ']') + "}}]}");
       },
       "nested too deeply"},
      {"empty pods",
       [](testdocker::FakeConn& c) {
         std::string many;
         for (int i = 0; i < 500000; i++) many += "{},";
         c.Respond(200, R"({"items":[)" + many + "{}]}");
       },
       "more memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pods_.Reset();
    pods_.Add({"keep"}, Labels{{"k", "v"}});
    fake_.SetHandler(c.answer);
    // A short time-out only where the answer stalls: the others must fail for their own reason,
    // also when a sanitizer and a busy machine slow the parsing of a large answer.
    auto k = Make(c.err == "timed out" ? util::Duration(300ms) : util::Duration(4s));
    auto t0 = std::chrono::steady_clock::now();
    auto r = k.GetK8sPods();
    // Bounded, not fast: a sanitizer on a loaded machine takes seconds over a large answer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.What().find(c.err), std::string::npos) << r.err.What();
    EXPECT_EQ(pods_.Lookup("keep"), (Labels{{"k", "v"}}));
  }
}

TEST_F(KubeletTest, LabelsOfAPodListedOnlyAfterSomeFetches) {
  fake_.SetPods(PodList({kWeb}), 5);
  auto c = Container("abc", "/k8s_web_web-1", {{"app", "docker-label"}, {"own", "1"}});
  auto k = Make();
  UpdateLabels(k, c.get());
  EXPECT_EQ(fake_.Fetches(), 5);
  EXPECT_EQ(sleeps_, (std::vector<util::Duration>{100ms, 10ms, 20ms, 40ms}));
  EXPECT_EQ(*(*c)->Labels,
            (Labels{{"app", "web"}, {"com.sorvelops.serviceaccount", "default"}, {"own", "1"}}));
  k.K8sUpdateContainerPodIP(c.get());
  k.K8sUpdateContainerPodIP(c.get());
  EXPECT_EQ((*c)->ContainerIPs, (std::vector<std::string>{"172.17.0.9", "10.0.0.5"}));
}

TEST_F(KubeletTest, GivesUpAfterTwentyFetches) {
  fake_.SetPods(PodList({kBare}));
  auto c = Container("zzz", "/k8s_bare", {{"own", "1"}});
  auto k = Make();
  UpdateLabels(k, c.get());
  EXPECT_EQ(fake_.Fetches(), 20);
  EXPECT_EQ(Slept(), 1750ms);
  EXPECT_EQ(*(*c)->Labels, (Labels{{"own", "1"}}));
}

TEST_F(KubeletTest, PodUIDLabelFindsAPodWithoutTheContainerID) {
  fake_.SetPods(PodList({kWeb}));
  auto c = Container("orphan", "/k8s_web", {{"io.kubernetes.pod.uid", "uid-web"}});
  auto k = Make();
  UpdateLabels(k, c.get());
  EXPECT_EQ(fake_.Fetches(), 1);
  EXPECT_EQ((*c)->Labels->at("app"), "web");
  EXPECT_EQ(pods_.LookupPodIP("orphan"), "10.0.0.5");
}

TEST_F(KubeletTest, PauseContainersNullRecordsAndKubeletErrors) {
  auto k = Make(300ms);
  auto pause = Container("p", "/k8s_POD_web-1");
  UpdateLabels(k, pause.get());
  EXPECT_EQ(fake_.Fetches(), 0);
  UpdateLabels(k, nullptr);
  k.K8sUpdateContainerPodIP(nullptr);

  fake_.SetHandler([](testdocker::FakeConn& c) { c.Respond(200, "not json"); });
  auto c = Container("abc", "/web", {{"own", "1"}});
  UpdateLabels(k, c.get());
  EXPECT_EQ(fake_.Fetches(), 1) << "a kubelet error ends the lookup at once";
  EXPECT_EQ(*(*c)->Labels, (Labels{{"own", "1"}}));
}

TEST(Pods, NamePrefixAndPauseNames) {
  auto list = ParsePodList(PodList({kWeb, kNoSA, kBare}));
  ASSERT_FALSE(list.err);
  auto [ca, ips] = PodsWithNamePrefix(list.value, "ca-");
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(ca[0].Metadata.Name, "ca-1");
  EXPECT_EQ(ips, std::vector<std::string>{""});
  auto [none, none_ips] = PodsWithNamePrefix(list.value, "zz");
  EXPECT_TRUE(none.empty() && none_ips.empty());
  auto [absent, absent_ips] = PodsWithNamePrefix(std::nullopt, "");
  EXPECT_TRUE(absent.empty() && absent_ips.empty());

  for (const char* yes : {"k8s_POD_a", "/k8s_POD_a", "//k8s_POD_"})
    EXPECT_TRUE(IsPauseContainer(yes));
  for (const char* no : {"k8s_web", "x/k8s_POD_a", "", "/"}) EXPECT_FALSE(IsPauseContainer(no));
}

}  // namespace
}  // namespace nk::k8s
