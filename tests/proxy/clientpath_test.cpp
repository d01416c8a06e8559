// The client path end to end in network namespaces: a client namespace (a local container of host
// A) behind a veth pair to host A, and host A joined to host B by another veth pair. Both hosts
// run the proxy with interception rules of their own: A redirects the client's connections to
// remote services (10.77.2.0/24) and to its own service 10.77.4.1:80 to its proxy, B redirects
// connections to its service 10.77.2.1:80 to its proxy, whose server path carries them to the
// backend. 10.77.2.2:80 on B is a service without an agent in front of it (a plain HTTP server),
// and nothing listens on 10.77.2.3:80.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "circuit/circuit.h"
#include "common/service/service.h"
#include "ct/tracker.h"
#include "proxy/entry.h"
#include "proxy/serverstore.h"
#include "safe/container.h"
#include "testing/certs/testca.h"
#include "testing/fwfake/tool_paths.h"
#include "testing/netns/mountns.h"
#include "testing/netns/netns.h"
#include "testing/netns/rig.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/proxy/droprule.h"
#include "tests/proxy/pki.h"
#include "tests/proxy/tlsbackend.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using nk::testing::RunCommand;

constexpr const char* kGoodClient = "10.77.1.2";  // holds the role "web"
constexpr const char* kBadClient = "10.77.1.3";   // holds the role "db"
constexpr const char* kNoCert = "10.77.1.4";      // its certificate never arrives
constexpr const char* kRemote = "10.77.2.1";      // B's service s1, behind B's agent
constexpr const char* kNoAgent = "10.77.2.2";     // B's service without an agent
constexpr const char* kNobody = "10.77.2.3";      // nothing listens
constexpr const char* kChatty = "10.77.2.4";      // answers a TLS client with a byte every 100 ms
constexpr const char* kLocal = "10.77.4.1";       // A's own service s4
constexpr const char* kMoved = "10.77.2.9";       // a remote-looking address A sends to s4

class PathAttachments : public AttachPolicyMapInfo {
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

// The services registered on the host: those with an attachment; `specs` are their definitions.
class PathServices : public ServiceInfoer {
 public:
  explicit PathServices(std::shared_ptr<PathAttachments> ap) : ap_(std::move(ap)) {}
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override {
    std::lock_guard lk(mu);
    return specs;
  }
  bool AnyEnforcing() override {
    std::lock_guard lk(ap_->mu);
    for (const auto& [sid, ps] : ap_->m)
      if (!ps.enforcing.empty() && ps.enforcing[0]) return true;
    return false;
  }
  std::mutex mu;
  std::vector<ServiceSpecPtr> specs;

 private:
  std::shared_ptr<PathAttachments> ap_;
};

// Policy evaluation for the tests: clients holding the role "web" are authorised; every event is
// kept.
class PathAuthz : public ServerAuthz {
 public:
  AuthResult PolicyCheck(QVNConn& c) override {
    if (c.ClientRoleMap().count("web")) return {true, "", {}};
    return {false, "Unauthorized Roles", {}};
  }
  bool PolicyPoller(QVNConn&) override { return false; }
  void CheckAuthorization(QVNConn&) override {}
  void EventAuth(QVNConn&, const std::string& msg) override {
    // As the real events: nothing for a connection without an attached policy.
    if (msg.find("No Attached Policy") == std::string::npos) Add("auth " + msg);
  }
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
  // The events once `n` have arrived (at most 10 s), then cleared.
  std::vector<std::string> Take(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return events.size() >= n; });
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// The agent core as host A's proxy sees it: every client has a namespace of its own (identified
// by its address), and the link records are kept.
class Links : public ProxyCallback {
 public:
  CallbackResult Callback(const std::string&, const std::string&) override {
    searched++;
    return {};
  }
  // As for a client outside the host's own addresses: answered on the proxy's loop, no search.
  std::optional<CallbackResult> AnswerAtOnce(const std::string&) override {
    if (answersAtOnce) return CallbackResult{};
    return std::nullopt;
  }
  void DeleteClientConn(const std::string& t) override { Add("delete " + t); }
  void DeleteClientConnNoTLS(const std::string& t) override { Add("delete-notls " + t); }
  void DeleteConn(const std::string&) override {}
  void RecordClientConn(const std::string& t, uint16_t version, uint16_t, const X509* client,
                        const X509* server, const std::string& clientID, const std::string&,
                        const std::string& serverID) override {
    Add(util::gofmt("record %s v=%x client=%v server=%v id=%s sid=%s", t, version,
                    client != nullptr, server != nullptr, clientID, serverID));
  }
  void RecordClientConnNoTLS(const std::string& t) override { Add("record-notls " + t); }
  void RecordConn(const std::string&, uint16_t, uint16_t, const X509*, const X509*,
                  const std::string&, const std::string&, const std::string&) override {}
  RolesResult RolesFromServiceAccount(const std::string&) override { return {}; }

  void Add(std::string e) {
    std::lock_guard lk(mu);
    records.push_back(std::move(e));
    cv.notify_all();
  }
  std::vector<std::string> Take(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return records.size() >= n; });
    return std::exchange(records, {});
  }
  std::atomic<bool> answersAtOnce{false};
  std::atomic<int> searched{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> records;
};

// A backend on ip:80 in a namespace: answers each HTTP request with "ok" and keeps the connection
// until the client ends it; a client that starts with a TLS record gets a 400 and is closed (as
// an HTTP server answers a stray TLS client), or, from a chatty backend, a byte every 100 ms for
// a minute. Records the address each connection came from.
class PathBackend {
 public:
  PathBackend(const testnet::NetNs& ns, const char* ip, bool chatty = false) : chatty_(chatty) {
    fd_ = testnet::ListenIn(ns, ip, 80);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~PathBackend() {
    thread_.request_stop();
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::vector<std::string> Peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }
  // The peers once at least n came (the kernel completes a connection before this thread accepts
  // it), or after 10 s.
  std::vector<std::string> Peers(size_t n) {
    std::unique_lock lk(mu_);
    peersCv_.wait_for(lk, 10s, [&] { return peers_.size() >= n; });
    return peers_;
  }
  bool ok() const { return fd_ >= 0; }
  // The bytes all connections brought.
  size_t Received() const { return received_.load(); }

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
        peersCv_.notify_all();
      }
      conns_.emplace_back([this, c, chatty = chatty_] {
        std::string got;
        char b[4096];
        for (;;) {
          const ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          received_ += size_t(n);
          if (got.empty() && b[0] == 0x16 && chatty) {
            for (int i = 0; i < 600 && ::send(c, "x", 1, MSG_NOSIGNAL) == 1; i++)
              std::this_thread::sleep_for(100ms);
            break;
          }
          if (got.empty() && b[0] == 0x16) {
            const char resp[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
            ::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
            break;
          }
          got.append(b, size_t(n));
          if (got.find("\r\n\r\n") != std::string::npos) {
            got.clear();
            const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
          }
        }
        ::close(c);
      });
    }
  }
  const bool chatty_;
  std::atomic<size_t> received_{0};
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable peersCv_;
  std::vector<std::string> peers_;
  std::vector<std::jthread> conns_;
  std::jthread thread_;
};

// One agent host's proxy with its stores.
struct HostAgent {
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  std::shared_ptr<DecodedPolicyMap> policies = std::make_shared<DecodedPolicyMap>();
  std::shared_ptr<QVNProxiedState> proxied = std::make_shared<QVNProxiedState>();
  std::shared_ptr<qvnServerConfigMap> store;
  std::shared_ptr<qvnClientConfigMap> clients;
  std::shared_ptr<PathAttachments> ap = std::make_shared<PathAttachments>();
  std::shared_ptr<PathAuthz> authz = std::make_shared<PathAuthz>();
  std::shared_ptr<PathServices> svcs = std::make_shared<PathServices>(ap);
  std::shared_ptr<Links> links = std::make_shared<Links>();
  std::shared_ptr<circuit::Breaker> breaker;
  std::shared_ptr<ct::IPSetMap> connMap;
  // The agent's own policy evaluation in place of the test's, with its access events queued.
  std::shared_ptr<ServerAuthz> evaluation;
  EventQueue events = util::MakeChan<SecEventPtr>(16);
  std::unique_ptr<Proxy> proxy;

  HostAgent(nk::testing::TestCA& ca, const testnet::NetNs& ns, const std::string& serviceAddr,
            const std::string& sid) {
    ServerStoreEnv env;
    env.conns = conns;
    store = qvnServerConfigMap::New(env);
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyServerCACert({store, policies, proxied}, &info);
    AddService(ca, serviceAddr, sid);
    common::SecurityPoliciesInfo p{.PolicyID = "p1",
                                   .PolicySpec = R"({"metadata":{"name":"p1"},"spec":{}})",
                                   .PolicyVersion = 1};
    policies->InsertPolicyInfo(&p);
    // The host facts as the agent reads them, from the namespace of the thread that asks. A
    // bridge there gets its rule from a bridge tool that does nothing, bound over the tool's path.
    ClientStoreEnv cenv;
    cenv.getInfo = [] {
      host::Info i;
      i.Interfaces = host::GetInterfaces();
      return i;
    };
    ns.Call([&] {
      const auto err = testnet::WithBinds({{"/bin/true", kEbtablesPath}},
                                          [&] { clients = qvnClientInitialize(cenv); });
      EXPECT_FALSE(err) << err.What();
    });
    if (!clients)
      throw std::runtime_error("no client store: its mount namespace could not be made");
    ApplyClientCACert(*clients, &info);
    circuit::Deps deps;
    deps.visibilityOnly = true;
    breaker = std::make_shared<circuit::Breaker>(
        circuit::Config{"0x40000000/0x40000000", "SORVEL_BREAKER", 1, 60s, 30s}, deps);
  }
  // The service `sid` in its own container at `addr`; its registered service's server names, if
  // any, are what the store files its entry under.
  void AddService(nk::testing::TestCA& ca, const std::string& addr, const std::string& sid,
                  std::vector<std::string> serverNames = {}) {
    auto r = keypair::Server("svc", {sid}, {common::kWorkloadServerName});
    nodekeep::UserProxyCertInfo m;
    m.IP = {addr};
    m.Cert = ca.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = sid;
    m.ServiceName = sid + "-svc";
    m.ContainerID = sid + "-c";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = m.ContainerID;
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    if (!serverNames.empty()) {
      auto spec = std::make_shared<common::service::Info>();
      spec->Spec.Attributes.TLSSNI = std::move(serverNames);
      m.Container->SetServiceInfo(spec);
    }
    EXPECT_FALSE(store->AddCertInfo(&m));
  }
  void UseAgentsPolicyEvaluation() {
    evaluation = std::make_shared<PolicyEvaluation>(
        events, std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                               util::Clock::Real()));
  }
  void Policy(const std::string& id, int64_t version, const std::string& spec) {
    common::SecurityPoliciesInfo p{.PolicyID = id, .PolicySpec = spec, .PolicyVersion = version};
    policies->InsertPolicyInfo(&p);
  }
  // A local client at `ip` with the given roles.
  void AddClient(nk::testing::TestCA& ca, const std::string& ip, const std::string& name,
                 std::vector<std::string> roles) {
    auto id = testing::Client(ca, name, roles);
    nodekeep::UserProxyCertInfo m;
    m.Client = true;
    m.IP = {ip};
    m.Cert = id.cert;
    m.Priv = id.key;
    m.ContainerID = name;
    m.ContainerName = name + "-name";
    EXPECT_FALSE(clients->Add(&m));
  }
  // The proxy in the host's namespace, with the client store's facts read there: which addresses
  // are local is what the agent would find on that host.
  void Start(const testnet::NetNs& ns, std::function<void(ProxySettings&)> tune = {}) {
    ns.Call([&] { clients->RefreshHostInfo(); });
    ProxySettings s;
    s.threads = 2;
    s.firstByte = 2s;
    s.clientTimeout = 300ms;
    ProxyServices v;
    v.helpers.callback = links;
    v.helpers.serverCerts = store;
    v.helpers.policies = policies;
    v.helpers.conns = conns;
    v.helpers.proxied = proxied;
    v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
    v.helpers.ap = ap;
    v.helpers.svcInfoer = svcs;
    v.helpers.fails = std::make_shared<failCache>();
    v.clients = clients;
    v.authz = evaluation ? evaluation : authz;
    v.breaker = breaker;
    v.connMap = connMap;
    v.limiter = std::make_shared<ct::RateLimiter>(0, 100ms, 200ms, util::Clock::Real());
    if (tune) tune(s);
    proxy = ns.Call([&] {
      EXPECT_FALSE(EnsureTransparentRouting());
      auto p = std::make_unique<Proxy>(s, v);
      EXPECT_FALSE(p->Listen());
      p->Start();
      return p;
    });
  }
};

class ClientPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty() || !nk::testing::HaveOpenSSL()) return;
    rig_ = new testnet::Rig;
    testnet::Rig& r = *rig_;
    const testnet::ClientHost ch =
        testnet::ClientAndHost(r, {kGoodClient, kBadClient, kNoCert}, {kLocal}, true);
    client_ = ch.client;
    hostA_ = ch.host;
    hostB_ = r.Add();
    if (!hostA_ || !hostB_) {
      setupError = r.Error();
      return;
    }
    r.Join(*hostA_, "ab", "10.77.3.1/24", *hostB_, "ba", "10.77.3.2/24");
    r.Ip(*hostA_, {"route", "add", "10.77.2.0/24", "via", "10.77.3.2"});
    for (const char* a : {kRemote, kNoAgent, kNobody, kChatty}) r.LoopbackAddress(*hostB_, a);
    r.Ip(*hostB_, {"route", "add", "10.77.1.0/24", "via", "10.77.3.1"});
    r.Exec(*hostB_, {"sysctl", "-qw", "net.ipv4.conf.ba.route_localnet=1"});
    // What the interception rules do: redirect to the proxy, keep the proxy's own (marked)
    // connections and their answers in conntrack zone 1 (its own packets then routed as usual),
    // and give the answers the mark back so that the policy routing delivers them to the
    // transparent socket.
    r.ProxyZoneRules(*hostA_, true);
    r.Redirect(*hostA_, "10.77.2.0/24", 80, "hc");
    r.Redirect(*hostA_, kLocal, 80, "hc");
    // A service address that this host's own rules send to its local service.
    r.Iptables(*hostA_, std::string("-t nat -A OUTPUT -p tcp -d ") + kMoved +
                            " --dport 80 -j DNAT --to-destination " + kLocal + ":80");
    r.Iptables(*hostA_, "-t raw -A PREROUTING -i ab -p tcp --sport 80 -j CT --zone 1");
    r.Iptables(*hostA_,
               std::string("-t raw -A OUTPUT -p tcp -s ") + kLocal + " --sport 80 -j CT --zone 1");
    r.Iptables(*hostA_,
               "-t mangle -A PREROUTING -m conntrack --ctdir REPLY -m connmark --mark "
               "0x40000000/0x40000000 -j CONNMARK --restore-mark --mask 0x40000000");
    r.ProxyZoneRules(*hostB_, true);
    r.Redirect(*hostB_, kRemote, 80, "ba");
    r.Iptables(*hostB_,
               std::string("-t raw -A OUTPUT -p tcp -s ") + kRemote + " --sport 80 -j CT --zone 1");
    setupError = r.Error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    client_ = hostA_ = hostB_ = nullptr;
  }

  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    ASSERT_EQ(setupError, "");
    A = std::make_unique<HostAgent>(ca, *hostA_, std::string(kLocal) + ":80", "s4");
    B = std::make_unique<HostAgent>(ca, *hostB_, std::string(kRemote) + ":80", "s1");
    A->AddClient(ca, kGoodClient, "good", {"3.web"});
    A->AddClient(ca, kBadClient, "bad", {"3.db"});
  }
  void TearDown() override {
    if (A) A->proxy.reset();
    if (B) B->proxy.reset();
  }
  void StartA(std::function<void(ProxySettings&)> tune = {}) { A->Start(*hostA_, std::move(tune)); }
  void StartB() { B->Start(*hostB_); }
  // curl from `from` to http://to:80/ in the client namespace; the body, or curl's complaint.
  std::string Get(const char* from, const char* to, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"ip",         "netns", "exec",        client_->Name(),
                                     "timeout",    "30",    "curl",        "-sS",
                                     "--max-time", "20",    "--interface", from};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string("http://") + to + ":80/");
    return RunCommand(argv).text;
  }

  static inline testnet::Rig* rig_ = nullptr;
  static inline testnet::NetNs *client_ = nullptr, *hostA_ = nullptr, *hostB_ = nullptr;
  static inline std::string setupError;
  nk::testing::TestCA ca;
  std::unique_ptr<HostAgent> A, B;
};

// What the zone-1 follower reports for the proxy's own connection from the good client's port
// `port` to kMoved: the reply comes from this host's service kLocal.
conntrack::Conn MovedToLocal(uint16_t port) {
  conntrack::Conn rec;
  rec.TCPState = "ESTABLISHED";
  rec.Zone = 1;
  rec.OrigSrc = conntrack::IP::V4(10, 77, 1, 2);
  rec.OrigSrcPort = port;
  rec.OrigDst = conntrack::IP::V4(10, 77, 2, 9);
  rec.OrigDstPort = 80;
  rec.Src = conntrack::IP::V4(10, 77, 4, 1);
  rec.SrcPort = 80;
  rec.Dst = rec.OrigSrc;
  rec.DstPort = port;
  return rec;
}

// The record key of a link: client "ip:port", "/", server "ip:port".
std::string KeyOf(const std::string& record) {
  const size_t sp = record.find(' ');
  return record.substr(sp + 1, record.find(' ', sp + 1) - sp - 1);
}

TEST_F(ClientPathTest, AClientIsCarriedToThePeerAgentOverMutualTLS) {
  B->ap->Set("s1", "p1", true);
  PathBackend backend(*hostB_, kRemote);
  ASSERT_TRUE(backend.ok());
  A->links->answersAtOnce = true;
  StartA();
  StartB();
  EXPECT_EQ(Get(kGoodClient, kRemote), "ok");
  // B's server path admitted the client by the roles of the certificate A presented for it.
  const auto events = B->authz->Take(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("auth ")) << events[0];
  // The backend saw the client's own address: both proxies dialled from it.
  const auto peers = backend.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].starts_with(std::string(kGoodClient) + ":")) << peers[0];
  // A recorded the link with both certificates and removed it when the splice ended.
  const auto links = A->links->Take(2);
  ASSERT_EQ(links.size(), 2u);
  const std::string key = KeyOf(links[0]);
  EXPECT_EQ(key, peers[0] + "/" + kRemote + ":80");
  EXPECT_EQ(links[0], "record " + key + " v=303 client=true server=true id=good sid=s1");
  EXPECT_EQ(links[1], "delete " + key);
  EXPECT_TRUE(A->authz->Take(0).empty()) << "the client side decides nothing";
  EXPECT_EQ(A->links->searched.load(), 0) << "an answer had at once is not asked again";
}

TEST_F(ClientPathTest, TheServerSideRefusesAClientWithoutTheRole) {
  B->ap->Set("s1", "p1", true);
  PathBackend backend(*hostB_, kRemote);
  StartA();
  StartB();
  EXPECT_NE(Get(kBadClient, kRemote), "ok");
  const auto events = B->authz->Take(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(std::string("unauth Unauthorized Roles: ") + kBadClient))
      << events[0];
  EXPECT_TRUE(backend.Peers().empty());
  // The handshake itself succeeded: no plain retry, the TLS link recorded and removed.
  const auto links = A->links->Take(2);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(links[0].starts_with("record ")) << links[0];
  EXPECT_TRUE(links[0].ends_with("id=bad sid=s1")) << links[0];
  EXPECT_EQ(A->links->searched.load(), 1) << "asked once, on the blocking pool";
}

// Without a peer agent the handshake fails (the service answers a TLS client in HTTP) and the
// client is carried in plain TCP; a destination that refuses counts a breaker failure; a client
// whose certificate is not there within client_timeout goes without TLS from the start.
TEST_F(ClientPathTest, PlainTCPWhenTLSCannotBeHadAndBreakerFailuresWhenNothingListens) {
  PathBackend plainSvc(*hostB_, kNoAgent);
  ASSERT_TRUE(plainSvc.ok());
  // A breaker with its reject rules in host A's firewall, through the real iptables where the
  // agent runs it.
  testfw::ToolsAtAgentPaths at(testnet::OnSearchPath("iptables"), "");
  ASSERT_EQ(at.Problem(), "");
  A->breaker = hostA_->Call([] {
    circuit::Deps deps;
    deps.visibilityOnly = false;
    deps.ipt = std::make_shared<ipt::IPTBL>();
    auto b = circuit::NewBreaker("0x40000000/0x40000000", "SORVEL_BREAKER", 1, 60s, 30s, deps);
    EXPECT_FALSE(b.err);
    return std::shared_ptr<circuit::Breaker>(std::move(b.value));
  });
  StartA();
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::string body;     // "" : not carried
    size_t backendConns;  // connections the plain service sees
    std::vector<std::string> links;
  } cases[] = {
      {"handshake refused, plain retry",
       kGoodClient,
       kNoAgent,
       "ok",
       2,
       {"record-notls", "delete-notls"}},
      {"no certificate in time", kNoCert, kNoAgent, "ok", 1, {"record-notls", "delete-notls"}},
      {"nothing listens", kGoodClient, kNobody, "", 0, {}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Get(c.from, c.to);
    if (c.body.empty())
      EXPECT_NE(got, "ok");
    else
      EXPECT_EQ(got, c.body);
    seen += c.backendConns;
    const auto peers = plainSvc.Peers();
    ASSERT_EQ(peers.size(), seen);
    for (const auto& p : peers) EXPECT_TRUE(p.starts_with("10.77.1.")) << p;
    const auto links = A->links->Take(c.links.size());
    ASSERT_EQ(links.size(), c.links.size());
    for (size_t i = 0; i < links.size(); i++) {
      EXPECT_TRUE(links[i].starts_with(c.links[i] + " ")) << links[i];
      EXPECT_TRUE(links[i].ends_with(std::string("/") + c.to + ":80")) << links[i];
    }
  }
  EXPECT_TRUE(A->breaker->IsOpen(std::string(kNobody) + ":80"));
  EXPECT_FALSE(A->breaker->IsOpen(std::string(kNoAgent) + ":80"));
}

// After a failed handshake the peer's bytes are drained, but not for longer than the drain's
// total limit: a peer that keeps talking cannot hold the connection back from its plain retry
// (it would keep the drain going for a minute, well past the client's 20 s).
TEST_F(ClientPathTest, TheDrainAfterAFailedHandshakeIsCappedInTotal) {
  PathBackend chatty(*hostB_, kChatty, true);
  ASSERT_TRUE(chatty.ok());
  nk::testing::LogCapture logs;
  StartA([](ProxySettings& s) { s.drainTotal = 500ms; });
  EXPECT_EQ(Get(kGoodClient, kChatty), "ok");
  EXPECT_EQ(chatty.Peers().size(), 2u);
  // The half-closes name what they shut: the refused TLS leg's plain socket, and in the splice
  // of the plain retry the client's connection by its record's label.
  EXPECT_TRUE(logs.Wait("] closed backend write: CloseWrite TCP connection: Local: "))
      << logs.Text();
  EXPECT_TRUE(logs.Wait("PROXY Closed frontend and backend"));
  const std::string text = logs.Sync();
  for (const std::string& line :
       {"PROXY Closed frontend read: QVN TCP: " + std::string(kGoodClient) + ":",
        "PROXY Closed frontend write: CloseWrite QVN TCP connection: " + std::string(kGoodClient) +
            ":"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("->" + std::string(kChatty) + ":80"), std::string::npos) << text;
}

// Host A's own SYNs to the destination are dropped: the transparent connect ends at its limit
// (instead of the system's SYN retries, over two minutes) and the client is not carried.
TEST_F(ClientPathTest, ATransparentConnectToASilentDestinationEndsAtItsLimit) {
  testing::DroppedProxySyns drop(hostA_->Name(), kRemote);
  nk::testing::LogCapture logs;
  StartA([](ProxySettings& s) { s.clientConnect = 300ms; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(Get(kGoodClient, kRemote, {"--max-time", "10"}), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(logs.Wait("epollConnect connection timed out")) << logs.Text();
  EXPECT_NE(logs.Text().find("] failed dial " + std::string(kGoodClient)), std::string::npos)
      << logs.Text();
}

// Every carried connection ends whole on the client's host: carried to the peer, "fuse done"
// then the connection's last line, each once, and the link's record taken back; decided on this
// host (classified so, or handed over by the client path), the last line once and the client's
// entry in the state dump closed; either way the destinations' counts and the accounting given
// back. Local clients count only against the proxy's cap, so with a cap of one connection the
// second connection of a row is served only if the first gave its slot back.
TEST_F(ClientPathTest, EveryCarriedConnectionEndsWhole) {
  B->ap->Set("s1", "p1", true);
  PathBackend remote(*hostB_, kRemote);
  PathBackend plainSvc(*hostB_, kNoAgent);
  PathBackend local(*hostA_, kLocal);
  ASSERT_TRUE(remote.ok() && plainSvc.ok() && local.ok());
  StartB();
  const std::string ca = std::string(kGoodClient) + ":";
  struct Case {
    const char* name;
    const char* to;
    const char* record;  // the link's record, then its delete; "" for none
    const char* del;
    const char* first;                // the path's first line, after "] "
    std::vector<uint16_t> localPort;  // per run, to match a conntrack record; none: any
  } cases[] = {
      {"mutual TLS to the peer agent", kRemote, "record ", "delete ", "client mode ", {}},
      {"plain after a refused handshake",
       kNoAgent,
       "record-notls ",
       "delete-notls ",
       "client mode ",
       {}},
      {"same host, classified", kLocal, "", "", "client server mode connection ", {}},
      {"same host, from the client path", kMoved, "", "", "client mode ", {40011, 40013}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool sameHost = tc.record[0] == '\0';
    const std::string sa = std::string(tc.to) + ":80";
    A->proxy.reset();
    if (!tc.localPort.empty()) {
      A->connMap = std::make_shared<ct::IPSetMap>(util::Clock::Real(), ipset::IPSet());
      for (uint16_t port : tc.localPort) A->connMap->Add(MovedToLocal(port));
    }
    StartA([&](ProxySettings& s) {
      s.maxConns = 1;
      s.enableConnMap = !tc.localPort.empty();
    });
    nk::testing::LogCapture logs;
    for (int run = 0; run < 2; run++) {
      SCOPED_TRACE(run);
      std::vector<std::string> extra;
      if (!tc.localPort.empty()) extra = {"--local-port", std::to_string(tc.localPort[run])};
      EXPECT_EQ(Get(kGoodClient, tc.to, extra), "ok");
      for (int i = 0; i < 250 && A->proxy->Active() > 0; i++) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(A->proxy->Active(), 0u);
    }
    if (sameHost) {
      EXPECT_TRUE(A->links->Take(0).empty());
    } else {
      const auto links = A->links->Take(4);
      ASSERT_EQ(links.size(), 4u);
      for (size_t i = 0; i < 4; i += 2) {
        ASSERT_TRUE(links[i].starts_with(tc.record)) << links[i];
        EXPECT_EQ(links[i + 1], tc.del + KeyOf(links[i]));
        EXPECT_TRUE(links[i].find("/" + sa) != std::string::npos) << links[i];
      }
    }
    // Host A's connections, by the IDs its path gave them (host B's lines are in the same log).
    const std::string first = "] " + std::string(tc.first) + ca;
    std::string text;
    std::vector<std::string> ids;
    for (int i = 0; i < 250; i++) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      text = logs.Text();
      ids.clear();
      for (size_t at = text.find(first); at != std::string::npos; at = text.find(first, at + 1)) {
        const size_t open = text.rfind('[', at);
        ids.push_back(text.substr(open + 1, at - open - 1));
      }
      bool closed = ids.size() == 2;
      for (const auto& id : ids)
        closed &= text.find("[" + id + "] closed connection") != std::string::npos;
      if (closed) break;
    }
    ASSERT_EQ(ids.size(), 2u) << text;
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      const std::string closed = "PROXY [" + id + "] closed connection";
      const size_t last = text.find(closed);
      ASSERT_NE(last, std::string::npos) << text;
      EXPECT_EQ(text.find(closed, last + 1), std::string::npos) << text;
      const size_t done = text.find("PROXY [" + id + "] fuse done " + ca);
      if (sameHost) {
        EXPECT_EQ(done, std::string::npos) << text;
        continue;
      }
      ASSERT_NE(done, std::string::npos) << text;
      EXPECT_EQ(text.substr(text.find("->", done), sa.size() + 3), "->" + sa + "\n") << text;
      EXPECT_LT(done, last) << text;
    }
    EXPECT_EQ(text.find("connection task failed"), std::string::npos) << text;
    for (const char* dst : {tc.to, kLocal})
      EXPECT_EQ(A->proxy->services().helpers.dstTrack->Count(std::string(dst) + ":80"), 0) << dst;
    if (sameHost) {
      for (const auto& line : A->proxied->DumpInfo())
        EXPECT_EQ(line.find(ca), std::string::npos) << line;
      size_t terminated = 0;
      for (const auto& line : A->proxied->DumpTerminated())
        terminated += line.starts_with("Terminated Client " + ca);
      EXPECT_GE(terminated, 1u);
    }
  }
}

// Client and service on host A: the proxy decides itself. Without a policy the client is carried
// and nothing is reported; under an enforcing policy the role decides, with its event; a client
// the policy names as a source-IP exception is carried whatever its roles. Classification
// resolves the service's side first and says what it found.
TEST_F(ClientPathTest, TheSameHostPathDecidesForALocalService) {
  PathBackend backend(*hostA_, kLocal);
  ASSERT_TRUE(backend.ok());
  A->Policy("px", 1,
            R"({"metadata":{"name":"px"},"spec":{"exception":{"src_addr":["10.77.1.3"]}}})");
  StartA();
  struct Case {
    const char* name;
    std::string policy;  // enforcing; "" for none
    const char* from;
    bool carried;
    std::string event;  // prefix; "" for none
    std::string line;   // the classification's own line, after "PROXY [cid-N] "
  } cases[] = {
      {"no attached policy", "", kGoodClient, true, "",
       "CLIENT_SERVER No server TLS config: No policy ID found for 10.77.4.1:80"},
      {"enforcing, role granted", "p1", kGoodClient, true, "auth Authorized Connection",
       "PCTRL CLIENT_SERVER_MODE 10.77.1.2:"},
      {"enforcing, role missing", "p1", kBadClient, false,
       "unauth Unauthorized Roles: Server 10.77.4.1:80", "PCTRL CLIENT_SERVER_MODE 10.77.1.3:"},
      {"source IP exception", "px", kBadClient, true,
       "auth Authorized Connection: Source IP Exception", "CLIENT_SERVER source IP exception"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    A->ap->Set("s4", c.policy, true);
    nk::testing::LogCapture logs;
    const std::string got = Get(c.from, kLocal);
    if (c.carried) {
      EXPECT_EQ(got, "ok");
      seen++;
    } else {
      EXPECT_NE(got, "ok");
    }
    const auto peers = backend.Peers();
    ASSERT_EQ(peers.size(), seen);
    if (c.carried) {
      EXPECT_TRUE(peers.back().starts_with(std::string(c.from) + ":")) << peers.back();
    }
    const auto events = A->authz->Take(c.event.empty() ? 0 : 1);
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << events[0];
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].starts_with(c.event)) << events[0];
    }
    const std::string text = logs.Sync();
    EXPECT_NE(text.find("] " + c.line), std::string::npos) << text;
    EXPECT_NE(text.find("] PCTRL CLIENT_SERVER_MODE " + std::string(c.from) + ":"),
              std::string::npos)
        << text;
  }
}

// A local service whose backend speaks TLS with a certificate for another name than the one
// configured: the same-host path refuses it as the server path does.
TEST_F(ClientPathTest, TheSameHostPathHoldsATLSBackendToTheConfiguredName) {
  constexpr const char* kBackendName = "backend.test";
  auto r = keypair::Server("backend", {"b4"}, {"other.test"});
  testing::NamedTLSBackend backend(*hostA_, kLocal, ca.Sign(r.csr).cert, r.key);
  ASSERT_TRUE(backend.ok());
  {
    std::lock_guard lk(A->svcs->mu);
    A->svcs->specs = {testing::TLSBackendService("s4-svc", kBackendName, kLocal)};
  }
  StartA();
  nk::testing::LogCapture logs;
  EXPECT_NE(Get(kGoodClient, kLocal), "ok");
  EXPECT_EQ(backend.Names(), std::vector<std::string>{kBackendName});
  ASSERT_TRUE(logs.Wait("failed TLS handshake ")) << logs.Text();
  EXPECT_NE(logs.Text().find("certificate verify failed"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("backend TLS handshake succeeded"), std::string::npos);
}

// A local service whose entry is filed under its server names only: a client on this host names
// no server, so the address alone finds no candidate. The service behind all the candidates
// decides; where they belong to several services, the one whose policy admits the client does (a
// service without a policy admits nobody in particular), and when none does an enforcing
// attachment among them refuses the client rather than carrying it as one without a policy.
// Permissive stays permissive.
TEST_F(ClientPathTest, TheSameHostPathDecidesForAServiceFiledUnderServerNames) {
  PathBackend backend(*hostA_, kLocal);
  ASSERT_TRUE(backend.ok());
  const std::string served = std::string(kLocal) + ":80";
  A->AddService(ca, served, "s4", {"s4.local", "www.s4.local"});
  StartA();
  struct Case {
    const char* name;
    bool shared;         // a second service s5 filed at the same address under its own names
    std::string policy;  // s4's; "" for none
    bool enforcing;
    const char* from;
    bool carried;
    std::string event;  // "" for none
  } cases[] = {
      {"no attached policy", false, "", true, kBadClient, true, ""},
      {"enforcing, role granted", false, "p1", true, kGoodClient, true,
       "auth Authorized Connection"},
      {"enforcing, role missing", false, "p1", true, kBadClient, false,
       "unauth Unauthorized Roles: Server " + served},
      {"permissive, role missing", false, "p1", false, kBadClient, true,
       "unauth Unauthorized Roles: Server " + served},
      {"two services, enforcing, role granted by one", true, "p1", true, kGoodClient, true,
       "auth Authorized Connection"},
      {"two services, enforcing, role missing", true, "p1", true, kBadClient, false,
       "unauth no service found: Server " + served},
      {"two services, permissive", true, "p1", false, kBadClient, true, ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shared) A->AddService(ca, served, "s5", {"s5.local"});
    A->ap->Set("s4", c.policy, c.enforcing);
    const std::string got = Get(c.from, kLocal);
    if (c.carried) {
      EXPECT_EQ(got, "ok");
      seen++;
    } else {
      EXPECT_NE(got, "ok");
    }
    EXPECT_EQ(backend.Peers().size(), seen);
    const auto events = A->authz->Take(c.event.empty() ? 0 : 1);
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << events[0];
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].starts_with(c.event)) << events[0];
    }
  }
}

// Two services at one address under server names: s4's policy disables client TLS
// authentication, s5's enforcing policy grants nobody. One service's open policy does not let a
// client on this host past the other's enforcing one to the shared backend.
TEST_F(ClientPathTest, AnOpenPolicyOfOneServiceAtAnAddressAdmitsNobodyPastAnotherEnforcingOne) {
  PathBackend backend(*hostA_, kLocal);
  ASSERT_TRUE(backend.ok());
  const std::string served = std::string(kLocal) + ":80";
  A->UseAgentsPolicyEvaluation();
  A->Policy(
      "open", 1,
      R"({"metadata":{"name":"open"},"spec":{"options":{"disable_tls_client_authentication":true}}})");
  A->Policy("strict", 1, R"({"metadata":{"name":"strict"},"spec":{}})");
  A->AddService(ca, served, "s4", {"s4.local"});
  A->AddService(ca, served, "s5", {"s5.local"});
  A->ap->Set("s4", "open", false);
  A->ap->Set("s5", "strict", true);
  StartA();
  nk::testing::LogCapture logs;
  const std::string got = Get(kBadClient, kLocal);
  EXPECT_NE(got, "ok") << logs.Text();
  EXPECT_EQ(backend.Peers().size(), 0u);
  EXPECT_EQ(logs.Count("the client is admitted for service ID"), 0);
}

// An enforcing attachment to a policy the proxy cannot read (never sent, or sent in a form that
// does not decode, first or as a newer version): the agent's own policy evaluation would find no
// policy object and admit the client, so resolution refuses the destination before any decision.
// The same-host path, entered at classification or handed over by the client path, refuses as
// the server path does: the backend sees nothing, no access event, the server path's line.
TEST_F(ClientPathTest, AnEnforcingPolicyThatCannotBeReadRefusesOnEveryPath) {
  PathBackend local(*hostA_, kLocal);
  PathBackend remote(*hostB_, kRemote);
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(remote.ok());
  for (HostAgent* h : {A.get(), B.get()}) {
    h->UseAgentsPolicyEvaluation();
    h->Policy("undecodable", 1, R"({"metadata":)");
    h->Policy("newer-undecodable", 1, R"({"metadata":{"name":"n"},"spec":{}})");
    h->Policy("newer-undecodable", 2, R"({"metadata":)");
  }
  A->connMap = std::make_shared<ct::IPSetMap>(util::Clock::Real(), ipset::IPSet());
  uint16_t port = 40100;
  const char* policies[] = {"missing", "undecodable", "newer-undecodable"};
  for (size_t i = 0; i < std::size(policies); i++) A->connMap->Add(MovedToLocal(port + i));
  StartA([](ProxySettings& s) { s.enableConnMap = true; });
  StartB();
  struct Path {
    const char* name;
    const char* to;
    std::string served;  // the destination whose policy decides
    bool handedOver;
  } paths[] = {
      {"server path", kRemote, std::string(kRemote) + ":80", false},
      {"same-host path", kLocal, std::string(kLocal) + ":80", false},
      {"handed over by the client path", kMoved, std::string(kLocal) + ":80", true},
  };
  for (const char* policy : policies) {
    SCOPED_TRACE(policy);
    A->ap->Set("s4", policy, true);
    B->ap->Set("s1", policy, true);
    for (const auto& path : paths) {
      SCOPED_TRACE(path.name);
      nk::testing::LogCapture logs;
      std::vector<std::string> extra;
      if (path.handedOver) extra = {"--local-port", std::to_string(port++)};
      EXPECT_NE(Get(kGoodClient, path.to, extra), "ok");
      const std::string line = "WARN PROXY [cid-";
      const std::string refusal =
          "] no policy object found for " + path.served + " policyID: " + policy + "\n";
      ASSERT_TRUE(logs.Wait(refusal)) << logs.Text();
      // Classification refuses what it resolves; the hand-over comes after it.
      const std::string text = logs.Sync();
      EXPECT_EQ(text.find("] validate connection: no policy object found for " + path.served) !=
                    std::string::npos,
                !path.handedOver)
          << text;
      size_t at = text.find(refusal);
      EXPECT_EQ(text.rfind(line, at), text.rfind('\n', at) + 1) << "a warning line\n" << text;
      EXPECT_FALSE(A->events->try_recv()) << "no access event";
      EXPECT_FALSE(B->events->try_recv()) << "no access event";
    }
  }
  // The client path opens its connection before it learns that the destination is on this host:
  // only those reached the local service, and not a byte came through either.
  EXPECT_EQ(local.Peers(std::size(policies)).size(), std::size(policies));
  EXPECT_TRUE(remote.Peers().empty());
  EXPECT_EQ(local.Received(), 0u);
  EXPECT_EQ(remote.Received(), 0u);
}

// A connection first taken for a remote destination whose conntrack record shows a reply from this
// host: the client path hands it, with the connection it opened, to the same-host decision.
TEST_F(ClientPathTest, AConnectionThatEndsOnThisHostIsHandedToTheSameHostPath) {
  PathBackend backend(*hostA_, kLocal);
  ASSERT_TRUE(backend.ok());
  A->ap->Set("s4", "p1", true);
  A->connMap = std::make_shared<ct::IPSetMap>(util::Clock::Real(), ipset::IPSet());
  A->connMap->Add(MovedToLocal(40001));
  // The record of an earlier flow from the same source port to another destination (conntrack
  // keeps it through TIME_WAIT) says nothing of this one: no hand-over, nothing carried.
  auto earlier = MovedToLocal(40002);
  earlier.OrigDst = conntrack::IP::V4(10, 77, 2, 8);
  A->connMap->Add(earlier);
  StartA([](ProxySettings& s) { s.enableConnMap = true; });
  EXPECT_NE(Get(kGoodClient, kMoved, {"--local-port", "40002"}), "ok");
  EXPECT_TRUE(A->authz->Take(0).empty());
  EXPECT_EQ(Get(kGoodClient, kMoved, {"--local-port", "40001"}), "ok");
  // Besides it, the backend may have seen the refused dials' connections (the TLS one from
  // 40002 and, when the handshake failed first, the plain retry's from a port of its own), which
  // carried nothing.
  const auto peers = backend.Peers();
  EXPECT_EQ(std::count(peers.begin(), peers.end(), std::string(kGoodClient) + ":40001"), 1)
      << ::testing::PrintToString(peers);
  // Decided on this host against s4's policy, with the roles of the client's certificate.
  const auto events = A->authz->Take(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("auth Authorized Connection")) << events[0];
  EXPECT_TRUE(A->links->Take(0).empty()) << "no link record for a same-host connection";
}

// Plain connections go through the same check as TLS ones: a client whose certificate is not
// there in time is dialled in plain TCP from the start, and when the kernel's conntrack record
// (read by the zone-1 tracker, as in kubelet mode) shows the reply coming from this host, the
// connection is decided here against the local service's enforcing policy. Without a record in time
// the destination could be a local service: nothing is carried, after a failed handshake's plain
// retry either, while a service here is under an enforcing attachment; with none (late events must
// not stop ordinary traffic) it is carried. A destination the record shows to be remote is carried
// in plain TCP as before.
TEST_F(ClientPathTest, APlainConnectionIsCarriedOnlyToADestinationKnownToBeRemote) {
  PathBackend local(*hostA_, kLocal);
  PathBackend plainSvc(*hostB_, kNoAgent);
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(plainSvc.ok());
  A->ap->Set("s4", "p1", true);
  A->connMap = std::make_shared<ct::IPSetMap>(util::Clock::Real(), ipset::IPSet());
  StartA([](ProxySettings& s) { s.enableConnMap = true; });
  struct Case {
    const char* name;
    bool tracked;  // the zone-1 tracker runs
    const char* from;
    const char* to;
    bool carried;
    std::string event;      // "" for none
    std::string line;       // "" for none
    bool enforcing = true;  // s4's attachment
  } cases[] = {
      {"plain from the start, ends here", true, kNoCert, kMoved, false,
       "unauth Unauthorized Roles: Server 10.77.4.1:80", "] PCTRL moved to CLIENT_SERVER_MODE"},
      {"plain from the start, remote", true, kNoCert, kNoAgent, true, "", ""},
      {"plain from the start, no record", false, kNoCert, kMoved, false, "",
       "not known to be remote, not carried in plain TCP"},
      {"plain retry, no record", false, kGoodClient, kMoved, false, "",
       "not known to be remote, not carried in plain TCP"},
      {"plain from the start, no record, nothing enforced", false, kNoCert, kMoved, true, "",
       "no registered service here is under an enforcing attachment: carried", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    A->ap->Set("s4", "p1", c.enforcing);
    ct::ZoneTracker tracker(*A->connMap, util::Clock::Real());
    std::jthread follower;
    if (c.tracked) follower = hostA_->Thread([&tracker](std::stop_token st) { tracker.Run(st); });
    nk::testing::LogCapture logs;
    const size_t before = local.Received();
    const std::string got = Get(c.from, c.to);
    EXPECT_EQ(got == "ok", c.carried) << got;
    const auto events = A->authz->Take(c.event.empty() ? 0 : 1);
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << events[0];
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].starts_with(c.event)) << events[0];
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.Wait(c.line)) << logs.Text();
    }
    // Not one byte of the client's reached the local service (a refused handshake's hello aside).
    if (c.from == kNoCert && !c.carried) {
      EXPECT_EQ(local.Received(), before);
    }
  }
  EXPECT_EQ(plainSvc.Peers().size(), 1u);
}

// Two services at one address: s4 by the address, s5 under its server name. A source-IP exception
// counts for the service whose policy names the client, never for the other one: a client that
// s5's policy excepts reaches s4 only by s4's own policy, and s4's own exception still admits it.
TEST_F(ClientPathTest, ASourceIPExceptionCountsOnlyForTheServiceWhosePolicyNamesIt) {
  PathBackend backend(*hostA_, kLocal);
  ASSERT_TRUE(backend.ok());
  const std::string served = std::string(kLocal) + ":80";
  A->AddService(ca, served, "s5", {"s5.local"});
  A->Policy("px", 1,
            R"({"metadata":{"name":"px"},"spec":{"exception":{"src_addr":["10.77.1.3"]}}})");
  StartA();
  struct Case {
    const char* name;
    std::string s4, s5;  // enforcing policies
    bool carried;
    std::string event;
  } cases[] = {
      {"another service's exception", "p1", "px", false,
       "unauth Unauthorized Roles: Server " + served},
      {"its own exception", "px", "p1", true, "auth Authorized Connection: Source IP Exception"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    A->ap->Set("s4", c.s4, true);
    A->ap->Set("s5", c.s5, true);
    const std::string got = Get(kBadClient, kLocal);
    EXPECT_EQ(got == "ok", c.carried) << got;
    seen += c.carried ? 1 : 0;
    EXPECT_EQ(backend.Peers().size(), seen);
    const auto events = A->authz->Take(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(c.event)) << events[0];
  }
}

}  // namespace
}  // namespace nk::proxy
