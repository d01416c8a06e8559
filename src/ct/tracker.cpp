#include "ct/tracker.h"

#include "log/log.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::ct {

namespace {
constexpr uint64_t kBatch = 256;
}  // namespace

bool matchesSorvelZone(const conntrack::Conn& c) { return c.Zone == 1; }

void trackSorvelZoneHandleMsg(IPSetMap* m, const conntrack::Conn& c) {
  if (m == nullptr || c.Proto != 6 || c.Zone != 1) return;
  switch (c.MsgType) {
    case conntrack::NfConntrackNew:
    case conntrack::NfConntrackUpdate:
      if (c.TCPState == "SYN_SENT" || c.TCPState == "ESTABLISHED") {
        m->Add(c);
      } else if (c.TCPState == "TIME_WAIT" || c.TCPState == "CLOSE") {
        m->Del(c);
      } else {
        log::Debug("ignoring %v", c);
      }
      break;
    case conntrack::NfConntrackDestroy:
      m->Del(c);
      break;
    default:
      break;
  }
}

ZoneTracker::ZoneTracker(IPSetMap& m, util::Clock& clock, TrackerOptions o)
    : map_(m), clock_(clock), opts_(std::move(o)) {}

util::Error ZoneTracker::trackSorvelZoneCore(std::stop_token st) {
  util::SetTaskState("dumping conntrack");
  auto [conns, err] = conntrack::Dump();
  if (err) return err;
  // Not a structured binding: the select's handlers below refer to it, which clang 14 refuses.
  auto followed = conntrack::FollowWithErr(matchesSorvelZone, opts_.follow);
  if (followed.err) return followed.err;
  auto& sub = followed.value;
  struct StopSub {
    std::function<void()> stop;
    ~StopSub() { stop(); }
  } stopSub{sub.stop};

  for (const auto& c : conns) {
    trackSorvelZoneHandleMsg(&map_, c);
    log::Debug("%+v", c);
  }
  auto ticker = clock_.NewTicker(opts_.gcPeriod);
  auto stopped = util::MakeChan<bool>(0);
  std::stop_callback onStop(st, [&] { stopped->close(); });
  util::SetTaskState("following conntrack zone 1");
  for (;;) {
    util::Error end;
    bool done = false;
    util::Select(util::Recv(sub.events,
                            // clang 14 cannot capture a structured binding implicitly.
                            [&, &events = sub.events](conntrack::Conn c, bool ok) {
                              if (!ok) return;
                              trackSorvelZoneHandleMsg(&map_, c);
                              uint64_t n = 1;
                              // A backlog is taken in one go, without a select per record.
                              for (; n < kBatch; n++) {
                                auto more = events->try_recv();
                                if (!more) break;
                                trackSorvelZoneHandleMsg(&map_, *more);
                              }
                              events_.fetch_add(n, std::memory_order_relaxed);
                            }),
                 util::Recv(sub.errors,
                            [&](util::Error e, bool) {
                              end = e ? e : util::Error("subscription ended");
                              done = true;
                            }),
                 util::Recv(ticker->C,
                            [&] {
                              IPSetMap* m = &map_;
                              util::StartTask("GCIPSet", [m] { m->GCIPSet(true); });
                            }),
                 util::Recv(stopped, [&] { done = true; }));
    if (done) return end ? end : util::Error("stopped");
  }
}

void ZoneTracker::Run(std::stop_token st) {
  while (!st.stop_requested()) {
    map_.Initialize();
    lives_++;
    util::Error err = trackSorvelZoneCore(st);
    if (st.stop_requested()) return;
    log::Error(err);
    auto stopped = util::MakeChan<bool>(0);
    std::stop_callback onStop(st, [&] { stopped->close(); });
    util::Select(util::Recv(stopped), util::Timeout(opts_.restartPause));
  }
}

void trackSorvelZone(IPSetMap* m) {
  if (m == nullptr) return;
  ZoneTracker t(*m, util::Clock::Real());
  t.Run(std::stop_token());
}

}  // namespace nk::ct
