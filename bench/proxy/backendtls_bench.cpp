// What a TLS backend costs the proxy per connection beside a plain one, in network namespaces
// (root): a client namespace and a server host namespace as in the proxy's namespace tests. The
// client (mutual TLS to the proxy with a workload certificate, one request, the answer "ok") and
// the backends run as processes of their own, so that this process is the proxy alone:
//   plain  10.77.2.1:80 through the proxy to a plain backend;
//   tls    10.77.2.1:443 through the proxy to a TLS backend verified against the system's trusted
//          roots (no client certificate, no agent pool): the bundle of this machine
//          (/etc/ssl/certs/ca-certificates.crt) with the bench's own root added, bound over the
//          system's bundle in the mount namespace where the proxy is made and runs.
// Per path: the proxy process's CPU time per connection over `conns` connections made one after
// another, and the allocator's bytes in use (and the resident size) per connection while `held`
// connections are held open, each after its request; then the ratios tls/plain. The proxy runs
// one reactor thread.
//
//   bash scripts/build.sh release bench_backend_tls &&
//     taskset -c 2,3 build/release/bench/proxy/bench_backend_tls [conns [held]]
//
// The exchanges are a few kilobytes each: the congestion control of the namespaces' routes does
// not come into it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "keypair/keypair.h"
#include "log/log.h"
#include "proxy/entry.h"
#include "proxy/serverstore.h"
#include "rusage/monitor.h"
#include "safe/container.h"
#include "testing/certs/testca.h"
#include "testing/netns/mountns.h"
#include "testing/netns/rig.h"

extern char** environ;

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "10.77.2.1";
constexpr const char* kClientIP = "10.77.1.2";
constexpr const char* kBackendName = "backend.test";

// ---- The child processes

int Listen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kService, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0)
    return -1;
  return fd;
}

// A backend on kService:port, TLS with cert and key when given: a thread per connection answers
// each request "ok" and keeps the connection until the client ends it.
int ServeBackend(uint16_t port, const char* cert, const char* key) {
  SSL_CTX* ctx = nullptr;
  if (cert) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
      return std::fprintf(stderr, "backend: certificate\n"), 1;
  }
  const int fd = Listen(port);
  if (fd < 0) return std::fprintf(stderr, "backend: listen %u: %s\n", port, strerror(errno)), 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, ctx] {
      SSL* ssl = nullptr;
      if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(c);
          return;
        }
      }
      std::string got;
      char b[4096];
      for (;;) {
        const int n = ssl ? SSL_read(ssl, b, sizeof b) : int(::recv(c, b, sizeof b, 0));
        if (n <= 0) break;
        got.append(b, size_t(n));
        if (got.find("\r\n\r\n") == std::string::npos) continue;
        got.clear();
        static const char kOK[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (ssl)
          SSL_write(ssl, kOK, sizeof kOK - 1);
        else
          ::send(c, kOK, sizeof kOK - 1, MSG_NOSIGNAL);
      }
      if (ssl) SSL_free(ssl);
      ::close(c);
    }).detach();
  }
}

// The client: `count` connections to kService:port, each mutual TLS to the proxy with one request
// and its answer; closed one by one, or, with hold, kept until standard input ends (after a line
// "held" on standard output).
int RunClient(uint16_t port, int count, bool hold, const char* ca, const char* cert,
              const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
    return std::fprintf(stderr, "client: certificate\n"), 1;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  struct Conn {
    int fd;
    SSL* ssl;
  };
  std::vector<Conn> held;
  int failed = 0;
  for (int i = 0; i < count; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kService, &a.sin_addr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, common::kWorkloadServerName);
    SSL_set1_host(ssl, common::kWorkloadServerName);
    SSL_set_fd(ssl, fd);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_connect(ssl) == 1) {
      static const char kGet[] = "GET / HTTP/1.1\r\nHost: backend\r\n\r\n";
      SSL_write(ssl, kGet, sizeof kGet - 1);
      char b[512];
      for (int n;
           got.find("\r\n\r\nok") == std::string::npos && (n = SSL_read(ssl, b, sizeof b)) > 0;)
        got.append(b, size_t(n));
    }
    if (got.find("\r\n\r\nok") == std::string::npos) failed++;
    if (hold) {
      held.push_back({fd, ssl});
    } else {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }
  if (failed) std::fprintf(stderr, "client: %d of %d connections failed\n", failed, count);
  if (hold) {
    std::printf("held\n");
    std::fflush(stdout);
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    for (Conn& c : held) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
  }
  return failed ? 1 : 0;
}

// ---- The proxy's process

std::string Self() {
  char b[4096];
  const ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

// argv run in the namespace; its standard input and output through pipes when asked for.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // our ends
};
Child Spawn(const testnet::NetNs& ns, std::vector<std::string> argv, bool pipes) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns.Name()});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Child c;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  return c;
}
std::string ReadLine(int fd) {
  std::string line;
  char b;
  while (::read(fd, &b, 1) == 1 && b != '\n') line += b;
  return line;
}
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double CPUSeconds() {
  struct ::rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The allocator's bytes in use.
double HeapBytes() { return double(rusage::HeapBytes()); }
double RSSBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

// Every connection is authorised; no event is sent.
class AllowAll : public ServerAuthz {
 public:
  AuthResult PolicyCheck(QVNConn&) override { return {true, "", {}}; }
  bool PolicyPoller(QVNConn&) override { return false; }
  void CheckAuthorization(QVNConn& c) override { c.SetPolicyAuthorized(true); }
  void EventAuth(QVNConn&, const std::string&) override {}
  void EventUnauth(QVNConn&, const std::string&) override {}
  boost::asio::awaitable<bool> HealthCheck(QVNConn&, stream::Stream&, bool,
                                           l7parsers::Dialer&) override {
    co_return false;
  }
  boost::asio::awaitable<bool> PermissiveHealthCheck(QVNConn&,
                                                     std::unique_ptr<stream::Stream>&) override {
    co_return false;
  }
};
class Attachments : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string&) const override { return {{"p1"}, {1}, {true}}; }
};
// The service on port 443 has a TLS backend verified against the system's roots.
class Specs : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string& addr) override {
    if (addr.size() < 4 || addr.compare(addr.size() - 4, 4, ":443") != 0) return {};
    auto spec = std::make_shared<ServiceSpec>();
    spec->Name = "s1-svc";
    auto b = std::make_shared<Backend>();
    b->Target.Name = kBackendName;
    b->Target.Port = "443";
    b->Target.TLS = true;
    b->DNSOverrides[kBackendName] = kService;
    spec->Backend = b;
    return {spec};
  }
};

int Run(int conns, int held) {
  if (!testnet::SkipReason().empty()) {
    std::fprintf(stderr, "skipped: %s\n", testnet::SkipReason().c_str());
    return 0;
  }
  log::Main().RemoveFilter("stdout");  // the proxy logs every connection at info
  testnet::Rig rig;
  const testnet::ClientHost ch = testnet::ClientAndHost(rig, {kClientIP}, {kService});
  if (!ch.host) return std::fprintf(stderr, "namespaces failed\n"), 1;
  const testnet::NetNs& client = *ch.client;
  const testnet::NetNs& host = *ch.host;
  for (const uint16_t port : {80, 443}) {
    rig.Redirect(host, kService, port);
    rig.Iptables(host, std::string("-t raw -A OUTPUT -p tcp -s ") + kService + " --sport " +
                           std::to_string(port) + " -j CT --zone 1");
  }
  rig.ProxyZoneRules(host);
  if (!rig.Error().empty()) return std::fprintf(stderr, "%s\n", rig.Error().c_str()), 1;

  nk::testing::TempDir dir;
  nk::testing::TestCA ca, root("Bench System Root");
  std::string bundle;
  {
    std::ifstream in(testnet::kSystemRoots);
    bundle.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t systemCerts = 0;
  for (size_t at = 0; (at = bundle.find("BEGIN CERTIFICATE", at)) != std::string::npos; at++)
    systemCerts++;
  const std::string roots = dir.Write("roots.pem", bundle + "\n" + root.CertPEM());
  const std::string caFile = dir.Write("ca.pem", ca.CertPEM());
  auto cid = keypair::Client("bench", {"bench-name"}, {"3.web"});
  const std::string clientCert = dir.Write("client.pem", ca.Sign(cid.csr).cert);
  const std::string clientKey = dir.Write("client.key", cid.key);
  auto bid = keypair::Server("backend", {"b1"}, {kBackendName});
  const std::string backendCert = dir.Write("backend.pem", root.Sign(bid.csr).cert);
  const std::string backendKey = dir.Write("backend.key", bid.key);

  const std::string self = Self();
  std::vector<Child> backends = {
      Spawn(host, {self, "backend", "80"}, true),
      Spawn(host, {self, "backend", "443", backendCert, backendKey}, true)};
  for (Child& b : backends)
    if (b.pid < 0 || ReadLine(b.out) != "ready") return std::fprintf(stderr, "backend\n"), 1;

  auto conns_ = std::make_shared<ConnRegistry>();
  auto policies = std::make_shared<DecodedPolicyMap>();
  auto proxied = std::make_shared<QVNProxiedState>();
  ServerStoreEnv env;
  env.conns = conns_;
  auto store = qvnServerConfigMap::New(env);
  common::CACertInfo info{ca.CertPEM(), "cluster"};
  ApplyServerCACert({store, policies, proxied}, &info);
  {
    auto r = keypair::Server("svc", {"s1"}, {common::kWorkloadServerName});
    nodekeep::UserProxyCertInfo m;
    m.IP = {std::string(kService) + ":80", std::string(kService) + ":443"};
    m.Cert = ca.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = "s1";
    m.ServiceName = "s1-svc";
    m.ContainerID = "c1";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = "c1";
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    if (store->AddCertInfo(&m)) return std::fprintf(stderr, "cert store\n"), 1;
  }
  common::SecurityPoliciesInfo p1{.PolicyID = "p1",
                                  .PolicySpec = R"({"metadata":{"name":"p1"},"spec":{}})",
                                  .PolicyVersion = 1};
  policies->InsertPolicyInfo(&p1);
  ProxySettings s;
  s.threads = 1;
  s.addressTransparency = false;
  ProxyServices v;
  v.helpers.serverCerts = store;
  v.helpers.policies = policies;
  v.helpers.conns = conns_;
  v.helpers.proxied = proxied;
  v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
  v.helpers.ap = std::make_shared<Attachments>();
  v.helpers.svcInfoer = std::make_shared<Specs>();
  v.helpers.fails = std::make_shared<failCache>();
  v.clients = host.Call([] {
    ClientStoreEnv env;
    env.getInfo = [] {
      nk::host::Info i;
      i.Interfaces = nk::host::GetInterfaces();
      return i;
    };
    return qvnClientInitialize(env);
  });
  v.authz = std::make_shared<AllowAll>();
  // Made and run where the bench's bundle stands over the system's: whenever the proxy reads the
  // system's roots, it reads that bundle.
  auto proxy = host.Call([&] {
    testnet::BindsHere binds({testnet::TrustedRoot(roots)});
    if (binds.err()) {
      std::fprintf(stderr, "trusted roots: %s\n", binds.err().What().c_str());
      std::exit(1);
    }
    auto p = std::make_unique<Proxy>(s, v);
    if (p->Listen()) std::exit(1);
    p->Start();
    return p;
  });

  auto runClient = [&](uint16_t port, int count) {
    return Wait(Spawn(client,
                      {self, "client", std::to_string(port), std::to_string(count), "0", caFile,
                       clientCert, clientKey},
                      false)
                    .pid);
  };
  struct Row {
    const char* name;
    uint16_t port;
    double cpu = 0, heap = 0, rss = 0;
  } rows[] = {{"plain", 80}, {"tls", 443}};
  std::printf("system bundle %s: %zu certificates (the bench's root added)\n",
              testnet::kSystemRoots, systemCerts);
  for (Row& r : rows) {
    if (runClient(r.port, 20) != 0) return std::fprintf(stderr, "%s: warm-up failed\n", r.name), 1;
    const double c0 = CPUSeconds();
    if (runClient(r.port, conns) != 0) return std::fprintf(stderr, "%s: failed\n", r.name), 1;
    r.cpu = (CPUSeconds() - c0) / conns * 1e6;
    std::this_thread::sleep_for(200ms);  // the last connections' ends
    // What the earlier phases freed goes back to the system first, so that the held
    // connections' pages show in the resident size instead of reusing those.
    rusage::ReleaseFreeMemory();
    const double h0 = HeapBytes(), m0 = RSSBytes();
    Child c = Spawn(client,
                    {self, "client", std::to_string(r.port), std::to_string(held), "1", caFile,
                     clientCert, clientKey},
                    true);
    if (c.pid < 0 || ReadLine(c.out) != "held")
      return std::fprintf(stderr, "%s: holding failed\n", r.name), 1;
    std::this_thread::sleep_for(200ms);
    r.heap = (HeapBytes() - h0) / held / 1024;
    r.rss = (RSSBytes() - m0) / held / 1024;
    ::close(c.in);
    ::close(c.out);
    if (Wait(c.pid) != 0) return std::fprintf(stderr, "%s: held connections failed\n", r.name), 1;
    std::this_thread::sleep_for(300ms);
  }
  std::printf("%-6s %16s %18s %18s\n", "path", "CPU us per conn", "heap KiB per held",
              "RSS KiB per held");
  for (const Row& r : rows)
    std::printf("%-6s %16.0f %18.1f %18.1f\n", r.name, r.cpu, r.heap, r.rss);
  std::printf("tls/plain: CPU %.2fx, heap %.2fx, RSS %.2fx (%d connections, %d held)\n",
              rows[1].cpu / rows[0].cpu, rows[1].heap / rows[0].heap, rows[1].rss / rows[0].rss,
              conns, held);
  proxy.reset();
  for (Child& b : backends) {
    ::kill(b.pid, SIGTERM);
    Wait(b.pid);
  }
  return 0;
}

}  // namespace
}  // namespace nk::proxy

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "backend" && argc >= 3)
    return nk::proxy::ServeBackend(uint16_t(std::atoi(argv[2])), argc > 4 ? argv[3] : nullptr,
                                   argc > 4 ? argv[4] : nullptr);
  if (mode == "client" && argc >= 8)
    return nk::proxy::RunClient(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]),
                                std::string(argv[4]) == "1", argv[5], argv[6], argv[7]);
  const int conns = argc > 1 ? std::atoi(argv[1]) : 200;
  const int held = argc > 2 ? std::atoi(argv[2]) : 200;
  if (conns <= 0 || held <= 0) return std::fprintf(stderr, "usage: [conns [held]]\n"), 2;
  return nk::proxy::Run(conns, held);
}
