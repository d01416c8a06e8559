// The kernel receive thread accounting while the reporter passes over the links in holds of the
// lock: nothing is lost or counted twice across passes and epochs.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nodekeep/l7stats/reporter.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

// No HTTP request statistics: the link statistics alone.
class NoHttpRequests final : public HttpStatsExport {
 public:
  StatsBatch ExportLinkStatsInfo() override { return {}; }
  void NewEpoch() override {}
  void ClearExportCache() override {}
};

TEST(L7StatsConcurrency, RequestsCountedWhileTheReporterPassesAreReportedOnce) {
  util::VirtualClock clock;
  Statistics s(false, clock);
  NoHttpRequests http;
  std::atomic<uint64_t> reported{0};
  Reporter::Env env;
  env.clock = &clock;
  env.links = &s.links;
  env.sockets = &s.sockets;
  env.http = &http;
  env.send = [&](std::shared_ptr<common::LinkStatsInfo> r) {
    if (r->QueryType == "CUMUL") {
      const double secs = std::chrono::duration<double>(r->DeltaTime).count();
      reported += uint64_t(r->TxRate * secs + 0.5);  // one byte per request
    }
  };
  Reporter rep(std::move(env));
  constexpr uint64_t kLinks = 4 * kLinksPerHold;
  constexpr uint32_t kRounds = 200;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    common::KernelLinkDetails d;
    d.Dir = "in";
    d.SrcIP = "10.0.0.1";
    d.L7Proto = common::HTTP;
    d.Payload.assign(128, 0);
    for (uint32_t round = 1; round <= kRounds; round++) {
      for (uint64_t link = 1; link <= kLinks; link++) {
        d.LinkID = link;
        d.SocketID = link;
        d.RID = round % kRIDModulus;
        d.CumBytesRX = round;
        s.sockets.AddRequest(&d, &s.links);
      }
    }
    done = true;
  });
  // The reporter's passes on its own thread; the clock moves on between them (by little, so that
  // no socket goes idle long enough to be collected).
  while (!done) {
    clock.Advance(1ms);
    rep.epochTick();
  }
  receiver.join();
  clock.Advance(1s);
  rep.epochTick();
  EXPECT_EQ(reported.load(), kLinks * kRounds);
}

}  // namespace
}  // namespace nk::nodekeep::l7stats
