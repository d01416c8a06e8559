#pragma once
// The statistics reporter: once per statistics epoch, one LinkStatsInfo per active link and query
// description to the controller, with the HTTP request statistics; then the next epoch. And the
// Istio mode's forwarding of the service graph's statistics.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/records.h"
#include "nodekeep/l7stats/stats.h"
#include "util/chan.h"
#include "util/clock.h"

namespace nk::nodekeep::l7stats {

using StatsBatch = std::vector<std::shared_ptr<common::LinkStatsInfo>>;

// The HTTP request statistics as the reporter exports them each epoch.
class HttpStatsExport {
 public:
  virtual ~HttpStatsExport() = default;
  // The summaries of the ending epoch (kept in the export cache until cleared).
  virtual StatsBatch ExportLinkStatsInfo() = 0;
  virtual void NewEpoch() = 0;
  virtual void ClearExportCache() = 0;
};

// Links visited per hold of the link map's lock: the kernel receive thread waits at most this
// long in its accounting.
inline constexpr size_t kLinksPerHold = 128;

class Reporter {
 public:
  struct Env {
    util::Clock* clock = nullptr;
    LinkStatsMap* links = nullptr;
    SocketStatsMap* sockets = nullptr;
    HttpStatsExport* http = nullptr;
    // The controller silenced the link (takes the link registry's read lock).
    std::function<bool(uint64_t link)> silenced;
    // Offers a record to the controller link's statistics queue without waiting.
    std::function<void(std::shared_ptr<common::LinkStatsInfo>)> send;
    uint64_t period = 20;  // seconds, positive
    bool sendZeros = false;
  };
  explicit Reporter(Env env) : env_(std::move(env)) {}

  // Task: an epoch every `period` seconds, the quiet check every 900 s.
  void stats();
  // One pass over the link statistics; true when a record was sent.
  bool statsIter();
  // One export of the HTTP statistics.
  void l7Stats();
  // What the epoch tick does: the pass, the next epoch, socket collection every third epoch, the
  // HTTP export.
  void epochTick();
  void quietTick();

 private:
  // What one record reports, taken under the link map's lock.
  struct Figures {
    uint64_t link = 0;
    queryDescription desc;
    Rates rates;
    ResponseTimes times;
    util::Duration elapsed{};
    util::Clock::Time end{};
  };
  // Visits the links order_[from, to) of the link map under one hold of its lock; the figures
  // of their records fill the first used_ slots. The links that stay are written back to the
  // order from index `kept` on; returns the index after them.
  size_t visit(size_t from, size_t to, size_t kept);
  // Makes and sends those records, after the hold.
  void send();

  Env env_;
  // Reused from batch to batch, so that the texts copied under the lock mostly find their room.
  std::vector<Figures> slots_;
  size_t used_ = 0;
  uint64_t epochs_ = 0;
  bool sentSinceQuietTick_ = false;
};

// Task (Istio mode): sends every record of every list received, until the queue is closed.
void istioStats(const util::ChanPtr<StatsBatch>& q,
                const std::function<void(std::shared_ptr<common::LinkStatsInfo>)>& send);

}  // namespace nk::nodekeep::l7stats
