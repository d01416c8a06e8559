// The proxy's server side over the agent's security state: the attachments it reads are the
// intake's live table and the services it finds are the registered ones.
#include "nodekeep/proxyplane.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "nodekeep/assembly.h"
#include "nodekeep/securitystate.h"
#include "testing/certs/testca.h"
#include "testing/netns/netns.h"
#include "testing/netns/rig.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(GiveServerSecurity, AttachmentsAndServicesAreTheAgentsOwn) {
  cfg::Config config;
  Agent agent(config, {}, {}, util::Clock::Real());
  Assembly parts = AssembleAgent(agent, AgentPlacement(config));
  proxy::QvnConnHelpers h;
  GiveServerSecurity(agent, parts.security, h);
  ASSERT_TRUE(h.ap);
  ASSERT_TRUE(h.svcInfoer);
  AgentSecurityState* state = parts.security.get();
  EXPECT_FALSE(h.svcInfoer->AnyEnforcing());

  // Changes after the hand-over are seen: the helpers read the live tables, not copies.
  state->Intake().Attachments().Insert("p1", 3, "s1", true);
  auto info = std::make_shared<common::service::Info>();
  ASSERT_FALSE(common::service::DecodeInfo(R"({"metadata":{"name":"web"},"spec":{"attributes":{
      "frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]}}})",
                                           *info));
  agent.securityTables->services.Insert("s1",
                                        std::make_shared<common::service::ExpandedServiceInfo>(
                                            common::service::ExpandedServiceInfo{info, nullptr}));

  // Whether a registered service is under an enforcing attachment follows both tables.
  EXPECT_TRUE(h.svcInfoer->AnyEnforcing());
  state->Intake().Attachments().Insert("p1", 3, "s1", false);
  EXPECT_FALSE(h.svcInfoer->AnyEnforcing());
  state->Intake().Attachments().Insert("p1", 3, "s1", true);
  EXPECT_TRUE(h.svcInfoer->AnyEnforcing());
  agent.securityTables->services.Delete("s1");
  EXPECT_FALSE(h.svcInfoer->AnyEnforcing());
  agent.securityTables->services.Insert("s1",
                                        std::make_shared<common::service::ExpandedServiceInfo>(
                                            common::service::ExpandedServiceInfo{info, nullptr}));
  EXPECT_TRUE(h.svcInfoer->AnyEnforcing());
  state->Intake().Attachments().Delete("p1", "s1");
  EXPECT_FALSE(h.svcInfoer->AnyEnforcing());
  state->Intake().Attachments().Insert("p1", 3, "s1", true);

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
  auto* agent = keep(new Agent(*config, {}, {}, util::Clock::Real()));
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

// ---- The proxy plane as the agent builds it, in network namespaces
//
// A client namespace (10.77.1.2) reaches the service address 10.77.2.1 on a host namespace whose
// rules do what the agent's interception does for it: ports 80 and 81 go to the agent's listener,
// the proxy's own connections (marked) and the answers to them are kept in conntrack zone 1, and
// each connection the proxy opens puts its destination into the return set "sorvel", which sends
// the answers from that destination to zone 1. The agent runs on a virtual clock. No certificate
// is filed for the address, so resolution probes the backends before it waits for one; a backend
// listens on port 80 only.

constexpr const char* kPlaneService = "10.77.2.1";
constexpr const char* kPlaneClient = "10.77.1.2";

// The backend on 10.77.2.1:80: answers a request with "ok" and closes; counts the connections it
// accepted and those that brought a request (the others are probes, closed unused).
class PlaneBackend {
 public:
  explicit PlaneBackend(const testnet::NetNs& ns) {
    fd_ = testnet::ListenIn(ns, kPlaneService, 80);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~PlaneBackend() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int Accepted() const { return accepted_.load(); }
  int Requests() const { return requests_.load(); }
  // Waits (at most 10 s) until `n` connections were accepted.
  bool AwaitAccepted(int n) const {
    for (int i = 0; i < 1000 && accepted_.load() < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepted_.load() >= n;
  }

 private:
  void Serve(std::stop_token st) {
    std::vector<std::jthread> conns;
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      conns.emplace_back([this, c] {
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char b[1024];
        for (ssize_t n;
             got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, b, sizeof b, 0)) > 0;)
          got.append(b, size_t(n));
        if (got.find("\r\n\r\n") != std::string::npos) {
          requests_++;
          const char resp[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
          ::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  std::atomic<int> accepted_{0}, requests_{0};
  std::jthread thread_;
};

// The firewall tool at the path the agent's proxy plane runs it from (/opt/sorvel/local/sbin),
// in a mount namespace of the calling thread's own: nothing outside the thread and what it
// starts sees it.
util::Error FirewallToolAtTheAgentsPath() {
  namespace fs = std::filesystem;
  auto failed = [](const char* what) {
    return util::Error(what + (": " + std::string(strerror(errno))));
  };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount");
  if (::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) return failed("mount /opt");
  std::error_code ec;
  fs::create_directories("/opt/sorvel/local/sbin", ec);
  for (const char* tool : {"iptables", "iptables-restore"}) {
    if (!ec)
      fs::create_symlink(std::string("/usr/sbin/") + tool,
                         std::string("/opt/sorvel/local/sbin/") + tool, ec);
  }
  return ec ? util::Error(ec.message()) : util::Error();
}

class ProxyPlaneNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty()) return;
    rig_ = new testnet::Rig;
    const testnet::ClientHost ch = testnet::ClientAndHost(*rig_, {kPlaneClient}, {kPlaneService});
    client_ = ch.client;
    host_ = ch.host;
    if (host_) {
      rig_->Redirect(*host_, kPlaneService, 80);
      rig_->Redirect(*host_, kPlaneService, 81);
      rig_->ProxyZoneRules(*host_);
      rig_->Exec(*host_, {"ipset", "create", "sorvel", "hash:ip,port"});
      rig_->Iptables(*host_,
                     "-t mangle -A POSTROUTING -p tcp --tcp-flags SYN,ACK SYN -m connmark --mark "
                     "0x40000000/0x40000000 -j SET --add-set sorvel dst,dst");
      rig_->Iptables(*host_,
                     "-t raw -A OUTPUT -p tcp -m set --match-set sorvel src,src -j CT --zone 1");
    }
    setupError_ = rig_->Error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    client_ = host_ = nullptr;
  }
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    for (const char* tool : {"/usr/sbin/iptables", "/usr/sbin/ipset"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " not found";
    ASSERT_EQ(setupError_, "");
  }

  // The agent with its proxy plane serving in the host namespace, on `clock`. Its tasks never
  // end: what they use stays reachable until the process ends.
  static bool StartAgent(util::VirtualClock& clock, const testnet::NetNs& host) {
    struct Parts {
      cfg::Config config;
      std::unique_ptr<Agent> agent;
      Assembly parts;
      ProxyQueues queues;
    };
    static auto* kept = new std::vector<Parts*>;
    auto* a = kept->emplace_back(new Parts);
    a->config.VisibilityOnly = false;
    a->config.PublicIPSource = "none";
    a->agent = std::make_unique<Agent>(a->config, "", Subsystems{}, clock);
    a->parts = AssembleAgent(*a->agent, AgentPlacement(a->config));
    a->queues.enable->send(true);
    std::thread([a, &host] {
      if (auto err = host.Enter(); err) return log::Error("%s", err.What()), void();
      if (auto err = FirewallToolAtTheAgentsPath(); err)
        return log::Error("%s", err.What()), void();
      ProxyArgs args{&a->queues, util::MakeChan<SecEventPtr>(64)};
      args.listenPort = a->config.ListenPort;
      a->parts.proxy->userProxy(args);
    }).detach();
    for (int i = 0; i < 500; i++) {
      if (a->parts.proxy->ListenStates().first == "OPEN") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // One request from the client namespace to the service's `port`: what came back before the
  // connection ended ("" when it was refused).
  static std::string Ask(uint16_t port) {
    return client_->Call([port] {
      std::string out;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, kPlaneService, &a.sin_addr);
      const char req[] = "GET / HTTP/1.0\r\n\r\n";
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
        char b[1024];
        for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) out.append(b, size_t(n));
      }
      ::close(fd);
      return out;
    });
  }
  // Ask on a thread of its own while the clock moves on by 1 ms every real millisecond: for a
  // connection whose resolution sleeps on the agent's clock.
  static std::string AskMovingTheClock(util::VirtualClock& clock, uint16_t port) {
    auto answer = std::async(std::launch::async, [port] { return Ask(port); });
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      clock.Advance(std::chrono::milliseconds(1));
    return answer.get();
  }
  static std::string HostCommand(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", host_->Name()});
    return nk::testing::RunCommand(argv).text;
  }

  static inline testnet::Rig* rig_ = nullptr;
  static inline testnet::NetNs *client_ = nullptr, *host_ = nullptr;
  static inline std::string setupError_;
};

// Resolution of a destination without a certificate probes its backend twice before it waits,
// at most once per destination in 55 ms of the agent's clock; a probe that fails refuses the
// connection and counts a failure for the circuit breaker, whose tenth opens the circuit; and
// the destination tracker takes a destination out of the return set 45 s after its last
// connection.
TEST_F(ProxyPlaneNetns, TrialDialsTheirCacheTheBreakerAndTheTrackersCleanUp) {
  nk::testing::LogCapture logs;
  static auto& clock = *new util::VirtualClock(std::chrono::system_clock::now());
  PlaneBackend backend(*host_);
  ASSERT_TRUE(backend.ok());
  ASSERT_TRUE(StartAgent(clock, *host_)) << logs.Text();
  const std::string probe = "trial connection to backend server 10.77.2.1:80";

  // The first connection probes twice, waits in vain for a certificate (the destination is then
  // remembered as one without) and is carried in plain TCP.
  EXPECT_NE(AskMovingTheClock(clock, 80).find("ok"), std::string::npos);
  EXPECT_EQ(backend.Accepted(), 3);
  EXPECT_EQ(backend.Requests(), 1);
  EXPECT_EQ(logs.Count(probe), 2);
  EXPECT_EQ(logs.Count("(timeout) no config for 10.77.2.1:80"), 1);

  // The clock stands still while a second connection probes: a third, within its 55 ms, probes
  // nothing and is carried at once.
  auto second = std::async(std::launch::async, [] { return Ask(80); });
  ASSERT_TRUE(backend.AwaitAccepted(4));
  EXPECT_NE(Ask(80).find("ok"), std::string::npos);
  EXPECT_EQ(backend.Accepted(), 5);
  EXPECT_EQ(backend.Requests(), 2);
  while (second.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    clock.Advance(std::chrono::milliseconds(1));
  EXPECT_NE(second.get().find("ok"), std::string::npos);
  EXPECT_EQ(logs.Count(probe), 4);

  // After the 55 ms the next connection probes again.
  clock.Advance(std::chrono::milliseconds(55));
  EXPECT_NE(AskMovingTheClock(clock, 80).find("ok"), std::string::npos);
  EXPECT_EQ(logs.Count(probe), 6);
  EXPECT_EQ(backend.Accepted(), 10);
  EXPECT_EQ(backend.Requests(), 4);

  // Nothing listens on port 81: each connection's probe fails, the connection is refused with
  // the dial's error and the breaker counts it; at the tenth the circuit opens (its reject rule).
  const std::string reject = "--ctorigdst 10.77.2.1 --ctorigdstport 81 -j REJECT";
  for (int i = 1; i <= 10; i++) {
    clock.Advance(std::chrono::milliseconds(56));
    EXPECT_EQ(Ask(81), "") << i;
    EXPECT_EQ(HostCommand({"iptables", "-S", "SORVEL_BREAKER"}).find(reject) != std::string::npos,
              i == 10)
        << i << "\n"
        << HostCommand({"iptables", "-S", "SORVEL_BREAKER"});
  }
  EXPECT_EQ(logs.Count("trial connection to backend server 10.77.2.1:81"), 10);
  EXPECT_EQ(logs.Count("validate connection: failed Connect: Connection refused"), 10);

  // Port 80's entry in the return set stays until 45 s after its last connection, then goes.
  const std::string entry = "10.77.2.1,tcp:80";
  EXPECT_NE(HostCommand({"ipset", "list", "sorvel"}).find(entry), std::string::npos)
      << HostCommand({"ipset", "list", "sorvel"});
  clock.Advance(std::chrono::seconds(44));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(HostCommand({"ipset", "list", "sorvel"}).find(entry), std::string::npos);
  clock.Advance(std::chrono::seconds(1));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = HostCommand({"ipset", "list", "sorvel"}).find(entry) == std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << HostCommand({"ipset", "list", "sorvel"});
  EXPECT_TRUE(logs.Wait("removed 10.77.2.1:80 from sorvel ipset"));
}

}  // namespace
}  // namespace nk::nodekeep
