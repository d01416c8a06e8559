// Start-up from the shared objects on: which tasks run for which settings, the certificate
// rotation arithmetic, and the stand-ins that keep the queues moving.

#include "nodekeep/startup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "keypair/maps.h"
#include "nodekeep/assembly.h"
#include "nodekeep/kerneltopology.h"
#include "nodekeep/links/links.h"
#include "nodekeep/meshstats.h"
#include "nodekeep/topology_task.h"
#include "testing/agent/standins.h"
#include "testing/kubelet/fake_kubelet.h"
#include "tests/nodekeep/log_capture.h"
#include "util/select.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;

// An object that endless tasks use: kept reachable and never destroyed, not even at exit.
template <class T, class... A>
T& KeepForever(A&&... args) {
  static auto& kept = *new std::vector<std::shared_ptr<T>>;
  kept.push_back(std::make_shared<T>(std::forward<A>(args)...));
  return *kept.back();
}

TEST(CertRotator, FromTheLifetime) {
  const struct {
    util::Duration lifetime, ageThresh, checkPeriod, processing;
  } cases[] = {
      {24h, 16h, 1h + 46min + 40s, 300s},  // 2L/81 would be 35 min 33.33 s
      {81s, 54s, 6s, 2s},
      {9s, 6s, 666666666ns, 222222222ns},
      {1ns, 0ns, 0ns, 0ns},  // integer division of nanoseconds
      {100ns, 66ns, 7ns, 2ns},
  };
  for (const auto& tc : cases) {
    CertRotator r = NewCertRotator(tc.lifetime);
    EXPECT_EQ(r.ageThresh, tc.ageThresh);
    EXPECT_EQ(r.checkPeriod, tc.checkPeriod);
    EXPECT_EQ(r.processing, tc.processing);
  }
}

// Which tasks ran, by name.
class Started {
 public:
  void Add(const std::string& name) {
    std::lock_guard lk(mu_);
    names_.insert(name);
    cv_.notify_all();
  }
  // The names once `want` have all run (waits up to 10 s), then a little longer for strays.
  std::set<std::string> Await(const std::set<std::string>& want) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] {
      return std::includes(names_.begin(), names_.end(), want.begin(), want.end());
    });
    cv_.wait_for(lk, 50ms, [] { return false; });
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> names_;
};

struct RecInterception : StandInInterception {
  explicit RecInterception(Started& s) : s(s) {}
  void trackSorvelZone() override { s.Add("trackSorvelZone"); }
  Started& s;
};
struct RecTopology : KernelLinkTopology {
  RecTopology(Started& s, const Agent& a)
      : KernelLinkTopology(a, std::make_shared<kernel::LibnlTransport>()), s(s) {}
  void topology(TopologyArgs a) override {
    s.Add(a.istioContainers && a.istioLinks ? "topology with Istio queues" : "topology");
  }
  void doQvnet() override { s.Add("doQvnet"); }
  void qvnetMonitor() override { s.Add("qvnetMonitor"); }
  void kernelLinkRemoval(util::ChanPtr<LinkBatch>, util::ChanPtr<uint64_t>,
                         std::shared_ptr<util::Ticker>) override {
    s.Add("kernelLinkRemoval");
  }
  Started& s;
};
struct RecController : ControllerLink {
  explicit RecController(Started& s) : s(s) {}
  std::shared_ptr<parapet::CSRManager> CSRs() override { return csrs; }
  void ReceiveCert(const common::CASignInfo&) override {}
  void UseRSA() override { s.Add("UseRSA"); }
  void Run(parapet::ParapetClient&, parapet::StatusChan) override { s.Add("ParapetClient"); }
  void Rotate(CertRotator) override { s.Add("Rotate"); }
  std::shared_ptr<parapet::CSRManager> csrs = std::make_shared<keypair::CSRMap>();
  Started& s;
};
struct RecProxy : Proxy {
  explicit RecProxy(Started& s) : s(s) {}
  void userProxy(ProxyArgs) override { s.Add("userProxy"); }
  Started& s;
};
struct RecMesh : MeshStats {
  explicit RecMesh(Started& s) : s(s) {}
  void stats() override { s.Add("stats"); }
  void istioData(IstioArgs) override { s.Add("istioData"); }
  void istioAuth(util::ChanPtr<SecEventPtr>) override { s.Add("istioAuth"); }
  Started& s;
};
struct RecDump : ControlDump {
  explicit RecDump(Started& s) : s(s) {}
  void ctrlDumper(const ProxyQueues&, parapet::ParapetClient&) override { s.Add("ctrlDumper"); }
  Started& s;
};
struct RecSecurity : SecurityState {
  explicit RecSecurity(Started& s) : s(s) {}
  util::Error LoadServicesFile(const std::string&,
                               const std::map<std::string, std::string>&) override {
    return util::Error("no services file");
  }
  void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>&, bool) override {
  }
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo&,
                                 const parapet::StatusChan&) override {}
  void SetAllPoliciesToPermissive() override {}
  void serviceHandlingReporter(parapet::ParapetClient&) override {
    s.Add("serviceHandlingReporter");
  }
  Started& s;
};

TEST(StartAndSupervise, TasksForTheModes) {
  const std::set<std::string> always = {"ParapetClient", "Rotate", "userProxy", "ctrlDumper",
                                        "serviceHandlingReporter"};
  const struct {
    const char* name;
    bool kernel, istio, kubelet;
    std::set<std::string> more;
  } cases[] = {
      {"defaults",
       true,
       false,
       false,
       {"doQvnet", "qvnetMonitor", "stats", "topology", "kernelLinkRemoval"}},
      {"istio with kernel",
       true,
       true,
       false,
       {"istioData", "istioAuth", "topology with Istio queues", "kernelLinkRemoval"}},
      {"kernel off, kubelet", false, false, true, {"topology", "trackSorvelZone"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The started tasks run for ever, as in the agent: what they use must outlive the test.
    auto& started = KeepForever<Started>();
    cfg::Config c;
    c.ParapetAddress = "127.0.0.1:1";
    c.UseKernel = tc.kernel;
    c.UseIstio = tc.istio;
    c.K8sKubelet = tc.kubelet;
    c.ListenPortHealth = 0;
    c.PublicIPSource = "none";
    c.IgnoreTraffic = {"", "noisy"};
    auto& clock = KeepForever<util::VirtualClock>();
    testing::LogCapture logs;
    auto& a = KeepForever<Agent>(c, "/inst", Subsystems{}, clock);
    a.subsystems = {
        std::make_shared<RecInterception>(started), std::make_shared<RecSecurity>(started),
        std::make_shared<RecTopology>(started, a),  std::make_shared<RecController>(started),
        std::make_shared<RecProxy>(started),        std::make_shared<RecMesh>(started),
        std::make_shared<RecDump>(started)};
    EXPECT_EQ(a.ignore, std::set<std::string>{"noisy"});
    auto done = std::async(std::launch::async, [&] { return StartAndSupervise(a); });

    std::set<std::string> want = always;
    want.insert(tc.more.begin(), tc.more.end());
    EXPECT_EQ(started.Await(want), want);
    EXPECT_TRUE(logs.Wait("INFO created container directory"));
    EXPECT_TRUE(logs.Wait("INFO ignoring traffic for noisy"));
    EXPECT_EQ(logs.Count("starting istio data and auth service"), tc.istio ? 1 : 0);
    ASSERT_TRUE(a.parapetClient);
    EXPECT_EQ(a.parapetClient->gm().ConfigDir(), "/inst");
    // The controller link reaches the agent's own link tables.
    EXPECT_EQ(&a.parapetClient->lm(), static_cast<parapet::LinkManager*>(a.linkMap.get()));
    EXPECT_EQ(&a.parapetClient->certMan(), static_cast<parapet::CertManager*>(a.linkCertMap.get()));

    a.status->close();  // ends the loop
    EXPECT_FALSE(done.get());
    a.rusageStop->send(true);
  }
}

// In kubelet mode the topology gets a kubelet client on the configured address and the pod map it
// fills; otherwise neither.
TEST(AgentTopology, KubeletWiredInKubeletMode) {
  testkubelet::FakeKubelet kubelet;
  kubelet.SetPods(testkubelet::PodList({testkubelet::PodJSON(
      "web-1", "uid-web", R"({"app":"web"})", "default", "10.244.0.7", {}, {"docker://c1"})}));
  cfg::Config c;
  auto& off = KeepForever<Agent>(c, "/inst", Subsystems{}, util::Clock::Real());
  topology::Env env = AgentTopologyEnv(off);
  EXPECT_FALSE(env.kubelet);
  EXPECT_FALSE(env.pods);

  c.K8sKubelet = true;
  c.KubeletAddr = kubelet.Addr();
  auto& on = KeepForever<Agent>(c, "/inst", Subsystems{}, util::Clock::Real());
  env = AgentTopologyEnv(on);
  ASSERT_TRUE(env.kubelet);
  ASSERT_TRUE(env.pods);
  auto list = env.kubelet->GetK8sPods();
  ASSERT_FALSE(list.err) << list.err.What();
  ASSERT_TRUE(list.value);
  EXPECT_EQ(list.value->Items.size(), 1u);
  EXPECT_EQ(env.pods->LookupPodIP("c1"), "10.244.0.7");
}

// One pod map per process: the controller link's kubelet questions refill the map the topology
// reads, and the two ask through one client.
TEST(AgentKubelet, OnePodMapForTheControllerLinkAndTheTopology) {
  testkubelet::FakeKubelet kubelet;
  kubelet.SetPods(
      testkubelet::PodList({testkubelet::PodJSON("sorvel-parapet-ca-0", "uid-ca", R"({"app":"ca"})",
                                                 "default", "10.244.0.9", {}, {"docker://ca1"})}));
  cfg::Config c;
  c.K8sKubelet = true;
  c.KubeletAddr = kubelet.Addr();
  auto& a = KeepForever<Agent>(c, "/inst", Subsystems{}, util::Clock::Real());
  topology::Env topo = AgentTopologyEnv(a);
  ASSERT_TRUE(topo.pods);
  EXPECT_EQ(topo.pods->LookupPodIP("ca1"), "");
  auto ips = ControllerLinkEnv(a).podIPs(parapet::kParapetCAPodPrefix);
  ASSERT_FALSE(ips.err) << ips.err.What();
  EXPECT_EQ(ips.value, std::vector<std::string>{"10.244.0.9"});
  // The controller link's fetch is what the topology now reads.
  EXPECT_EQ(topo.pods->LookupPodIP("ca1"), "10.244.0.9");
  EXPECT_EQ(topo.kubelet, a.kubelet);
  EXPECT_EQ(AgentTopologyEnv(a).pods, topo.pods);
}

// One set of access-event dedupe keys and credits per process: the Istio authorisation service
// takes the agent's, which the proxy takes too.
TEST(AgentAccessEvents, OnePerProcess) {
  cfg::Config c;
  auto& a = KeepForever<Agent>(c, "/inst", Subsystems{}, util::Clock::Real());
  auto events = a.AccessEvents();
  ASSERT_TRUE(events);
  EXPECT_EQ(a.AccessEvents(), events);
  Assembly parts = AssembleAgent(a, AgentPlacement(c));
  EXPECT_EQ(parts.mesh->AuthEnv(util::MakeChan<SecEventPtr>(1)).events, events);
}

TEST(StandInProxy, KeepsTheProxyQueuesMoving) {
  // The stand-in runs for ever: its queues must outlive the test.
  static ProxyQueues& q = KeepForever<ProxyQueues>();
  std::thread([] { StandInProxy().userProxy({&q, util::MakeChan<SecEventPtr>(1)}); }).detach();
  auto dump = std::make_shared<UserProxyInfo>();
  dump->MsgType = USER_PROXY_DUMP;
  for (int side : {1, 0}) {
    EXPECT_TRUE(q.proxyDataChan[side]->send(std::make_shared<UserProxyInfo>(
        UserProxyInfo{USER_PROXY_CERT_INFO, std::make_shared<UserProxyCertInfo>(), nullptr})));
    EXPECT_TRUE(q.cacertChan[side]->send(std::make_shared<common::CACertInfo>()));
    EXPECT_TRUE(q.proxyDataChan[side]->send(dump));
    for (int i = side == 1 ? 4 : 1; i > 0; i--) {
      auto [answer, ok] = q.dumpChan[side]->recv();
      ASSERT_TRUE(ok && answer);
      EXPECT_TRUE(answer->S.empty());
    }
    EXPECT_EQ(q.dumpChan[side]->size(), 0u);
  }
  EXPECT_TRUE(q.enable->send(true));
}

TEST(SecurityEvents, PostingNeverWaits) {
  testing::LogCapture logs;
  auto q = util::MakeChan<SecEventPtr>(2);
  for (int i = 0; i < 5; i++) sendSecEvent(q, std::make_shared<common::SecurityEventsInfo>());
  EXPECT_EQ(q->size(), 2u);
  EXPECT_EQ(logs.Count("INFO Generated security event"), 2);
  EXPECT_EQ(logs.Count("INFO Failed to generate security event, eventChan is full"), 1);
  q->try_recv();
  sendSecEvent(q, std::make_shared<common::SecurityEventsInfo>());  // room again
  sendSecEvent(q, std::make_shared<common::SecurityEventsInfo>());  // full again: logged again
  EXPECT_EQ(logs.Count("INFO Failed to generate security event, eventChan is full"), 2);
  sendSecEvent(q, nullptr);
  EXPECT_EQ(logs.Count("EROR nil arg: eventChan or secEvent"), 1);
}

}  // namespace
}  // namespace nk::nodekeep
