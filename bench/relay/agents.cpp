// One agent host's proxy for the relay benchmark: the real listener, classification and client or
// server path, fed with certificates of a throw-away CA and the agent's own policy evaluation.
// run.sh starts one of each in its own network namespace behind interception rules, so that a
// client's connection goes client -> host A's proxy (intercepted, client path) -> mutual TLS ->
// host B's proxy (intercepted, server path, policy) -> the backend, from the client's address.
//
//   bench_relay_agents certs DIR
//       a CA, a workload client certificate holding the role "web" and a workload server
//       certificate for the service "s1", as PEM files in DIR
//   bench_relay_agents client LISTEN CLIENT_IP DIR THREADS
//       host A: the client at CLIENT_IP (its only local address) shows the client certificate
//   bench_relay_agents server LISTEN SERVICE_IP PORTS DIR THREADS enforcing|permissive
//       host B: the service s1 at SERVICE_IP:port for each of the comma-separated PORTS, under a
//       policy that grants the role "web"
//
// Each logs at the agent's default level to DIR/<client|server>.log (per-connection lines are a
// cost the agent pays) and answers "ready" on standard output once it listens.

#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "circuit/circuit.h"
#include "common/constants.h"
#include "keypair/keypair.h"
#include "log/log.h"
#include "log/writers.h"
#include "nodekeep/security/attach.h"
#include "proxy/authz.h"
#include "proxy/bridge.h"
#include "proxy/entry.h"
#include "proxy/events.h"
#include "proxy/serverstore.h"
#include "safe/container.h"
#include "testing/certs/testca.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int MakeCerts(const std::string& dir) {
  nk::testing::TestCA ca("Relay Bench Root");
  auto c = keypair::Client("bench", {"bench-name"}, {"3.web"});
  auto s = keypair::Server("svc", {"s1"}, {common::kWorkloadServerName});
  auto cs = ca.Sign(c.csr), ss = ca.Sign(s.csr);
  if (cs.err || ss.err) {
    std::fprintf(stderr, "signing: %s\n", (cs.err ? cs.err : ss.err).What().c_str());
    return 1;
  }
  WriteFile(dir + "/ca.pem", ca.CertPEM());
  WriteFile(dir + "/client.pem", cs.cert);
  WriteFile(dir + "/client.key", c.key);
  WriteFile(dir + "/server.pem", ss.cert);
  WriteFile(dir + "/server.key", s.key);
  return 0;
}

// The agent core as the proxy sees it; the benchmark's clients are identified by their address.
class BenchCallback : public ProxyCallback {
 public:
  CallbackResult Callback(const std::string&, const std::string&) override { return {}; }
  std::optional<CallbackResult> AnswerAtOnce(const std::string&) override {
    return CallbackResult{};
  }
  void DeleteClientConn(const std::string&) override {}
  void DeleteClientConnNoTLS(const std::string&) override {}
  void DeleteConn(const std::string&) override {}
  void RecordClientConn(const std::string&, uint16_t, uint16_t, const X509*, const X509*,
                        const std::string&, const std::string&, const std::string&) override {}
  void RecordClientConnNoTLS(const std::string&) override {}
  void RecordConn(const std::string&, uint16_t, uint16_t, const X509*, const X509*,
                  const std::string&, const std::string&, const std::string&) override {}
  RolesResult RolesFromServiceAccount(const std::string&) override { return {}; }
};

class NoSpecs : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override { return {}; }
};

struct Host {
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  std::shared_ptr<DecodedPolicyMap> policies = std::make_shared<DecodedPolicyMap>();
  std::shared_ptr<QVNProxiedState> proxied = std::make_shared<QVNProxiedState>();
  std::shared_ptr<nodekeep::security::AttachPolicyMapInfo> ap =
      std::make_shared<nodekeep::security::AttachPolicyMapInfo>();
  std::shared_ptr<qvnServerConfigMap> store;
  std::shared_ptr<qvnClientConfigMap> clients;
  EventQueue events = util::MakeChan<SecEventPtr>(kSecEventQueueCap);
  std::jthread drain;  // what the controller link would take off the queue
  std::unique_ptr<Proxy> proxy;

  explicit Host(const std::string& caPEM) {
    ServerStoreEnv env;
    env.conns = conns;
    store = qvnServerConfigMap::New(env);
    common::CACertInfo info{caPEM, "cluster"};
    ApplyServerCACert({store, policies, proxied}, &info);
    // The host facts of the namespace this agent runs in, as the agent reads them (it holds no
    // bridge, so the bridge tool never runs).
    ClientStoreEnv cenv;
    cenv.getInfo = [] {
      host::Info i;
      i.Interfaces = host::GetInterfaces();
      return i;
    };
    clients = qvnClientInitialize(cenv);
    ApplyClientCACert(*clients, &info);
    drain = std::jthread([q = events] {
      while (q->recv().ok) {
      }
    });
  }
  ~Host() {
    proxy.reset();
    events->close();
  }

  util::Error Start(const std::string& listen, int threads) {
    ProxySettings s;
    s.listenAddress = listen;
    s.threads = threads;
    ProxyServices v;
    v.helpers.callback = std::make_shared<BenchCallback>();
    v.helpers.serverCerts = store;
    v.helpers.policies = policies;
    v.helpers.conns = conns;
    v.helpers.proxied = proxied;
    v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
    v.helpers.ap = ap;
    v.helpers.svcInfoer = std::make_shared<NoSpecs>();
    v.helpers.fails = std::make_shared<failCache>();
    v.clients = clients;
    v.authz = std::make_shared<PolicyEvaluation>(
        events, std::make_shared<AccessEvents>(AccessEventSettings{}, util::Clock::Real()));
    circuit::Deps deps;
    deps.visibilityOnly = true;
    v.breaker = std::make_shared<circuit::Breaker>(
        circuit::Config{"0x40000000/0x40000000", "SORVEL_BREAKER", 1, 60s, 30s}, deps);
    if (auto err = EnsureTransparentRouting()) return err;
    proxy = std::make_unique<Proxy>(s, v);
    if (auto err = proxy->Listen()) return err;
    proxy->Start();
    return {};
  }
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

void LogTo(const std::string& path) {
  log::Main().RemoveFilter("stdout");
  log::Main().AddFilter(
      "file", log::Level::Info,
      std::make_shared<log::IOWriterLogger>(
          std::make_shared<log::RotatingFile>(path, int64_t(100) << 20, 1), log::kFileFormat));
}

int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s certs DIR\n"
               "       %s client LISTEN CLIENT_IP DIR THREADS\n"
               "       %s server LISTEN SERVICE_IP PORTS DIR THREADS enforcing|permissive\n",
               argv0, argv0, argv0);
  return 2;
}

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "certs" && argc == 3) return MakeCerts(argv[2]);
  const bool client = mode == "client" && argc == 6;
  const bool server = mode == "server" && argc == 8;
  if (!client && !server) return Usage(argv[0]);
  const std::string listen = argv[2], ip = argv[3];
  const std::string dir = argv[client ? 4 : 5];
  const int threads = std::max(1, std::atoi(argv[client ? 5 : 6]));
  LogTo(dir + "/" + mode + ".log");
  Host h(ReadFile(dir + "/ca.pem"));
  util::Error err;
  if (client) {
    nodekeep::UserProxyCertInfo m;
    m.Client = true;
    m.IP = {ip};
    m.Cert = ReadFile(dir + "/client.pem");
    m.Priv = ReadFile(dir + "/client.key");
    m.ContainerID = "bench";
    m.ContainerName = "bench-name";
    err = h.clients->Add(&m);
    if (!err) err = h.Start(listen, threads);
  } else {
    nodekeep::UserProxyCertInfo m;
    for (const auto& port : Split(argv[4], ',')) m.IP.push_back(ip + ":" + port);
    m.Cert = ReadFile(dir + "/server.pem");
    m.Priv = ReadFile(dir + "/server.key");
    m.ServiceID = "s1";
    m.ServiceName = "s1-svc";
    m.ContainerID = "s1-c";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = m.ContainerID;
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    err = h.store->AddCertInfo(&m);
    common::SecurityPoliciesInfo p{.PolicyID = "p1",
                                   .PolicySpec = R"({"metadata":{"name":"bench"},"spec":{
                                     "access":[{"roles":["web"],"rules":{}}]}})",
                                   .PolicyVersion = 1};
    h.policies->InsertPolicyInfo(&p);
    h.ap->Insert("p1", 1, "s1", std::string(argv[7]) == "enforcing");
    if (!err) err = h.Start(listen, threads);
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.What().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Serves until killed (the agent never stops its proxy).
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace
}  // namespace nk::proxy

int main(int argc, char** argv) { return nk::proxy::Run(argc, argv); }
