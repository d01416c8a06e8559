// The control-state dump on a virtual clock, read from the file it writes: the lines of one
// snapshot in order, what changes them, the proxy's answers, and a dump log that cannot be opened.

#include "nodekeep/ctrldump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>

#include "log/writers.h"
#include "nodekeep/assembly.h"
#include "testing/agent/standins.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/ctrl_log.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using nk::testing::LogCapture;
using parapet::testing::FakeCerts;
using parapet::testing::FakeContainers;
using parapet::testing::FakeCSR;
using parapet::testing::FakeGen;
using parapet::testing::FakeLinks;

// What a logger of the test's receives, message by message.
struct Lines : log::LogWriter {
  // Messages may hold line breaks of their own: each ends with a record separator.
  void Format(const log::Record& r, std::string& out) override {
    out.append(r.message).push_back('\x1e');
  }
  util::Error Write(std::string_view bytes) override {
    std::lock_guard lk(mu);
    for (size_t end; (end = bytes.find('\x1e')) != std::string_view::npos;
         bytes.remove_prefix(end + 1))
      lines.emplace_back(bytes.substr(0, end));
    cv.notify_all();
    return {};
  }
  util::Error Close() override { return {}; }
  // Waits for the n-th "End" and returns the lines of that snapshot.
  std::vector<std::string> Snapshot(int n) {
    std::unique_lock lk(mu);
    std::vector<std::string> out;
    cv.wait_for(lk, 10s, [&] {
      out.clear();
      int ends = 0;
      for (const auto& l : lines) {
        if (ends == n - 1) out.push_back(l);
        if (l.starts_with("End")) ends++;
      }
      return ends >= n;
    });
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
};

class Interception : public StandInInterception {
 public:
  std::vector<std::string> CurrentCIDRs() override { return cidrs; }
  std::vector<std::string> CurrentExceptions() override { return exceptions; }
  std::vector<std::string> cidrs, exceptions;
};

// Objects a task outlives the test with: kept reachable from here until the process ends.
template <class T>
T* KeptForTheDumpTask(T* p) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  kept->emplace_back(p, [](void*) {});
  return p;
}

// Never freed: the dump task runs on after the test.
struct World {
  util::VirtualClock* clock = KeptForTheDumpTask(new util::VirtualClock());
  parapet::ParapetClient* client = KeptForTheDumpTask(new parapet::ParapetClient(
      {std::make_shared<FakeLinks>(), std::make_shared<FakeContainers>(),
       std::make_shared<FakeCerts>(), std::make_shared<FakeCSR>(), std::make_shared<FakeGen>()},
      util::MakeChan<parapet::SecEventPtr>(parapet::kProxyEventCap)));
  ProxyQueues* proxy = KeptForTheDumpTask(new ProxyQueues);
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  std::shared_ptr<Interception> interception = std::make_shared<Interception>();
  DumpSources src;
  ctrllog::CtrlLogFolder log;

  World() {
    src.clock = clock;
    src.loadTime = clock->Now();
    src.pid = ::getpid();
    src.version = "9.8.7";
    src.interception = interception;
    src.serviceHandling = [] { return util::Result<std::string>{"", {}}; };
  }
  // Starts the dump task where its log is the test's; an error when that cannot be made.
  util::Error Start(bool unopenable = false) {
    auto* d = new CtrlDump(src);
    return log.Run(
        [&] {
          util::StartTask("ctrlDumper", [p = proxy, c = client, d] { d->ctrlDumper(*p, *c); });
        },
        unopenable);
  }
  std::vector<std::string> Tick(int n) {
    EXPECT_TRUE(clock->AwaitTimers(1, 10s));
    clock->Advance(kDumpPeriod);
    return log.Snapshot(n);
  }
};

TEST(CtrlDump, EveryThirtySecondsASnapshotOfTheControlState) {
  LogCapture logs;
  World w;
  auto* proxy = new StandInProxy;
  util::StartTask("userProxy", [q = w.proxy, proxy] {
    proxy->userProxy({q, util::MakeChan<SecEventPtr>(1)});
  });
  if (auto err = w.Start()) GTEST_SKIP() << err.What();
  ASSERT_TRUE(w.clock->AwaitTimers(1, 10s));
  EXPECT_EQ(logs.Count("CTRLDUMPER time"), 0);  // nothing before the first tick

  std::vector<std::string> s = w.Tick(1);
  EXPECT_TRUE(logs.Wait("INFO CTRLDUMPER time"));
  ASSERT_GE(s.size(), 3u);
  EXPECT_TRUE(s[0].starts_with("Sorvel Nodekeep 9.8.7 started at ")) << s[0];
  EXPECT_TRUE(s[0].ends_with(", uptime 30s")) << s[0];
  EXPECT_TRUE(s[1].starts_with("CPU: ") && s[1].find("% per core, RAM heap: ") != std::string::npos)
      << s[1];
  const std::vector<std::string> rest(s.begin() + 2, s.end());
  const std::vector<std::string> want{
      "Nodekeep connection to Parapet is DISCONNECTED",
      "Connection to drumlin is DISCONNECTED",
      "Client-side listen port is CLOSED",
      "Server-side listen port is CLOSED",
      "No CIDRs",
      "No exceptions",
      "Server proxy has no TLS configs for IPs",
      "Server proxy has no decoded policy objects",
      "Server proxy has no active connections",
      "Server proxy has no recently terminated connections",
      "Client proxy has no TLS configs for IPs",
      "service handling:\n\n",
      "End\n\n",
  };
  EXPECT_EQ(rest, want);

  // Connected, interception installed, certificates issued.
  w.client->connStatus().SetConnected(w.clock->Now());
  w.interception->cidrs = {"10.0.0.0/8", "172.16.0.0/12"};
  w.interception->exceptions = {"10.0.0.1"};
  s = w.Tick(2);
  EXPECT_TRUE(s[0].ends_with(", uptime 1m0s")) << s[0];
  auto has = [&](const std::string& prefix) {
    return std::any_of(s.begin(), s.end(), [&](const auto& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has("Nodekeep connection to Parapet is CONNECTED since "));
  EXPECT_TRUE(has("CIDRs: [10.0.0.0/8 172.16.0.0/12]"));
  EXPECT_TRUE(has("Exceptions: [10.0.0.1]"));
  EXPECT_FALSE(has("No CIDRs"));
}

TEST(CtrlDump, CertificatesAndProxyTables) {
  World w;
  w.src.certs = [] {
    keypair::CertMap::Dump d;
    d.clients = {"c1", "c2"};
    d.ips = {{"c1", {"10.1.1.1"}}, {"c2", {}}};
    return d;
  };
  w.src.kernelState = [] { return std::string("CONNECTED"); };
  w.src.listenerStates = [] { return std::pair<std::string, std::string>{"OPEN", "OPEN"}; };
  w.src.serviceHandling = [] { return util::Result<std::string>{"", util::Error("no report")}; };
  // A proxy whose server side has active connections.
  util::StartTask("proxy", [q = w.proxy] {
    ProxyQueues::Handler client(*q, 0), server(*q, 1);
    for (;;) {
      q->proxyDataChan[1]->recv();
      for (int i = 0; i < 4; i++) {
        auto a = std::make_shared<QVNDumpInfo>();
        if (i == 2) a->S = {"10.1.1.1:5000 -> 10.2.2.2:443", "10.1.1.1:5001 -> 10.2.2.2:443"};
        q->dumpChan[1]->send(a);
      }
      q->proxyDataChan[0]->recv();
      q->dumpChan[0]->send(std::make_shared<QVNDumpInfo>());
    }
  });
  LogCapture logs;
  if (auto err = w.Start()) GTEST_SKIP() << err.What();
  std::vector<std::string> s = w.Tick(1);
  auto from = [&](const std::string& line) { return std::find(s.begin(), s.end(), line); };
  EXPECT_NE(from("Connection to drumlin is CONNECTED"), s.end());
  EXPECT_NE(from("Client-side listen port is OPEN"), s.end());
  EXPECT_NE(from("Clients with certs: [c1 c2]"), s.end());
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](auto& l) { return l.starts_with("Servers"); }), 0);
  EXPECT_NE(from("Container ID c1 has IPs [10.1.1.1]"), s.end());
  EXPECT_NE(from("Container ID c2 has IPs []"), s.end());
  auto active = from("Server proxy has active connections:");
  ASSERT_NE(active, s.end());
  ASSERT_LT(active + 3, s.end());
  EXPECT_EQ(active[1], "     10.1.1.1:5000 -> 10.2.2.2:443");
  EXPECT_EQ(active[2], "     10.1.1.1:5001 -> 10.2.2.2:443");
  EXPECT_EQ(active[3], "Server proxy has no recently terminated connections");
  EXPECT_EQ(from("service handling:\n\n"), s.end());
  EXPECT_TRUE(logs.Wait("WARN no report"));
}

TEST(CtrlDump, ALogThatCannotBeOpenedEndsTheTask) {
  LogCapture logs;
  auto& w = *new World;  // kept alive by the task's references until it ends
  std::atomic<bool> ended = false;
  CtrlDump d(w.src);
  // The log's path is a folder.
  const auto err = w.log.Run(
      [&] {
        util::StartTask("ctrlDumper", [&w, &d, &ended] {
          d.ctrlDumper(*w.proxy, *w.client);
          ended = true;
        });
      },
      /*unopenable=*/true);
  if (err) GTEST_SKIP() << err.What();
  const std::string path = log::LogDir() + "/ctrl-nodekeep.log";
  EXPECT_TRUE(logs.Wait("EROR failed to open log file " + path + ": open " + path + ": "));
  EXPECT_TRUE(logs.Wait("EROR failed to initialize dumper log: open " + path + ": "));
  for (int i = 0; i < 500 && !ended; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(logs.Count("failed to initialize dumper log"), 1);
  delete w.clock;
  delete w.client;
  delete w.proxy;
  delete &w;
}

// The agent's own sources, as the assembly builds them: the role table's lines with the known
// holders' addresses, and the policy attachments of each service with their modes.
TEST(CtrlDump, TheAgentsRolesAndPolicyAttachments) {
  World w;
  cfg::Config config;
  Agent a(config, "/inst", {}, util::Clock::Real());
  Assembly parts = AssembleAgent(a, AgentPlacement(config));
  containers::testing::Fixture fx;
  ASSERT_FALSE(fx.Map().AddDockerContainer(
      containers::testing::Record(common::DOCKER_CONTAINER_TYPE, "c1", {"10.1.1.1"})));
  a.containers = std::shared_ptr<containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
  a.securityTables->roles.AddRole("r1", "c1");
  a.securityTables->roles.AddRole("r1", "gone");  // a holder the directory no longer knows
  parts.security->Intake().Attachments().Insert("p1", 3, "svc1", true);
  parts.security->Intake().Attachments().Insert("p2", 1, "svc1", false);

  log::Logger out;
  out.AddFilter("test", log::Level::Info, w.out);
  DumpSources src = AgentDumpSources(a, parts.controller, parts.security);
  std::thread dump([&] { WriteControlDump(out, src, nullptr, *w.client, *w.proxy); });
  // The proxy's sides answer with empty tables.
  w.proxy->proxyDataChan[1]->recv();
  for (int i = 0; i < 4; i++) w.proxy->dumpChan[1]->send(nullptr);
  w.proxy->proxyDataChan[0]->recv();
  w.proxy->dumpChan[0]->send(nullptr);
  dump.join();
  std::vector<std::string> s = w.out->Snapshot(1);

  const std::string name = fx.Map().ContainerByID("c1")->Copy().ContainerName;
  auto at = [&](const std::string& line) { return std::find(s.begin(), s.end(), line); };
  auto roles = at(" Container ID c1 has roles: [r1]");
  ASSERT_NE(roles, s.end()) << ::testing::PrintToString(s);
  EXPECT_NE(at(" Container ID gone has roles: [r1]"), s.end());
  EXPECT_NE(at("Container ID c1 " + name + " has IPs [10.1.1.1]"), s.end());
  EXPECT_EQ(std::count_if(s.begin(), s.end(),
                          [](const auto& l) { return l.starts_with("Container ID gone"); }),
            0);
  auto policies = at(" service ID svc1 is attached to policy IDs:");
  ASSERT_NE(policies, s.end()) << ::testing::PrintToString(s);
  EXPECT_GT(policies, roles);
  ASSERT_LT(policies + 2, s.end());
  EXPECT_EQ(policies[1], "    p1 enforcing");
  EXPECT_EQ(policies[2], "    p2 permissive");
}

}  // namespace
}  // namespace nk::nodekeep
