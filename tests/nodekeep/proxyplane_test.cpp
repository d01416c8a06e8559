// The proxy's server side over the agent's security state: the attachments it reads are the
// intake's live table and the services it finds are the registered ones.
#include "nodekeep/proxyplane.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nodekeep/assembly.h"
#include "nodekeep/securitystate.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(GiveServerSecurity, AttachmentsAndServicesAreTheAgentsOwn) {
  cfg::Config config;
  Agent agent(config, {}, {});
  Assembly parts = AssembleAgent(agent, AgentPlacement(config));
  proxy::QvnConnHelpers h;
  GiveServerSecurity(agent, parts.security, h);
  ASSERT_TRUE(h.ap);
  ASSERT_TRUE(h.svcInfoer);
  AgentSecurityState* state = parts.security.get();

  // Changes after the hand-over are seen: the helpers read the live tables, not copies.
  state->Intake().Attachments().Insert("p1", 3, "s1", true);
  auto info = std::make_shared<common::service::Info>();
  ASSERT_FALSE(common::service::DecodeInfo(R"({"metadata":{"name":"web"},"spec":{"attributes":{
      "frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]}}})",
                                           *info));
  agent.securityTables->services.Insert("s1",
                                        std::make_shared<common::service::ExpandedServiceInfo>(
                                            common::service::ExpandedServiceInfo{info, nullptr}));

  auto p = h.ap->Policies("s1");
  EXPECT_EQ(p.ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(p.versions, std::vector<int64_t>{3});
  EXPECT_TRUE(h.ap->Policies("s2").ids.empty());
  auto found = h.svcInfoer->CandidateServiceInfo("10.0.0.5:443");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->Name, "web");
  // What the connection's "service info %+v" line prints: the registered record, field by field.
  EXPECT_TRUE(found[0]->Text.starts_with("{Kind: APIVersion: Type: Metadata:{Name:web "))
      << found[0]->Text;
  EXPECT_NE(found[0]->Text.find("FrontendAddresses:[{CIDR:10.0.0.5 Port:443}]"), std::string::npos)
      << found[0]->Text;
  EXPECT_TRUE(h.svcInfoer->CandidateServiceInfo("10.0.0.5:80").empty());

  // The helpers keep the security state alive after the agent replaces it.
  state = nullptr;
  parts = {};
  agent.subsystems = {};
  EXPECT_EQ(h.ap->Policies("s1").ids, std::vector<std::string>{"p1"});
}

// The proxy that cannot listen (its port taken) ends with its error: on standard error for the
// operator's console, and in the log as the bridge reports every way the proxy ends.
TEST(ProxyControlPlane, AListenFailureEndsTheProxyWithItsError) {
  testing::LogCapture logs;
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // Never freed (kept reachable until the process ends): the handlers userProxy starts run on
  // after the test.
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  const auto keep = [](auto* p) {
    kept->emplace_back(p, [](void*) {});
    return p;
  };
  auto* config = keep(new cfg::Config);
  config->VisibilityOnly = true;  // no firewall set-up
  config->ListenPort = taken.local_endpoint().port();
  auto* agent = keep(new Agent(*config, {}, {}));
  auto* parts = keep(new Assembly(AssembleAgent(*agent, AgentPlacement(*config))));
  auto* queues = keep(new ProxyQueues);
  queues->enable->send(true);
  ProxyArgs args{queues, util::MakeChan<SecEventPtr>(1)};
  args.listenPort = config->ListenPort;
  parts->proxy->userProxy(args);  // returns: the listener could not open
  const std::string text = logs.Sync();
  EXPECT_NE(text.find("EROR PROXY error opening socket: "), std::string::npos) << text;
  EXPECT_NE(text.find("EROR qvn-common err: PROXY error opening socket: "), std::string::npos)
      << text;
  EXPECT_EQ(parts->proxy->ListenStates(),
            (std::pair<std::string, std::string>{"CLOSED", "CLOSED"}));
}

}  // namespace
}  // namespace nk::nodekeep
