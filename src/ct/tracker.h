#pragma once
// The zone-1 tracker: keeps the proxied-connection map in step with conntrack zone 1 from a dump
// and the event stream, restarting from a fresh dump whenever the stream fails (events lost to a
// full socket buffer included), and runs the return-set clean-up periodically.

#include <atomic>
#include <stop_token>

#include "conntrack/conn.h"
#include "ct/ipsetmap.h"
#include "util/clock.h"
#include "util/error.h"

namespace nk::ct {

struct TrackerOptions {
  conntrack::FollowOptions follow;
  util::Duration gcPeriod = std::chrono::seconds(120);
  util::Duration restartPause = std::chrono::milliseconds(100);
};

class ZoneTracker {
 public:
  ZoneTracker(IPSetMap& m, util::Clock& clock, TrackerOptions o = {});

  // The tracker's life: Initialize, one trackSorvelZoneCore, on its error a line and a pause, and
  // again, until `st` is stopped.
  void Run(std::stop_token st);
  // One life: dump, subscribe, apply, follow; returns only with an error (or when stopped).
  util::Error trackSorvelZoneCore(std::stop_token st);

  // How many lives have started, and how many event records were applied.
  uint64_t Lives() const { return lives_.load(); }
  uint64_t Events() const { return events_.load(std::memory_order_relaxed); }

 private:
  IPSetMap& map_;
  util::Clock& clock_;
  const TrackerOptions opts_;
  std::atomic<uint64_t> lives_{0};
  std::atomic<uint64_t> events_{0};
};

// The tracker task's body: returns at once without a map, else never.
void trackSorvelZone(IPSetMap* m);

// The subscription filter: zone 1.
bool matchesSorvelZone(const conntrack::Conn& c);

// Applies one record of zone 1 and TCP to the map.
void trackSorvelZoneHandleMsg(IPSetMap* m, const conntrack::Conn& c);

}  // namespace nk::ct
