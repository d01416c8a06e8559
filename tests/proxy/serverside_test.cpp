// The proxy's server side: certificates chosen by server name in real handshakes on loopback
// (openssl s_client and Go's crypto/tls as clients), the client-certificate rules of the chooser,
// the store's records and dumps, resolution's waits on a stepping clock, trial dials, backend
// names from hostile server names, and client roles read from certificates.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "common/service/service.h"
#include "ct/dsttrack.h"
#include "keypair/keypair.h"
#include "proxy/conn.h"
#include "proxy/serverstore.h"
#include "safe/container.h"
#include "testing/certs/testca.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/proxy/listen.h"
#include "tests/proxy/pki.h"
#include "util/gofmt.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using nk::testing::RunCommand;

// A clock that moves by exactly what is slept, and runs a hook when it passes a given time.
class SteppingClock final : public util::Clock {
 public:
  Time Now() override {
    std::lock_guard lk(m_);
    return Time(std::chrono::seconds(1704067200)) + now_;
  }
  void Sleep(util::Duration d) override {
    std::function<void()> run;
    {
      std::lock_guard lk(m_);
      sleeps.push_back(d);
      now_ += d;
      if (hook && now_ >= hookAt) run = std::exchange(hook, {});
    }
    if (run) run();
  }
  util::Duration Elapsed() {
    std::lock_guard lk(m_);
    return now_;
  }
  std::vector<util::Duration> sleeps;
  util::Duration hookAt{};
  std::function<void()> hook;

 private:
  util::Duration MonoNowLocked() override { return now_; }
  Time TimeAtLocked(util::Duration mono) override {
    return Time(std::chrono::seconds(1704067200)) + mono;
  }
  void ArmedLocked(bool) override {}
  std::mutex m_;
  util::Duration now_{0};
};

class FakeAttachments : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string& sid) const override {
    auto it = m.find(sid);
    return it == m.end() ? PolicyList{} : it->second;
  }
  void Attach(const std::string& sid, const std::string& pid, bool enforcing) {
    m[sid] = {{pid}, {1}, {enforcing}};
  }
  std::map<std::string, PolicyList> m;
};

class FakeServices : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override { return specs; }
  std::vector<std::string> CandidateServiceIDs(const std::string& addr) override {
    auto it = ids.find(addr);
    return it == ids.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<ServiceSpecPtr> specs;
  std::map<std::string, std::vector<std::string>> ids;  // registered services naming an address
};

using nk::testing::ListenLoopback;

std::string GoTlsPeer() {
  const char* bin = std::getenv("NK_BINARY_DIR");
  std::string path = std::string(bin ? bin : ".") + "/testing/bin/tls_peer";
  return std::filesystem::exists(path) ? path : "";
}

class ServerSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    caFile = dir.Write("ca.pem", ca.CertPEM());
    ServerStoreEnv env;
    env.conns = conns;
    store = qvnServerConfigMap::New(env);
    state = {store, policies, proxied};
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyServerCACert(state, &info);
    auto client = testing::Client(ca, "c1", {"3.web"});
    clientCert = dir.Write("client.pem", client.cert);
    clientKey = dir.Write("client.key", client.key);
  }

  safe::ContainerPtr Container(const std::string& id) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = id;
    r->ContainerName = id + "-name";
    auto c = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
    // Its registered service lists the server names of `names`.
    if (auto it = names.find(id); it != names.end()) {
      auto spec = std::make_shared<common::service::Info>();
      spec->Spec.Attributes.TLSSNI = it->second;
      c->SetServiceInfo(spec);
    }
    return c;
  }
  // Records a certificate with common name `cn` for the container's service at the addresses.
  void Record(const std::string& cn, const std::string& container, const std::string& sid,
              std::vector<std::string> ips, std::vector<std::string> dns = {}) {
    if (dns.empty()) dns = {common::kWorkloadServerName};
    auto r = keypair::Server(cn, {sid}, dns);
    nodekeep::UserProxyCertInfo m;
    m.IP = std::move(ips);
    m.Cert = ca.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = sid;
    m.ServiceName = sid + "-svc";
    m.ContainerID = container;
    m.Container = Container(container);
    ASSERT_FALSE(store->AddCertInfo(&m)) << cn;
  }
  QvnConnHelpers Helpers(util::Clock& clock) {
    QvnConnHelpers h;
    h.serverCerts = store;
    h.policies = policies;
    h.conns = conns;
    h.proxied = proxied;
    h.dstTrack = dst;
    h.ap = ap;
    h.svcInfoer = svcs;
    h.fails = std::make_shared<failCache>();
    h.trials = std::make_shared<trialCache>(kTrialTimeout, clock);
    h.clock = &clock;
    return h;
  }
  void Policy(const std::string& id, const std::string& json) {
    common::SecurityPoliciesInfo p{.PolicyID = id, .PolicySpec = json, .PolicyVersion = 1};
    policies->InsertPolicyInfo(&p);
  }

  // One handshake: our server for a record whose original destination is `dst` (resolved first
  // when `resolve`), against `client`. The server's answer: "ok <client CN or -> <full name>
  // <wildcard> <ignored>" or "error: <why>"; `clientOut` gets the client's output.
  std::string Handshake(const std::string& dst, bool resolve,
                        const std::function<std::vector<std::string>(uint16_t)>& client,
                        std::string* clientOut = nullptr,
                        const std::function<void(QVNConn&)>& accepted = {}) {
    uint16_t port = 0;
    const int lfd = ListenLoopback(port);
    std::string result;
    std::thread server([&] {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      auto rec = std::make_shared<QVNConn>(NewConnectionID(), Helpers(util::Clock::Real()),
                                           ConnMode::SERVER_MODE, "127.0.0.1:40000", dst);
      if (resolve) {
        const size_t colon = dst.rfind(':');
        auto r = rec->PopulateServerConfigPolicyInfo(
            dst.substr(0, colon), uint16_t(std::stoi(dst.substr(colon + 1))));
        if (r.err) {
          result = "error: resolution: " + r.err.What();
          ::close(fd);
          return;
        }
      } else {
        rec->Cand().ServerConfig = store->Config(dst).config;
        if (!rec->Cand().ServerConfig) rec->Cand().ServerConfig = store->Config(dst.substr(0, dst.rfind(':'))).config;
      }
      auto ssl = NewServerSession(*rec->Cand().ServerConfig);
      conns->Add(ssl.get(), rec);
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) {
        X509* peer = SSL_get0_peer_certificate(ssl.get());
        result = util::gofmt("ok %s %s %s %t", peer ? keypair::SubjectCommonName(*peer) : "-",
                             rec->FullServerName, rec->WildcardServerName, rec->IgnoredClientSNI());
        if (accepted) accepted(*rec);
        SSL_write(ssl.get(), "hello\n", 6);
        SSL_shutdown(ssl.get());
      } else {
        auto again = store->GetCertificate(ssl.get());
        result = "error: " + (again.err ? again.err.What() : std::string("handshake"));
        ERR_clear_error();
      }
      conns->Del(ssl.get());
      ::close(fd);
    });
    auto out = RunCommand(client(port));
    server.join();
    ::close(lfd);
    if (clientOut) *clientOut = out.text;
    return result;
  }
  // openssl s_client with the server name (none when empty) and optionally a client certificate.
  std::function<std::vector<std::string>(uint16_t)> SClient(const std::string& sni, bool cert) {
    return [=, this](uint16_t port) {
      std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                       "127.0.0.1:" + std::to_string(port), "-CAfile", caFile,
                                       "-verify_return_error", "-brief"};
      if (sni.empty())
        argv.push_back("-noservername");
      else
        argv.insert(argv.end(), {"-servername", sni});
      if (cert) argv.insert(argv.end(), {"-cert", clientCert, "-key", clientKey});
      return argv;
    };
  }

  nk::testing::TestCA ca;
  nk::testing::TempDir dir;
  std::string caFile, clientCert, clientKey;
  std::map<std::string, std::vector<std::string>> names;  // container -> server names
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  std::shared_ptr<DecodedPolicyMap> policies = std::make_shared<DecodedPolicyMap>();
  std::shared_ptr<QVNProxiedState> proxied = std::make_shared<QVNProxiedState>();
  std::shared_ptr<qvnServerConfigMap> store;
  ServerHandlerState state;
  std::shared_ptr<ct::DstTrack> dst =
      std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
  std::shared_ptr<FakeAttachments> ap = std::make_shared<FakeAttachments>();
  std::shared_ptr<FakeServices> svcs = std::make_shared<FakeServices>();
};

// A certificate is filed with the server names and extensions of the container's registered
// service; a container without one gets the extensions its labels describe, and no names.
TEST(ServiceOfContainer, TheAssignedServiceElseTheLabels) {
  auto rec = std::make_shared<common::ContainerEventsInfo>();
  rec->Labels = std::map<std::string, std::string>{
      {common::service::kHealthCheckPathLabel, "/healthz"},
      {common::service::kHealthCheckUserAgentLabel, "probe"}};
  auto c = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
  ContainerService byLabels = ServiceOfContainer(c);
  EXPECT_TRUE(byLabels.names.empty());
  ASSERT_TRUE(byLabels.extensions && byLabels.extensions->healthCheck);
  EXPECT_EQ(byLabels.extensions->healthCheck->Path, "/healthz");
  EXPECT_EQ(byLabels.extensions->healthCheck->UserAgent, "probe");
  EXPECT_FALSE(byLabels.extensions->redirect);

  auto spec = std::make_shared<common::service::Info>();
  spec->Spec.Attributes.TLSSNI = {"api.example.com"};
  spec->Spec.HTTPSettings.HTTPHealthCheck = {.Enabled = true, .Path = "/live", .HTTPS = true};
  c->SetServiceInfo(spec);
  ContainerService bySpec = ServiceOfContainer(c);
  EXPECT_EQ(bySpec.names, std::vector<std::string>{"api.example.com"});
  ASSERT_TRUE(bySpec.extensions && bySpec.extensions->healthCheck);
  EXPECT_TRUE(bySpec.extensions->healthCheck->Enabled);
  EXPECT_EQ(bySpec.extensions->healthCheck->Path, "/live");
  EXPECT_TRUE(bySpec.extensions->healthCheck->HTTPS);
}

TEST_F(ServerSideTest, TheCertificateFollowsTheServerNameThenTheAddress) {
  names["c1"] = {"api.example.com", "*.apps.example.com"};
  Record("named", "c1", "s1", {"10.0.0.1:443"}, {"api.example.com", "*.apps.example.com"});
  Record("plain", "c2", "s2", {"10.0.0.2:443"});
  Record("ip-only", "c3", "s3", {"10.0.0.3"});
  struct Case {
    const char* dst;
    const char* sni;
    std::string server;  // our side's answer
    const char* peerCN;  // what the client was shown; "" when the handshake fails
    const char* line;    // the lookup's log line after the connection ID
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:443", "api.example.com", "ok Sorvel Client c1 api.example.com  false", "named",
       "] SNI=\"api.example.com\" matched for certificate lookup"},
      {"10.0.0.1:443", "x.apps.example.com",
       "ok Sorvel Client c1 x.apps.example.com *.apps.example.com false", "named",
       "] wildcard SNI=\"*.apps.example.com\" matched "},
      // One level only, and never for a two-label name.
      {"10.0.0.1:443", "y.x.apps.example.com", "error: server cert not found", "",
       "] SNI did not match, trying the server address "},
      {"10.0.0.1:443", "example.com", "error: server cert not found", "",
       "] SNI did not match, trying the server address "},
      {"10.0.0.1:443", "", "error: server cert for address 10.0.0.1:443 not found", "",
       "] no client hello SNI\n"},
      {"10.0.0.2:443", "unknown.example", "ok Sorvel Client c1   true", "plain",
       "] SNI did not match, trying the server address "},
      {"10.0.0.2:443", "", "ok Sorvel Client c1   false", "plain", "] no client hello SNI\n"},
      // Certificates filed under a container's own address serve every port of it.
      {"10.0.0.3:8443", "", "ok Sorvel Client c1   false", "ip-only", "] no client hello SNI\n"},
      {"10.0.0.3:8443", "other.example", "ok Sorvel Client c1   true", "ip-only",
       "] ignored client hello SNI=\"other.example\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dst) + " SNI " + c.sni);
    nk::testing::LogCapture logs;
    std::string out;
    EXPECT_EQ(Handshake(c.dst, false, SClient(c.sni, true), &out), c.server);
    const std::string text = logs.Sync();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    if (*c.peerCN) {
      EXPECT_NE(out.find(std::string("CN = ") + c.peerCN), std::string::npos) << out;
    }
  }
  // An address the store never heard of.
  EXPECT_EQ(Handshake("10.0.0.1:443", false, SClient("", true)).substr(0, 6), "error:");
}

// The chosen certificate goes out with the chain it was recorded with and nothing more: a leaf an
// intermediate signed with that intermediate, a leaf of the root alone (never completed from the
// trust store, which would send the root too).
TEST_F(ServerSideTest, TheChosenCertificateGoesOutWithItsOwnChainOnly) {
  const std::string inter = ca.Intermediate("Store Intermediate");
  std::string interKey, interCert;
  for (const auto& e : std::filesystem::directory_iterator(ca.Dir())) {
    const std::string p = e.path().string();
    if (p.find("/int") != std::string::npos && p.ends_with(".key")) interKey = p;
    if (p.find("/int") != std::string::npos && p.ends_with(".crt")) interCert = p;
  }
  auto r = keypair::Server("chained", {"s4"}, {common::kWorkloadServerName});
  const std::string leafFile = dir.Path() + "/chained.pem";
  ASSERT_EQ(RunCommand({"openssl", "x509", "-req", "-in", dir.Write("chained.csr", r.csr), "-CA",
                        interCert, "-CAkey", interKey, "-set_serial", "91", "-days", "1",
                        "-copy_extensions", "copy", "-out", leafFile})
                .status,
            0);
  std::ifstream in(leafFile);
  nodekeep::UserProxyCertInfo m;
  m.IP = {"10.0.0.4:443"};
  m.Cert = std::string(std::istreambuf_iterator<char>(in), {}) + inter;
  m.Priv = r.key;
  m.ServiceID = "s4";
  m.ServiceName = "s4-svc";
  m.ContainerID = "c4";
  m.Container = Container("c4");
  ASSERT_FALSE(store->AddCertInfo(&m));
  Record("plain", "c2", "s2", {"10.0.0.2:443"});

  struct Case {
    const char* dst;
    int sent;  // certificates the client was shown
  };
  for (const Case& c : {Case{"10.0.0.4:443", 2}, Case{"10.0.0.2:443", 1}}) {
    SCOPED_TRACE(c.dst);
    std::string out;
    const std::string server = Handshake(
        c.dst, false,
        [&](uint16_t port) {
          return std::vector<std::string>{
              "openssl",       "s_client",   "-connect", "127.0.0.1:" + std::to_string(port),
              "-noservername", "-showcerts", "-cert",    clientCert,
              "-key",          clientKey};
        },
        &out);
    EXPECT_TRUE(server.starts_with("ok Sorvel Client c1")) << server;
    int sent = 0;
    for (size_t at = out.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = out.find("-----BEGIN CERTIFICATE-----", at + 1))
      sent++;
    EXPECT_EQ(sent, c.sent) << out;
  }
}

// A replaced certificate, and one recorded after the CA template changed, reach the next
// handshake at the address; and the store's handshakes run the peer's age check.
TEST_F(ServerSideTest, ANewCertificateReachesTheNextHandshakeWithThePeerChecks) {
  auto shown = [&](const char* sni) {
    std::string out;
    const std::string server = Handshake("10.0.0.1:443", false, SClient(sni, true), &out);
    const size_t cn = out.find("CN = ");
    if (cn == std::string::npos) return server + " / -";
    return server + " / " + out.substr(cn + 5, out.find_first_of(",\n", cn) - cn - 5);
  };
  names["c1"] = {"api.example.com"};
  Record("first", "c1", "s1", {"10.0.0.1:443"}, {"api.example.com"});
  EXPECT_EQ(shown("api.example.com"), "ok Sorvel Client c1 api.example.com  false / first");
  Record("second", "c1", "s1", {"10.0.0.1:443"}, {"api.example.com"});
  EXPECT_EQ(shown("api.example.com"), "ok Sorvel Client c1 api.example.com  false / second");
  // A new template, then a new certificate for the address.
  common::CACertInfo info{ca.CertPEM(), "cluster"};
  ApplyServerCACert(state, &info);
  Record("third", "c1", "s1", {"10.0.0.1:443"}, {"api.example.com"});
  EXPECT_EQ(shown("api.example.com"), "ok Sorvel Client c1 api.example.com  false / third");

  // A store whose peer check runs on a clock of its own: the client's certificate is young, then
  // a second older than the limit.
  std::ifstream in(clientCert);
  const std::string clientPEM((std::istreambuf_iterator<char>(in)), {});
  auto parsed = keypair::PEMtoCertificate(clientPEM);
  ASSERT_FALSE(parsed.err);
  util::VirtualClock clock(keypair::NotBefore(*parsed.value));
  store = qvnServerConfigMap::New(store->env());
  state = {store, policies, proxied, false,
           std::make_shared<PeerCheck>(PeerCheck{std::chrono::hours(24), &clock})};
  ApplyServerCACert(state, &info);
  Record("aged", "c1", "s1", {"10.0.0.1:443"}, {"api.example.com"});
  EXPECT_EQ(shown("api.example.com"), "ok Sorvel Client c1 api.example.com  false / aged");
  clock.Advance(std::chrono::hours(24) + 1s);
  const std::string refused = shown("api.example.com");
  EXPECT_TRUE(refused.starts_with("error: handshake")) << refused;
}

TEST_F(ServerSideTest, AGoClientVerifiesTheWildcardCertificateItIsGiven) {
  const std::string peer = GoTlsPeer();
  if (peer.empty()) GTEST_SKIP() << "the Go TLS peer is not built";
  names["c1"] = {"*.apps.example.com"};
  Record("named", "c1", "s1", {"10.0.0.1:443"}, {"*.apps.example.com"});
  std::string out;
  const std::string server = Handshake(
      "10.0.0.1:443", false,
      [&](uint16_t port) {
        return std::vector<std::string>{peer,      "client",  "-addr",
                                        "127.0.0.1:" + std::to_string(port),
                                        "-ca",     caFile,    "-servername",
                                        "x.apps.example.com", "-cert", clientCert,
                                        "-key",    clientKey};
      },
      &out);
  EXPECT_EQ(server, "ok Sorvel Client c1 x.apps.example.com *.apps.example.com false");
  EXPECT_TRUE(out.starts_with("ok version=0303 suite=c02b server=named")) << out;
}

// Whether a client must show a certificate, after resolution, from the policies attached to the
// candidates and the name the client asks for.
TEST_F(ServerSideTest, TheChooserDecidesWhetherAClientCertificateIsNeeded) {
  const std::vector<std::string> namesA = {"a.example.com", "*.wild.example.com"};
  enum { None, Permissive, Enforcing };
  struct Case {
    const char* name;
    std::string policyA;  // options of the enforcing policy attached to service "sa"
    const char* sni;
    std::string withCert, withoutCert;  // prefixes of the server's answer
    int attachB = None;                 // how a policy is attached to service "sb"
    std::string policyB = "{}";
    std::vector<std::string> nA = {"a.example.com", "*.wild.example.com"};  // none: by address
    std::vector<std::string> nB = {"b.example.com"};
  };
  const std::vector<Case> cases = {
      {"enforcing", "{}", "a.example.com", "ok Sorvel Client c1", "error:"},
      {"client authentication disabled", R"({"disable_tls_client_authentication":true})",
       "a.example.com", "ok -", "ok -"},
      {"disabled on the parent's wildcard", R"({"disable_tls_client_authentication":true})",
       "x.wild.example.com", "ok -", "ok -"},
      {"mixed users and workloads", R"({"mixed_users_and_workloads":true,
        "disable_tls_client_authentication":true})",
       "a.example.com", "ok Sorvel Client c1", "ok -"},
      {"a permissive candidate does not relax the enforcing service the name selects", "{}",
       "a.example.com", "ok Sorvel Client c1", "error:", Permissive},
      {"the permissive service the name selects", "{}", "b.example.com", "ok Sorvel Client c1",
       "ok -", Permissive},
      // The address's own enforcing service is selected by no name or a name that matches
      // nothing, whatever a permissive candidate beside it says.
      {"no name selects the enforcing address entry", "{}", "", "ok Sorvel Client c1", "error:",
       Permissive, "{}", {}},
      {"an unmatched name selects the enforcing address entry", "{}", "nomatch.example",
       "ok Sorvel Client c1", "error:", Permissive, "{}", {}},
      {"a name in other case matches nothing", "{}", "B.EXAMPLE.COM", "ok Sorvel Client c1",
       "error:", Permissive, "{}", {}},
      // An exact name is not relaxed by a wildcard service that disables client authentication.
      {"the exact name, not its wildcard", "{}", "a.b.example.com", "ok Sorvel Client c1",
       "error:", Enforcing, R"({"disable_tls_client_authentication":true})", {"a.b.example.com"},
       {"*.b.example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->DelCertInfo(std::make_shared<nodekeep::UserProxyCertInfo>(
                           nodekeep::UserProxyCertInfo{.IP = {"*"}})
                           .get());
    names["ca"] = c.nA;
    names["cb"] = c.nB;
    Record("a", "ca", "sa", {"127.0.0.1:443"}, c.nA);
    Record("b", "cb", "sb", {"127.0.0.1:443"}, c.nB);
    Policy("pa", R"({"metadata":{"name":"pa"},"spec":{"options":)" + c.policyA + "}}");
    Policy("pb", R"({"metadata":{"name":"pb"},"spec":{"options":)" + c.policyB + "}}");
    ap->m.clear();
    ap->Attach("sa", "pa", true);
    if (c.attachB != None) ap->Attach("sb", "pb", c.attachB == Enforcing);
    EXPECT_TRUE(Handshake("127.0.0.1:443", true, SClient(c.sni, true)).starts_with(c.withCert))
        << "with a certificate";
    EXPECT_TRUE(Handshake("127.0.0.1:443", true, SClient(c.sni, false)).starts_with(c.withoutCert))
        << "without one";
  }
}

// An address with entries under both "ip" and "ip:port": the certificate the client sees and the
// service and policy that decide come from the same one.
TEST_F(ServerSideTest, TheCertificateAndThePolicyComeFromOneEntry) {
  Record("ip-only", "c3", "s-ip", {"127.0.0.3"});
  Record("port", "c4", "s-port", {"127.0.0.3:8443"});
  Policy("pp", R"({"metadata":{"name":"pp"}})");
  ap->Attach("s-port", "pp", true);
  std::string out, service, policy;
  const std::string server =
      Handshake("127.0.0.3:8443", true, SClient("", true), &out, [&](QVNConn& r) {
        EXPECT_FALSE(r.ResolveBasedOnNameOrAddress("").err);
        service = r.ServiceID;
        policy = r.PolicyID();
      });
  EXPECT_TRUE(server.starts_with("ok Sorvel Client c1")) << server;
  EXPECT_NE(out.find("CN = port"), std::string::npos) << out;
  EXPECT_EQ(service, "s-port");
  EXPECT_EQ(policy, "pp");
}

// A client's server name reaches the log escaped: it cannot start a line of its own.
TEST_F(ServerSideTest, AServerNameCannotForgeLogLines) {
  nk::testing::LogCapture logs;
  names["ca"] = {"a.example.com"};
  Record("a", "ca", "sa", {"127.0.0.1:443"}, {"a.example.com"});
  Policy("pa", "{}");
  ap->Attach("sa", "pa", false);
  Handshake("127.0.0.1:443", true, SClient("a.example.com\nINFO PROXY forged\x1b[2J", true));
  const std::string text = logs.Sync();
  EXPECT_EQ(text.find("\nINFO PROXY forged"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find(R"(SNI="a.example.com\nINFO PROXY forged\x1b[2J")"), std::string::npos)
      << text;
}

TEST_F(ServerSideTest, AClientInTheTLSExceptionListNeedsNoCertificate) {
  names["ca"] = {"a.example.com"};
  Record("a", "ca", "sa", {"127.0.0.1:443"}, {"a.example.com"});
  Policy("pa", R"({"spec":{"exception":{"tls_src_addr":["127.0.0.0/8"]}}})");
  ap->Attach("sa", "pa", true);
  EXPECT_TRUE(Handshake("127.0.0.1:443", true, SClient("a.example.com", false)).starts_with("ok -"));
}

TEST_F(ServerSideTest, RecordsPrunesDeletesAndDumps) {
  names["c1"] = {};
  Record("one", "c1", "s1", {"10.0.0.1:80", "10.0.0.2:80"});
  Record("two", "c2", "s2", {"10.0.0.2:80"});
  auto l = store->Config("10.0.0.1:80");
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.serviceIDs, (std::map<std::string, std::string>{{"10.0.0.1:80", "s1"}}));
  EXPECT_EQ(store->Config("10.0.0.2:80").serviceIDs,
            (std::map<std::string, std::string>{{"10.0.0.2:80", "s2"}}));  // last one wins

  // The container lost an address: its names there go, the configuration stays.
  Record("one", "c1", "s1", {"10.0.0.2:80"});
  l = store->Config("10.0.0.1:80");
  EXPECT_FALSE(l.err);
  EXPECT_TRUE(l.serviceIDs.empty() && l.isSNIs.empty() && l.containerIDs.empty());
  EXPECT_EQ(Handshake("10.0.0.1:80", false, SClient("", true)), "error: no server certs");
  // The dump: one line per address, names in order of the maps.
  EXPECT_EQ(store->DumpInfo()[1],
            "10.0.0.2:80 serviceID 10.0.0.2:80:s1 SNI 10.0.0.2:80 false serviceName "
            "10.0.0.2:80:s1-svc containerID 10.0.0.2:80:c1 containerName 10.0.0.2:80:c1-name");

  // A delete by service leaves the other service's names and the address's configuration.
  Record("two", "c2", "s2", {"10.0.0.3:80"});
  Record("one", "c1", "s1", {"10.0.0.3:80"});
  names["c4"] = {"n.example.com"};
  Record("four", "c4", "s4", {"10.0.0.3:80"}, {"n.example.com"});
  nodekeep::UserProxyCertInfo del;
  del.IP = {"10.0.0.3:80", "10.9.9.9:1"};
  del.ServiceID = "s4";
  EXPECT_FALSE(store->DelCertInfo(&del));
  l = store->Config("10.0.0.3:80");
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.serviceIDs, (std::map<std::string, std::string>{{"10.0.0.3:80", "s1"}}));
  del.ServiceID = "s1";
  EXPECT_FALSE(store->DelCertInfo(&del));
  EXPECT_EQ(store->Config("10.0.0.3:80").err.What(), "No config for IP address 10.0.0.3:80");

  // Emptied addresses keep their configurations.
  EXPECT_EQ(store->DumpInfo(), (std::vector<std::string>{"10.0.0.1:80 ", "10.0.0.2:80 "}));

  // Delete-all: every configuration and every fact goes; a new certificate starts afresh.
  del.IP = {"*"};
  EXPECT_FALSE(store->DelCertInfo(&del));
  EXPECT_TRUE(store->DumpInfo().empty());
  l = store->Config("10.0.0.2:80");
  EXPECT_TRUE(l.err && l.containerIDs.empty() && l.isSNIs.empty());
  Record("two", "c2", "s2", {"10.0.0.2:80"});
  EXPECT_EQ(Handshake("10.0.0.2:80", false, SClient("", true)), "ok Sorvel Client c1   false");

  // Errors: no template, no container, a key of another certificate.
  auto bare = qvnServerConfigMap::New();
  nodekeep::UserProxyCertInfo m;
  m.IP = {"10.0.0.1:80"};
  EXPECT_EQ(bare->AddCertInfo(&m).What(), "nil container in msg");
  auto r = keypair::Server("x", {}, {"x"});
  m.Cert = ca.Sign(r.csr).cert;
  m.Priv = r.key;
  m.Container = Container("c1");
  EXPECT_EQ(bare->AddCertInfo(&m).What(), "nil tls config template");
  m.Priv = keypair::Server("y", {}, {"y"}).key;
  EXPECT_TRUE(store->AddCertInfo(&m));
  EXPECT_EQ(store->AddCertInfo(nullptr).What(), "nil msg");
  EXPECT_EQ(store->DelCertInfo(nullptr).What(), "nil msg");

  // The VPN identity changes no address.
  m = {};
  m.ContainerID = "vpn-server";
  m.ServiceID = "vpn-svc";
  m.Cert = ca.Sign(r.csr).cert;
  m.Priv = r.key;
  EXPECT_EQ(store->ConfigVPNServer().err.What(), "nil config");
  EXPECT_FALSE(store->AddCertInfo(&m));
  EXPECT_EQ(store->ConfigVPNServer().serviceID, "vpn-svc");
  EXPECT_EQ(store->DumpInfo().size(), 1u);
}

TEST_F(ServerSideTest, TheHandlerAppliesRecordsAndAnswersDumpsInOrder) {
  auto ca2 = util::MakeChan<nodekeep::CACertPtr>();
  auto data = util::MakeChan<nodekeep::UserProxyInfoPtr>();
  auto dump = util::MakeChan<nodekeep::DumpPtr>(nodekeep::kDumpQueueCap);
  std::thread handler([&] { qvnServerNodekeepHandler(state, ca2, data, dump); });
  auto send = [&](nodekeep::UserProxyInfo m) {
    data->send(std::make_shared<nodekeep::UserProxyInfo>(std::move(m)));
  };
  nodekeep::UserProxyInfo p;
  p.MsgType = nodekeep::USER_PROXY_SECURITY_POLICIES_INFO;
  p.SecurityPoliciesInfo = std::make_shared<common::SecurityPoliciesInfo>(common::SecurityPoliciesInfo{
      .PolicyID = "p1", .PolicySpec = R"({"metadata":{"name":"first"}})", .PolicyVersion = 3});
  send(p);
  // An undecodable new version keeps the earlier one.
  p.SecurityPoliciesInfo = std::make_shared<common::SecurityPoliciesInfo>(common::SecurityPoliciesInfo{
      .PolicyID = "p1", .PolicySpec = R"({"metadata":)", .PolicyVersion = 4});
  send(p);
  for (int64_t t : {0, 5, 7, 8, 42}) send({.MsgType = nodekeep::UserProxyMsgType(t)});
  proxied->AddConnection("1.2.3.4:5", "", "10.0.0.1:80");
  send({.MsgType = nodekeep::USER_PROXY_DUMP});
  std::vector<std::vector<std::string>> got;
  for (int i = 0; i < 4; i++) got.push_back(dump->recv().value->S);
  EXPECT_TRUE(got[0].empty());
  EXPECT_EQ(got[1], std::vector<std::string>{"Decoded policy with ID p1 and name first"});
  EXPECT_EQ(got[2], std::vector<std::string>{"Client 1.2.3.4:5 rw, Proxy , Server 10.0.0.1:80  TLS"});
  EXPECT_TRUE(got[3].empty());
  EXPECT_EQ(policies->Get("p1").version, 3);
  EXPECT_EQ(policies->Get("nope").version, -1);
  nodekeep::UserProxyInfo d;
  d.MsgType = nodekeep::USER_PROXY_SECURITY_DELETE_MESSAGE_INFO;
  d.SecurityDeleteMessageInfo = std::make_shared<common::SecurityDeleteMessageInfo>(
      common::SecurityDeleteMessageInfo{.DelType = common::POLICY_TYPE, .PolicyID = "p1"});
  send(d);
  send({.MsgType = nodekeep::USER_PROXY_DUMP});
  for (int i = 0; i < 4; i++) got[i] = dump->recv().value->S;
  EXPECT_TRUE(got[1].empty());
  data->close();
  handler.join();
}

// A log destination that stops writing fills its queue, and then every log call waits. The store
// must not be holding its lock while a handshake waits so: updates go on.
TEST_F(ServerSideTest, AStalledLogHoldsNoLockOfTheStore) {
  struct Stalled : log::LogWriter {
    void Format(const log::Record& r, std::string& out) override { out.append(r.message); }
    util::Error Write(std::string_view) override {
      released.wait();
      return {};
    }
    util::Error Close() override { return {}; }
    std::shared_future<void> released;
  };
  Record("a", "c1", "s1", {"10.0.0.1:443"});
  Record("b", "c2", "s2", {"10.0.0.2:443"});
  std::promise<void> release;
  auto w = std::make_shared<Stalled>();
  w->released = release.get_future().share();
  log::Main().AddFilter("stalled", log::Level::Finest, w);
  std::vector<std::thread> threads;
  // Fills the destination's queue, then waits in a log call itself.
  threads.emplace_back([] {
    for (int i = 0; i < 100; i++) log::Info("filler %d", i);
  });
  std::this_thread::sleep_for(200ms);
  // A handshake reaches the certificate choice, which logs.
  threads.emplace_back([&] { Handshake("10.0.0.1:443", false, SClient("", true)); });
  std::this_thread::sleep_for(300ms);
  // An update on another thread: it logs only after releasing the lock, so its change shows.
  nodekeep::UserProxyCertInfo del;
  del.IP = {"10.0.0.2:443"};
  del.ServiceID = "s2";
  threads.emplace_back([&] { store->DelCertInfo(&del); });
  bool applied = false;
  for (int i = 0; i < 300 && !applied; i++) {
    applied = bool(store->Config("10.0.0.2:443").err);
    if (!applied) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(applied) << "the delete waited for the stalled log";
  release.set_value();
  for (auto& t : threads) t.join();
  log::Main().RemoveFilter("stalled");
}

// ---- Resolution

TEST_F(ServerSideTest, ResolutionWaitsWithDoublingSleepsAndRemembersTimeouts) {
  // A certificate that arrives 2 ms in is found after sleeps of 1 and 2 ms.
  {
    SteppingClock clock;
    clock.hookAt = 2ms;
    clock.hook = [&] { Record("late", "c1", "s1", {"10.0.0.1:80"}); };
    Policy("p1", "{}");
    ap->Attach("s1", "p1", true);
    QVNConn rec("cid-a", Helpers(clock), ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.1:80");
    // No trial: the destination is marked as tried already.
    rec.GetHelper().trials->initiateTrial("10.0.0.1:80");
    auto r = rec.PopulateServerConfigPolicyInfo("10.0.0.1", 80);
    ASSERT_FALSE(r.err) << r.err.What();
    EXPECT_EQ(clock.sleeps, (std::vector<util::Duration>{1ms, 2ms}));
    EXPECT_EQ(clock.Elapsed(), 3ms);
  }
  // Nothing arrives: the pass past 199 ms times out, and the next connection fails at once.
  {
    SteppingClock clock;
    auto h = Helpers(clock);
    h.trials->initiateTrial("10.0.0.9:80");
    QVNConn rec("cid-b", h, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.9:80");
    ResolveError why;
    auto r = rec.PopulateServerConfigPolicyInfo("10.0.0.9", 80, &why);
    EXPECT_EQ(r.err.What(), "No config for IP address 10.0.0.9:80");
    EXPECT_EQ(why.kind, ResolveError::Plain);
    EXPECT_EQ(clock.Elapsed(), 255ms);  // 1 + 2 + ... + 128
    h.trials->initiateTrial("10.0.0.9:80");
    QVNConn again("cid-c", h, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.9:80");
    EXPECT_EQ(again.PopulateServerConfigPolicyInfo("10.0.0.9", 80).err.What(),
              "No config for IP address 10.0.0.9:80");
    EXPECT_EQ(clock.Elapsed(), 255ms);
  }
  // After a delete-all, a destination whose service has a policy waits 10 s for its certificate.
  {
    Record("gone", "c1", "s1", {"10.0.0.5:80"});
    nodekeep::UserProxyCertInfo all;
    all.IP = {"*"};
    store->DelCertInfo(&all);
    SteppingClock clock;
    auto h = Helpers(clock);
    h.trials->initiateTrial("10.0.0.5:80");
    QVNConn rec("cid-d", h, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.5:80");
    EXPECT_TRUE(rec.PopulateServerConfigPolicyInfo("10.0.0.5", 80).err);
    EXPECT_EQ(clock.Elapsed(), 16383ms);
    EXPECT_TRUE(h.fails->Get("10.0.0.5:80"));
  }
}

TEST_F(ServerSideTest, ResolutionWithoutWaitingTakesOnlyWhatIsInMemory) {
  SteppingClock clock;
  auto h = Helpers(clock);
  Policy("p1", "{}");
  ap->Attach("s1", "p1", true);
  // Nothing in memory: no sleep, no trial dial taken, nothing remembered as failed.
  QVNConn early("cid-a", h, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.7:80");
  ResolveError why;
  auto r = early.PopulateServerConfigPolicyInfo("10.0.0.7", 80, &why, false);
  EXPECT_EQ(why.kind, ResolveError::Wait);
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(h.fails->Get("10.0.0.7:80"));
  EXPECT_TRUE(h.trials->initiateTrial("10.0.0.7:80"));
  // Once the certificate is in, the same call resolves as the waiting one does.
  Record("c", "c1", "s1", {"10.0.0.7:80"});
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait);
    QVNConn rec("cid-b", h, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.7:80");
    ResolveError w;
    auto got = rec.PopulateServerConfigPolicyInfo("10.0.0.7", 80, &w, wait);
    ASSERT_FALSE(got.err) << got.err.What();
    EXPECT_EQ(w.kind, ResolveError::None);
    EXPECT_TRUE(got.value);
    EXPECT_EQ(rec.Cand().CandidatePolicyID, (std::map<std::string, std::string>{{"10.0.0.7:80", "p1"}}));
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(ServerSideTest, ResolutionFailsClosedOnlyUnderAnEnforcingPolicyItCannotRead) {
  SteppingClock clock;
  auto resolve = [&](const std::string& ip) {
    QVNConn rec("cid", Helpers(clock), ConnMode::SERVER_MODE, "1.1.1.1:1", ip + ":80");
    rec.GetHelper().trials->initiateTrial(ip + ":80");
    ResolveError why;
    auto r = rec.PopulateServerConfigPolicyInfo(ip, 80, &why);
    return std::make_pair(why.kind, r.err ? r.err.What() : std::string());
  };
  // One service at the address, its policy never decoded.
  Record("a", "c1", "s1", {"10.0.0.1:80"});
  for (bool enforcing : {true, false}) {
    ap->Attach("s1", "missing", enforcing);
    EXPECT_EQ(resolve("10.0.0.1"),
              std::make_pair(enforcing ? ResolveError::Refuse : ResolveError::Plain,
                             std::string("no policy object found for 10.0.0.1:80 policyID: "
                                         "missing")));
  }
  // An attachment without its enforcing flag reads as enforcing.
  ap->m["s1"] = {{"missing"}, {1}, {}};
  EXPECT_EQ(resolve("10.0.0.1").first, ResolveError::Refuse);

  // Two services at one address: a permissive one whose policy is not decoded and an enforcing
  // one whose policy is. The destination is refused, whichever name sorts first.
  for (const auto& [permissiveName, enforcingName] :
       {std::pair{"a.example.com", "b.example.com"}, std::pair{"b.example.com", "a.example.com"}}) {
    SCOPED_TRACE(permissiveName);
    names["cp"] = {permissiveName};
    names["ce"] = {enforcingName};
    Record("p", "cp", "sp", {"10.0.0.2:80"}, {permissiveName});
    Record("e", "ce", "se", {"10.0.0.2:80"}, {enforcingName});
    Policy("decoded", "{}");
    ap->Attach("sp", "missing", false);
    ap->Attach("se", "decoded", true);
    EXPECT_EQ(resolve("10.0.0.2").first, ResolveError::Refuse);
    ap->Attach("se", "decoded", false);  // all permissive: plain TCP
    EXPECT_EQ(resolve("10.0.0.2").first, ResolveError::Plain);
  }

  // A newer version that does not decode: the older one serves permissive attachments, an
  // enforcing one refuses until a version decodes again.
  Record("u", "cu", "su", {"10.0.0.3:80"});
  common::SecurityPoliciesInfo v{.PolicyID = "pu", .PolicySpec = "{}", .PolicyVersion = 3};
  policies->InsertPolicyInfo(&v);
  v.PolicySpec = R"({"metadata":)", v.PolicyVersion = 4;
  policies->InsertPolicyInfo(&v);
  ap->Attach("su", "pu", false);
  EXPECT_EQ(resolve("10.0.0.3"), std::make_pair(ResolveError::None, std::string()));
  ap->Attach("su", "pu", true);
  EXPECT_EQ(resolve("10.0.0.3").first, ResolveError::Refuse);
  v.PolicySpec = "{}", v.PolicyVersion = 5;
  policies->InsertPolicyInfo(&v);
  EXPECT_EQ(resolve("10.0.0.3").first, ResolveError::None);

  // No certificate turns up for a destination whose service has an enforcing policy: refused,
  // then again from the fail cache; a permissive one is plain TCP.
  Record("gone", "cg", "sg", {"10.0.0.4:80"});
  nodekeep::UserProxyCertInfo all;
  all.IP = {"*"};
  store->DelCertInfo(&all);
  ap->Attach("sg", "pu", true);
  EXPECT_EQ(resolve("10.0.0.4").first, ResolveError::Refuse);
  EXPECT_EQ(resolve("10.0.0.4").first, ResolveError::Refuse);
  ap->Attach("sg", "pu", false);
  EXPECT_EQ(resolve("10.0.0.4").first, ResolveError::Plain);

  ap->m.clear();
  Record("a", "c1", "s1", {"10.0.0.1:80"});
  QVNConn rec("cid", Helpers(clock), ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.1:80");
  EXPECT_EQ(rec.PopulateServerConfigPolicyInfo("10.0.0.1", 80).err.What(),
            "No policy ID found for 10.0.0.1:80 serviceIDs map[10.0.0.1:80:s1]");
  // Missing helpers.
  auto h = Helpers(clock);
  h.dstTrack = nullptr;
  EXPECT_EQ(QVNConn("x", h, ConnMode::SERVER_MODE, "", "")
                .PopulateServerConfigPolicyInfo("1.1.1.1", 1)
                .err.What(),
            "nil dstTrack");
}

// A registered service under an enforcing attachment whose certificate is not filed at an address
// where another one is (another service's, or a container's own by its bare IP): what finds no
// policy, or a permissive policy it cannot read, is refused rather than plain, and a connection
// that resolves to no candidate is refused at the decision.
TEST_F(ServerSideTest, AnUnfiledEnforcingServiceAtAFiledAddressIsNotLeftPlain) {
  SteppingClock clock;
  svcs->ids["10.0.0.5:80"] = {"sy"};
  struct Case {
    const char* name;
    std::string filed;    // the other service's certificate entry
    const char* xPolicy;  // its attachment, "" for none
    bool yEnforcing;      // sy's attachment
    ResolveError::Kind kind;
  } cases[] = {
      {"other service at ip:port, no policy", "10.0.0.5:80", "", true, ResolveError::Refuse},
      {"container's own by ip, no policy", "10.0.0.5", "", true, ResolveError::Refuse},
      {"other service, unreadable permissive", "10.0.0.5:80", "missing", true,
       ResolveError::Refuse},
      {"registered service permissive", "10.0.0.5:80", "", false, ResolveError::Plain},
      {"other service readable permissive", "10.0.0.5", "decoded", true, ResolveError::None},
  };
  Policy("decoded", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodekeep::UserProxyCertInfo all;
    all.IP = {"*"};
    store->DelCertInfo(&all);
    ap->m.clear();
    Record("x", "cx", "sx", {c.filed});
    if (*c.xPolicy) ap->Attach("sx", c.xPolicy, false);
    ap->Attach("sy", "decoded", c.yEnforcing);
    QVNConn rec("cid", Helpers(clock), ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.5:80");
    ResolveError why;
    rec.PopulateServerConfigPolicyInfo("10.0.0.5", 80, &why);
    EXPECT_EQ(why.kind, c.kind);
    EXPECT_EQ(rec.AnyCandidateEnforcing(), c.yEnforcing);
  }
}

TEST_F(ServerSideTest, TrialDialsProbeOncePerDestinationAndRestoreTheTracker) {
  uint16_t port = 0;
  ::close(ListenLoopback(port));  // nothing listens there now
  const std::string D = "127.0.0.1:" + std::to_string(port);
  SteppingClock clock;
  auto h = Helpers(clock);
  int dials = 0;
  h.trialDial = [&](QVNConn& c) -> util::Error {
    dials++;
    EXPECT_EQ(c.ServerBackAddress(), D);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int e = errno;
    ::close(fd);
    if (rc != 0) return util::Error(std::string("dial tcp ") + D + ": " + strerror(e));
    return {};
  };
  const int64_t before = dst->Count(D);
  QVNConn first("cid-1", h, ConnMode::SERVER_MODE, "1.1.1.1:1", D);
  ResolveError why;
  auto r = first.PopulateServerConfigPolicyInfo("127.0.0.1", port, &why);
  EXPECT_EQ(why.kind, ResolveError::Backend);
  EXPECT_EQ(r.err.What(), "dial tcp " + D + ": Connection refused");
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(dst->Count(D), before);
  // Within 55 ms nobody dials again; afterwards the next connection does.
  QVNConn second("cid-2", h, ConnMode::SERVER_MODE, "1.1.1.1:1", D);
  EXPECT_EQ(second.PopulateServerConfigPolicyInfo("127.0.0.1", port).err.What(),
            "No config for IP address " + D);
  EXPECT_EQ(dials, 1);
  h.fails->Del(D);
  QVNConn third("cid-3", h, ConnMode::SERVER_MODE, "1.1.1.1:1", D);
  third.PopulateServerConfigPolicyInfo("127.0.0.1", port);
  EXPECT_EQ(dials, 2);
}

TEST(BackendNameTest, OnlyPlainServerNamesFillThePlaceholders) {
  SteppingClock clock;
  Backend b{{"{{ .Name }}.{{.Domain}}", "8443"}, {}, {}};
  struct Case {
    std::string sni;
    std::string name;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"web.prod.example", "web.prod.example"},
      {"web", "web."},
      {"a-1.b-2", "a-1.b-2"},
      {"evil.com:80", ""},
      {"a/b.example", ""},
      {"{{.Name}}.x", ""},
      {"a b.example", ""},
      {"a..example", ""},
      {".example", ""},
      {"example.", ""},
      {std::string(64, 'a') + ".example", ""},
      {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
           std::string(60, 'd') + "." + std::string(60, 'e'),
       ""},
      {"caf\xc3\xa9.example", ""},
      {"a\nb.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni);
    QVNConn rec("cid", QvnConnHelpers{}, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.1:80");
    rec.FullServerName = c.sni;
    auto r = rec.BackendName(&b);
    EXPECT_EQ(r.value, c.name);
    EXPECT_EQ(bool(r.err), c.name.empty());
  }
  // The whitelist, overrides and other template actions.
  QVNConn rec("cid", QvnConnHelpers{}, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.1:80");
  rec.FullServerName = "web.prod.example";
  b.Whitelist = {"*.other.example"};
  EXPECT_EQ(rec.BackendName(&b).err.What(), "backend name web.prod.example is not whitelisted");
  b.Whitelist = {"*.prod.example"};
  b.DNSOverrides = {{"web.prod.example", "10.1.1.1"}};
  EXPECT_EQ(rec.BackendName(&b).value, "10.1.1.1");
  EXPECT_EQ(rec.BackendServerName(), "web.prod.example");
  b.Target.Name = "{{ .Env }}";
  EXPECT_TRUE(rec.BackendName(&b).err);
  b.Target.Name = "{{ .Name ";
  EXPECT_TRUE(rec.BackendName(&b).err);
  EXPECT_EQ(rec.BackendName(nullptr).err.What(), "nil backend spec arg");

  // Ports: out of range or unparsable fall back to the server address.
  for (const char* port : {"0", "65536", "+80", " 80", "80 "}) {
    QVNConn c("cid", QvnConnHelpers{}, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.1:80");
    auto spec = std::make_shared<ServiceSpec>();
    spec->Backend = std::make_shared<Backend>(Backend{{"backend", port}, {}, {}});
    c.SetSvcInfo(spec);
    EXPECT_TRUE(c.SetServerBackAddress()) << port;
    EXPECT_EQ(c.ServerBackAddress(), "10.0.0.1:80");
  }
}

// ---- The record's own parts

TEST(ProxiedStateTest, EntriesEndIntoAHistoryOfFive) {
  QVNProxiedState s;
  s.AddConnection("c:1", "p:1", "s:1");
  s.AddConnection("c:1", "", "");  // keeps the backend, replaces the server address
  s.SetException("c:1");
  s.SetNoTLS("c:1");
  s.ClientReadClosed("c:1");
  EXPECT_EQ(s.DumpInfo(), std::vector<std::string>{"Client c:1 w, Proxy p:1, Server  rw src IP exception"});
  for (int i = 0; i < 7; i++) {
    const std::string c = "c:" + std::to_string(10 + i);
    s.AddConnection(c, "p", "s");
    s.ClientClosed(c);
    s.BackendClosed(c);
  }
  auto t = s.DumpTerminated();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.front(), "Terminated Client c:12, Proxy p, Server s TLS");
  EXPECT_EQ(s.DumpInfo().size(), 1u);
  s.ClientClosed("nobody");
  s.AddConnection("", "p", "s");
  EXPECT_EQ(s.DumpInfo().size(), 1u);
}

// An entry keeps an IPv4 address and port in a few bytes, other text as given: the dump shows
// each exactly as it was given, while held and in the history.
TEST(ProxiedStateTest, AddressesComeBackAsGiven) {
  for (const std::string a :
       {"10.201.1.1:41234", "0.0.0.0:0", "255.255.255.255:65535", "[fd00::1]:443", "1.2.3.4:080",
        "01.2.3.4:80", "1.2.3.4:70000", "1.2.3.4:+80", "1.2.3.4:", "1.2.3.4", "host:80",
        "1.2.3.4:80 "}) {
    SCOPED_TRACE(a);
    QVNProxiedState s;
    s.AddConnection("c:1", a, a);
    EXPECT_EQ(s.DumpInfo(),
              std::vector<std::string>{"Client c:1 rw, Proxy " + a + ", Server " + a + " rw TLS"});
    s.ClientClosed("c:1");
    s.BackendClosed("c:1");
    EXPECT_EQ(s.DumpTerminated(), std::vector<std::string>{"Terminated Client c:1, Proxy " + a +
                                                           ", Server " + a + " TLS"});
    // The same text as the client's address: its entry is found again by it, and shown as given.
    s.AddConnection(a, "p:1", "s:1");
    s.SetNoTLS(a);
    EXPECT_EQ(s.DumpInfo(),
              std::vector<std::string>{"Client " + a + " rw, Proxy p:1, Server s:1 rw no TLS"});
    s.ClientClosed(a);
    s.BackendClosed(a);
    EXPECT_TRUE(s.DumpInfo().empty());
    EXPECT_EQ(s.DumpTerminated().back(),
              "Terminated Client " + a + ", Proxy p:1, Server s:1 no TLS");
  }
}

// The dump lists its entries in the order of the clients' address texts, whatever form each is
// kept in.
TEST(ProxiedStateTest, EntriesAreDumpedInTheOrderOfTheirTexts) {
  QVNProxiedState s;
  for (const std::string c : {"9.9.9.9:1", "host:1", "10.0.0.2:80", "10.0.0.10:80", "1.2.3.4:080",
                              "10.0.0.2:443", "2.0.0.1:5"})
    s.AddConnection(c, "", "s");
  std::vector<std::string> clients;
  for (const std::string& line : s.DumpInfo()) clients.push_back(line.substr(0, line.find(' ', 7)));
  EXPECT_EQ(clients, (std::vector<std::string>{"Client 1.2.3.4:080", "Client 10.0.0.10:80",
                                               "Client 10.0.0.2:443", "Client 10.0.0.2:80",
                                               "Client 2.0.0.1:5", "Client 9.9.9.9:1",
                                               "Client host:1"}));
}

TEST(ConnRecordTest, CloseRunsTheHookEvenWhenTheCloseFails) {
  struct Failing : StreamConn {
    util::Error Close() override { return util::Error("close failed"); }
    std::string LocalAddr() const override { return "l"; }
    std::string RemoteAddr() const override { return "r"; }
  };
  QVNConn rec("cid", QvnConnHelpers{}, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.1:80");
  EXPECT_EQ(rec.LocalAddr(), "");
  int hooked = 0;
  rec.SetConn(std::make_unique<Failing>());
  rec.SetCloseHook([&] { hooked++; });
  EXPECT_EQ(rec.Close().What(), "close failed");
  EXPECT_EQ(hooked, 1);

  // The authorised message follows the rules and the protocol.
  EXPECT_EQ(rec.AuthorizedMsg(), "Authorized Connection: TLS: Server 10.0.0.1:80");
  rec.SetL7Protocol("KAFKA");
  EXPECT_EQ(rec.AuthorizedMsg(), "Authorized Connection: TLS: Server 10.0.0.1:80");
  rec.SetAuthorizedRules({common::policy::Rules{}});
  EXPECT_EQ(rec.AuthorizedMsg(), "Authorized Connection: Kafka TLS: Server 10.0.0.1:80");
  rec.SetL7Protocol("grpc");
  EXPECT_EQ(rec.AuthorizedMsg(), "Authorized Connection: Unsupported L7 Policy: Server 10.0.0.1:80");

  // Health-check settings replace an earlier value only when usable.
  rec.SetHTTPHealthCheck(std::make_shared<HTTPHealthCheck>(HTTPHealthCheck{true, "/h", false}));
  rec.SetHTTPHealthCheck(std::make_shared<HTTPHealthCheck>(HTTPHealthCheck{false, "/x", false}));
  rec.SetHTTPHealthCheck(std::make_shared<HTTPHealthCheck>(HTTPHealthCheck{true, "", false}));
  EXPECT_EQ(rec.HTTPHealthCheck()->Path, "/h");

  // Source exceptions: addresses and networks.
  auto p = std::make_shared<PolicyObject>();
  p->Spec.Exception.SrcAddr = {"10.0.0.0/8", "1.1.1.2", "bad/cidr"};
  rec.SetPolicyObj(p);
  EXPECT_FALSE(rec.QvnServerException());
  p->Spec.Exception.SrcAddr.push_back("1.1.0.0/16");
  EXPECT_TRUE(rec.QvnServerException());
  EXPECT_FALSE(rec.QvnServerExceptionTLS());
}

// ---- Client roles

class FakeTokens : public TokenRolesSource {
 public:
  explicit FakeTokens(util::Clock& c) : clock(c) {}
  Cached Lookup(const std::string& t) override {
    auto it = cache.find(t);
    return it == cache.end() ? Cached{} : it->second;
  }
  void Insert(const std::string& t, TokenRoles r, DeviceInfoPtr d) override {
    r.RolesExpire = clock.Now() + 5min;
    cache[t] = {std::make_shared<const TokenRoles>(std::move(r)), d};
  }
  Computed SimpleRolesFromTokenClaims(const std::string& t) override {
    computed++;
    if (t == "claims.bad") return {{}, nullptr, util::Error("invalid claims argument")};
    auto d = std::make_shared<common::DeviceInfo>();
    d->DeviceID = "dev";
    d->Email = {"u@example.com"};
    return {{{"admin", "ops"}, {"id-a", "id-o"}, {7, 2}, {}}, d, {}};
  }
  util::Clock& clock;
  std::map<std::string, Cached> cache;
  int computed = 0;
};

class RolesCallback : public ProxyCallback {
 public:
  CallbackResult Callback(const std::string&, const std::string&) override { return {}; }
  void DeleteClientConn(const std::string&) override {}
  void DeleteClientConnNoTLS(const std::string&) override {}
  void DeleteConn(const std::string&) override {}
  void RecordClientConn(const std::string&, uint16_t, uint16_t, const X509*, const X509*,
                        const std::string&, const std::string&, const std::string&) override {}
  void RecordClientConnNoTLS(const std::string&) override {}
  void RecordConn(const std::string&, uint16_t, uint16_t, const X509*, const X509*,
                  const std::string&, const std::string&, const std::string&) override {}
  RolesResult RolesFromServiceAccount(const std::string& uri) override {
    if (uri == "spiffe://cluster/ns/default/sa/web") return {{"reader", "writer"}, {9, 9}, {"x", "y"}};
    return {};
  }
};

// A client certificate for `subject` with the alternative names `names`, signed by `ca`.
util::Result<Certificate> ClientCertWithNames(nk::testing::TestCA& ca, const std::string& subject,
                                          const std::string& names) {
  nk::testing::TempDir dir;
  const std::string key = dir.Path() + "/k.pem", csr = dir.Path() + "/r.csr";
  auto out = RunCommand({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-subj", subject,
                         "-addext", "subjectAltName=" + names, "-out", csr});
  if (out.status != 0) return {{}, util::Error("openssl req: " + out.text)};
  std::ifstream in(csr);
  auto signed_ = ca.Sign(std::string(std::istreambuf_iterator<char>(in), {}));
  if (signed_.err) return {{}, signed_.err};
  return X509KeyPair(signed_.cert, nk::testing::RunCommand({"cat", key}).text);
}

TEST(ClientRolesTest, RolesComeFromServiceAccountsNamesAndTokens) {
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  nk::testing::TestCA ca;
  // A client certificate with two units, URI names and DNS names of every shape.
  auto pair = ClientCertWithNames(
      ca, "/OU=web-name/OU=host-1/CN=Sorvel Client c1",
      "URI:spiffe://cluster/ns/default/sa/web,URI:spiffe://cluster/ns/x/sa/none,"
      "DNS:plain,DNS:2.a.b,DNS:-1.neg,DNS:x.skipped,DNS:claims.tok,DNS:claims.,DNS:claims.a.b,"
      "DNS:claims.bad");
  ASSERT_FALSE(pair.err) << pair.err.What();

  SteppingClock clock;
  auto tokens = std::make_shared<FakeTokens>(clock);
  QvnConnHelpers h;
  h.callback = std::make_shared<RolesCallback>();
  h.tokenRoles = tokens;
  h.clock = &clock;
  QVNConn rec("cid", h, ConnMode::SERVER_MODE, "1.1.1.1:1", "10.0.0.1:80");
  rec.PopulateClientRoles(pair.value.leaf.get());
  using R = common::NameVersionIDInfo;
  const std::vector<R> want = {{"reader", 0, ""}, {"writer", 0, ""}, {"plain", 0, ""},
                               {"a.b", 2, ""},    {"neg", -1, ""},   {"admin", 7, "id-a"},
                               {"ops", 2, "id-o"}};
  EXPECT_EQ(rec.ClientRoles, want);
  EXPECT_EQ(rec.ClientRoleMap(),
            (std::set<std::string>{"reader", "writer", "plain", "a.b", "neg", "admin", "ops"}));
  EXPECT_EQ(rec.ClientCN, "Sorvel Client c1");
  EXPECT_EQ(rec.ClientName, "web-name");
  EXPECT_EQ(rec.ClientHost, "host-1");
  ASSERT_TRUE(rec.UserDeviceInfo);
  EXPECT_EQ(rec.UserDeviceInfo->DeviceID, "dev");
  EXPECT_EQ(tokens->computed, 2);  // the good token and the bad one

  // Within 5 minutes the cached roles serve; after them they are computed again.
  clock.Sleep(4min);
  rec.PopulateClientRoles(pair.value.leaf.get());
  EXPECT_EQ(tokens->computed, 3);  // only the bad token again
  clock.Sleep(2min);
  rec.PopulateClientRoles(pair.value.leaf.get());
  EXPECT_EQ(tokens->computed, 5);  // refreshed, and the bad token
  EXPECT_EQ(rec.ClientRoles, want);

  // No certificate changes nothing.
  rec.PopulateClientRoles(nullptr);
  EXPECT_EQ(rec.ClientRoles, want);
}

// Which certificates may wait on the identity provider for their roles (those go to the pool;
// the others are read on the connection's loop).
TEST(ClientRolesTest, OnlyACertificateHoldingATokenMayWaitForItsRoles) {
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  nk::testing::TestCA ca;
  const struct {
    std::string names;
    bool token;
  } cases[] = {
      {"DNS:plain,DNS:2.a.b,URI:spiffe://cluster/ns/default/sa/web", false},
      {"DNS:claims,DNS:x.claims.y,DNS:claimsx.y", false},
      {"DNS:plain,DNS:claims.tok", true},
      {"DNS:claims.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    auto pair = ClientCertWithNames(ca, "/CN=Sorvel Client c1", c.names);
    ASSERT_FALSE(pair.err) << pair.err.What();
    EXPECT_EQ(QVNConn::HoldsTokenClaims(*pair.value.leaf), c.token);
  }
}

}  // namespace
}  // namespace nk::proxy
