// Two agent hosts end to end: each host a network namespace with its own Docker engine
// (testing/docker) and the whole `nodekeep` binary with interception on, the two joined by a veth
// pair, both enrolled by one Go fake controller (one-time key) that signs their requests and
// sends a role, two registered services and a policy attached to the services' containers.
//
//   host A 10.88.0.1 ---- veth ---- 10.88.0.2 host B -- bridge 10.89.0.0/24 --
//   "orders" 10.89.0.2:80, "catalog" 10.89.0.3:80 containers "client" (label app=client: role
//   "web") and "stranger" (no role) on A's network  |   "neighbour" (app=client) on B's network
//                                               10.87.0.1 -- veth -- 10.87.0.2 a health checker
//                                                          (a namespace without an agent)
//
// "orders" publishes its port on 10.88.0.2:8080 ("catalog" on 8081), the address its registered
// service names for its health checks: that binding is how B's agent finds the container serving
// the service. "catalog" names a server name (the one every client side asks for), under which B
// files its certificate.
//
// The agent binary cannot identify a client in a network namespace of its own without the kernel
// module (its socket-owner search runs in the host's namespace), so A's clients share A's network;
// the service container has its own address on B's bridge. Each agent runs in a mount namespace
// of its own where /run/docker.sock is its host's engine, /opt/sorvel is empty and /proc/1/ns is
// its own (process 1 may be out of reach in a sandbox).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/docker/harness.h"
#include "tests/nodekeep/controller_watch.h"
#include "tests/parapet/link_fixture.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using parapet::testing::FakeController;
using parapet::testing::Json;
using testdocker::DockerHost;

constexpr const char* kServiceAddr = "10.89.0.2";
// A second service whose certificates B files under the server name every client side asks for.
constexpr const char* kCatalogAddr = "10.89.0.3";

std::string BinaryDir() {
  const char* d = std::getenv("NK_BINARY_DIR");
  return d ? d : ".";
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The standard output of a command line of the test's own words.
std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  ::pclose(p);
  return out;
}

// How a TCP connection to ip:port from the calling thread's network ends within 5 s:
// "connected", "reset" (refused with a reset) or another outcome.
std::string Connect(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    out = errno == ECONNREFUSED ? "reset" : std::strerror(errno);
  } else {
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::poll(&p, 1, 5000) != 1) {
      out = "timeout";
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      out = soerr == ECONNREFUSED ? "reset" : std::strerror(soerr);
    } else {
      out = "connected";
    }
  }
  ::close(fd);
  return out;
}

// Polls `done` every 100 ms for at most `patience`.
template <class F>
bool Within(std::chrono::seconds patience, F done) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The whole agent binary on one host; stopped with SIGTERM when it goes.
class AgentProcess {
 public:
  AgentProcess(const DockerHost& host, const std::string& dir, const std::string& controller)
      : inst_(dir + "/inst"), ns_(host.Ns().Name()) {
    std::filesystem::create_directories(inst_);
    std::filesystem::copy_file(parapet::testing::Certs() + "/ca.crt", inst_ + "/cacert.crt");
    std::ofstream(inst_ + "/config.yaml") << "parapet_address: \"" << controller << "\"\n"
                                          << "secure_bootstrap: true\n"
                                          << "one_time_key: test-one-time-key\n"
                                          << "public_ip_source: none\n"
                                          << "kernel: false\n"
                                          << "visibility_only: false\n"
                                          << "console_log_level: WARN\n"
                                          << "file_log_level: INFO\n";
    const std::string script =
        "mount --bind /proc/$$/ns /proc/1/ns && mount -t tmpfs tmpfs /run && "
        "mount -t tmpfs tmpfs /opt && mkdir -p /opt/sorvel/local/sbin && "
        "ln -s /usr/sbin/iptables /opt/sorvel/local/sbin/iptables && "
        "ln -s /usr/sbin/iptables-restore /opt/sorvel/local/sbin/iptables-restore && "
        "touch /run/docker.sock && "
        "mount --bind " +
        host.Socket() + " /run/docker.sock && exec " + BinaryDir() +
        "/src/nodekeep/nodekeep --dir " + inst_;
    const std::vector<std::string> argv = {"/usr/bin/nsenter",
                                           "--net=/run/netns/" + ns_,
                                           "/usr/bin/unshare",
                                           "-m",
                                           "--propagation",
                                           "private",
                                           "/bin/sh",
                                           "-c",
                                           script};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = inst_ + "/console.out";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setenv("SORVEL_DIR", inst_.c_str(), 1);
      ::setsid();
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~AgentProcess() { Stop(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    if (!Within(20s, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Waits for a line holding `part` in the agent's file log (`file` of its log directory).
  bool AwaitLog(const std::string& part, std::chrono::seconds patience = testing::kPatience,
                const std::string& file = "nodekeep.log") {
    return Within(patience,
                  [&] { return ReadWhole(inst_ + "/" + file).find(part) != std::string::npos; });
  }
  // The number of lines holding `part` in the agent's file log.
  size_t CountLog(const std::string& part) {
    const std::string log = ReadWhole(inst_ + "/nodekeep.log");
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) n++;
    return n;
  }
  const std::string& Dir() const { return inst_; }
  // The members of one of the host's interception sets.
  std::string Set(const std::string& name) {
    return CommandOutput("/usr/bin/nsenter --net=/run/netns/" + ns_ + " ipset list " + name +
                         " 2>&1");
  }
  // The host's filter rules (iptables -S).
  std::string FilterRules() {
    return CommandOutput("/usr/bin/nsenter --net=/run/netns/" + ns_ + " iptables -S 2>&1");
  }

 private:
  const std::string inst_;
  const std::string ns_;
  pid_t pid_ = -1;
};

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = DockerHost::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    // The two engines start side by side (each takes seconds).
    auto b = std::async(std::launch::async, [] { return DockerHost::Start(); });
    a_ = DockerHost::Start();
    b_ = b.get();
    const std::string na = a_->Ns().Name(), nb = b_->Ns().Name();
    Check(testnet::Run({"ip", "link", "add", "eth-b", "netns", na, "type", "veth", "peer", "name",
                        "eth-a", "netns", nb}));
    Check(a_->Ns().Ip({"addr", "add", "10.88.0.1/24", "dev", "eth-b"}));
    Check(a_->Ns().Ip({"link", "set", "eth-b", "up"}));
    Check(b_->Ns().Ip({"addr", "add", "10.88.0.2/24", "dev", "eth-a"}));
    Check(b_->Ns().Ip({"link", "set", "eth-a", "up"}));
    Check(a_->Ns().Ip({"route", "add", "10.89.0.0/24", "via", "10.88.0.2"}));
    Check(testnet::Run({"ip", "netns", "exec", nb, "sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    // A health checker on a network of its own beside B, where no agent runs.
    auto lb = testnet::NetNs::Create();
    Check(lb.err);
    lb_ = std::move(lb.value);
    Check(testnet::Run({"ip", "link", "add", "eth-lb", "netns", nb, "type", "veth", "peer", "name",
                        "eth-b", "netns", lb_->Name()}));
    Check(b_->Ns().Ip({"addr", "add", "10.87.0.1/24", "dev", "eth-lb"}));
    Check(b_->Ns().Ip({"link", "set", "eth-lb", "up"}));
    Check(lb_->Ip({"addr", "add", "10.87.0.2/24", "dev", "eth-b"}));
    Check(lb_->Ip({"link", "set", "eth-b", "up"}));
    Check(lb_->Ip({"route", "add", "10.89.0.0/24", "via", "10.87.0.1"}));

    // B's service containers on a bridge of B's engine, answering with the address they see.
    b_->Docker({"network", "create", "-d", "bridge", "--subnet", "10.89.0.0/24", "-o",
                "com.docker.network.bridge.enable_ip_masquerade=false", "svcnet"});
    // Each also publishes its port on B's own address, as its service's health checks expect.
    auto serve = [&](const std::string& name, const std::string& ip, const std::string& published) {
      return b_->Docker({"run", "-d", "--name", name, "--network", "svcnet", "--ip", ip, "-p",
                         published + ":80", "--label", "com.sorvelops.servicename=" + name,
                         DockerHost::kImage, "sh", "-c",
                         "busybox mkdir -p /www/cgi-bin && "
                         // Header lines end in CR LF: health checks are read as HTTP.
                         "printf '#!/bin/sh\\necho Content-Type: text/plain\\r\\n"
                         "echo \\r\\necho seen $REMOTE_ADDR\\n' > /www/cgi-bin/ip && busybox "
                         "chmod +x /www/cgi-bin/ip && "
                         "exec busybox httpd -f -p 80 -h /www"});
    };
    orders_ = serve("orders", kServiceAddr, "10.88.0.2:8080");
    serve("catalog", kCatalogAddr, "10.88.0.2:8081");
    client_ = a_->Docker({"run", "-d", "--name", "client", "--network", "host", "--label",
                          "app=client", DockerHost::kImage, "sleep", "1000"});
    a_->Docker({"run", "-d", "--name", "stranger", "--network", "host", "--label", "app=other",
                DockerHost::kImage, "sleep", "1000"});
    // A client of the role on the service's own host.
    b_->Docker({"run", "-d", "--name", "neighbour", "--network", "host", "--label", "app=client",
                DockerHost::kImage, "sleep", "1000"});

    // The controller on A's address, reached by B over the veth.
    fc_ = std::make_unique<FakeController>(
        parapet::testing::Certs(), "good", "enrol", "allow", /*sign=*/true,
        std::vector<std::string>{"-listen", "10.88.0.1:0"},
        std::vector<std::string>{"/usr/bin/nsenter", "--net=/run/netns/" + na});
    ASSERT_NE(fc_->port(), 0);
    const std::string ctl = "10.88.0.1:" + std::to_string(fc_->port());
    agentA_ = std::make_unique<AgentProcess>(*a_, parapet::testing::TempDir(), ctl);
    agentB_ = std::make_unique<AgentProcess>(*b_, parapet::testing::TempDir(), ctl);
    received_ = std::make_unique<testing::Received>(*fc_);
    // Both agents are connected: each has said which host it is.
    for (const char* ip : {"10.88.0.1", "10.88.0.2"}) {
      Json hello = received_->Await("HostInfo", [&](const Json& r) {
        return r.contains("IPs") &&
               r["IPs"].dump().find(std::string("\"") + ip + "\"") != std::string::npos;
      });
      ASSERT_FALSE(hello.is_null()) << "no agent of host " << ip << " connected";
    }
    // Each enrolled with the one-time key and keeps the certificate the controller signed.
    for (const AgentProcess* agent : {agentA_.get(), agentB_.get()})
      EXPECT_TRUE(std::filesystem::exists(agent->Dir() + "/nodekeep.crt")) << agent->Dir();
  }
  void TearDown() override {
    agentA_.reset();
    agentB_.reset();
    received_.reset();
    fc_.reset();
    a_.reset();
    b_.reset();
    lb_.reset();
  }
  static void Check(const util::Error& err) {
    if (err) throw std::runtime_error(err.What());
  }

  // What a container on A gets from the service (at `addr`): the backend's answers, or "" when
  // refused, to `times` requests in turn to `port`. Each request comes through a pipe held open,
  // so that the client never half-closes while the agent identifies it; the client ends when the
  // service closes.
  std::string Request(const std::string& container, int port = 80, int times = 1,
                      DockerHost* host = nullptr, const std::string& addr = kServiceAddr) {
    try {
      return (host ? host : a_.get())
          ->Docker({"exec", container, "sh", "-c",
                    "i=0; while [ $i -lt " + std::to_string(times) +
                        " ]; do i=$((i+1)); busybox mkfifo /req$$.$i && "
                        "{ (printf 'GET /cgi-bin/ip HTTP/1.0\\r\\n\\r\\n'; busybox sleep 30) "
                        ">/req$$.$i 2>/dev/null & } && busybox nc -w 30 " +
                        addr + " " + std::to_string(port) + " </req$$.$i; done"});
    } catch (const std::exception&) {
      return "";
    }
  }
  // Sends one of the fake's security scripts to both agents.
  void Security(const std::string& script) {
    fc_->Command("all security " + script);
    Json sent = fc_->Next("sent");
    ASSERT_FALSE(sent.is_null());
    ASSERT_EQ(sent.value("n", 0), 2) << sent.dump();
  }
  Json AccessEvent(const std::string& action) {
    return received_->Await("SecurityEventsInfo", [&](const Json& r) {
      return r.value("EventType", "") == "access" && r.value("EventAction", "") == action;
    });
  }

  std::unique_ptr<DockerHost> a_, b_;
  std::unique_ptr<testnet::NetNs> lb_;
  std::string client_, orders_;
  std::unique_ptr<FakeController> fc_;
  std::unique_ptr<AgentProcess> agentA_, agentB_;
  std::unique_ptr<testing::Received> received_;
};

TEST_F(TwoHosts, ContainerConnectionCarriedOverMutualTLSUnderTheControllersPolicy) {
  SCOPED_TRACE("agent logs in " + agentA_->Dir() + " and " + agentB_->Dir());
  Security("e2e");
  // Both hosts intercept the service's address; A has the client's certificate naming its
  // role, B the service container's certificate.
  const std::string line = std::string(kServiceAddr) + ",tcp:80";
  ASSERT_TRUE(Within(testing::kPatience, [&] {
    return agentA_->Set("sorvelservice").find(line) != std::string::npos;
  })) << agentA_->Set("sorvelservice");
  ASSERT_TRUE(Within(testing::kPatience, [&] {
    return agentB_->Set("sorvelservice").find(line) != std::string::npos;
  })) << agentB_->Set("sorvelservice");
  ASSERT_TRUE(agentA_->AwaitLog("saved TLS config for container ID " + client_));
  ASSERT_TRUE(agentB_->AwaitLog(std::string("recorded config cert for address ") + kServiceAddr));

  // The client with the role: carried over mutual TLS; the backend sees A's client address. The
  // controller gets A's link from the client container with its TLS details, and B's
  // authorised access event.
  EXPECT_NE(Request("client").find("seen [::ffff:10.88.0.1]"), std::string::npos);
  Json link = received_->Await("LinksInfo", [&](const Json& r) {
    return r.value("SrcID", "") == client_ && r.value("DestIP", "") == kServiceAddr;
  });
  ASSERT_FALSE(link.is_null()) << "no link of the client container";
  Json tls = received_->Await(
      "TLSInfo", [&](const Json& r) { return r.value("LinkID", "") == link.value("LinkID", "-"); });
  ASSERT_FALSE(tls.is_null()) << "no TLS details of the client's link";
  EXPECT_EQ(tls.value("Version", ""), "TLS 1.2");
  EXPECT_EQ(tls.value("ClientSubject", ""), "Sorvel Client " + client_);
  EXPECT_EQ(tls.value("Issuer", ""), "Test Parapet CA");
  EXPECT_FALSE(AccessEvent("authorized").is_null());
  // B's end of the same connection: the ACCEPT link to the service container, with the
  // certificate B served and the client's.
  Json accept = received_->Await("LinksInfo", [&](const Json& r) {
    return r.value("Type", "") == "ACCEPT" && r.value("DestID", "") == orders_ &&
           r.value("DestIP", "") == kServiceAddr;
  });
  ASSERT_FALSE(accept.is_null()) << "no ACCEPT link of the service container";
  EXPECT_EQ(accept.value("SrcID", ""), client_);
  EXPECT_EQ(accept.value("SrcIP", ""), "10.88.0.1");
  EXPECT_EQ(accept.value("DestPort", 0), 80);
  Json acceptTLS = received_->Await("TLSInfo", [&](const Json& r) {
    return r.value("LinkID", "") == accept.value("LinkID", "-");
  });
  ASSERT_FALSE(acceptTLS.is_null()) << "no TLS details of the ACCEPT link";
  EXPECT_EQ(acceptTLS.value("Version", ""), "TLS 1.2");
  EXPECT_EQ(acceptTLS.value("Subject", ""), "orders");
  EXPECT_EQ(acceptTLS.value("Issuer", ""), "Test Parapet CA");
  EXPECT_NE(acceptTLS["DNSNames"].dump().find("\"orders\""), std::string::npos) << acceptTLS;
  EXPECT_EQ(acceptTLS.value("ClientSubject", ""), "Sorvel Client " + client_);
  EXPECT_EQ(acceptTLS.value("ClientIssuer", ""), "Test Parapet CA");

  // The second service: B files its container's certificate under the service's server name,
  // which is the name A's client side asks for, and finds both the certificate and the service by
  // it.
  ASSERT_TRUE(Within(testing::kPatience, [&] {
    return agentA_->Set("sorvelservice").find(std::string(kCatalogAddr) + ",tcp:80") !=
           std::string::npos;
  })) << agentA_->Set("sorvelservice");
  ASSERT_TRUE(agentB_->AwaitLog(
      std::string("recorded cert for SNI names [workload.sorvel.local] address ") + kCatalogAddr));
  EXPECT_NE(Request("client", 80, 1, nullptr, kCatalogAddr).find("seen [::ffff:10.88.0.1]"),
            std::string::npos);
  EXPECT_TRUE(agentB_->AwaitLog("SNI=\"workload.sorvel.local\" matched for certificate lookup"));
  EXPECT_TRUE(agentB_->AwaitLog("PCTRL client used SNI, looking up by \"workload.sorvel.local\""));
  EXPECT_TRUE(
      agentB_->AwaitLog("service name catalog based on \"workload.sorvel.local\", SNI true"));

  // A backend that refuses every dial (nothing listens on the service's port 81): B's circuit for
  // it opens at the tenth failure within a minute, with a reset answering every new connection
  // to that address that is not the agent's own, and closes again 30 s later (checked below).
  const std::string failed = "failed to dial server backend 10.88.0.1:";
  const std::string reject = "--ctorigdst 10.89.0.2 --ctorigdstport 81 -j REJECT";
  EXPECT_NE(agentB_->FilterRules().find(
                "-A INPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j SORVEL_BREAKER"),
            std::string::npos)
      << agentB_->FilterRules();
  Request("client", 81, 9);
  EXPECT_TRUE(Within(10s, [&] { return agentB_->CountLog(failed) == 9; }))
      << agentB_->CountLog(failed);
  EXPECT_EQ(agentB_->FilterRules().find(reject), std::string::npos) << agentB_->FilterRules();
  Request("client", 81);
  EXPECT_TRUE(agentB_->AwaitLog("address 10.89.0.2:81 placed in open circuit state", 10s));
  EXPECT_NE(agentB_->FilterRules().find(reject), std::string::npos) << agentB_->FilterRules();
  // While the rule stands, a new connection to that address (here from the health checker's
  // network, where no agent runs) is reset, not taken by B's proxy.
  EXPECT_EQ(lb_->Call([] { return Connect(kServiceAddr, 81); }), "reset");
  const auto opened = std::chrono::steady_clock::now();

  // A container without the role: refused by B's enforcing policy, with the event.
  EXPECT_EQ(Request("stranger").find("seen"), std::string::npos);
  EXPECT_FALSE(AccessEvent("unauthorized").is_null());

  // The service's health checker, without a certificate, under the same enforcing policy: B
  // knows the health check because it found the container serving the registered service by
  // its published port. A request for the health-check path with the checker's user agent is
  // served; any other is answered 401.
  ASSERT_TRUE(agentB_->AwaitLog("with addr 10.88.0.2:8080 matches service orders"));
  auto probe = [&](const std::string& agent) {
    return CommandOutput("ip netns exec " + lb_->Name() + " busybox wget -q -O - -U " + agent +
                         " http://10.89.0.2/cgi-bin/ip 2>&1");
  };
  EXPECT_NE(probe("orders-probe").find("seen [::ffff:10.87.0.2]"), std::string::npos);
  EXPECT_NE(probe("someone").find("401"), std::string::npos);

  // The attachment turns permissive: the same container is carried.
  Security("e2e-permissive");
  ASSERT_TRUE(agentB_->AwaitLog("Enabled:\"false\""));
  EXPECT_TRUE(Within(testing::kPatience, [&] {
    return Request("stranger").find("seen [::ffff:10.88.0.1]") != std::string::npos;
  }));

  // B's own client of the role is carried on the same-host path; under an enforcing attachment
  // to a policy B cannot decode, it is refused there.
  EXPECT_NE(Request("neighbour", 80, 1, b_.get()).find("seen "), std::string::npos);
  Security("e2e-undecodable");
  const std::string unreadable = "no policy object found for 10.89.0.2:80 policyID: p-orders";
  EXPECT_TRUE(Within(testing::kPatience, [&] {
    return Request("neighbour", 80, 1, b_.get()).find("seen") == std::string::npos &&
           agentB_->CountLog(unreadable) > 0;
  })) << agentB_->CountLog(unreadable);
  EXPECT_GT(agentB_->CountLog("PCTRL CLIENT_SERVER_MODE 10.89.0.1:"), 0u);

  // Both agents' control-state dumps (every 30 s) show their listener open.
  for (AgentProcess* agent : {agentA_.get(), agentB_.get()}) {
    for (const char* side : {"Client", "Server"})
      EXPECT_TRUE(agent->AwaitLog(std::string(side) + "-side listen port is OPEN", 40s,
                                  "ctrl-nodekeep.log"))
          << agent->Dir();
  }
  // The open circuit has closed: its rule is gone.
  EXPECT_TRUE(Within(40s, [&] { return agentB_->FilterRules().find(reject) == std::string::npos; }))
      << agentB_->FilterRules();
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 25s);
  // Without it the checker's connection to that address is taken by B's proxy again.
  EXPECT_EQ(lb_->Call([] { return Connect(kServiceAddr, 81); }), "connected");

  // Without B's agent (and its interception), the client's handshake fails at the service
  // itself and A carries the connection in plain TCP.
  // Every rule the agent left goes (a rebuild it had just begun may leave a chain besides the
  // live one); the engine of this test keeps no rules of its own.
  agentB_->Stop();
  for (const char* table : {"nat", "mangle", "raw", "filter"})
    Check(testnet::Run(
        {"nsenter", "--net=/run/netns/" + b_->Ns().Name(), "iptables", "-t", table, "-F"}));
  EXPECT_NE(Request("client").find("seen [::ffff:10.88.0.1]"), std::string::npos);
  EXPECT_TRUE(agentA_->AwaitLog("trying non-TLS"));
  EXPECT_TRUE(agentA_->AwaitLog("non-TLS dial success"));
}

}  // namespace
}  // namespace nk::nodekeep
