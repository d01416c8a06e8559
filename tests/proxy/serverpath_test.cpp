// The server path end to end in network namespaces: a client namespace connected by a veth pair
// to a server host namespace, where the interception rules redirect the service address
// 10.77.2.1:80 to the proxy on 127.0.0.1:9999 and a backend listens on that address. curl and
// openssl s_client, with client certificates from a test CA, reach the backend through the proxy.
// The proxy's own connections to the backend are marked and kept in conntrack zone 1 as the
// agent's rules do, and the policy routing for transparent sockets is the proxy's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "badactor/badactor.h"
#include "common/service/service.h"
#include "ipset/ipset.h"
#include "nodekeep/rolesservices.h"
#include "nodekeep/security/tables.h"
#include "proxy/entry.h"
#include "proxy/httproute.h"
#include "proxy/serverstore.h"
#include "safe/container.h"
#include "testing/certs/testca.h"
#include "testing/fwfake/tool_paths.h"
#include "testing/l7http/doubles.h"
#include "testing/netns/mountns.h"
#include "testing/netns/netns.h"
#include "testing/netns/rig.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/proxy/droprule.h"
#include "tests/proxy/hostfacts.h"
#include "tests/proxy/pki.h"
#include "tests/proxy/tlsbackend.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using nk::testing::RunCommand;

constexpr const char* kService = "10.77.2.1";
constexpr const char* kClientIP = "10.77.1.2";

// What one idle connection may cost the proxy's process (measured: about 11 KiB; under ASan 23).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NK_SERVERPATH_SANITIZED 1
#endif
#endif
#ifdef NK_SERVERPATH_SANITIZED
constexpr long kIdleConnBytes = 64 << 10;
#undef NK_SERVERPATH_SANITIZED
#else
constexpr long kIdleConnBytes = 20 << 10;
#endif

class Attachments : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string& sid) const override {
    std::lock_guard lk(mu);
    auto it = m.find(sid);
    return it == m.end() ? PolicyList{} : it->second;
  }
  void Set(const std::string& sid, const std::string& pid, bool enforcing) {
    std::lock_guard lk(mu);
    if (pid.empty())
      m.erase(sid);
    else
      m[sid] = {{pid}, {1}, {enforcing}};
  }
  mutable std::mutex mu;
  std::map<std::string, PolicyList> m;
};

class Services : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override {
    std::lock_guard lk(mu);
    return specs;
  }
  std::mutex mu;
  std::vector<ServiceSpecPtr> specs;
};

// Policy evaluation for the tests: clients holding the role "web" are authorised until the
// policy is withdrawn; every event is kept.
class TestAuthz : public ServerAuthz {
 public:
  AuthResult PolicyCheck(QVNConn& c) override {
    if (c.ClientRoleMap().count("web") && !withdrawn) return {true, "", {}};
    return {false, "Unauthorized Roles", {}};
  }
  bool PolicyPoller(QVNConn&) override { return withdrawn.load(); }
  void CheckAuthorization(QVNConn& c) override {
    c.SetPolicyAuthorized(false);
    c.SetPolicyAuthMsg("Unauthorized Roles: policy withdrawn");
  }
  void EventAuth(QVNConn&, const std::string& msg) override { Add("auth " + msg); }
  void EventUnauth(QVNConn&, const std::string& msg) override { Add("unauth " + msg); }
  boost::asio::awaitable<bool> HealthCheck(QVNConn&, stream::Stream&, bool,
                                           l7parsers::Dialer&) override {
    co_return false;
  }
  boost::asio::awaitable<bool> PermissiveHealthCheck(QVNConn&,
                                                     std::unique_ptr<stream::Stream>&) override {
    co_return false;
  }
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // The events once `n` have arrived (at most 5 s), then cleared.
  std::vector<std::string> Take(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return events.size() >= n; });
    return std::exchange(events, {});
  }
  std::atomic<bool> withdrawn{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// The agent core as the server side sees it: the links the proxy derives from the connections it
// carries are kept.
class AcceptedLinks : public ProxyCallback {
 public:
  CallbackResult Callback(const std::string&, const std::string&) override { return {}; }
  std::optional<CallbackResult> AnswerAtOnce(const std::string&) override { return std::nullopt; }
  void DeleteClientConn(const std::string&) override {}
  void DeleteClientConnNoTLS(const std::string&) override {}
  void DeleteConn(const std::string& t) override {
    Add({"delete " + t});
    if (failDelete) throw std::runtime_error("boom");
  }
  void RecordClientConn(const std::string&, uint16_t, uint16_t, const X509*, const X509*,
                        const std::string&, const std::string&, const std::string&) override {}
  void RecordClientConnNoTLS(const std::string&) override {}
  void RecordConn(const std::string& t, uint16_t version, uint16_t cipher, const X509* client,
                  const X509* server, const std::string& clientID, const std::string&,
                  const std::string& serverID) override {
    Add({util::gofmt("record %s v=%x cipher=%v client=%v id=%s sid=%s", t, version, cipher != 0,
                     client != nullptr, clientID, serverID),
         server ? X509Ptr(X509_dup(server), X509_free) : X509Ptr(nullptr, X509_free)});
  }
  RolesResult RolesFromServiceAccount(const std::string&) override { return {}; }

  struct Entry {
    std::string text;
    X509Ptr server{nullptr, X509_free};  // a copy of the certificate served
  };
  void Add(Entry e) {
    std::lock_guard lk(mu);
    entries.push_back(std::move(e));
    cv.notify_all();
  }
  // The entries once `n` have arrived (at most 5 s), then cleared.
  std::vector<Entry> Take(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return entries.size() >= n; });
    return std::exchange(entries, {});
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;
  std::atomic<bool> failDelete{false};  // DeleteConn throws after it is noted
};

// The backend on 10.77.2.1:80 in the server host: answers each request with "ok" and keeps the
// connection until the client ends it; records the address each connection came from and the
// request line of each request.
class Backend {
 public:
  explicit Backend(const testnet::NetNs& ns) {
    fd_ = testnet::ListenIn(ns, kService, 80);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~Backend() {
    thread_.request_stop();
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::vector<std::string> Peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Every byte the backend received, in order.
  std::string Raw() {
    std::lock_guard lk(mu_);
    return raw_;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      {
        std::lock_guard lk(mu_);
        peers_.push_back(std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
      }
      conns_.emplace_back([this, c] {
        std::string got;
        char b[4096];
        for (;;) {
          const ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          got.append(b, size_t(n));
          {
            std::lock_guard lk(mu_);
            raw_.append(b, size_t(n));
          }
          if (got.find("\r\n\r\n") != std::string::npos) {
            {
              std::lock_guard lk(mu_);
              requests_.push_back(got.substr(0, got.find("\r\n")));
            }
            got.clear();
            const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
          }
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> peers_;
  std::vector<std::string> requests_;
  std::string raw_;
  std::vector<std::jthread> conns_;
  std::jthread thread_;
};

class ServerPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty() || !nk::testing::HaveOpenSSL()) return;
    rig_ = new testnet::Rig;
    const testnet::ClientHost ch = testnet::ClientAndHost(*rig_, {kClientIP}, {kService});
    client_ = ch.client;
    host_ = ch.host;
    if (host_) {
      // What the interception rules do for one service: redirect to the proxy, and keep the
      // proxy's own connections to the backend and the backend's answers in zone 1.
      rig_->Redirect(*host_, kService, 80);
      rig_->ProxyZoneRules(*host_);
      rig_->Iptables(*host_, std::string("-t raw -A OUTPUT -p tcp -s ") + kService +
                                 " --sport 80 -j CT --zone 1");
    }
    setupError = rig_->Error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    client_ = host_ = nullptr;
  }

  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    ASSERT_EQ(setupError, "");
    caFile = dir.Write("ca.pem", ca.CertPEM());
    ServerStoreEnv env;
    env.conns = conns;
    store = qvnServerConfigMap::New(env);
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyServerCACert({store, policies, proxied}, &info);
    for (const auto& [name, roles] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"good", {"3.web"}}, {"bad", {"3.db"}}}) {
      auto id = testing::Client(ca, name, roles);
      dir.Write(name + ".pem", id.cert);
      dir.Write(name + ".key", id.key);
    }
    AddService();
    common::SecurityPoliciesInfo p{.PolicyID = "p1",
                                   .PolicySpec = R"({"metadata":{"name":"p1"},"spec":{}})",
                                   .PolicyVersion = 1};
    policies->InsertPolicyInfo(&p);
  }
  // The service s1 on 10.77.2.1:80 with the health check in `hc`.
  void AddService() {
    auto r = keypair::Server("svc", {"s1"}, {common::kWorkloadServerName});
    nodekeep::UserProxyCertInfo m;
    m.IP = {std::string(kService) + ":80"};
    m.Cert = serviceCert = ca.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = "s1";
    m.ServiceName = "s1-svc";
    m.ContainerID = "c1";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = "c1";
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    if (!hc.Path.empty()) {
      // The container's registered service declares the health check.
      auto spec = std::make_shared<common::service::Info>();
      spec->Spec.HTTPSettings.HTTPHealthCheck = hc;
      m.Container->SetServiceInfo(spec);
    }
    ASSERT_FALSE(store->AddCertInfo(&m));
  }
  void TearDown() override { proxy.reset(); }

  // With `roots`, the proxy is made where that file stands over the system's trusted roots, and
  // runs where it does not.
  void StartProxy(std::function<void(ProxySettings&, ProxyServices&)> tune = {},
                  const std::string& roots = "") {
    ProxySettings s;
    s.threads = 2;
    // Long enough for a client process on a loaded machine to send its first bytes; the test of
    // silent clients shortens it.
    s.firstByte = 5s;
    s.recheck = 100ms;
    ProxyServices v;
    v.helpers.serverCerts = store;
    v.helpers.policies = policies;
    v.helpers.conns = conns;
    v.helpers.proxied = proxied;
    v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
    v.helpers.ap = ap;
    v.helpers.svcInfoer = svcs;
    v.helpers.fails = std::make_shared<failCache>();
    v.clients = testing::StoreWithFactsOf(*host_);
    v.authz = authz;
    // Every refusal after the first 100 ms counts as too many: the tarpit grows at once.
    limiter = std::make_shared<ct::RateLimiter>(0, 100ms, 2s, util::Clock::Real());
    v.limiter = limiter;
    if (tune) tune(s, v);
    proxy = host_->Call([&] {
      if (s.addressTransparency) {
        EXPECT_FALSE(EnsureTransparentRouting());
      }
      std::unique_ptr<Proxy> p;
      if (roots.empty()) {
        p = std::make_unique<Proxy>(s, v);
      } else {
        testnet::BindsHere binds({testnet::TrustedRoot(roots)});
        EXPECT_FALSE(binds.err()) << binds.err().What();
        p = std::make_unique<Proxy>(s, v);
      }
      EXPECT_FALSE(p->Listen());
      p->Start();
      return p;
    });
  }

  // Attaches "p3" to s1, enforcing: by default an HTTP policy that lets the role "web" read "/open"
  // alone, or the policy `spec`. Then starts the proxy with the real policy evaluation and HTTP
  // route, both reporting to `q`.
  void StartHTTPPolicyProxy(const util::ChanPtr<SecEventPtr>& q,
                            const std::shared_ptr<l7http::L7HttpStatsMap>& stats,
                            const l7http::Options& http,
                            const std::string& spec = R"({"metadata":{"name":"p3"},"spec":{
                                     "options":{"l7_protocol":"HTTP"},"access":[
                                     {"roles":["web"],"rules":{"l7_access":[
                                       {"resources":["/open"],"actions":["READ"]}]}}]}})") {
    common::SecurityPoliciesInfo p{.PolicyID = "p3", .PolicySpec = spec, .PolicyVersion = 1};
    policies->InsertPolicyInfo(&p);
    ap->Set("s1", "p3", true);
    auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                                 util::Clock::Real());
    StartProxy([&](ProxySettings& s, ProxyServices& v) {
      s.addressTransparency = false;
      v.authz = std::make_shared<PolicyEvaluation>(q, access);
      v.l7 = std::make_shared<HTTPRoute>(
          HTTPRoute::Deps{q, access, std::make_shared<nk::testing::NoLogin>(), stats, http});
    });
  }

  nk::testing::Output InClient(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", client_->Name(), "timeout", "20"});
    return RunCommand(argv);
  }
  nk::testing::Output Curl(const std::string& who, const std::string& scheme = "https") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
    if (scheme == "https") {
      argv.insert(argv.end(), {"--cacert", caFile, "--resolve",
                               std::string(common::kWorkloadServerName) + ":80:" + kService});
      if (!who.empty())
        argv.insert(argv.end(), {"--cert", dir.Path() + "/" + who + ".pem", "--key",
                                 dir.Path() + "/" + who + ".key"});
      argv.push_back(std::string("https://") + common::kWorkloadServerName + ":80/");
    } else {
      argv.push_back(std::string("http://") + kService + ":80/");
    }
    return InClient(argv);
  }

  // A raw TLS client in the client namespace holding `who`'s certificate: sends `bytes` to the
  // service and returns every byte it reads until the connection ends (at most 10 s).
  std::string TLSExchange(const std::string& who, const std::string& bytes) {
    const std::string cert = dir.Path() + "/" + who + ".pem", key = dir.Path() + "/" + who + ".key";
    return client_->Call([&] {
      std::string out;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(80);
      inet_pton(AF_INET, kService, &a.sin_addr);
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_tlsext_host_name(ssl, common::kWorkloadServerName);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) &&
          SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.data(), int(bytes.size())) > 0) {
        char b[16384];
        for (int n; (n = SSL_read(ssl, b, sizeof b)) > 0;) out.append(b, size_t(n));
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      return out;
    });
  }

  static inline testnet::Rig* rig_ = nullptr;
  static inline testnet::NetNs *client_ = nullptr, *host_ = nullptr;
  static inline std::string setupError;
  nk::testing::TestCA ca;
  nk::testing::TempDir dir;
  std::string caFile;
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  std::shared_ptr<DecodedPolicyMap> policies = std::make_shared<DecodedPolicyMap>();
  std::shared_ptr<QVNProxiedState> proxied = std::make_shared<QVNProxiedState>();
  std::shared_ptr<qvnServerConfigMap> store;
  std::string serviceCert;              // PEM
  common::service::HTTPHealthCheck hc;  // of the service's container; none when its path is ""
  std::shared_ptr<Attachments> ap = std::make_shared<Attachments>();
  std::shared_ptr<Services> svcs = std::make_shared<Services>();
  std::shared_ptr<TestAuthz> authz = std::make_shared<TestAuthz>();
  std::shared_ptr<ct::RateLimiter> limiter;
  std::unique_ptr<Proxy> proxy;
};

TEST_F(ServerPathTest, MutualTLSReachesTheBackendFromTheClientsOwnAddress) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  nk::testing::LogCapture logs;
  auto links = std::make_shared<AcceptedLinks>();
  StartProxy([&](ProxySettings&, ProxyServices& v) { v.helpers.callback = links; });
  auto out = Curl("good");
  EXPECT_EQ(out.text, "ok") << out.text;
  const auto events = authz->Take(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("auth ")) << events[0];
  const auto peers = backend.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].starts_with(std::string(kClientIP) + ":")) << peers[0];
  // The accepted link is recorded with the handshake's details and the certificate this side
  // served, under the proxy's own connection to the backend, and removed when it ends.
  const auto recorded = links->Take(2);
  ASSERT_EQ(recorded.size(), 2u);
  const std::string key = peers[0] + "/" + kService + ":80";
  EXPECT_EQ(recorded[0].text, "record " + key + " v=303 cipher=true client=true id=good sid=c1");
  ASSERT_TRUE(recorded[0].server);
  EXPECT_EQ(X509_cmp(recorded[0].server.get(), keypair::PEMtoCertificate(serviceCert).value.get()),
            0);
  EXPECT_EQ(recorded[1].text, "delete " + key);
  // The addresses the log lines give are those the connection was set up with, as the backend
  // saw them.
  ASSERT_TRUE(logs.Wait("PROXY Closed backend read: ")) << logs.Text();
  const std::string text = logs.Text();
  EXPECT_NE(text.find("accepted connection from " + std::string(kClientIP) + ":"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("PROXY Closed backend read: TCP: Local: " + peers[0] +
                      " Remote: " + std::string(kService) + ":80"),
            std::string::npos)
      << text;
  // The client's side is half-closed as its record: named by its label, client->server.
  ASSERT_TRUE(logs.Wait("PROXY Closed frontend and backend")) << logs.Text();
  const std::string label = peers[0] + "->" + std::string(kService) + ":80";
  const std::string all = logs.Text();
  EXPECT_NE(all.find("PROXY Closed frontend read: Noop QVN (TLS?): " + label), std::string::npos)
      << all;
  EXPECT_NE(all.find("PROXY Closed frontend write: CloseWrite QVN TLS connection: " + label),
            std::string::npos)
      << all;
  // The routing is added once: a second start finds it in place.
  EXPECT_FALSE(host_->Call([] { return EnsureTransparentRouting(); }));
  auto rules = RunCommand({"ip", "-n", host_->Name(), "rule", "show"});
  EXPECT_EQ(std::count(rules.text.begin(), rules.text.end(), '\n'), 4) << rules.text;
}

// Every route of the carrying ends its connection whole: the splice's close before the
// connection's own last line, given once; the link taken back; the state dump's entry closed; the
// destination's count and the accounting given back. With a share of one connection per source,
// the second connection of a row is served only if the first gave its share back.
// A service whose backend speaks TLS: the proxy names the configured backend to it (the name the
// DNS override maps to the backend's address) and checks the backend's certificate against that
// name with the agent's CA, so a backend holding a certificate for another name is refused.
TEST_F(ServerPathTest, ATLSBackendIsGivenAndHeldToTheConfiguredName) {
  constexpr const char* kBackendName = "backend.test";
  struct Case {
    const char* name;
    const char* certFor;  // the name in the backend's certificate
    bool carried;
  } cases[] = {{"certificate for the configured name", kBackendName, true},
               {"certificate for another name", "other.test", false}};
  ap->Set("s1", "p1", true);
  {
    std::lock_guard lk(svcs->mu);
    svcs->specs = {testing::TLSBackendService("s1-svc", kBackendName, kService)};
  }
  StartProxy([&](ProxySettings&, ProxyServices& v) {
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyClientCACert(*v.clients, &info);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = keypair::Server("backend", {"b1"}, {c.certFor});
    testing::NamedTLSBackend backend(*host_, kService, ca.Sign(r.csr).cert, r.key);
    ASSERT_TRUE(backend.ok());
    nk::testing::LogCapture logs;
    auto out = Curl("good");
    // The name reaches the backend either way; only its certificate decides.
    EXPECT_EQ(backend.Names(), std::vector<std::string>{kBackendName});
    if (c.carried) {
      EXPECT_EQ(out.text, "ok") << out.text;
      ASSERT_TRUE(logs.Wait("backend TLS handshake succeeded")) << logs.Text();
      EXPECT_NE(logs.Text().find(std::string("SNI='") + kBackendName + "'"), std::string::npos);
    } else {
      EXPECT_NE(out.text, "ok");
      // Refused at the name check: the same CA signed both certificates.
      ASSERT_TRUE(logs.Wait("failed TLS handshake ")) << logs.Text();
      EXPECT_NE(logs.Text().find("certificate verify failed"), std::string::npos) << logs.Text();
      EXPECT_EQ(logs.Text().find("backend TLS handshake succeeded"), std::string::npos);
    }
  }
}

// A TLS backend is verified as its target says: not at all; against the system's trusted roots,
// as they were when the proxy was made (the test's own root stands over the system's while it is
// made, not while it runs); against the agent pool; or, while there is no pool, against the
// system's roots with a warning.
TEST_F(ServerPathTest, ATLSBackendIsVerifiedAsItsTargetSays) {
  constexpr const char* kBackendName = "backend.test";
  nk::testing::TestCA systemRoot("Backend Test System Root"), stranger("Backend Test Stranger");
  const std::string rootFile = dir.Write("system-root.pem", systemRoot.CertPEM());
  enum Signer { System, Agent, Stranger };
  struct Case {
    const char* name;
    bool insecure, clientCertificate, pool;
    Signer signer;
    bool carried, warned;
  } cases[] = {
      {"not verified, a stranger's certificate", true, false, false, Stranger, true, false},
      {"system roots, a certificate of theirs", false, false, false, System, true, false},
      {"system roots, the agent CA's certificate", false, false, false, Agent, false, false},
      {"agent pool, the agent CA's certificate", false, true, true, Agent, true, false},
      {"agent pool, a stranger's certificate", false, true, true, Stranger, false, false},
      {"no agent pool yet, a certificate of the system's", false, true, false, System, true, true},
      {"no agent pool yet, the agent CA's certificate", false, true, false, Agent, false, true},
  };
  ap->Set("s1", "p1", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.reset();
    auto spec = testing::TLSBackendService("s1-svc", kBackendName, kService);
    auto b = std::make_shared<nk::proxy::Backend>(*spec->Backend);
    b->Target.TLSInsecure = c.insecure;
    b->Target.ClientCertificate = c.clientCertificate;
    spec->Backend = b;
    {
      std::lock_guard lk(svcs->mu);
      svcs->specs = {spec};
    }
    StartProxy(
        [&](ProxySettings&, ProxyServices& v) {
          common::CACertInfo info{ca.CertPEM(), "cluster"};
          if (c.pool) ApplyClientCACert(*v.clients, &info);
        },
        rootFile);
    nk::testing::TestCA& signer = c.signer == System  ? systemRoot
                                  : c.signer == Agent ? ca
                                                      : stranger;
    auto r = keypair::Server("backend", {"b1"}, {kBackendName});
    testing::NamedTLSBackend backend(*host_, kService, signer.Sign(r.csr).cert, r.key);
    ASSERT_TRUE(backend.ok());
    nk::testing::LogCapture logs;
    auto out = Curl("good");
    if (c.carried) {
      EXPECT_EQ(out.text, "ok") << out.text;
      ASSERT_TRUE(logs.Wait("backend TLS handshake succeeded")) << logs.Text();
    } else {
      EXPECT_NE(out.text, "ok");
      ASSERT_TRUE(logs.Wait("failed TLS handshake ")) << logs.Text();
      EXPECT_NE(logs.Text().find("certificate verify failed"), std::string::npos) << logs.Text();
    }
    EXPECT_EQ(logs.Text().find("CCTRL nodekeep cert pool is empty") != std::string::npos, c.warned)
        << logs.Text();
  }
}

// A TLS backend that takes the connection and never answers the handshake is given up at the
// handshake's deadline, and the client closed.
TEST_F(ServerPathTest, ASilentTLSBackendIsGivenUpAtTheHandshakeDeadline) {
  ap->Set("s1", "p1", true);
  {
    std::lock_guard lk(svcs->mu);
    svcs->specs = {testing::TLSBackendService("s1-svc", "backend.test", kService)};
  }
  StartProxy([&](ProxySettings& s, ProxyServices&) { s.backendHandshake = 1s; });
  // Connections wait in the backlog, accepted by the kernel and never read.
  const int silent = testnet::ListenIn(*host_, kService, 80);
  ASSERT_GE(silent, 0);
  nk::testing::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto out = Curl("good");
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_NE(out.text, "ok");
  ASSERT_TRUE(logs.Wait("failed TLS handshake ")) << logs.Text();
  EXPECT_NE(logs.Text().find("timed out"), std::string::npos) << logs.Text();
  EXPECT_LT(took, 8s) << "curl gives up after 10 s";
}

// The agent's own certificate and pool are those of the moment a backend connection is made: a
// connection after a change presents the new certificate and trusts the new pool only.
TEST_F(ServerPathTest, ATLSBackendMeetsTheAgentsCurrentCertificateAndPool) {
  constexpr const char* kBackendName = "backend.test";
  ap->Set("s1", "p1", true);
  {
    std::lock_guard lk(svcs->mu);
    svcs->specs = {testing::TLSBackendService("s1-svc", kBackendName, kService)};
  }
  std::shared_ptr<qvnClientConfigMap> clients;
  StartProxy([&](ProxySettings&, ProxyServices& v) {
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyClientCACert(*v.clients, &info);
    clients = v.clients;
  });
  // The agent's own client certificate, as the agent core stores it.
  auto own = [&](const std::string& name) {
    auto id = testing::Client(ca, name);
    nodekeep::UserProxyCertInfo m;
    m.Client = true;
    m.Nodekeep = true;
    m.Cert = id.cert;
    m.Priv = id.key;
    m.ContainerID = "agent";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = "agent";
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    ASSERT_FALSE(clients->Add(&m));
  };
  // One connection to a backend whose certificate `signer` signed: the client certificate it
  // was shown ("" for none), or "refused".
  auto connect = [&](nk::testing::TestCA& signer) -> std::string {
    auto r = keypair::Server("backend", {"b1"}, {kBackendName});
    testing::NamedTLSBackend backend(*host_, kService, signer.Sign(r.csr).cert, r.key);
    EXPECT_TRUE(backend.ok());
    nk::testing::LogCapture logs;
    auto out = Curl("good");
    if (out.text != "ok") {
      EXPECT_TRUE(logs.Wait("failed TLS handshake ")) << logs.Text();
      return "refused";
    }
    auto names = backend.ClientNames();
    return names.size() == 1 ? names[0] : "handshakes: " + std::to_string(names.size());
  };
  EXPECT_EQ(connect(ca), "");
  own("agent-1");
  EXPECT_EQ(connect(ca), "Sorvel Client agent-1");
  own("agent-2");
  EXPECT_EQ(connect(ca), "Sorvel Client agent-2");
  // A new CA: the pool made from it trusts its backends, and no longer the old CA's.
  nk::testing::TestCA next("Nodekeep Test Root 2");
  common::CACertInfo info{next.CertPEM(), "cluster"};
  ApplyClientCACert(*clients, &info);
  EXPECT_EQ(connect(ca), "refused");
  EXPECT_EQ(connect(next), "Sorvel Client agent-2");
}

TEST_F(ServerPathTest, EveryCarriedConnectionEndsWhole) {
  common::SecurityPoliciesInfo p{.PolicyID = "p3",
                                 .PolicySpec = R"({"metadata":{"name":"p3"},"spec":{
                                   "options":{"l7_protocol":"HTTP"},"access":[
                                   {"roles":["web"],"rules":{"l7_access":[
                                     {"resources":["/"],"actions":["READ"]}]}}]}})",
                                 .PolicyVersion = 1};
  policies->InsertPolicyInfo(&p);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  enum Kind { Splice, HTTP, Probe };
  // The probe row's lifetime cap: long past its request, short enough to wait out.
  constexpr auto kProbeCap = 2s;
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {{"mutual TLS, splice", Splice},
               {"mutual TLS, HTTP route", HTTP},
               {"plain permissive, health-check route", Probe}};
  const std::string sa = std::string(kService) + ":80";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    proxy.reset();
    if (tc.kind == Probe) {
      hc.Enabled = true;
      hc.Path = "/healthz";
      AddService();
    }
    ap->Set("s1", tc.kind == HTTP ? "p3" : "p1", tc.kind != Probe);
    auto links = std::make_shared<AcceptedLinks>();
    auto q = util::MakeChan<SecEventPtr>(64);
    auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                                 util::Clock::Real());
    nk::testing::LogCapture logs;
    StartProxy([&](ProxySettings& s, ProxyServices& v) {
      s.addressTransparency = false;
      s.maxConnsPerSource = 1;
      s.report = 100ms;  // a re-check left running after the end would report again and again
      // A lifetime cap left running after the end would close the connection a second time.
      if (tc.kind == Probe) s.maxSessionTimeout = kProbeCap;
      v.helpers.callback = links;
      if (tc.kind == HTTP) {
        v.authz = std::make_shared<PolicyEvaluation>(q, access);
        v.l7 = std::make_shared<HTTPRoute>(
            HTTPRoute::Deps{q,
                            access,
                            std::make_shared<nk::testing::NoLogin>(),
                            std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now()),
                            {}});
      }
    });
    std::chrono::steady_clock::time_point lastStart;
    for (int run = 0; run < 2; run++) {
      SCOPED_TRACE(run);
      lastStart = std::chrono::steady_clock::now();
      const auto out = tc.kind == Probe ? Curl("", "http") : Curl("good");
      EXPECT_EQ(out.text, "ok");
      for (int i = 0; i < 250 && proxy->Active() > 0; i++) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(proxy->Active(), 0u);
    }
    // Lines reach the capture a little after they are written.
    std::string text;
    size_t closed = 0, last = 0;
    for (int i = 0; i < 250 && closed < 2; i++) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      text = logs.Text();
      closed = 0;
      for (size_t at = text.find("] closed connection"); at != std::string::npos;
           at = text.find("] closed connection", at + 1))
        closed++, last = at;
    }
    EXPECT_EQ(closed, 2u) << text;
    if (tc.kind == Probe) {
      std::this_thread::sleep_until(lastStart + kProbeCap + 300ms);
      text = logs.Sync();
      EXPECT_EQ(text.find("maximum session timeout exceeded"), std::string::npos) << text;
      EXPECT_EQ(logs.Count("] closed connection"), 2) << text;
    }
    EXPECT_EQ(text.find("connection task failed"), std::string::npos) << text;
    if (tc.kind != HTTP) {  // the HTTP row's events go to its own evaluation
      authz->Take(0);
      std::this_thread::sleep_for(350ms);
      for (const auto& e : authz->Take(0)) EXPECT_EQ(e.find("PERIODIC"), std::string::npos) << e;
    }
    if (tc.kind != HTTP) {
      EXPECT_LT(text.rfind("PROXY Closed frontend and backend"), last) << text;
    }
    if (tc.kind != Probe) {
      const auto recorded = links->Take(4);
      ASSERT_EQ(recorded.size(), 4u);
      for (size_t i = 0; i < 4; i += 2) {
        const std::string& r = recorded[i].text;
        ASSERT_TRUE(r.starts_with("record ")) << r;
        EXPECT_EQ(recorded[i + 1].text, "delete " + r.substr(7, r.find(' ', 7) - 7));
      }
    }
    for (const auto& line : proxied->DumpInfo())
      EXPECT_EQ(line.find(kClientIP), std::string::npos) << line;
    bool terminated = false;
    for (const auto& line : proxied->DumpTerminated())
      terminated |= line.starts_with("Terminated Client " + std::string(kClientIP) + ":");
    EXPECT_TRUE(terminated);
    EXPECT_EQ(proxy->services().helpers.dstTrack->Count(sa), 0);
  }
}

// An end step of a carried connection that throws (the core failing to take back its link) is
// logged; the steps after it still run and the proxy serves the next connection.
TEST_F(ServerPathTest, AFailingEndStepIsLoggedAndTheProxyServesOn) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  nk::testing::LogCapture logs;
  auto links = std::make_shared<AcceptedLinks>();
  links->failDelete = true;
  StartProxy([&](ProxySettings&, ProxyServices& v) { v.helpers.callback = links; });
  EXPECT_EQ(Curl("good").text, "ok");
  ASSERT_TRUE(logs.Wait("EROR PROXY connection task failed: boom")) << logs.Text();
  for (int i = 0; i < 100 && proxy->Active() > 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(proxy->Active(), 0u);
  // The destination's count went down after the failed step.
  EXPECT_EQ(proxy->services().helpers.dstTrack->Count(std::string(kService) + ":80"), 0);
  const auto recorded = links->Take(2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[1].text.starts_with("delete ")) << recorded[1].text;
  links->failDelete = false;
  EXPECT_EQ(Curl("good").text, "ok");
}

// A proxy destroyed while it carries a connection from an outside source: what the carried
// connection holds of the proxy's accounting is given back while the proxy is still whole (the
// sanitizer builds see a release into freed members).
TEST_F(ServerPathTest, AProxyGoesWithAConnectionCarried) {
  ap->Set("s1", "", false);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  nk::testing::LogCapture logs;
  StartProxy([](ProxySettings& s, ProxyServices&) { s.addressTransparency = false; });
  const int fd = client_->Call([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, kService, &a.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::write(fd, req.data(), req.size());
    return fd;
  });
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char b[512];
  const ssize_t n = ::read(fd, b, sizeof b);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(b, size_t(n)).find("ok"), std::string::npos);
  ASSERT_TRUE(logs.Wait("calling fuse")) << logs.Text();
  EXPECT_EQ(proxy->Active(), 1u);
  proxy.reset();
}

// The proxy's own SYNs to the backend are dropped: the transparent connect ends at the dial
// limit instead of waiting out the system's SYN retries (over two minutes).
TEST_F(ServerPathTest, ATransparentConnectToASilentBackendEndsAtTheDialLimit) {
  ap->Set("s1", "p1", true);
  testing::DroppedProxySyns drop(host_->Name(), kService);
  nk::testing::LogCapture logs;
  StartProxy([](ProxySettings& s, ProxyServices&) { s.plainDial = 300ms; });
  EXPECT_NE(Curl("good").text, "ok");
  // Without the limit the line comes only after the SYN retries, long after this wait.
  EXPECT_TRUE(logs.Wait("failed to dial server backend")) << logs.Text();
  EXPECT_NE(logs.Text().find("failed Connect: i/o timeout"), std::string::npos) << logs.Text();
}

TEST_F(ServerPathTest, AnEnforcingRefusalWritesNothingAndIsTarpitted) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  StartProxy([&](ProxySettings& s, ProxyServices& v) {
    s.addressTransparency = false;
    // Every refusal after the first counts as too many, however quickly the three follow each
    // other: with the fixture's 100 ms window a fast machine refuses all three within one window
    // and the delay stays 0.
    v.limiter = limiter = std::make_shared<ct::RateLimiter>(0, 1us, 2s, util::Clock::Real());
  });
  for (int i = 0; i < 3; i++) {
    // s_client completes the handshake, then reads: the proxy closes without a byte.
    auto out = InClient({"openssl", "s_client", "-connect", std::string(kService) + ":80",
                         "-CAfile", caFile, "-cert", dir.Path() + "/bad.pem", "-key",
                         dir.Path() + "/bad.key", "-noservername", "-quiet"});
    EXPECT_EQ(out.text.find("HTTP"), std::string::npos) << out.text;
  }
  const auto events = authz->Take(3);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_TRUE(e.starts_with("unauth Unauthorized Roles: 10.77.1.2:")) << e;
    EXPECT_TRUE(e.ends_with("->10.77.2.1:80")) << e;
  }
  EXPECT_TRUE(backend.Peers().empty());
  // Every refusal went through the limiter under "default".
  auto rec = limiter->RecordForTest("default");
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->delay, util::Duration{});
}

// The agent's own policy evaluation behind the server path: an enforcing policy that grants the
// role "web" admits the client whose certificate holds it and refuses the one holding "db"; each
// decision reaches the security-event queue.
TEST_F(ServerPathTest, TheRealPolicyAdmitsTheRoleItGrantsAndRefusesOthers) {
  common::SecurityPoliciesInfo p{.PolicyID = "p2",
                                 .PolicySpec = R"({"metadata":{"name":"p2"},"spec":{"access":[
                                   {"roles":["web"],"rules":{}}]}})",
                                 .PolicyVersion = 1};
  policies->InsertPolicyInfo(&p);
  ap->Set("s1", "p2", true);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  auto q = util::MakeChan<SecEventPtr>(16);
  auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                               util::Clock::Real());
  StartProxy([&](ProxySettings& s, ProxyServices& v) {
    s.addressTransparency = false;
    v.authz = std::make_shared<PolicyEvaluation>(q, access);
  });
  // Each event is queued before the client hears anything back.
  auto next = [&q] {
    auto e = q->try_recv();
    return e ? (*e)->EventAction : std::string("none");
  };
  EXPECT_EQ(Curl("good").text, "ok");
  EXPECT_EQ(next(), "authorized");
  EXPECT_NE(Curl("bad").text, "ok");
  EXPECT_EQ(next(), "unauthorized");
  EXPECT_EQ(backend.Peers().size(), 1u);
  EXPECT_FALSE(q->try_recv());
}

// Under a permissive policy a plain client may be the service's HTTP health check: its first
// bytes are peeked at to tell, and must still reach the backend ahead of the rest.
TEST_F(ServerPathTest, APermissiveProbeReachesTheBackendWithTheBytesPeekedAt) {
  hc.Enabled = true;
  hc.Path = "/healthz";
  AddService();
  ap->Set("s1", "p1", false);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  auto q = util::MakeChan<SecEventPtr>(16);
  auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                               util::Clock::Real());
  StartProxy([&](ProxySettings& s, ProxyServices& v) {
    s.addressTransparency = false;
    v.authz = std::make_shared<PolicyEvaluation>(q, access);
  });
  const std::string url = std::string("http://") + kService + ":80";
  EXPECT_EQ(InClient({"curl", "-sS", "--max-time", "5", url + "/healthz"}).text, "ok");
  EXPECT_FALSE(q->try_recv());  // a probe is not reported
  // Anything else is carried too (permissive), and reported as unauthorised.
  EXPECT_EQ(InClient({"curl", "-sS", "--max-time", "5", url + "/other"}).text, "ok");
  auto e = q->try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->EventAction, "unauthorized");
}

TEST_F(ServerPathTest, PlainAndBareClientsFollowTheReasonTable) {
  struct Case {
    const char* name;
    std::string policy;  // attached policy, "" for none
    bool enforcing;
    bool silent;  // the client sends nothing: the bare branch
    bool carried;
    std::string event;
  } cases[] = {
      {"plain enforcing", "p1", true, false, false, "unauth Non-TLS Connection: "},
      {"plain permissive", "p1", false, false, true,
       "unauth Non-TLS Connection and Not Server IP Exception: "},
      {"plain no policy", "", false, false, true,
       "auth Non-TLS Connection and No Attached Policy: "},
      {"bare enforcing", "p1", true, true, false, "unauth Non-TLS Connection: "},
      {"bare permissive", "p1", false, true, true,
       "unauth Non-TLS Connection and Not Server IP Exception: "},
  };
  Backend backend(*host_);
  // A plain client judged silent on a loaded machine meets the same row of the table.
  StartProxy([](ProxySettings& s, ProxyServices&) {
    s.addressTransparency = false;
    s.firstByte = 300ms;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ap->Set("s1", c.policy, c.enforcing);
    const size_t before = backend.Peers().size();
    if (c.silent) {
      // A client that says nothing past the first-byte wait, then sends its request.
      auto out = InClient({"bash", "-c",
                           "exec 3<>/dev/tcp/" + std::string(kService) +
                               "/80; sleep 1; printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' "
                               ">&3; timeout 2 cat <&3"});
      EXPECT_EQ(out.text.find("200 OK") != std::string::npos, c.carried) << out.text;
    } else {
      auto out = Curl("", "http");
      EXPECT_EQ(out.text == "ok", c.carried) << out.text;
    }
    const auto events = authz->Take(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(c.event)) << events[0];
    EXPECT_EQ(backend.Peers().size() > before, c.carried);
  }
}

TEST_F(ServerPathTest, AWithdrawnPolicyClosesACarriedConnectionAtTheNextPoll) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  StartProxy();
  std::thread withdraw([&] {
    authz->Take(1);  // the accept-time event: the connection is being carried
    authz->withdrawn = true;
  });
  // s_client keeps the connection open while its input stays open; the re-check ends it.
  auto start = std::chrono::steady_clock::now();
  auto out = InClient({"sh", "-c",
                       "openssl s_client -connect " + std::string(kService) + ":80 -CAfile " +
                           caFile + " -cert " + dir.Path() + "/good.pem -key " + dir.Path() +
                           "/good.key -noservername -quiet -ign_eof < /dev/null"});
  withdraw.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s) << out.text;
  const auto events = authz->Take(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "unauth Unauthorized Roles: policy withdrawn");
}

// The connections of one loop are re-checked together: a policy change closes each one held at
// the next poll, also after a connection between them has ended.
TEST_F(ServerPathTest, AWithdrawnPolicyClosesEveryConnectionOfALoop) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  StartProxy([](ProxySettings& s, ProxyServices&) { s.threads = 1; });
  // Held until the proxy closes it, or (held = false) closed by the client once the test makes
  // the file `release`.
  const std::string release = dir.Path() + "/release";
  auto client = [&](bool held) {
    const std::string s_client = "openssl s_client -connect " + std::string(kService) +
                                 ":80 -CAfile " + caFile + " -cert " + dir.Path() +
                                 "/good.pem -key " + dir.Path() + "/good.key -noservername -quiet";
    return InClient({"sh", "-c",
                     held ? s_client + " -ign_eof < /dev/null"
                          : "while [ ! -e " + release + " ]; do sleep 0.05; done | " + s_client +
                                " -no_ign_eof"});
  };
  auto waitActive = [&](size_t n) {
    for (int i = 0; i < 250 && proxy->Active() != n; i++) std::this_thread::sleep_for(20ms);
    return proxy->Active();
  };
  // Held, ended, held: the one that ends leaves the middle of the loop's queues.
  std::thread first([&] { client(true); });
  ASSERT_EQ(waitActive(1), 1u);
  std::thread middle([&] { client(false); });
  ASSERT_EQ(waitActive(2), 2u);
  std::thread last([&] { client(true); });
  ASSERT_EQ(waitActive(3), 3u);
  std::ofstream(release).put('\n');
  middle.join();
  ASSERT_EQ(waitActive(2), 2u);
  EXPECT_EQ(authz->Take(3).size(), 3u);  // each admitted
  const auto start = std::chrono::steady_clock::now();
  authz->withdrawn = true;
  first.join();
  last.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(waitActive(0), 0u);
  const auto events = authz->Take(2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "unauth Unauthorized Roles: policy withdrawn"),
            2)
      << ::testing::PrintToString(events);
}

// A destination whose certificate is not filed (yet) falls back to plain TCP, decided as a
// connection without a policy. Where the agent's registered services put a service at that
// address under an enforcing attachment the client is refused instead, whether the wait for the
// certificate times out or the fail cache ends it at once; a permissive attachment stays
// permissive.
TEST_F(ServerPathTest, AnUnfiledDestinationOfAnEnforcingServiceIsRefused) {
  ServerStoreEnv env;
  env.conns = conns;
  store = qvnServerConfigMap::New(env);  // without s1's certificate
  common::CACertInfo info{ca.CertPEM(), "cluster"};
  ApplyServerCACert({store, policies, proxied}, &info);
  auto tables = std::make_shared<nodekeep::security::Tables>(nullptr, nullptr);
  auto spec = std::make_shared<common::service::Info>();
  spec->Metadata.Name = "s1";
  spec->Spec.Attributes.FrontendAddresses = {{kService, "80"}};
  tables->services.Insert("s1", std::make_shared<common::service::ExpandedServiceInfo>(
                                    common::service::ExpandedServiceInfo{spec, nullptr}));
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  StartProxy([&](ProxySettings&, ProxyServices& v) {
    v.helpers.svcInfoer = std::make_shared<nodekeep::AgentServiceInfoer>(
        tables, std::make_shared<nodekeep::security::AttachPolicyMapInfo>());
  });
  struct Case {
    const char* name;
    bool enforcing;
    bool carried;
  } cases[] = {
      {"enforcing, the wait times out", true, false},
      {"permissive, from the fail cache", false, true},
      {"enforcing, from the fail cache", true, false},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ap->Set("s1", "p1", c.enforcing);
    nk::testing::LogCapture logs;
    const auto out = Curl("", "http");
    EXPECT_EQ(out.text == "ok", c.carried) << out.text;
    seen += c.carried ? 1 : 0;
    EXPECT_EQ(backend.Peers().size(), seen);
    if (!c.carried) {
      EXPECT_TRUE(logs.Wait("] PCTRL service ID s1 at " + std::string(kService) +
                            ":80 has an enforcing attachment"))
          << logs.Text();
    }
  }
}

// An enforcing attachment that the proxy cannot read, appearing while a connection is carried
// (to a policy never sent, or a newer version of the admitting policy that does not decode): the
// agent's own re-check closes the connection at its next poll, with an unauthorised event, as the
// accept would have refused it.
TEST_F(ServerPathTest, AnUnreadableEnforcingPolicyClosesACarriedConnectionAtTheNextPoll) {
  auto grant = [this](int64_t version, const std::string& spec) {
    common::SecurityPoliciesInfo p{.PolicyID = "p2", .PolicySpec = spec, .PolicyVersion = version};
    policies->InsertPolicyInfo(&p);
  };
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  auto q = util::MakeChan<SecEventPtr>(16);
  auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                               util::Clock::Real());
  StartProxy([&](ProxySettings& s, ProxyServices& v) {
    s.addressTransparency = false;
    v.authz = std::make_shared<PolicyEvaluation>(q, access);
  });
  auto next = [&q](std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
      if (auto e = q->try_recv()) return *e;
    return SecEventPtr();
  };
  struct Case {
    const char* name;
    std::function<void()> change;  // made once the connection is carried
    std::string policyID;          // in the refusal
  } cases[] = {
      {"attached to a policy never sent", [this] { ap->Set("s1", "missing", true); }, "missing"},
      {"a newer version that does not decode", [&] { grant(2, R"({"metadata":)"); }, "p2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grant(1, R"({"metadata":{"name":"p2"},"spec":{"access":[{"roles":["web"],"rules":{}}]}})");
    ap->Set("s1", "p2", true);
    std::thread change([&] {
      auto admitted = next(5s);
      EXPECT_TRUE(admitted && admitted->EventAction == "authorized");
      c.change();
    });
    // s_client keeps the connection open while its input stays open; the re-check ends it.
    const auto start = std::chrono::steady_clock::now();
    auto out = InClient({"sh", "-c",
                         "openssl s_client -connect " + std::string(kService) + ":80 -CAfile " +
                             caFile + " -cert " + dir.Path() + "/good.pem -key " + dir.Path() +
                             "/good.key -noservername -quiet -ign_eof < /dev/null"});
    change.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s) << out.text;
    auto refused = next(1s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->EventAction, "unauthorized");
    EXPECT_NE(refused->EventJSON.find("no policy object found for " + std::string(kService) +
                                      ":80 policyID: " + c.policyID),
              std::string::npos)
        << refused->EventJSON;
  }
}

// A carried connection's periodic report gives the connection's start as a time with its zone and
// the monotonic clock's offset, then the stored decision's message.
TEST_F(ServerPathTest, ThePeriodicReportGivesTheStartOfTheConnection) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  StartProxy([](ProxySettings& s, ProxyServices&) { s.report = 300ms; });
  std::vector<std::string> events;
  std::thread watch([&] { events = authz->Take(2); });
  // s_client keeps the connection open while its input does: long enough for one report.
  InClient({"sh", "-c",
            "sleep 2 | openssl s_client -connect " + std::string(kService) + ":80 -CAfile " +
                caFile + " -cert " + dir.Path() + "/good.pem -key " + dir.Path() +
                "/good.key -noservername -quiet -no_ign_eof"});
  watch.join();
  ASSERT_GE(events.size(), 2u);
  const std::string decision = events[0].substr(std::string("auth ").size());
  const std::regex periodic(
      R"(auth Since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}: PERIODIC (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(events[1], m, periodic)) << events[1];
  EXPECT_EQ(m[2].str(), decision);
}

TEST_F(ServerPathTest, FailedHandshakesJailTheClientInTheRealSet) {
  ap->Set("s1", "p1", true);
  // Where the agent runs ipset, a tool that runs the real one (a copy: the search path's now leads
  // to this tool) inside the server host's namespace.
  const std::string real = testnet::OnSearchPath(ipset::kDefaultPath);
  ASSERT_FALSE(real.empty());
  const std::string copy = dir.Path() + "/ipset-real";
  std::filesystem::copy_file(real, copy);
  const std::string tool = dir.Write(
      "ipset-h", "#!/bin/sh\nexec ip netns exec " + host_->Name() + " " + copy + " \"$@\"\n");
  ::chmod(tool.c_str(), 0700);
  testfw::ToolsAtAgentPaths at("", tool);
  ASSERT_EQ(at.Problem(), "");
  auto ipset = std::make_shared<ipset::IPSet>();
  StartProxy([&](ProxySettings& s, ProxyServices& v) {
    s.badActor = true;
    v.jail = std::make_shared<badactor::Jail>(
        600s, std::make_shared<badactor::PunishmentAction>(ipset), util::Clock::Real());
    v.rule = {"You have failed to handshake properly too many times", 2};
  });
  ASSERT_FALSE(ipset->Create(badactor::kJailSet, badactor::kJailSetType));
  for (int i = 0; i < 2; i++) {
    // No client certificate where one is required: the handshake fails.
    auto out = Curl("");
    EXPECT_NE(out.status, 0);
  }
  // The client has its answer before the jail's set is changed: wait for the entry.
  nk::testing::Output list;
  for (int i = 0; i < 100; i++) {
    list = RunCommand({"ip", "netns", "exec", host_->Name(), "ipset", "list", badactor::kJailSet});
    if (list.text.find(kClientIP) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(list.text.find(kClientIP), std::string::npos) << list.text;
  ipset->Destroy(badactor::kJailSet);
}

TEST_F(ServerPathTest, HostilePeersLeaveTheListenerServing) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  StartProxy([](ProxySettings& s, ProxyServices&) {
    s.addressTransparency = false;
    s.firstByte = 10s;
  });
  auto rss = [] {
    std::ifstream in("/proc/self/statm");
    long pages = 0, res = 0;
    in >> pages >> res;
    return res * sysconf(_SC_PAGESIZE);
  };
  const long before = rss();
  // 3,000 half-open connections and a slow ClientHello (its first byte, then nothing) from the
  // client namespace, held while a 16 KiB garbage record and a real client arrive.
  std::atomic<bool> held{false}, done{false};
  std::jthread hostile([&] {
    client_->Call([&] {
      std::vector<int> fds;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(80);
      inet_pton(AF_INET, kService, &a.sin_addr);
      rlimit rl{8192, 8192};
      ::setrlimit(RLIMIT_NOFILE, &rl);
      for (int i = 0; i < 3000; i++) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
          fds.push_back(fd);
        else
          ::close(fd);
      }
      const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::send(slow, "\x16", 1, 0);
      fds.push_back(slow);
      const int garbage = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(garbage, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::string junk(16384, '\0');
      junk[0] = 0x16;
      junk[1] = 0x03;
      junk[2] = 0x03;
      junk[3] = char(0x3f);
      junk[4] = char(0xff);
      ::send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL);
      fds.push_back(garbage);
      held = true;
      while (!done) std::this_thread::sleep_for(10ms);
      for (int fd : fds) ::close(fd);
    });
  });
  while (!held) std::this_thread::sleep_for(10ms);
  auto out = Curl("good");
  EXPECT_EQ(out.text, "ok") << out.text;
  // The proxy holds each half-open connection in a few KiB.
  const long grown = rss() - before;
  std::printf("resident growth with 3,000 idle connections: %ld KiB (%ld bytes each)\n",
              grown >> 10, grown / 3000);
  EXPECT_LT(grown / 3000, kIdleConnBytes);
  done = true;
}

// One outside host's idle connections take at most its share of the connection cap: another
// host's clients are still served, and the flooding host is served again once it lets go.
TEST_F(ServerPathTest, OneSourcesIdleConnectionsLeaveTheCapToOthers) {
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  constexpr size_t kCap = 40, kShare = 10;
  StartProxy([](ProxySettings& s, ProxyServices&) {
    s.addressTransparency = false;
    s.firstByte = 30s;  // the flood stays for the whole test
    s.maxConns = kCap;
    s.maxConnsPerSource = kShare;
  });
  constexpr const char* kOther = "10.77.1.3";
  ASSERT_FALSE(client_->Ip({"addr", "add", std::string(kOther) + "/24", "dev", "c0"}));
  struct Drop {
    ~Drop() { client->Ip({"addr", "del", std::string(kOther) + "/24", "dev", "c0"}); }
    testnet::NetNs* client;
  } drop{client_};
  nk::testing::LogCapture logs;
  // As many silent connections from kClientIP as the whole cap.
  std::vector<int> flood = client_->Call([] {
    std::vector<int> fds;
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, kClientIP, &src.sin_addr);
    dst.sin_port = htons(80);
    inet_pton(AF_INET, kService, &dst.sin_addr);
    for (size_t i = 0; i < kCap; i++) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      fds.push_back(fd);
    }
    return fds;
  });
  ASSERT_TRUE(logs.Wait("connections from " + std::string(kClientIP))) << logs.Text();
  EXPECT_NE(logs.Text().find("PROXY closing connection: at the limit of 10 connections from " +
                             std::string(kClientIP)),
            std::string::npos);
  for (int i = 0; i < 3; i++) {
    auto out =
        InClient({"curl", "-sS", "--max-time", "10", "--interface", kOther, "--cacert", caFile,
                  "--resolve", std::string(common::kWorkloadServerName) + ":80:" + kService,
                  "--cert", dir.Path() + "/good.pem", "--key", dir.Path() + "/good.key",
                  std::string("https://") + common::kWorkloadServerName + ":80/"});
    EXPECT_EQ(out.text, "ok") << out.text;
  }
  // What stays is the flood's share (the good clients' tasks end just after their answers).
  for (int i = 0; i < 100 && proxy->Active() > kShare; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proxy->Active(), kShare);
  // The flooding host is at its share; once it lets go it is served like any other.
  EXPECT_NE(Curl("good").text, "ok");
  for (int fd : flood) ::close(fd);
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    served = Curl("good").text == "ok";
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

// The action of the next access event, once it is queued (at most 5 s); "none" without one.
std::string NextEvent(const EventQueue& q) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    if (auto e = q->try_recv()) return (*e)->EventAction;
  }
  return "none";
}

// An enforcing policy whose L7 protocol is http (in capitals) with one rule for the role "web":
// each request of a kept-alive connection is judged by the HTTP layer, the refused one answered
// 401 without reaching the backend, each decision reported and counted in the statistics.
TEST_F(ServerPathTest, HTTPRulesJudgeEachRequestOfAConnection) {
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  auto q = util::MakeChan<SecEventPtr>(16);
  auto stats = std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now());
  l7http::Options http;
  http.request_level_events = true;
  StartHTTPPolicyProxy(q, stats, http);
  const std::string base = std::string("https://") + common::kWorkloadServerName + ":80";
  auto out = InClient({"curl",         "-sS",
                       "--max-time",   "10",
                       "--cacert",     caFile,
                       "--resolve",    std::string(common::kWorkloadServerName) + ":80:" + kService,
                       "--cert",       dir.Path() + "/good.pem",
                       "--key",        dir.Path() + "/good.key",
                       "-w",           " %{http_code} %{num_connects}\n",
                       "-o",           "-",
                       base + "/open", "-o",
                       "/dev/null",    base + "/secret"});
  // One connection: the allowed request answered by the backend, the other by the layer.
  EXPECT_TRUE(out.text.starts_with("ok 200 1\n")) << out.text;
  EXPECT_TRUE(out.text.ends_with(" 401 0\n")) << out.text;
  EXPECT_EQ(backend.Requests(), std::vector<std::string>{"GET /open HTTP/1.1"});
  EXPECT_EQ(backend.Peers().size(), 1u);
  // The connection's decision, then one per request; all queued before the answers went out.
  std::vector<std::string> events;
  for (int i = 0; i < 3; i++) events.push_back(NextEvent(q));
  EXPECT_FALSE(q->try_recv());
  EXPECT_EQ(events, (std::vector<std::string>{"authorized", "authorized", "unauthorized"}));
  // Each request is counted once its answer is written: wait for both.
  std::map<l7http::L7HttpStatsKey, l7http::L7StatsSummary> data;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       data.size() < 2 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    data = stats->DataForTest();
  ASSERT_EQ(data.size(), 2u);
  for (const auto& [key, sum] : data) {
    SCOPED_TRACE(key.QueryInfo.QueryResource);
    EXPECT_EQ(key.QueryInfo.QueryType, "GET");
    const bool open = key.QueryInfo.QueryResource == "/open";
    EXPECT_EQ(sum.AuthRequests, open ? 1u : 0u);
    EXPECT_EQ(sum.UnauthRequests, open ? 0u : 1u);
    EXPECT_EQ(sum.Responses, open ? 1u : 0u);
  }
}

// On an HTTP route the service's health check stands for the whole connection: a request on its
// path, with its method and agent, is passed on without a rule of the policy's (the connection's
// route facts are kept while the route runs).
TEST_F(ServerPathTest, AnHTTPRoutePassesTheServicesHealthCheckOn) {
  hc.Enabled = true;
  hc.Path = "/healthz";
  hc.UserAgent = "kube-probe";
  AddService();
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  auto q = util::MakeChan<SecEventPtr>(16);
  StartHTTPPolicyProxy(q, std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now()), {});
  const std::string base = std::string("https://") + common::kWorkloadServerName + ":80";
  auto get = [&](const char* agent) {
    return InClient({"curl", "-sS", "--max-time", "10", "--cacert", caFile, "--resolve",
                     std::string(common::kWorkloadServerName) + ":80:" + kService, "--cert",
                     dir.Path() + "/good.pem", "--key", dir.Path() + "/good.key", "-A", agent, "-w",
                     " %{http_code}", base + "/healthz"})
        .text;
  };
  EXPECT_EQ(get("kube-probe"), "ok 200");
  // Another agent on the same path is judged by the rules: no rule lets it through.
  EXPECT_TRUE(get("curl/8").ends_with(" 401"));
  EXPECT_EQ(backend.Requests(), std::vector<std::string>{"GET /healthz HTTP/1.1"});
}

// Each spelling of a path is judged as the path the backend acts on, and the backend receives that
// form: raw bytes from a TLS client with the role "web", through the real policy evaluation and
// HTTP route, to a backend that records the bytes it gets. A rule written with escapes matches its
// normalised form; a path whose escaped slash could be read as other segments is refused.
TEST_F(ServerPathTest, PathsAreJudgedAsTheBackendReceivesThem) {
  common::SecurityPoliciesInfo p{.PolicyID = "p4",
                                 .PolicySpec = R"({"metadata":{"name":"p4"},"spec":{
                                   "options":{"l7_protocol":"http"},"access":[
                                   {"roles":["web"],"rules":{"l7_access":[
                                     {"resources":["/open*","!/open/secret*","!/admin",
                                                   "!/open/%70riv*"],
                                      "actions":["READ"]}]}}]}})",
                                 .PolicyVersion = 1};
  policies->InsertPolicyInfo(&p);
  ap->Set("s1", "p4", true);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  auto q = util::MakeChan<SecEventPtr>(64);
  auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                               util::Clock::Real());
  auto stats = std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now());
  StartProxy([&](ProxySettings& s, ProxyServices& v) {
    s.addressTransparency = false;
    v.authz = std::make_shared<PolicyEvaluation>(q, access);
    v.l7 = std::make_shared<HTTPRoute>(
        HTTPRoute::Deps{q, access, std::make_shared<nk::testing::NoLogin>(), stats, {}});
  });
  struct Case {
    const char* target;
    const char* status;
    const char* forwarded;  // the target the backend receives; null: nothing
    const char* method = "GET";
  };
  const std::vector<Case> cases = {
      {"/open/%73ecret", "401", nullptr},
      {"/open//secret", "401", nullptr},
      {"/open/../admin", "401", nullptr},
      {"/%61dmin", "401", nullptr},
      {"/open/%2e%2E/admin", "401", nullptr},
      {"/open/../../../admin", "401", nullptr},
      {"/open/private", "401", nullptr},  // the rule's escapes decoded
      {"/open/pr%69vate", "401", nullptr},
      {"/open/x/%2E%2E/./p%75b?q=%2e%2e//", "200", "/open/pub?q=%2e%2e//"},
      {"/open/%c3%a9", "200", "/open/%C3%A9"},
      {"/open%2f..%2fadmin", "400", nullptr},
      {"/open%5C..%5Cadmin", "400", nullptr},
      {"/open/..;/admin", "400", nullptr},
      {"/open/%00", "400", nullptr},
      {"/open/%zz", "400", nullptr},
      {"/open/%4", "400", nullptr},
      // Parameters, which some backends drop from each segment before merging slashes.
      {"/;/admin", "400", nullptr},
      {"/;x/admin", "400", nullptr},
      {"/admin;x", "400", nullptr},
      {"/open/secret;x/y", "400", nullptr},
      {"/open/%3B", "200", "/open/%3B"},  // an escaped ";" is part of the name
      // One spelling per byte.
      {"/open/a%28b%7e", "200", "/open/a(b~"},
      {"/open/\xc3\xa9", "400", nullptr},  // raw bytes outside a path's characters
      {"/admin#x", "400", nullptr},
      {"/open/x#y", "400", nullptr},
      {"/open/x\"y", "400", nullptr},
      // Targets without an origin-form path.
      {"http://s1?x", "401", nullptr},  // the root
      {"http://s1/open/%61?x", "200", "http://s1/open/a?x"},
      {"*", "400", nullptr},
      {"*", "401", nullptr, "OPTIONS"},
      {"s1:443", "400", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string before = backend.Raw();
    const std::string got =
        TLSExchange("good", std::string(c.method) + " " + c.target +
                                " HTTP/1.1\r\nHost: s1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << got.substr(0, 200);
    std::string seen = backend.Raw().substr(before.size());
    if (c.forwarded) {
      EXPECT_TRUE(seen.starts_with(std::string("GET ") + c.forwarded + " HTTP/1.1\r\n")) << seen;
    } else {
      EXPECT_EQ(seen, "");
    }
  }
  // The statistics and the access events name the normalised paths.
  std::map<l7http::L7HttpStatsKey, l7http::L7StatsSummary> data;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    data = stats->DataForTest();
    uint64_t n = 0;
    for (const auto& [k, v] : data) n += v.Requests;
    if (n >= 15) break;
  }
  std::map<std::string, uint64_t> unauth;
  for (const auto& [k, v] : data) unauth[k.QueryInfo.QueryResource] += v.UnauthRequests;
  EXPECT_EQ(unauth, (std::map<std::string, uint64_t>{{"", 1},   // OPTIONS *
                                                     {"/", 1},  // http://s1?x
                                                     {"/admin", 4},
                                                     {"/open/%3B", 0},
                                                     {"/open/%C3%A9", 0},
                                                     {"/open/a", 0},
                                                     {"/open/a(b~", 0},
                                                     {"/open/private", 2},
                                                     {"/open/pub", 0},
                                                     {"/open/secret", 2}}));
  std::string events;
  while (auto e = q->try_recv()) events += (*e)->EventJSON + "\n";
  EXPECT_EQ(events.find("%61dmin"), std::string::npos) << events;
  EXPECT_EQ(events.find("%73ecret"), std::string::npos) << events;
  EXPECT_NE(events.find("\"/open/secret\""), std::string::npos) << events;
}

// Under an enforcing policy a plain client that is the service's health-check probe is served by
// the HTTP layer's path server: its path with its user agent reaches the backend, anything else
// is answered 401, reported and ends the connection.
TEST_F(ServerPathTest, AnEnforcingProbeIsServedOnItsPathOnly) {
  hc.Enabled = true;
  hc.Path = "/healthz";
  hc.UserAgent = "kube-probe";
  AddService();
  ap->Set("s1", "p1", true);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  auto q = util::MakeChan<SecEventPtr>(16);
  auto access = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                               util::Clock::Real());
  StartProxy([&](ProxySettings& s, ProxyServices& v) {
    s.addressTransparency = false;
    v.authz = std::make_shared<PolicyEvaluation>(q, access);
  });
  const std::string url = std::string("http://") + kService + ":80";
  auto probe = [&](const std::string& agent, const std::string& path) {
    return InClient(
               {"curl", "-sS", "--max-time", "5", "-A", agent, "-w", " %{http_code}", url + path})
        .text;
  };
  EXPECT_EQ(probe("kube-probe/1.29", "/healthz"), "ok 200");
  EXPECT_FALSE(q->try_recv());  // a served probe is not reported
  struct Case {
    const char* agent;
    const char* path;
  } refused[] = {{"kube-probe/1.29", "/admin"}, {"curl/8", "/healthz"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.path);
    EXPECT_TRUE(probe(c.agent, c.path).ends_with(" 401"));
    // The refused probe request, then the connection's own refusal.
    EXPECT_EQ(NextEvent(q), "unauthorized");
    EXPECT_EQ(NextEvent(q), "unauthorized");
  }
  EXPECT_EQ(backend.Requests(), std::vector<std::string>{"GET /healthz HTTP/1.1"});
}

// An HTTP policy that lets the role "web" read "/open*" alone.
constexpr const char* kOpenPrefixPolicy = R"({"metadata":{"name":"p3"},"spec":{
                                     "options":{"l7_protocol":"http"},"access":[
                                     {"roles":["web"],"rules":{"l7_access":[
                                       {"resources":["/open*"],"actions":["READ"]}]}}]}})";

// The lines of `text` that hold `part`.
int LinesHolding(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Every line as the log writes it: a level tag first. A line forged by a client's line break
// starts with what the client wrote instead.
std::string LinesWithoutTag(const std::string& text) {
  static const std::vector<std::string> kTags = {"FNST ", "FINE ", "DEBG ", "TRAC ",
                                                 "INFO ", "WARN ", "EROR ", "CRIT "};
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    bool tagged = false;
    for (const auto& t : kTags) tagged = tagged || line.starts_with(t);
    if (!tagged) out += line + "\n";
  }
  return out;
}

// CR, LF, ESC and NUL in the path, the method and the host: each request leaves exactly one line
// that names it, with the control character escaped, and no line of its own making.
TEST_F(ServerPathTest, ControlCharactersInARequestAreLoggedEscaped) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    std::string line;  // the one line the request leaves
  };
  const std::string forged = "%5B2026/12/18%2009:00:00%20UTC%5D%20%5BCRIT%5D%20forged";
  auto get = [](const std::string& target, const std::string& method = "GET",
                const std::string& host = "s1") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const std::vector<Case> cases = {
      // Decoded for the refusal line, which must not break there.
      {"path LF", get("/admin%0A" + forged), "401",
       "request GET /admin\\x0a[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      {"path CR", get("/admin%0D" + forged), "401",
       "request GET /admin\\x0d[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      {"path CR LF", get("/admin%0D%0A" + forged), "401",
       "request GET /admin\\x0d\\x0a[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      {"path ESC", get("/admin%1B%5B2J" + forged), "401",
       "request GET /admin\\x1b[2J[2026/12/18 09:00:00 UTC] [CRIT] forged unauthorized."},
      // An escaped NUL may end the path for a backend: refused before the rules, as written.
      {"path NUL", get("/admin%00" + forged), "400",
       "request GET /admin%00" + forged + " refused: its path may be read as other segments"},
      // The parser refuses raw control characters in the request line and the fields.
      {"method CR", get("/open", "GE\rT"), "400", "HTTP request refused: bad method"},
      {"method LF", get("/open", "GE\nT"), "400", "HTTP request refused: bad method"},
      {"method ESC", get("/open", "GE\x1bT"), "400", "HTTP request refused: bad method"},
      {"method NUL", get("/open", std::string("GE\0T", 4)), "400",
       "HTTP request refused: bad method"},
      {"host CR", get("/open", "GET", "s1\r" + forged), "400",
       "HTTP request refused: bad line ending"},
      {"host LF", get("/open", "GET", "s1\n" + forged), "400", "HTTP request refused: bad value"},
      {"host ESC", get("/open", "GET", "s1\x1b" + forged), "400",
       "HTTP request refused: bad value"},
      {"host NUL", get("/open", "GET", "s1" + std::string(1, '\0') + forged), "400",
       "HTTP request refused: bad value"},
  };
  StartHTTPPolicyProxy(util::MakeChan<SecEventPtr>(1024),
                       std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now()), {},
                       kOpenPrefixPolicy);
  Backend backend(*host_);
  ASSERT_TRUE(backend.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nk::testing::LogCapture logs;
    const std::string got = TLSExchange("good", c.request);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << got.substr(0, 100);
    // The connection's last line is written once the client has gone.
    EXPECT_TRUE(logs.Wait("handle policy returning"));
    const std::string text = logs.Sync();
    EXPECT_EQ(LinesHolding(text, c.line), 1) << text;
    EXPECT_EQ(LinesWithoutTag(text), "") << text;
    EXPECT_EQ(text.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos) << text;
  }
}

// An absolute-form target's authority: under an enforcing policy one that no host could be
// (user information, escapes, a backslash a backend may read as a path, no host at all, a port
// that is not a number) is refused with 400 and reaches no backend; under a permissive policy
// every one is judged and passed on as before.
TEST_F(ServerPathTest, AnAbsoluteFormAuthorityMustNameAHost) {
  struct Case {
    std::string target;
    bool host;  // the authority names a host
  };
  const std::vector<Case> cases = {
      {"http://s1/open", true},
      {"http://s1:80/open", true},
      {"http://s1:/open", true},
      {"http://S1.web-svc_2.example~x:8080/open?q=1", true},
      {"http://10.77.2.1/open", true},
      {"http://[::1]:80/open", true},
      {"https://[fe80::1]/open", true},
      {"http://s1?x", true},
      {"HTTP://s1/open", true},
      {"http://s1\\admin\\secret", false},  // judged as the root, read as a path elsewhere
      {"http://s1\\admin/open", false},
      {"http://admin@s1/open", false},
      {"http://s1%2Fadmin/open", false},
      {"http://s1%0A[CRIT]/open", false},
      {"http:///open", false},
      {"http://:80/open", false},
      {"http://s1:8o/open", false},
      {"http://s1:80:80/open", false},
      {"http://s1!$&'()*+,;=/open", false},
      {"http://[::1/open", false},
      {"http://[s1]/open", false},
      {"http://s1]/open", false},
      {"ht/tp://s1/open", false},  // a scheme holds no "/"
      {"1http://s1/open", false},
  };
  StartHTTPPolicyProxy(util::MakeChan<SecEventPtr>(1024),
                       std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now()), {},
                       kOpenPrefixPolicy);
  for (const bool enforcing : {true, false}) {
    ap->Set("s1", "p3", enforcing);
    for (const auto& c : cases) {
      SCOPED_TRACE((enforcing ? "enforcing " : "permissive ") + c.target);
      Backend backend(*host_);
      ASSERT_TRUE(backend.ok());
      nk::testing::LogCapture logs;
      const std::string got = TLSExchange(
          "good", "GET " + c.target + " HTTP/1.1\r\nHost: s1\r\nConnection: close\r\n\r\n");
      const bool refused = enforcing && !c.host;
      // "/" is not "/open*": the client's role may not read it.
      const bool root = c.target.find("/open") == std::string::npos;
      const char* status = refused ? "400" : (root && enforcing) ? "401" : "200";
      EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + status)) << got.substr(0, 100);
      EXPECT_TRUE(logs.Wait("handle policy returning"));
      const std::string sent = backend.Raw();
      if (refused || (root && enforcing)) {
        EXPECT_EQ(sent, "");
      } else {
        EXPECT_TRUE(sent.starts_with(
            "GET " + c.target.substr(0, c.target.find_first_of("/?", c.target.find("://") + 3))))
            << sent;
      }
      EXPECT_EQ(LinesHolding(logs.Sync(), "refused: its target's authority names no host"),
                refused ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace nk::proxy
