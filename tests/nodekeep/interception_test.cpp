// The agent's interception service: settings taken from the configuration, and the rule half
// reaching the live rule set.
#include "nodekeep/interception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "nodekeep/controllerloop.h"
#include "nodekeep/genmanager.h"
#include "nodekeep/rolesservices.h"
#include "nodekeep/supervise.h"
#include "parapet/link.h"
#include "testing/fwfake/fake_tool.h"
#include "testing/fwfake/tool_paths.h"
#include "testing/kubelet/fake_kubelet.h"
#include "testing/netns/mountns.h"
#include "testing/netns/netns.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/intercept/netns_rig.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

TEST(RuleInterception, SettingsFromTheConfiguration) {
  cfg::Config c;
  auto s = InterceptSettings(c);
  EXPECT_TRUE(s.visibilityOnly);  // the default: nothing is installed
  EXPECT_EQ(s.listenPort, 9999);
  c.VisibilityOnly = false;
  c.AccessTier = true;
  c.ListenPort = 7777;
  s = InterceptSettings(c);
  EXPECT_FALSE(s.visibilityOnly);
  EXPECT_TRUE(s.accessTier);
  EXPECT_EQ(s.listenPort, 7777);
  auto [addrs, err] = s.hostAddrs();
  ASSERT_FALSE(err) << err.What();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
}

// "--dport P" covers the host's addresses as the container directory has them, the public
// address included.
TEST(RuleInterception, HostAddressesComeFromTheContainerDirectory) {
  containers::testing::Fixture fx;
  fx.host.ips = {"10.0.0.5", "203.0.113.7"};  // an interface address and the public address
  std::shared_ptr<containers::NamespaceContainerMap> dir;
  auto s = InterceptSettings(cfg::Config{}, [&] { return dir; });
  EXPECT_FALSE(s.hostAddrs().value.empty());  // before the directory: the interfaces
  dir = std::shared_ptr<containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
  EXPECT_EQ(s.hostAddrs().value, (std::vector<std::string>{"10.0.0.5", "203.0.113.7"}));
  fx.host.err = "no facts";
  fx.clock.Advance(containers::kHostInfoMaxAge);
  EXPECT_TRUE(s.hostAddrs().err);
}

TEST(RuleInterception, VisibilityOnlyAcceptsAndInstallsNothing) {
  RuleInterception in(InterceptSettings(cfg::Config{}));
  EXPECT_FALSE(in.AddException("10.0.0.1"));  // the tool path does not exist here: nothing ran
  EXPECT_FALSE(in.DeleteAllExceptions());
  EXPECT_TRUE(in.CurrentExceptions().empty());
  EXPECT_TRUE(in.CurrentCIDRs().empty());
  EXPECT_EQ(in.Live().ChainName(), "SORVEL");
  EXPECT_EQ(in.Next().ChainName(), "SORVELnext");
}

// A registered-service change reaches the live rule set's rebuild queue through the agent's
// interception subsystem, without waiting.
TEST(RuleInterception, RebuildRequestsQueueOnTheLiveSet) {
  cfg::Config config;
  Agent agent(config, {}, {}, util::Clock::Real());
  auto in = std::make_shared<RuleInterception>(InterceptSettings(config));
  agent.subsystems.interception = in;
  RequestRuleRebuild(agent);
  RequestRuleRebuild(agent);
  EXPECT_EQ(in->Live().GetServiceUpdateCh()->size(), 2u);
}

std::shared_ptr<const common::service::ExpandedServiceInfo> Service(const std::string& json) {
  auto info = std::make_shared<common::service::Info>();
  EXPECT_FALSE(common::service::DecodeInfo(json, *info));
  return std::make_shared<common::service::ExpandedServiceInfo>(
      common::service::ExpandedServiceInfo{info, nullptr});
}

// The lines come from the agent's tables at each build: servers first, then clients with the
// directory's cluster ("*" without one) and the host's tags as they are then.
TEST(RegisteredServiceLines, ServerThenClientLinesWithClusterAndTags) {
  auto tables = std::make_shared<security::Tables>(
      [](const std::string&) {
        return util::Result<std::vector<std::string>>{{}, {}};
      },
      [](const std::string&) { return std::optional<bool>(true); });
  tables->services.Insert("s1", Service(R"({"spec":{"attributes":{
      "frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]}}})"));
  tables->services.InsertAsClient("c1", Service(R"({"spec":{"client_cidrs":[
      {"addresses":[{"cidr":"10.9.0.0/16","ports":"443"}],"clusters":["east"],
       "host_tag_selector":[{"zone":"a"}]}]}})"));
  containers::testing::Fixture fx;
  std::shared_ptr<containers::NamespaceContainerMap> dir;
  common::service::HostTags tags{{"zone", "a"}};
  RegisteredServiceLines src(
      tables, [&] { return tags; }, [&] { return dir; });

  struct Case {
    const char* cluster;  // null: no directory yet
    const char* zone;
    std::vector<std::string> client;
    std::string reason;
  } cases[] = {
      {nullptr, "a", {"10.9.0.0/16 --dport 443"}, "added cidr"},
      {"", "a", {"10.9.0.0/16 --dport 443"}, "added cidr"},
      {"east", "a", {"10.9.0.0/16 --dport 443"}, "added cidr"},
      {"west", "a", {}, "no match for cluster west"},
      {"east", "b", {}, "host tags do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cluster ? c.cluster : "(none)") + " zone " + c.zone);
    if (c.cluster) {
      fx.Map().SetClusterName(c.cluster);
      dir = std::shared_ptr<containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
    } else {
      dir = nullptr;
    }
    tags["zone"] = c.zone;
    auto got = src.ServiceLines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "s1");
    EXPECT_TRUE(got[0].server);
    EXPECT_EQ(got[0].lines, std::vector<std::string>{"10.0.0.5 --dport 443"});
    EXPECT_EQ(got[1].id, "c1");
    EXPECT_FALSE(got[1].server);
    EXPECT_EQ(got[1].lines, c.client);
    EXPECT_EQ(got[1].reason, c.reason);
  }
}

// Each side's outcome goes to the service's handling record: a failure keeps the lines installed
// earlier and files its text; a client side with no lines keeps the earlier ones.
TEST(RegisteredServiceLines, OutcomesFiledInTheHandlingReport) {
  auto tables = std::make_shared<security::Tables>(nullptr, nullptr);
  RegisteredServiceLines src(tables, nullptr, nullptr);
  const std::vector<std::string> server{"10.0.0.5 --dport 443"}, client{"10.9.0.0/16"}, none;
  const intercept::ServiceCIDRs s{"s1", true, server, "added CIDR", {}};
  const intercept::ServiceCIDRs c{"s1", false, client, "added cidr", {}};

  src.RecordHandling(s, &server, "added CIDR");
  src.RecordHandling(c, &client, "added cidr");
  auto h = tables->handling.Get("s1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ServerCIDRs, server);
  EXPECT_EQ(h->ServerCIDRReason, "added CIDR");
  EXPECT_EQ(h->ClientCIDRs, client);
  EXPECT_EQ(h->ClientCIDRReason, "added cidr");

  h->Error = "kept";  // fields the rebuild does not own survive it
  tables->handling.Put("s1", h);
  src.RecordHandling(s, nullptr, "failed to add service CIDRs");
  src.RecordHandling(c, &none, "no addresses");
  h = tables->handling.Get("s1");
  EXPECT_EQ(h->ServerCIDRs, server);
  EXPECT_EQ(h->ServerCIDRReason, "failed to add service CIDRs");
  EXPECT_EQ(h->ClientCIDRs, client);
  EXPECT_EQ(h->ClientCIDRReason, "no addresses");
  EXPECT_EQ(h->Error, "kept");
}

// Where a name is found on the search path, as the agent's tool runner finds it; empty when
// nowhere.
std::string ToolOnSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string f = dirs.substr(at, end - at) + "/" + name;
    if (end > at && ::access(f.c_str(), X_OK) == 0) return f;
    at = end + 1;
  }
  return {};
}

// A kubelet host as the agent assembles it: its own interception, controller-link questions and
// supervision loop, with the kubelet folder moved to the test's. It lives in a network of its own
// (see KubeletNetwork), where the zombie breaker reads and sends, and so does its fake kubelet.
// The side files hold an exception, the cluster's lines and a server line; a registered service
// adds its own; the fake kubelet lists one controller CA pod. The firewall tools are recording
// fakes bound over the paths where the agent runs them (see OnHost).
struct KubeletHost {
  KubeletHost() {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "secret");
    std::ofstream(dir / "route_localnet") << "0\n";
    std::ofstream(dir / "secret/exceptions.txt") << "10.5.5.5\n";
    std::ofstream(dir / "secret/cidrs.txt") << "10.1.0.0/16 # the cluster\n";
    std::ofstream(dir / "secret/server-cidr.txt") << "10.2.0.0/16 --dport 8443\n";
    ipt.Refuse(kAbsentJumps);
    kubelet.SetPods(testkubelet::PodList(
        {testkubelet::PodJSON("sorvel-parapet-ca-0", "uid-ca", R"({"app":"ca"})", "default",
                              "10.244.0.9", {}, {"docker://ca1"})}));
    a.subsystems.interception = in;
    a.securityTables->services.Insert("s1", Service(R"({"spec":{"attributes":{
        "frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]}}})"));
  }
  // Ends the supervision loop, the watcher and the zombie breaker's task, and waits until their
  // tasks have let go of the interception.
  ~KubeletHost() {
    q.status->close();
    loop = {};
    in->Sets().Stop();
    auto released = [&] {
      for (const auto& t : util::ListTasks()) {
        if (t.name == "WatchOptSorvel" || t.name == "KillZombies") return false;
      }
      return in.use_count() <= 3;  // the fixture's, the agent's and the supervisor's
    };
    bool done = false;
    for (int i = 0; i < 12 && !done; i++) done = testfw::Eventually(released);
    EXPECT_TRUE(done) << "the watcher or the zombie breaker still runs";
    std::filesystem::remove_all(dir);
  }
  // Runs f (and what it starts) where the agent's firewall tools are the fakes and the kernel's
  // route_localnet setting is the fixture's file: a mount namespace of its own, so that nothing
  // reaches the machine's firewall. Where that cannot be made (not root, no ipset to stand in
  // for), the test is skipped and f does not run.
  void OnHost(const std::function<void()>& f) {
    const std::string ipsetAt = ToolOnSearchPath("ipset");
    if (ipsetAt.empty()) GTEST_SKIP() << "no ipset on the search path to stand in for";
    const auto err = testnet::WithBinds(
        {{ipt.Path(), ipt::kDefaultPath},
         {ipset.Path(), ipsetAt},
         {(dir / "route_localnet").string(), "/proc/sys/net/ipv4/conf/all/route_localnet"}},
        f);
    if (err) GTEST_SKIP() << err.What();
  }
  std::shared_ptr<RuleInterception> Build() {
    InterceptPlacement place{InterceptFiles(a.config)};
    place.files.dir = (dir / "secret").string();
    return AgentInterception(a, std::move(place));
  }
  static cfg::Config Config(const std::string& kubeletAddr) {
    cfg::Config c;
    c.K8sKubelet = true;
    c.KubeletAddr = kubeletAddr;
    c.VisibilityOnly = false;
    c.AddressTransparency = false;
    return c;
  }
  // Checks and deletions of jumps fail as on a host where the rule is absent.
  static inline const std::vector<std::string> kAbsentJumps = {" -C ", "-D PREROUTING", "-D OUTPUT",
                                                               "-D INPUT", "-D FORWARD"};
  // What the controller link does before it dials on a freshly booted host: its CA pods'
  // exceptions, while the live chain is not there yet. The fake refuses, as the real tool does
  // then, to list the chain or to put a rule into it or take one out.
  void AddCAPodExceptions() {
    auto absent = kAbsentJumps;
    absent.insert(absent.end(), {" -L SORVEL ", " -I SORVEL ", " -D SORVEL "});
    ipt.Refuse(absent);
    auto ca = ControllerLinkEnv(a).podIPs(parapet::kParapetCAPodPrefix);
    ASSERT_FALSE(ca.err) << ca.err.What();
    gmForParapet gm(a);
    EXPECT_FALSE(gm.DeleteAllExceptions());
    for (const auto& ip : ca.value) EXPECT_FALSE(gm.AddException(ip));
    ipt.Refuse(kAbsentJumps);
  }
  // The supervision loop, told that the controller link made its third try (which enables the
  // proxy and applies the side files).
  void StartSupervisor() {
    loop = std::jthread([this] {
      util::Task task("supervisor", true);
      sup.Run();
    });
    ASSERT_TRUE(q.status->send("Connection Try 3"));
  }
  // The fake tools start a shell per call: on a loaded machine an application takes seconds.
  bool Wait(const std::string& part, int times = 1) {
    for (int i = 0; i < 6; i++) {
      if (logs.Wait(part, times)) return true;
    }
    return false;
  }
  // Whether the fake iptables was called with these arguments (waiting up to 60 s). Every call
  // starts with "-w".
  bool Called(const std::string& args) {
    auto called = [&] {
      auto l = ipt.Lines();
      return std::find(l.begin(), l.end(), args) != l.end();
    };
    for (int i = 0; i < 12; i++) {
      if (testfw::Eventually(called)) return true;
    }
    return false;
  }
  std::string Watching() const { return "INFO watching " + (dir / "secret/cidrs.txt").string(); }

  testing::LogCapture logs;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nk-kubelet-" + std::to_string(::getpid()));
  testfw::FakeTool ipt{"iptables"};
  testfw::FakeTool ipset{"ipset", &ipt};
  testkubelet::FakeKubelet kubelet;
  Agent a{Config(kubelet.Addr()), dir.string(), {}, util::Clock::Real()};
  std::shared_ptr<RuleInterception> in = Build();
  SupervisorQueues q{util::MakeChan<std::string>(), util::MakeChan<std::string>(), nullptr,
                     a.proxy.enable};
  Supervisor sup{a.clock, in, q};
  std::jthread loop;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A kubelet host: the controller link has put its CA pods' exceptions in force before the proxy is
// enabled, and the side files still apply, from the kubelet folder, with a registered service's
// lines and the exceptions kept; a registered-service change then rebuilds from the same folder.
// Runs f in a network of its own (skipped where none can be made).
void KubeletNetwork(const std::function<void()>& f) {
  if (auto err = testnet::InOwnNetwork(f)) GTEST_SKIP() << err.What();
}

TEST(RuleInterception, KubeletHostAppliesItsSideFilesOnce) {
  KubeletNetwork([] {
    KubeletHost h;
    h.OnHost([&] {
      EXPECT_EQ(InterceptFiles(h.a.config).dir, "/secret");
      h.AddCAPodExceptions();
      EXPECT_EQ(h.in->CurrentExceptions(), std::vector<std::string>{"10.244.0.9"});

      h.StartSupervisor();
      ASSERT_TRUE(h.Wait(h.Watching()));
      EXPECT_TRUE(h.in->DidReadFiles());
      std::string localnet;
      std::ifstream(h.dir / "route_localnet") >> localnet;
      EXPECT_EQ(localnet, "1");
      const std::vector<std::string> lines =
          Sorted({"10.1.0.0/16", "10.2.0.0/16 --dport 8443", "10.0.0.5 --dport 443"});
      auto installed = h.in->CurrentCIDRs();
      installed.erase(std::unique(installed.begin(), installed.end()), installed.end());
      EXPECT_EQ(Sorted(installed), lines);
      EXPECT_EQ(Sorted(h.in->CurrentExceptions()),
                (std::vector<std::string>{"10.244.0.9", "10.5.5.5"}));
      // The CA pod's exception, listed before the chain was there, went in with the application.
      for (const char* table : {"filter", "nat"}) {
        EXPECT_TRUE(h.Called(std::string("-w -t ") + table +
                             " -I SORVEL -p tcp -m connmark ! --mark 0x40000000/0x40000000 --dst "
                             "10.244.0.9 -j RETURN"))
            << table;
      }
      auto handling = h.a.securityTables->handling.Get("s1");
      ASSERT_TRUE(handling);
      EXPECT_EQ(handling->ServerCIDRs, std::vector<std::string>{"10.0.0.5 --dport 443"});

      // A registered-service change: the watcher takes the request and rebuilds from the same
      // files.
      h.ipt.Clear();
      RequestRuleRebuild(h.a);
      ASSERT_TRUE(h.Wait("INFO replacing CIDRs due to registered service change"));
      ASSERT_TRUE(h.Wait("about to swap old CIDRs"));
      for (const char* part : {"10.1.0.0/16", "10.2.0.0/16", "10.0.0.5"}) {
        SCOPED_TRACE(part);
        auto calls = h.ipt.AllLines();
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& l) {
          return l.find("next") != std::string::npos && l.find(part) != std::string::npos;
        }));
      }
      // The replacement ends by removing the next set it built (the second time that set goes): the
      // test ends once the watcher is through with the tools.
      EXPECT_TRUE(h.Wait("INFO destroyed ipset sorvelcidrnext", 2));
    });
  });
}

// The controller link redials while the first application runs (its CA pod has moved): its
// exception edits wait until the application has taken the earlier exceptions out, cleaned up and
// put them back, so the moved pod's exception is not undone and the departed one not restored.
TEST(RuleInterception, KubeletLinkEditsWaitForTheFirstApplication) {
  KubeletNetwork([] {
    KubeletHost h;
    h.OnHost([&] {
      h.AddCAPodExceptions();
      // The application stops in its clean-up, with the earlier exceptions taken out (the fixture's
      // tool deadline outlasts the hold).
      h.ipt.Hold({" -t nat -X SORVEL "});
      h.StartSupervisor();
      ASSERT_TRUE(h.Called("-w -t nat -X SORVEL"));
      std::jthread link([&] {
        gmForParapet gm(h.a);
        EXPECT_FALSE(gm.DeleteAllExceptions());
        EXPECT_FALSE(gm.AddException("10.244.0.10"));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto during = h.ipt.Lines();
      EXPECT_TRUE(std::none_of(during.begin(), during.end(), [](const std::string& l) {
        return l.find("10.244.0.10") != std::string::npos;
      })) << "the link's edit ran inside the first application";
      h.ipt.Release();
      link = {};
      ASSERT_TRUE(h.Wait(h.Watching()));

      const auto ex = h.in->CurrentExceptions();
      EXPECT_NE(std::find(ex.begin(), ex.end(), "10.244.0.10"), ex.end())
          << ::testing::PrintToString(ex);
      EXPECT_EQ(std::find(ex.begin(), ex.end(), "10.244.0.9"), ex.end())
          << ::testing::PrintToString(ex);
      // The new pod's rule went into the chain the application made, after the side file's
      // exception.
      const auto calls = h.ipt.Lines();
      auto at = [&](const std::string& part) {
        return std::find_if(calls.begin(), calls.end(), [&](const std::string& l) {
          return l.starts_with("-w -t nat -I SORVEL") && l.find(part) != std::string::npos;
        });
      };
      ASSERT_NE(at("10.244.0.10"), calls.end());
      ASSERT_NE(at("10.5.5.5"), calls.end());
      EXPECT_GT(at("10.244.0.10"), at("10.5.5.5"));
      // The link's deletion took out its own exceptions only: the exceptions file's entry stayed in
      // force throughout, and stays through the next redial too.
      EXPECT_NE(std::find(ex.begin(), ex.end(), "10.5.5.5"), ex.end())
          << ::testing::PrintToString(ex);
      auto deleted = [&](const std::string& part) {
        const auto l = h.ipt.Lines();
        return std::any_of(l.begin(), l.end(), [&](const std::string& c) {
          return c.find(" -D SORVEL ") != std::string::npos && c.find(part) != std::string::npos;
        });
      };
      EXPECT_FALSE(deleted("10.5.5.5"));
      gmForParapet gm(h.a);
      EXPECT_FALSE(gm.DeleteAllExceptions());
      EXPECT_EQ(h.in->CurrentExceptions(), std::vector<std::string>{"10.5.5.5"});
      EXPECT_TRUE(deleted("10.244.0.10"));
      EXPECT_FALSE(deleted("10.5.5.5"));
    });
  });
}

// A services file read at start-up asks for a rebuild before the watcher runs; the first
// application takes the file's services' lines and answers it, so no rebuild of the same rules
// (with a second zombie-breaker pass over the same flows) follows. A later change still rebuilds.
TEST(RuleInterception, ServicesFileAtStartUpIsTakenByTheFirstApplicationWithoutARebuild) {
  KubeletNetwork([] {
    KubeletHost h;
    h.OnHost([&] {
      const auto file = h.dir / "services.json";
      std::ofstream(file) << R"([{"service":{"metadata":{"name":"s2"},"spec":{"attributes":{
          "frontend_addresses":[{"cidr":"10.0.0.6","port":"443"}]}}}}])";
      ASSERT_FALSE(AgentRolesAndServices(h.a, nullptr).LoadServicesFile(file.string(), {}));
      ASSERT_EQ(h.in->Live().GetServiceUpdateCh()->size(), 1u);

      h.StartSupervisor();
      ASSERT_TRUE(h.Wait(h.Watching()));
      // The watcher's loop has begun (a request queued before would be taken at once).
      ASSERT_TRUE(testfw::Eventually([&] {
        for (const auto& t : util::ListTasks()) {
          if (t.state == "watching " + (h.dir / "secret/cidrs.txt").string()) return true;
        }
        return false;
      }));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(h.logs.Count("INFO replacing CIDRs due to registered service change"), 0);
      EXPECT_EQ(h.logs.Count("MKCONN starting zombies 1"), 1);
      const auto lines = h.in->CurrentCIDRs();
      EXPECT_NE(std::find(lines.begin(), lines.end(), "10.0.0.6 --dport 443"), lines.end())
          << ::testing::PrintToString(lines);

      RequestRuleRebuild(h.a);
      ASSERT_TRUE(h.Wait("INFO replacing CIDRs due to registered service change"));
      // The test ends once the watcher is through with the tools.
      EXPECT_TRUE(h.Wait("INFO destroyed ipset sorvelcidrnext", 2));
      EXPECT_EQ(h.logs.Count("INFO replacing CIDRs due to registered service change"), 1);
    });
  });
}

// A freshly booted kubelet host, with the real firewall tools in a network of its own: its side
// files intercept the controller's network and the CA pods', its tables are empty, and the
// controller (the Go fake, on an address of the host's) answers the link's first try. The link
// lists its exceptions before it dials, while the live chain is not there yet; the first
// application (at the controller's end of a transaction) installs them with the chain, so the
// agent's own control traffic keeps away from the proxy.
TEST(RuleInterception, KubeletBootInstallsTheControllerLinksExceptionsWithTheRealFirewall) {
  KubeletNetwork([] {
    const std::string iptables = testnet::OnSearchPath("iptables");
    if (iptables.empty() || testnet::OnSearchPath("ipset").empty())
      GTEST_SKIP() << "no iptables or ipset on the search path";
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    constexpr const char* kController = "10.70.0.1";
    constexpr const char* kCAPod = "10.244.0.9";
    constexpr const char* kOtherPod = "10.244.0.10";  // intercepted, nothing exempts it
    constexpr uint16_t kPodPort = 8443;
    constexpr uint16_t kProxyPort = 19997;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ip", "link", "add", "pods", "type", "veth", "peer", "name",
                                   "pods-peer"},
          {"ip", "addr", "add", std::string(kController) + "/16", "dev", "pods"},
          {"ip", "addr", "add", std::string(kCAPod) + "/16", "dev", "pods"},
          {"ip", "link", "set", "pods-peer", "up"},
          {"ip", "link", "set", "pods", "up"}}) {
      const util::Error err = testnet::Run(args);
      ASSERT_FALSE(err) << err.What();
    }
    using intercept::Fetch, intercept::ListenOn, intercept::Serve;
    std::jthread caPod([l = ListenOn(kCAPod, kPodPort)](std::stop_token st) {
      Serve(st, l, [](int) { return std::string("ca pod"); });
    });
    std::jthread proxy([l = ListenOn("127.0.0.1", kProxyPort)](std::stop_token st) {
      Serve(st, l, [](int) { return std::string("proxy"); });
    });
    testkubelet::FakeKubelet kubelet;
    kubelet.SetPods(testkubelet::PodList(
        {testkubelet::PodJSON("sorvel-parapet-ca-0", "uid-ca", R"({"app":"ca"})", "default", kCAPod,
                              {}, {"docker://ca1"})}));
    parapet::testing::FakeController fc(parapet::testing::Certs(), "good", "normal", "allow", false,
                                        {"-listen", std::string(kController) + ":0"});
    ASSERT_NE(fc.port(), 0);
    const std::string port = std::to_string(fc.port());

    const fs::path dir = parapet::testing::TempDir();
    fs::create_directories(dir / "secret");
    std::ofstream(dir / "secret/cidrs.txt") << "10.70.0.0/16\n10.244.0.0/16\n";
    fs::copy_file(parapet::testing::Certs() + "/ca.crt", dir / "cacert.crt");
    cfg::Config c = KubeletHost::Config(kubelet.Addr());
    c.ParapetAddress = std::string(kController) + ":" + port;
    c.ListenPort = kProxyPort;
    c.PublicIPSource = "none";
    Agent a{c, dir.string(), {}, util::Clock::Real()};
    ASSERT_FALSE(cfg::ValidateConfig(a.config, a.parapetInfo, cfg::SystemResolve));
    InterceptPlacement place{InterceptFiles(a.config)};
    place.files.dir = (dir / "secret").string();
    auto in = AgentInterception(a, std::move(place));
    a.subsystems.interception = in;

    testfw::ToolsAtAgentPaths tools(iptables, "");
    ASSERT_EQ(tools.Problem(), "");
    testing::LogCapture logs;
    // The link's first try: its exceptions, then a connection to the controller.
    parapet::ParapetClient client(
        {std::make_shared<parapet::testing::FakeLinks>(),
         std::make_shared<parapet::testing::FakeContainers>(),
         std::make_shared<parapet::testing::FakeCerts>(),
         std::make_shared<parapet::testing::FakeCSR>(), std::make_shared<gmForParapet>(a)},
        util::MakeChan<parapet::SecEventPtr>(parapet::kProxyEventCap));
    parapet::ParapetLink link(client, ControllerLinkEnv(a));
    SupervisorQueues q{util::MakeChan<std::string>(), util::MakeChan<std::string>(), nullptr,
                       a.proxy.enable};
    auto connected = link.setupParapetConn(q.status);
    ASSERT_TRUE(connected.conn);
    EXPECT_EQ(logs.Count("dialing Parapet..."), 1);
    const std::string controllerException = std::string(kController) + " --dport " + port;
    EXPECT_EQ(in->CurrentExceptions(), (std::vector<std::string>{controllerException, kCAPod}));

    // The controller's transaction ends: the side files apply.
    Supervisor sup{a.clock, in, q};
    std::jthread loop([&] {
      util::Task task("supervisor", true);
      sup.Run();
    });
    ASSERT_TRUE(q.status->send("SecurityEndTransaction"));
    ASSERT_TRUE(logs.Wait("INFO watching " + (dir / "secret/cidrs.txt").string()));
    EXPECT_EQ(in->CurrentExceptions(), (std::vector<std::string>{controllerException, kCAPod}));
    for (const char* table : {"filter", "nat"}) {
      auto [rules, err] = util::RunCommand(iptables, {"-w", "-t", table, "-S", "SORVEL"}, 10s);
      ASSERT_FALSE(err) << err.What();
      const std::string mark = " -p tcp -m connmark ! --mark 0x40000000/0x40000000";
      EXPECT_NE(rules.find("-A SORVEL -d " + std::string(kController) + "/32" + mark +
                           " -m tcp --dport " + port + " -j RETURN"),
                std::string::npos)
          << table << "\n"
          << rules;
      EXPECT_NE(rules.find("-A SORVEL -d " + std::string(kCAPod) + "/32" + mark + " -j RETURN"),
                std::string::npos)
          << table << "\n"
          << rules;
    }
    // The CA pod is reached directly; its neighbour, intercepted, reaches the proxy's port.
    EXPECT_EQ(Fetch(kCAPod, kPodPort), "ca pod");
    EXPECT_EQ(Fetch(kOtherPod, kPodPort), "proxy");

    q.status->close();
    loop = {};
    in->Sets().Stop();
    connected.conn->Close();
    auto released = [&] {
      for (const auto& t : util::ListTasks()) {
        if (t.name == "WatchOptSorvel" || t.name == "KillZombies") return false;
      }
      return true;
    };
    bool done = false;
    for (int i = 0; i < 12 && !done; i++) done = testfw::Eventually(released);
    EXPECT_TRUE(done) << "the watcher or the zombie breaker still runs";
  });
}

}  // namespace
}  // namespace nk::nodekeep
