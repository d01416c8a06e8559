// The controller link end to end on loopback: messages per second from the main queue to the Go
// fake controller over TLS (batcher, sender, record stream, TLS) and CPU time per message, beside
// a bare Go sender writing the same records with encoding/gob over the same kind of TLS connection
// to the same controller and a Go sender doing the agent's per-message work besides (records
// copied under a read lock, the per-container info line formatted with %#v into a log file); on
// two mixes, links only and one container per 100 links; and the time from queueing one record to
// the controller's receipt of it.
//
//   bench_parapet [seconds] [path to fake_controller] [count|sink]
//
// With "count" the controller decodes every value with encoding/gob, which caps both senders at
// its own speed; with "sink" (the default) it only frames the stream and reads each list's
// length, so the figures are the senders' own.
//
// The agent logs as it does by default (file at info level, console at warnings) into a
// temporary directory. The records are the record-stream benchmark's, every link with an ID of its
// own so that none is deduplicated. They are held for the run as the agent's registries hold them,
// built beforehand (300,000 links for 2 s: cold in the caches); each message is a new one around
// a record, made by the producer, as the agent makes one per report. Our CPU time is the
// process's less the producer thread's that fills the main queue (the controller is a process of
// its own); the Go senders' is their whole process's after the handshake.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/batch.h"
#include "log/setup.h"
#include "parapet/link.h"
#include "tests/parapet/link_fixture.h"
#include "util/tasks.h"

namespace {

using namespace nk;
using namespace nk::parapet;
using namespace nk::parapet::testing;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One round of the mix: 1,000 links, with "mixed" one container after every 100 of them.
std::vector<MessagePtr> Round(int round, const std::string& mix) {
  auto all = nk::bench::BenchMessages(static_cast<uint64_t>(round) + 1);
  std::vector<MessagePtr> links, containers, out;
  for (auto& m : all) (m->LinksInfo ? links : containers).push_back(m);
  for (size_t i = 0; i < links.size(); i++) {
    out.push_back(links[i]);
    if (mix == "mixed" && i % 100 == 99) out.push_back(containers[i / 100]);
  }
  return out;
}

double ProcessCPU() {
  ::rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Rate {
  double perSec = 0, cpuMicros = 0;
};

// The Go sender: messages per second and CPU microseconds per message; zeros when it failed.
Rate GoSender(const std::string& addr, const std::string& certs, double secs,
              const std::string& mix, bool samework, const std::string& logDir) {
  std::string cmd = fmt::format(
      "'{}' send -addr {} -ca '{}/ca.crt' -secs {} -mix {} -logdir '{}'{}", FakeControllerPath(),
      addr, certs, secs, mix, logDir, samework ? " -samework" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  Rate r;
  if (std::sscanf(out.c_str(), "%lf %lf", &r.perSec, &r.cpuMicros) != 2) return {};
  return r;
}

// The fake controller's running count of messages received (from its "count" events).
int64_t WaitCount(FakeController& fc, int64_t atLeast, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int64_t n = -1;
  while (n < atLeast && Clock::now() < deadline) {
    auto e = fc.Next(
        "count", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (e.is_null()) break;
    n = e["n"].get<int64_t>();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::stod(argv[1]) : 2.0;
  if (argc > 2)
    ::setenv("NK_BINARY_DIR",
             std::filesystem::path(argv[2]).parent_path().parent_path().parent_path().c_str(), 1);
  std::string logDir = TempDir();
  ::setenv("SORVEL_DIR", logDir.c_str(), 1);
  log::Settings ls;
  ls.console_log_level = "WARN";
  log::setupLogging(ls);

  std::string certs = TempDir();
  {
    Child c({FakeControllerPath(), "certs", certs});
    char b;
    while (::read(c.out(), &b, 1) > 0) {
    }
  }
  const std::string mode = argc > 3 ? argv[3] : "sink";
  auto* fc = new FakeController(certs, "good", mode);
  if (fc->port() == 0) {
    fmt::print(stderr, "bench_parapet: {} did not start\n", FakeControllerPath());
    return 1;
  }
  auto gen = std::make_shared<FakeGen>();
  gen->addr = fc->addr();
  gen->dir = TempDir();
  std::filesystem::copy_file(certs + "/ca.crt", gen->dir + "/cacert.crt");
  auto* client =
      new ParapetClient({std::make_shared<FakeLinks>(), std::make_shared<FakeContainers>(),
                         std::make_shared<FakeCerts>(), std::make_shared<FakeCSR>(), gen},
                        util::MakeChan<SecEventPtr>(kProxyEventCap));
  LinkEnv env;
  env.hostFacts = [] { return HostFacts{{"node-12", {"10.1.0.12"}}, "", {}}; };
  auto* link = new ParapetLink(*client, env);
  StatusChan status = util::MakeChan<std::string>();
  auto synced = util::MakeChan<bool>(1);
  util::StartTask("status reader", [status, synced] {
    for (;;)
      if (status->recv().value == "ResyncDone") synced->try_send(true);
  });
  util::StartTask("ParapetClient", [link, status] { link->Run(status); });
  synced->recv();
  int64_t base = WaitCount(*fc, 3, 10s);  // HostInfo, ResyncRequest, ResyncDone

  // Latency of one record, the link idle.
  std::vector<double> lat;
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(100ms);
    auto l = std::make_shared<common::LinksInfo>();
    l->LinkID = fmt::format("{:016x}", 0xfeed0000u + static_cast<unsigned>(i));
    l->SrcIP = "10.0.0.1";
    l->DestIP = "10.0.0.2";
    auto t = Clock::now();
    client->SendLinksInfo(l);
    base = WaitCount(*fc, base + 1, 10s);
    lat.push_back(Since(t) * 1000);
  }
  std::sort(lat.begin(), lat.end());

  fmt::print("controller: {}; ours: main queue -> batcher -> sender -> TLS\n",
             mode == "sink" ? "frames and counts" : "decodes with encoding/gob");
  int round = 0;
  for (const std::string mix : {"links", "mixed"}) {
    // Ours: rounds of the mix through the main queue, the producer never waiting long.
    std::vector<std::vector<MessagePtr>> rounds;
    const int nRounds = std::max(20, static_cast<int>(secs * 150));
    int64_t total = 0;
    for (int r = 0; r < nRounds; r++) {
      rounds.push_back(Round(round++, mix));
      total += int64_t(rounds.back().size());
    }
    const double cpu0 = ProcessCPU();
    auto start = Clock::now();
    double produced = 0, producerCPU = 0;
    std::thread producer([&] {
      const double t0 = ThreadCPU();
      // As the agent queues them: a new message around the registry's record.
      for (const auto& r : rounds)
        for (const auto& m : r) {
          MessagePtr w;
          if (m->LinksInfo) {
            w = NewLinkMessage(m->LinksInfo);
          } else {
            w = NewMessage(KindOf(*m));
            w->ContainerEventsInfo = m->ContainerEventsInfo;
          }
          client->queues().mainQueue->send(std::move(w));
        }
      produced = Since(start);
      producerCPU = ThreadCPU() - t0;
    });
    int64_t got = WaitCount(*fc, base + total, 300s);
    const double wall = Since(start);
    producer.join();
    const double cpu = ProcessCPU() - cpu0 - producerCPU;
    const int64_t n = got - base;
    base = got;
    if (std::getenv("NK_BENCH_VERBOSE")) fmt::print("producer done after {:.2f} s\n", produced);
    const Rate ours{double(n) / wall, n > 0 ? cpu * 1e6 / double(n) : 0};
    rounds.clear();
    const Rate bare = GoSender(fc->addr(), certs, secs, mix, false, logDir);
    const Rate same = GoSender(fc->addr(), certs, secs, mix, true, logDir);
    // The controller counts every connection's messages: the next base is the count once the Go
    // senders' have all arrived.
    for (Json e; !(e = fc->Next("count", 1s)).is_null();) base = e["n"].get<int64_t>();

    fmt::print("{}: {}\n", mix,
               mix == "links" ? "1,000 LinksInfo per round"
                              : "1,000 LinksInfo and 10 ContainerEventsInfo per round");
    fmt::print("  ours:          {:>9.0f} msg/s  {:>6.2f} us CPU/msg  ({} of {} received)\n",
               ours.perSec, ours.cpuMicros, n, total);
    for (const auto& [name, r] :
         {std::pair{"go gob bare:  ", bare}, std::pair{"go same work: ", same}}) {
      if (r.perSec > 0) {
        fmt::print("  {} {:>9.0f} msg/s  {:>6.2f} us CPU/msg  (ours/go CPU: {:.2f})\n", name,
                   r.perSec, r.cpuMicros, ours.cpuMicros / r.cpuMicros);
      } else {
        fmt::print("  {} not run\n", name);
      }
    }
  }
  fmt::print(
      "latency enqueue -> receipt of one record: median {:.1f} ms, max {:.1f} ms "
      "(target 60 ms)\n",
      lat[lat.size() / 2], lat.back());
  std::fflush(stdout);
  // The folders go here: the link's tasks run on, so the process ends without its exit handlers.
  for (const auto& d : {logDir, certs, gen->dir}) std::filesystem::remove_all(d);
  ::_exit(0);
}
