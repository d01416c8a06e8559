// The kernel intake under load: datagrams from the fake kernel through the real receive loop
// (poll, drain with recvmmsg into 16 KiB buffers, parse, dispatch, watchdog restart, count
// acknowledgements)
// into the agent's link registry, for activity on known links and for new links; and the intake's
// own cost per datagram without the socket (parse, decode, GoAddLinkDetails); beside them, bare
// loops that only receive the same datagrams (one recv each, recvmmsg of 32 and 64).
//
//   bash scripts/build.sh release bench_kernel && build/release/bench/kernel/bench_kernel
//
// The fake kernel sends from the benchmark's thread over an AF_UNIX datagram pair; the agent's
// receive thread is the one core the goal is about (>= 500,000 activity datagrams per second).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/writers.h"
#include "nodekeep/kernel/client.h"
#include "nodekeep/kernel/intake.h"
#include "nodekeep/links/links.h"
#include "testing/fake_kernel/counting_stats.h"
#include "testing/fake_kernel/fake_kernel.h"

namespace nk::nodekeep::kernel {
namespace {

using nk::testing::FakeKernel;
using namespace std::chrono_literals;

constexpr uint64_t kKnown = 1000;
const NamespaceTuple kInit{4026531836, 4026531840, 4026531839, 4026531838};
const NamespaceTuple kPod{4026532201, 4026532204, 4026532202, 4026532203};

struct NullWriter : log::LogWriter {
  void Format(const log::Record&, std::string& out) override { out.push_back('\n'); }
  util::Error Write(std::string_view) override { return {}; }
  util::Error Close() override { return {}; }
};

// The agent's tables with kKnown resolved CONNECT links whose address and protocol are learned,
// the intake on them, and the receive task on the fake kernel.
struct Rig {
  Rig() {
    parapet.SetPort(8443);
    parapet.SetResolvedIP({"127.0.0.1"});
    for (uint64_t id = 1; id <= kKnown; id++) {
      auto r = std::make_shared<common::LinksInfo>();
      r->LinkID = links::IDText(id);
      r->Type = "CONNECT";
      r->DestIP = "10.12.34.56";
      r->DestPort = 443;
      r->L7Protocol = "UNKNOWN_L7_PROTO";
      r->Tgid = 4000;
      lm->Add(id, r);
      lm->SetSrc(r->LinkID, "c0ffee", "web");
      lm->UpdateIP(id, "10.1.0.1");
      lm->UpdateL7Proto(id, common::HTTP);
    }
    Intake::Env env;
    env.links = lm.get();
    env.superlinks = supers.get();
    env.certs = &certs;
    env.client = &client;
    env.containers = &containers;
    env.stats = &stats;
    env.super = [](int32_t, int32_t) {
      return proc::Procs::SuperResult{0, "", nullptr, util::Error("none")};
    };
    env.initTuple = kInit;
    env.hostname = "worker-node-17";
    env.resolveTrigger = trigger;
    env.dropIDs = drops;
    intake = std::make_unique<Intake>(std::move(env));
    KernelLink::Env k;
    k.transport = &fk;
    k.handlers = intake.get();
    link = std::make_unique<KernelLink>(std::move(k));
    receiver = std::thread([this] { link->do_qvnet(); });
    // The topology loop's part: take every resolve signal.
    drainer = std::thread([this] {
      while (trigger->recv().ok) {
      }
    });
    fk.Next();  // the greeting
  }
  ~Rig() {
    fk.FailConnects(true);
    trigger->close();
    drainer.join();
    // The receive loop polls for 5 minutes; the benchmark ends the process without waiting.
    receiver.detach();
  }
  // CPU time the receive thread has used so far.
  double ReceiverCPUSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(receiver.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
      return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  // Sends the frames and waits until the intake has taken `want` more reports or links.
  template <class Done>
  void Push(const std::vector<nk::testing::Bytes>& frames, Done done) {
    fk.SendAll(frames);
    while (!done()) std::this_thread::yield();
    fk.Pending();  // the count acknowledgements
  }

  util::VirtualClock clock;
  cfg::ParapetInfo parapet;
  std::shared_ptr<links::LinkIDMap> supers = std::make_shared<links::LinkIDMap>();
  std::shared_ptr<links::LinkMap> lm = std::make_shared<links::LinkMap>(
      links::LinkMap::Env{{},
                          1,
                          &parapet,
                          &clock,
                          [] {
                            return util::Result<std::string>{"worker-node-17", {}};
                          },
                          supers});
  links::LinkCertMap certs{clock};
  parapet::ParapetClient client{{lm, nullptr, nullptr, nullptr, nullptr},
                                util::MakeChan<parapet::SecEventPtr>(1)};
  NoContainerServices containers;
  nk::testing::CountingLinkStats stats;
  util::ChanPtr<bool> trigger = util::MakeChan<bool>(1);
  util::ChanPtr<uint64_t> drops = util::MakeChan<uint64_t>(100);
  std::unique_ptr<Intake> intake;
  FakeKernel fk;
  std::unique_ptr<KernelLink> link;
  std::thread receiver, drainer;
};

nk::testing::Bytes ActivityFrame(uint64_t id, uint32_t seq) {
  auto d = nk::testing::LinkDetails(id, seq % 2 ? 1 : 2, "10.1.0.1", 30000 + uint32_t(id), 443,
                                    common::HTTP, id);
  return nk::testing::FamilyFrame(FakeKernel::kFamily, seq, CMD_LINK_ACTIVITY,
                                  nk::testing::RecordBytes(d));
}

void BM_ActivityDatagrams(benchmark::State& state) {
  Rig rig;
  std::vector<nk::testing::Bytes> frames;
  for (uint32_t i = 0; i < 20000; i++) frames.push_back(ActivityFrame(1 + i % kKnown, i));
  uint64_t taken = 0;
  const double cpu0 = rig.ReceiverCPUSeconds();
  for (auto _ : state) {
    taken += frames.size();
    rig.Push(frames, [&] { return rig.stats.requests + rig.stats.responses >= taken; });
  }
  state.SetItemsProcessed(int64_t(taken));
  // What one core running only the receive loop would take.
  const double cpu = rig.ReceiverCPUSeconds() - cpu0;
  state.counters["recv_thread_ns_per_dgram"] = cpu * 1e9 / double(taken);
  state.counters["recv_thread_dgrams_per_cpu_s"] = double(taken) / cpu;
}
BENCHMARK(BM_ActivityDatagrams)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NewLinkDatagrams(benchmark::State& state) {
  Rig rig;
  uint64_t next = 1 << 20;
  const double cpu0 = rig.ReceiverCPUSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<nk::testing::Bytes> frames;
    for (int i = 0; i < 10000; i++, next++) {
      const auto t = nk::testing::TopoLink(next, "10.12.34.56", 443, 1, kPod, 4100, 1);
      frames.push_back(nk::testing::FamilyFrame(FakeKernel::kFamily, uint32_t(next), CMD_NEW_LINK,
                                                nk::testing::RecordBytes(t)));
    }
    const uint64_t last = next - 1;
    state.ResumeTiming();
    rig.Push(frames, [&] { return rig.lm->Exists(last); });
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
  state.counters["recv_thread_ns_per_link"] =
      (rig.ReceiverCPUSeconds() - cpu0) * 1e9 / double(state.iterations() * 10000);
}
BENCHMARK(BM_NewLinkDatagrams)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The anchors: the same datagrams from the fake kernel read by a bare loop that only counts them,
// one recv per datagram, or recvmmsg into `batch` buffers of 16 KiB. What a receive thread costs
// on this machine before it does any work.
struct BareReceiver {
  explicit BareReceiver(unsigned batch) : conn(fk.ConnectReceiver()) {
    const int fd = conn->Fd();
    const int size = 4194304;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    thread = std::thread([this, fd, batch] {
      std::vector<uint8_t> buf(size_t(batch) * 16384);
      std::vector<iovec> iov(batch);
      std::vector<mmsghdr> msgs(batch);
      for (unsigned i = 0; i < batch; i++) {
        iov[i] = {buf.data() + size_t(i) * 16384, 16384};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        for (;;) {
          int n;
          if (batch == 1) {
            n = recv(fd, buf.data(), 16384, MSG_DONTWAIT) > 0 ? 1 : 0;
          } else {
            n = recvmmsg(fd, msgs.data(), batch, MSG_DONTWAIT, nullptr);
          }
          if (n <= 0) break;
          got.fetch_add(uint64_t(n), std::memory_order_release);
        }
      }
    });
  }
  ~BareReceiver() {
    stop = true;
    thread.join();
  }
  double CPUSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
      return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }

  FakeKernel fk;
  std::unique_ptr<KernelConn> conn;
  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

void BM_BareReceiveLoop(benchmark::State& state) {
  BareReceiver rx(unsigned(state.range(0)));
  std::vector<nk::testing::Bytes> frames;
  for (uint32_t i = 0; i < 20000; i++) frames.push_back(ActivityFrame(1 + i % kKnown, i));
  uint64_t taken = 0;
  const double cpu0 = rx.CPUSeconds();
  for (auto _ : state) {
    taken += frames.size();
    rx.fk.SendAll(frames);
    while (rx.got.load(std::memory_order_acquire) < taken) std::this_thread::yield();
  }
  state.SetItemsProcessed(int64_t(taken));
  const double cpu = rx.CPUSeconds() - cpu0;
  state.counters["recv_thread_ns_per_dgram"] = cpu * 1e9 / double(taken);
  state.counters["recv_thread_dgrams_per_cpu_s"] = double(taken) / cpu;
}
// 1: one recv per datagram; 32 and 64: recvmmsg.
BENCHMARK(BM_BareReceiveLoop)
    ->Arg(1)
    ->Arg(32)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The intake's own cost per activity datagram: the parse, the decode and GoAddLinkDetails, with no
// socket in between.
void BM_IntakeOwnCost(benchmark::State& state) {
  Rig rig;
  std::vector<nk::testing::Bytes> frames;
  for (uint32_t i = 0; i < 1024; i++) frames.push_back(ActivityFrame(1 + i % kKnown, i));
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ & 1023];
    const Message m = ParseMessage(f, FakeKernel::kFamily);
    auto r = DecodeLinkDetails(m.payload);
    benchmark::DoNotOptimize(rig.intake->GoAddLinkDetails(r.value));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IntakeOwnCost);

}  // namespace
}  // namespace nk::nodekeep::kernel

int main(int argc, char** argv) {
  nk::log::Main().AddFilter("stdout", nk::log::Level::Warning,
                            std::make_shared<nk::nodekeep::kernel::NullWriter>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::_Exit(0);  // receive tasks are still polling
}
