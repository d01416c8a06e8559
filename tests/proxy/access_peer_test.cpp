// From the controller to a decision and back: the Go fake controller sends a role, a policy for it
// and an enforcing attachment through the real controller link; the security intake forwards the
// policy to the proxy's real server handler; TLS clients (openssl s_client) with and without the
// role in their certificates are resolved and decided on at accept by the real code, and the
// access events reach the controller over the same link.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "ct/dsttrack.h"
#include "parapet/link.h"
#include "proxy/events.h"
#include "proxy/policy.h"
#include "proxy/serverstore.h"
#include "tests/nodekeep/security/world.h"
#include "tests/parapet/link_fixture.h"
#include "tests/proxy/listen.h"
#include "tests/proxy/pki.h"
#include "util/tasks.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using parapet::testing::FakeController;
namespace sec = nodekeep::security;

class IntakeGen : public parapet::testing::FakeGen {
 public:
  explicit IntakeGen(sec::SecurityIntake& intake) : intake_(intake) {}
  void HandleSecurityMessageInfo(const common::SecurityMessageInfo& m,
                                 const parapet::StatusChan& status) override {
    intake_.handleSecurityMessageInfo(&m, status);
  }

 private:
  sec::SecurityIntake& intake_;
};

// The agent's side: the intake, the proxy's server side fed by its queue, and the status words
// of the supervision loop. Never freed: the link's tasks run on after the test.
struct Agent {
  sec::testing::FakeDirectory dir;
  sec::testing::RecordingRest rest;
  ProxyQueues queues;
  EventQueue events = util::MakeChan<SecEventPtr>(100);
  sec::StatusChan status = util::MakeChan<std::string>();
  sec::SecurityIntake intake{sec::Env{.proxy = &queues,
                                      .secEvents = events,
                                      .dir = &dir,
                                      .rolesAndServices = &rest,
                                      .processCACertInfo = [](auto) {},
                                      .bindContainerMDs = {},
                                      .assignRoles = {}}};
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  std::shared_ptr<qvnServerConfigMap> store = qvnServerConfigMap::New({.conns = conns});
  std::shared_ptr<DecodedPolicyMap> policies = std::make_shared<DecodedPolicyMap>();
  ServerHandlerState state{store, policies, std::make_shared<QVNProxiedState>()};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> words;  // guarded by mu

  Agent() {
    dir.Add("ca", "sa");
    util::StartTask("server side", [this] {
      ProxyQueues::Handler alive(queues, kServerSide);
      qvnServerNodekeepHandler(state, util::MakeChan<nodekeep::CACertPtr>(),
                               queues.proxyDataChan[kServerSide],
                               util::MakeChan<nodekeep::DumpPtr>(nodekeep::kDumpQueueCap));
    });
    util::StartTask("client side", [this] {
      ProxyQueues::Handler alive(queues, 0);
      while (queues.proxyDataChan[0]->recv().ok) {
      }
    });
    util::StartTask("supervision", [this] {
      for (;;) {
        auto w = status->recv();
        if (!w.ok) return;
        std::lock_guard lk(mu);
        words.push_back(w.value);
        cv.notify_all();
      }
    });
  }
  bool WaitWord(const std::string& w) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return std::count(words.begin(), words.end(), w) > 0; });
  }
};

void Link(const FakeController& fc, Agent& a) {
  auto gen = std::make_shared<IntakeGen>(a.intake);
  gen->addr = fc.addr();
  gen->dir = parapet::testing::TempDir();
  std::filesystem::copy_file(parapet::testing::Certs() + "/ca.crt", gen->dir + "/cacert.crt");
  auto* client = new parapet::ParapetClient(
      {std::make_shared<parapet::testing::FakeLinks>(),
       std::make_shared<parapet::testing::FakeContainers>(),
       std::make_shared<parapet::testing::FakeCerts>(), std::make_shared<parapet::testing::FakeCSR>(),
       gen},
      a.events);
  parapet::LinkEnv env;
  env.clock = new util::VirtualClock();
  env.hostFacts = [] {
    parapet::HostFacts f;
    f.Host.Hostname = "node-test";
    return f;
  };
  auto* link = new parapet::ParapetLink(*client, env);
  util::StartTask("ParapetClient", [link, status = a.status] { link->Run(status); });
}

TEST(AccessPeer, TheControllersPolicyDecidesAtAcceptAndHearsOfIt) {
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  FakeController fc(parapet::testing::Certs());
  ASSERT_NE(fc.port(), 0);
  auto* agent = new Agent;
  Link(fc, *agent);
  ASSERT_TRUE(agent->WaitWord("ResyncDone"));
  fc.Command("security access");
  ASSERT_TRUE(agent->WaitWord("SecurityEndTransaction"));
  for (int i = 0; i < 400 && !agent->policies->Get("pa").obj; i++)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(agent->policies->Get("pa").obj) << "the policy reached the proxy";

  // The workload's certificate at its address, trusted clients signed by the same CA.
  nk::testing::TestCA ca;
  nk::testing::TempDir tmp;
  common::CACertInfo caInfo{ca.CertPEM(), "cluster"};
  ApplyServerCACert(agent->state, &caInfo);
  auto server = keypair::Server("orders", {"sa"}, {common::kWorkloadServerName});
  nodekeep::UserProxyCertInfo m;
  m.IP = {"127.0.0.1:443"};
  m.Cert = ca.Sign(server.csr).cert;
  m.Priv = server.key;
  m.ServiceID = "sa";
  m.ServiceName = "orders";
  m.ContainerID = "ca";
  m.Container = agent->dir.containers["ca"];
  ASSERT_FALSE(agent->store->AddCertInfo(&m));

  util::VirtualClock clock;
  QvnConnHelpers h;
  h.serverCerts = agent->store;
  h.policies = agent->policies;
  h.conns = agent->conns;
  h.proxied = agent->state.proxied;
  h.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
  h.ap = std::shared_ptr<AttachPolicyMapInfo>(std::shared_ptr<void>(), &agent->intake.Attachments());
  h.svcInfoer = nullptr;
  h.fails = std::make_shared<failCache>();
  h.trials = std::make_shared<trialCache>(kTrialTimeout, clock);
  h.trials->initiateTrial("127.0.0.1:443");
  struct FakeServices : ServiceInfoer {
    std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override { return {}; }
  };
  h.svcInfoer = std::make_shared<FakeServices>();
  auto accessEvents = std::make_shared<AccessEvents>(AccessEventSettings{}, util::Clock::Real());

  // One client: resolution, handshake, roles and the decision at accept, then its event.
  auto connect = [&](const std::string& id, const std::vector<std::string>& roles) {
    auto ident = testing::Client(ca, id, roles);
    const std::string cert = tmp.Write(id + ".pem", ident.cert);
    const std::string key = tmp.Write(id + ".key", ident.key);
    const std::string caFile = tmp.Write("ca.pem", ca.CertPEM());
    uint16_t port = 0;
    const int lfd = nk::testing::ListenLoopback(port);
    std::string result;
    std::thread srv([&] {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      auto rec = std::make_shared<QVNConn>(NewConnectionID(), h, ConnMode::SERVER_MODE,
                                           "127.0.0.1:40000", "127.0.0.1:443");
      ResolveError why;
      auto cfg = rec->PopulateServerConfigPolicyInfo("127.0.0.1", 443, &why);
      if (cfg.err) {
        result = "resolution: " + cfg.err.What();
        ::close(fd);
        return;
      }
      auto ssl = NewServerSession(*cfg.value);
      agent->conns->Add(ssl.get(), rec);
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) {
        rec->ResolveBasedOnNameOrAddress("");
        rec->PopulateClientRoles(SSL_get0_peer_certificate(ssl.get()));
        const PolicyDecision d = PolicyCheck(*rec);
        rec->SetPolicyAuthorized(d.authorized);
        rec->SetPolicyAuthMsg(d.msg);
        if (d.authorized)
          accessEvents->EventAuth(agent->events, rec.get(), "Authorized TLS Connection");
        else
          accessEvents->eventAccessCommon(false, agent->events, rec.get(), d.msg);
        result = d.authorized ? "authorized" : "refused: " + d.msg;
        SSL_shutdown(ssl.get());
      } else {
        result = "handshake failed";
        ERR_clear_error();
      }
      agent->conns->Del(ssl.get());
      ::close(fd);
    });
    nk::testing::RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                             "-CAfile", caFile, "-noservername", "-brief", "-cert", cert, "-key",
                             key});
    srv.join();
    ::close(lfd);
    return result;
  };
  EXPECT_EQ(connect("web-1", {"2.web"}), "authorized");
  EXPECT_EQ(connect("db-1", {"2.db"}),
            "refused: Client db-1 has NO authorized role. Policy orders version 4: Client "
            "roles=[{db 2 }]");

  // Both access events reach the controller (beside the policy's affix event).
  std::vector<std::string> got;
  for (int i = 0; i < 10 && got.size() < 2; i++) {
    auto msgs = fc.NextValue("SecurityEventsInfo", 10s);
    if (msgs.is_null()) break;
    for (const auto& msg : msgs) {
      const std::string text = msg.dump();
      if (text.find(R"(\"Policy\":{\"Name\":\"orders\",\"Version\":4,\"ID\":\"pa\"})") ==
          std::string::npos)
        continue;
      got.push_back(text.find(R"("EventAction":"authorized")") != std::string::npos ? "authorized"
                                                                                     : "unauthorized");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"authorized", "unauthorized"}));
}

}  // namespace
}  // namespace nk::proxy
