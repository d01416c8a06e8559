// FindMatch on the proxy's slow path: a namespace holding 10,000 open TCP sockets (5,000 loopback
// connections, both ends held by one process), as root. Run: bench_host_findmatch.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/findmatch.h"
#include "testing/netns/netns.h"

namespace nk::host {
namespace {

constexpr int kConnections = 5000;
constexpr uint16_t kServerPort = 7000;
constexpr uint16_t kFirstClientPort = 20000;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// In the child: 5,000 connections to itself, both ends kept open.
void HoldSockets(int notify) {
  rlimit lim{4 * kConnections, 4 * kConnections};
  bool ok = setrlimit(RLIMIT_NOFILE, &lim) == 0;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in srv = Loopback(kServerPort);
  ok = ok && bind(lfd, reinterpret_cast<sockaddr*>(&srv), sizeof srv) == 0 && listen(lfd, 512) == 0;
  for (int i = 0; ok && i < kConnections; i++) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = Loopback(static_cast<uint16_t>(kFirstClientPort + i));
    ok = c >= 0 && bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
         connect(c, reinterpret_cast<sockaddr*>(&srv), sizeof srv) == 0 &&
         accept(lfd, nullptr, nullptr) >= 0;
  }
  testnet::Notify(notify, ok ? 'r' : 'x');
}

std::string Client(int i) { return "127.0.0.1:" + std::to_string(kFirstClientPort + i); }
const std::string kServer = "127.0.0.1:" + std::to_string(kServerPort);

void Run(benchmark::State& state, const std::string& src, const std::string& dst, size_t want) {
  util::Chan<bool> quit(1);
  for (auto _ : state) {
    Matches m = FindMatch(src, dst, quit);
    if (m.err || m.pids.size() != want) {
      state.SkipWithError(("unexpected answer: " + m.err.What()).c_str());
      break;
    }
  }
}

// The owner of the last connection made, client end and server end.
void BM_FindMatchClientEnd(benchmark::State& s) { Run(s, Client(kConnections - 1), kServer, 1); }
void BM_FindMatchServerEnd(benchmark::State& s) { Run(s, kServer, Client(kConnections - 1), 1); }
// A tuple with no socket: only the two kernel queries.
void BM_FindMatchNoSocket(benchmark::State& s) { Run(s, "127.0.0.1:1", kServer, 0); }

BENCHMARK(BM_FindMatchClientEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindMatchServerEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindMatchNoSocket)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nk::host

int main(int argc, char** argv) {
  using namespace nk;
  if (!testnet::SkipReason().empty()) {
    std::printf("skipped: %s\n", testnet::SkipReason().c_str());
    return 0;
  }
  auto [ns, err] = testnet::NetNs::Create();
  if (err) {
    std::printf("namespace: %s\n", err.What().c_str());
    return 1;
  }
  testnet::Children kids(*ns);
  if (kids.Start(host::HoldSockets) < 0) {
    std::printf("could not open %d connections\n", host::kConnections);
    return 1;
  }
  if (auto e = ns->Enter()) {  // the lookups run on this thread, inside the namespace
    std::printf("%s\n", e.What().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
