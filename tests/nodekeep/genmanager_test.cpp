// The general manager the controller link is given, each slot reaching the agent's object; what
// the assembled security state does with container metadata and the service-handling report.

#include "nodekeep/genmanager.h"

#include <gtest/gtest.h>

#include "nodekeep/assembly.h"
#include "nodekeep/rolesservices.h"
#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

using parapet::testing::FakeCerts;
using parapet::testing::FakeContainers;
using parapet::testing::FakeCSR;
using parapet::testing::FakeGen;
using parapet::testing::FakeLinks;

struct RecSecurity : SecurityState {
  util::Error LoadServicesFile(const std::string&,
                               const std::map<std::string, std::string>&) override {
    return {};
  }
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo&,
                                 const parapet::StatusChan&) override {}
  void SetAllPoliciesToPermissive() override {}
  void serviceHandlingReporter(parapet::ParapetClient&) override {}
  void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>& mds,
                          bool events) override {
    calls.push_back({mds.size(), events});
  }
  std::vector<std::pair<size_t, bool>> calls;  // list length, event reporting
};

TEST(GenManager, ContainerMetadataIsAppliedWithEventReportingOn) {
  auto sec = std::make_shared<RecSecurity>();
  cfg::Config c;
  Agent a(c, "/inst", {}, util::Clock::Real());
  AssembleAgent(a, AgentPlacement(c));
  a.subsystems.security = sec;
  gmForParapet gm(a);
  gm.HandleContainerMDs(
      {std::make_shared<common::ContainerMDInfo>(), std::make_shared<common::ContainerMDInfo>()});
  gm.HandleContainerMDs({});
  EXPECT_EQ(sec->calls, (std::vector<std::pair<size_t, bool>>{{2, true}, {0, true}}));
}

TEST(GenManager, ControllerEndpoint) {
  cfg::Config c;
  c.ParapetAddress = "ctl:9000";
  Agent a(c, "/inst", {}, util::Clock::Real());
  AssembleAgent(a, AgentPlacement(c));
  a.parapetInfo.SetPort(9000);
  gmForParapet gm(a);
  EXPECT_EQ(gm.ConfigDir(), "/inst");
  EXPECT_EQ(gm.ParapetAddr(), "ctl:9000");
  EXPECT_EQ(gm.ParapetPort(), 9000u);
  gm.SetParapetIP({"10.0.0.1"});
  auto ips = gm.ParapetIP();
  ips[0] = "changed";  // a copy
  EXPECT_EQ(gm.ParapetIP(), std::vector<std::string>{"10.0.0.1"});
  gm.SetParapetIP({""});  // the connection closed
  EXPECT_EQ(gm.ParapetIP(), std::vector<std::string>{""});
}

// Container metadata from the controller through the agent's own security state: the container
// is bound to its service, each policy attached to the service is logged and, with event
// reporting on (the controller link's case), reported as a policy event; the topology's entries
// without it are logged only. The proxy's sides take what they are sent.
TEST(GenManager, ContainerMetadataBindsAndReportsTheServicesPolicies) {
  testing::LogCapture logs;
  cfg::Config c;
  Agent a(c, "/inst", {}, util::Clock::Real());
  Assembly parts = AssembleAgent(a, AgentPlacement(c));
  std::jthread proxy([q = &a.proxy](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!q->proxyDataChan[0]->try_recv() && !q->proxyDataChan[1]->try_recv())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  containers::testing::Fixture fx;
  fx.Map().SetClusterName("prod");
  ASSERT_FALSE(fx.Map().AddDockerContainer(
      containers::testing::Record(common::DOCKER_CONTAINER_TYPE, "c1", {"10.1.1.1"})));
  a.containers = std::shared_ptr<containers::NamespaceContainerMap>(&fx.Map(), [](auto*) {});
  parts.security->Intake().Attachments().Insert("p1", 3, "s1", true);
  parts.security->Intake().Attachments().Insert("p2", 1, "s1", false);
  auto md = [](const std::string& service) {
    auto m = std::make_shared<common::ContainerMDInfo>();
    m->ContainerID = "c1";
    m->ServiceID = service;
    m->ServiceName = service.empty() ? "" : "web";
    return m;
  };
  // The policies of the policy events queued since the last call, and the containers they name.
  auto policyEvents = [&] {
    std::vector<std::string> out;
    while (auto e = a.secEvents->try_recv()) {
      if ((*e)->EventType != "policy") continue;
      EXPECT_EQ((*e)->EventAction, "affix");
      EXPECT_NE((*e)->EventJSON.find(R"("ContainerID":"c1")"), std::string::npos);
      for (const char* p : {"p1", "p2"}) {
        if ((*e)->EventJSON.find(std::string("\"") + p + "\"") != std::string::npos)
          out.push_back(p);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string attached = "INFO PCTRL container ID=c1 is service ID=s1 attached to policy ID=";

  gmForParapet gm(a);
  gm.HandleContainerMDs({md("s1")});
  EXPECT_EQ(fx.Map().ServiceIDByContainerID("c1"), std::make_pair(std::string("s1"), true));
  EXPECT_TRUE(logs.Wait(attached + "p1 enforcing mode=true"));
  EXPECT_TRUE(logs.Wait(attached + "p2 enforcing mode=false"));
  EXPECT_EQ(policyEvents(), (std::vector<std::string>{"p1", "p2"}));

  // Unbound, then bound again by the topology's own entry, without event reporting.
  gm.HandleContainerMDs({md("")});
  EXPECT_FALSE(fx.Map().ServiceIDByContainerID("c1").second);
  parts.security->HandleContainerMDs({md("s1")}, false);
  EXPECT_EQ(fx.Map().ServiceIDByContainerID("c1"), std::make_pair(std::string("s1"), true));
  EXPECT_EQ(logs.Count(attached), 4);
  EXPECT_TRUE(policyEvents().empty());
}

// The service-handling reporter of the assembled agent on a virtual clock: nothing while the
// report is empty, one message per change however many ticks pass, and a report that could not
// be sent for want of host facts counts as sent.
TEST(ServiceHandlingReporter, OneMessagePerChangeAndNeverAnEmptyReport) {
  testing::LogCapture logs;
  // Never freed: the reporter runs on after the test (as in the agent, for the life of the
  // process), which is why this test is not run under TSan: the reporter's last reading of the
  // report's static JSON layout has nothing ordering it before the statics go at exit.
  auto* clock = new util::VirtualClock();
  auto* client = new parapet::ParapetClient(
      {std::make_shared<FakeLinks>(), std::make_shared<FakeContainers>(),
       std::make_shared<FakeCerts>(), std::make_shared<FakeCSR>(), std::make_shared<FakeGen>()},
      util::MakeChan<parapet::SecEventPtr>(parapet::kProxyEventCap));
  cfg::Config config;
  auto* a = new Agent(config, "/inst", {}, *clock);
  Assembly parts = AssembleAgent(*a, AgentPlacement(config));
  auto* fx = new containers::testing::Fixture;
  a->containers = std::shared_ptr<containers::NamespaceContainerMap>(&fx->Map(), [](auto*) {});
  a->hostname = "node1";
  util::StartTask("serviceHandlingReporter",
                  [s = parts.security, c = client] { s->serviceHandlingReporter(*c); });
  const auto& queue = client->queues().mainQueue;
  auto tick = [&] {
    ASSERT_TRUE(clock->AwaitTimers(1, std::chrono::seconds(10)));
    clock->Advance(kServiceHandlingPeriod);
  };
  // Waits for the n-th message and gives its report.
  std::vector<parapet::MessagePtr> got;
  auto message = [&](size_t n) -> std::string {
    for (int i = 0; i < 1000 && got.size() < n; i++) {
      if (auto m = queue->try_recv()) {
        got.push_back(*m);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (got.size() < n) return "(none)";
    const auto& m = got[n - 1];
    EXPECT_EQ(m->MsgType, "NodekeepServiceHandlingInfo");
    if (!m->NodekeepServiceHandlingInfo) return "(empty)";
    EXPECT_EQ(m->NodekeepServiceHandlingInfo->Hostname, "node1");
    return m->NodekeepServiceHandlingInfo->Report;
  };
  auto handling = [&](const std::string& reason) {
    common::service::ServiceHandlingInfo h;
    h.ServerCIDRs = {"10.0.0.5 --dport 443"};
    h.ServerCIDRReason = reason;
    a->securityTables->handling.Put("s1", h);
    return a->securityTables->handling.Dump().value;
  };

  tick();
  tick();  // an empty report: nothing
  const std::string first = handling("added CIDR");
  tick();
  EXPECT_EQ(message(1), first);
  tick();
  tick();  // unchanged: nothing
  const std::string second = handling("added CIDR again");
  tick();
  EXPECT_EQ(message(2), second);

  // No host facts: the changed report is not sent, and not later either while it stays.
  fx->host.err = "no facts";
  fx->clock.Advance(containers::kHostInfoMaxAge);
  (void)handling("unsent");
  tick();
  EXPECT_TRUE(logs.Wait("WARN no facts"));
  fx->host.err.clear();
  fx->clock.Advance(containers::kHostInfoMaxAge);
  tick();
  const std::string third = handling("sent");
  tick();
  EXPECT_EQ(message(3), third);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(queue->try_recv());
}

// The text a specification is logged by: control bytes escaped, cut at 4 KiB with the length.
TEST(AgentServiceInfoer, SpecTextEscapedAndBounded) {
  struct Case {
    const char* name;
    std::string description;
    std::string contains;
    size_t size;  // 0: not cut
  };
  const Case cases[] = {
      {"control bytes", "a\x01\nb\x7f", "a\\x01\\x0ab\\x7f", 0},
      {"long", std::string(10000, 'd'), "ddd...(", 4096},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    common::service::Info spec;
    spec.Metadata.Name = "svc";
    spec.Metadata.Description = k.description;
    const std::string text = AgentServiceInfoer::ForProxy(spec)->Text;
    EXPECT_NE(text.find(k.contains), std::string::npos) << text.substr(0, 200);
    for (unsigned char c : text) EXPECT_FALSE(c < 0x20 || c == 0x7f);
    if (k.size) {
      EXPECT_EQ(text.find("...("), k.size);
      EXPECT_TRUE(text.ends_with(" bytes)"));
    } else {
      EXPECT_EQ(text.find("...("), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nk::nodekeep
