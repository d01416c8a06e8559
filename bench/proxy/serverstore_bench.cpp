// The server side's certificate choice with 10,000 certificates and 1,000 server names: lookups
// per second over 1 to 4 threads while another thread keeps re-recording one container's
// certificate, and the longest single lookup seen (goal: at least 1 M lookups/s, no lookup held
// over 1 ms by an update). Beside it: the per-ClientHello chooser on a resolved record.
//
//   build/release/bench/proxy/bench_serverstore

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/service/service.h"
#include "keypair/keypair.h"
#include "log/log.h"
#include "ct/dsttrack.h"
#include "proxy/conn.h"
#include "proxy/serverstore.h"
#include "safe/container.h"
#include "testing/certs/testca.h"
#include "util/gofmt.h"

namespace nk::proxy {
namespace {

constexpr int kPlainAddresses = 9000;  // one certificate each, under the address
constexpr int kNamedAddresses = 100;   // ten server names each
constexpr int kNamesEach = 10;

struct World {
  World() {
    auto r = keypair::Server("svc", {"svc-id"}, {"svc.example"});
    certPEM = ca.Sign(r.csr).cert;
    keyPEM = r.key;
    ServerStoreEnv env;
    env.conns = conns;
    store = qvnServerConfigMap::New(env);
    ServerHandlerState s{store, std::make_shared<DecodedPolicyMap>(),
                         std::make_shared<QVNProxiedState>()};
    common::CACertInfo info{ca.CertPEM(), "c"};
    ApplyServerCACert(s, &info);
    for (int i = 0; i < kPlainAddresses; i++) Add("plain-" + std::to_string(i), Addr(i));
    for (int i = 0; i < kNamedAddresses; i++) Add(util::gofmt("named-%d", i), Addr(50000 + i));
    client.reset(SSL_CTX_new(TLS_client_method()));
  }
  static std::string Addr(int i) {
    return util::gofmt("10.%d.%d.%d:443", i / 65536, (i / 256) % 256, i % 256);
  }
  void Add(const std::string& container, const std::string& addr) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = container;
    nodekeep::UserProxyCertInfo m;
    m.IP = {addr};
    m.Cert = certPEM;
    m.Priv = keyPEM;
    m.ServiceID = "sid-" + container;
    m.ContainerID = container;
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
    if (container.starts_with("named-")) {
      // Its registered service lists kNamesEach server names.
      auto spec = std::make_shared<common::service::Info>();
      for (int k = 0; k < kNamesEach; k++)
        spec->Spec.Attributes.TLSSNI.push_back(util::gofmt("n%d.%s.example", k, container));
      m.Container->SetServiceInfo(spec);
    }
    if (auto err = store->AddCertInfo(&m)) throw std::runtime_error(err.What());
  }
  // A session under handshake for a connection to addr asking for name.
  std::shared_ptr<SSL> Session(const std::string& addr, const std::string& name) {
    std::shared_ptr<SSL> ssl(SSL_new(client.get()), SSL_free);
    if (!name.empty()) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    auto rec = std::make_shared<QVNConn>("cid", QvnConnHelpers{}, ConnMode::SERVER_MODE,
                                         "1.1.1.1:1", addr);
    std::lock_guard lk(recsMu);
    recs.push_back(rec);
    conns->Add(ssl.get(), rec);
    return ssl;
  }

  nk::testing::TestCA ca;
  std::string certPEM, keyPEM;
  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  std::shared_ptr<qvnServerConfigMap> store;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client{nullptr, SSL_CTX_free};
  std::mutex recsMu;
  std::vector<std::shared_ptr<QVNConn>> recs;  // guarded by recsMu
};

World& TheWorld() {
  static World w;
  return w;
}

std::atomic<bool> stopUpdates{false};
std::thread updater;
std::atomic<int64_t> longestNs{0};
std::atomic<int64_t> overMs{0};  // lookups that took over 1 ms

void BM_GetCertificate(benchmark::State& state) {
  World& w = TheWorld();
  if (state.thread_index() == 0) {
    longestNs = 0;
    overMs = 0;
    stopUpdates = false;
    // NK_BENCH_NO_UPDATES=1: the same lookups without the updater, to tell lock waits from
    // preemption in the longest times.
    const bool updates = !std::getenv("NK_BENCH_NO_UPDATES");
    updater = std::thread([&w, updates] {
      while (updates && !stopUpdates) w.Add("named-7", World::Addr(50007));
    });
  }
  // Each thread its own sessions: exact names, wildcard misses, and addresses without names.
  std::vector<std::shared_ptr<SSL>> sessions;
  for (int i = 0; i < 64; i++) {
    const int n = (i * 37 + state.thread_index() * 11) % kNamedAddresses;
    if (i % 2)
      sessions.push_back(w.Session(World::Addr(50000 + n),
                                   util::gofmt("n%d.named-%d.example", i % kNamesEach, n)));
    else
      sessions.push_back(w.Session(World::Addr((i * 131) % kPlainAddresses), ""));
  }
  int64_t longest = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = w.store->GetCertificate(sessions[i++ % sessions.size()].get());
    benchmark::DoNotOptimize(c);
    const int64_t took = (std::chrono::steady_clock::now() - t0).count();
    longest = std::max(longest, took);
    if (took > 1000000) overMs++;
  }
  for (int64_t seen = longestNs; longest > seen && !longestNs.compare_exchange_weak(seen, longest);)
    ;
  if (state.thread_index() == 0) {
    stopUpdates = true;
    updater.join();
  }
  state.counters["lookups/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["longest_us"] = double(longestNs.load()) / 1000;
  state.counters["over_1ms"] = double(overMs.load());
}
BENCHMARK(BM_GetCertificate)->Threads(1)->Threads(4)->UseRealTime();

class AllAttached : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string&) const override { return {{"p"}, {1}, {true}}; }
};
class NoServices : public ServiceInfoer {
 public:
  std::vector<ServiceSpecPtr> CandidateServiceInfo(const std::string&) override { return {}; }
};

// The chooser of a record resolved at an address with ten named services.
void BM_Chooser(benchmark::State& state) {
  World& w = TheWorld();
  QvnConnHelpers h;
  h.serverCerts = w.store;
  h.policies = std::make_shared<DecodedPolicyMap>();
  h.policies->Insert("p", std::make_shared<PolicyObject>(), 1);
  h.dstTrack =
      std::make_shared<ct::DstTrack>(std::chrono::seconds(45), nullptr, util::Clock::Real());
  h.ap = std::make_shared<AllAttached>();
  h.svcInfoer = std::make_shared<NoServices>();
  const std::string addr = World::Addr(50003);
  QVNConn rec("cid", h, ConnMode::SERVER_MODE, "1.1.1.1:1", addr);
  auto r = rec.PopulateServerConfigPolicyInfo(addr.substr(0, addr.find(':')), 443);
  if (r.err) return state.SkipWithError(r.err.What().c_str());
  std::vector<std::string> names;
  for (int k = 0; k < kNamesEach; k++) names.push_back(util::gofmt("n%d.named-3.example", k));
  size_t i = 0;
  for (auto _ : state) {
    rec.Cand().ServerConfig = r.value;
    benchmark::DoNotOptimize(rec.ChooseConfig(names[i++ % names.size()]));
  }
}
BENCHMARK(BM_Chooser);

}  // namespace
}  // namespace nk::proxy

// Lookups log at info level, as a handshake does; the bench measures the store, so the console
// destination is taken away.
int main(int argc, char** argv) {
  nk::log::Main().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
