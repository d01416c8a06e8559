// The batcher: merges the outbound queues into batches for the sender of the current connection.

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <iterator>
#include <span>
#include <unordered_set>

#include "log/log.h"
#include "parapet/link.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::parapet {

using util::Recv;

namespace {

// The link IDs of one batch. An ID as the agent writes it (16 lower-case hexadecimal digits) is
// kept as its number; any other text as itself.
class LinkIDSet {
 public:
  // True when the message's link ID was not in the set. The number its builder read is taken
  // when the message still holds the record it was read from.
  bool insert(const common::NodeKeepMessage& m) {
    if (m.LinkNumber.of && m.LinkNumber.of == m.LinksInfo.get())
      return numbers_.insert(m.LinkNumber.id).second;
    const std::string& id = m.LinksInfo->LinkID;
    if (uint64_t n; LinkIDNumber(id, n)) return numbers_.insert(n).second;
    return texts_.insert(id).second;
  }
  void clear() {
    numbers_.clear();
    if (!texts_.empty()) texts_.clear();
  }

 private:
  boost::unordered_flat_set<uint64_t> numbers_;
  std::unordered_set<std::string> texts_;
};

// The messages of a run are seldom in the cache, and the link IDs of messages whose builder did
// not read them are behind two more pointers: asking for every level of the run first lets those
// misses overlap.
void PrefetchLinkIDs(std::span<const MessagePtr> run) {
  auto unread = [](const MessagePtr& m) {
    return m && m->LinksInfo && m->LinkNumber.of != m->LinksInfo.get();
  };
  for (const auto& m : run) {
    if (!m) continue;
    __builtin_prefetch(m.get());
    __builtin_prefetch(&m->LinkNumber);
  }
  for (const auto& m : run)
    if (unread(m)) __builtin_prefetch(&m->LinksInfo->LinkID);
  for (const auto& m : run)
    if (unread(m)) __builtin_prefetch(m->LinksInfo->LinkID.data());
}

}  // namespace

void ParapetLink::collectMsgBatches(util::ChanPtr<Batch> batchQueue, util::ChanPtr<bool> pauseQueue,
                                    util::ChanPtr<bool> pauseAckQueue) {
  if (!batchQueue || !pauseQueue || !pauseAckQueue) return;
  const OutboundQueues& q = client_.queues();
  const util::ChanPtr<SecEventPtr>& events = client_.proxyEventChan();
  // A busy main queue is drained in runs under one lock each; what a run holds past the end of a
  // batch opens the next one, unless a pause drops it with the queue's other messages.
  constexpr size_t kRun = 64;
  std::vector<MessagePtr> run;
  run.reserve(kRun);
  size_t runAt = 0;
  bool paused = false;
  auto pause = [&](bool v) {
    paused = v;
    if (v) runAt = run.size();
    pauseAckQueue->send(true);
  };
  // The coalescing timer counts real time whatever the link's clock: it only shapes batches. It is
  // armed by a cycle's first message, so an idle link sleeps; a later message restarts the wait by
  // moving `quietUntil`, and the timer, when it fires early, is set again for what is left, so that
  // a busy queue does not re-arm it for every message.
  using Steady = std::chrono::steady_clock;
  const util::Duration coalesce = env_.timing.coalesce;
  std::unique_ptr<util::Timer> timer = util::Clock::Real().NewTimer(coalesce);
  timer->Stop();
  Steady::time_point quietUntil;
  LinkIDSet linkIDs;

  for (;;) {
    Batch batch;
    linkIDs.clear();
    bool end = false, armed = false;
    auto take = [&](MessagePtr m) {
      if (!m) return;
      if (!armed) {
        armed = true;
        quietUntil = Steady::now() + coalesce;
        timer->Reset(coalesce);
      }
      const MsgKind kind = KindOf(*m);
      if (kind == MsgKind::ResyncRequest) {  // travels alone
        batch.assign(1, std::move(m));
        end = true;
        return;
      }
      if (kind == MsgKind::LinksInfo && m->LinksInfo && !linkIDs.insert(*m)) return;
      batch.push_back(std::move(m));
      if (batch.size() >= kMaxBatch) end = true;
    };
    auto queued = [&](MessagePtr m) {
      if (armed) quietUntil = Steady::now() + coalesce;
      take(std::move(m));
    };
    auto event = [&](SecEventPtr e) {
      auto m = NewMessage(MsgKind::SecurityEventsInfo);
      m->SecurityEventsInfo = std::move(e);
      take(std::move(m));
    };
    auto takeRun = [&] {
      if (runAt == run.size()) return;
      PrefetchLinkIDs(std::span(run).subspan(runAt));
      if (armed) quietUntil = Steady::now() + coalesce;  // one clock read for the run
      while (!end && runAt < run.size()) take(std::move(run[runAt++]));
    };
    takeRun();
    util::SetTaskState("collecting messages");
    while (!end) {
      int ready = util::Select(Recv(pauseQueue, pause), Recv(q.mainQueue, queued),
                               Recv(q.csrQueue, queued), util::Default());
      if (ready == 1 && !end) {
        // A busy main queue: take a run of its messages, then look at the pause queue again.
        run.clear();
        runAt = 0;
        q.mainQueue->try_recv_many(run, kRun);
        takeRun();
      }
      if (ready != 3) continue;
      auto fired = [&] {
        const auto now = Steady::now();
        if (now >= quietUntil) {
          end = true;
        } else {
          timer->Reset(quietUntil - now);
        }
      };
      if (paused) {
        util::Select(Recv(pauseQueue, pause), Recv(q.mainQueue, queued), Recv(q.csrQueue, queued),
                     Recv(q.tlsQueue, queued), Recv(q.statsQueue, queued), Recv(timer->C, fired));
      } else {
        util::Select(Recv(pauseQueue, pause), Recv(events, event), Recv(q.mainQueue, queued),
                     Recv(q.csrQueue, queued), Recv(q.tlsQueue, queued), Recv(q.statsQueue, queued),
                     Recv(timer->C, fired));
      }
    }
    if (armed) timer->Stop();  // a full batch ends the cycle before its quiet
    if (batch.empty() || paused) continue;
    const size_t n = batch.size();
    log::Debug("forwarding %d messages to parapet client", n);
    util::SetTaskState("handing a batch to the sender");
    util::Select(util::Send(batchQueue, std::move(batch),
                            [&] { log::Info("forwarded %d messages to parapet client", n); }),
                 Recv(pauseQueue, pause));
  }
}

namespace {

// Bindings on these host addresses get no public-address copy.
bool LocalBinding(const std::string& hostIP) {
  return hostIP.starts_with("0.") || hostIP.starts_with("127");
}

}  // namespace

Batch ParapetLink::extendForParapet(Batch batch, const std::string& publicIP) {
  // Most batches hold neither containers nor TLS details: they go as they are.
  if (std::all_of(batch.begin(), batch.end(), [](const MessagePtr& m) {
        if (!m) return false;
        const MsgKind kind = KindOf(*m);
        return kind != MsgKind::TLSInfo && kind != MsgKind::ContainerEventsInfo;
      }))
    return batch;
  Batch tls, others, containers;
  std::vector<std::shared_ptr<common::ContainerEventsInfo>> records;
  std::unordered_set<const common::ContainerEventsInfo*> seen;
  others.reserve(batch.size());
  for (auto& m : batch) {
    if (!m) continue;
    const MsgKind kind = KindOf(*m);
    if (kind == MsgKind::TLSInfo) {
      tls.push_back(std::move(m));
    } else if (kind == MsgKind::ContainerEventsInfo) {
      if (m->ContainerEventsInfo && seen.insert(m->ContainerEventsInfo.get()).second)
        records.push_back(m->ContainerEventsInfo);
    } else {
      others.push_back(std::move(m));
    }
  }
  containers.reserve(records.size() + others.size() + tls.size());
  for (const auto& rec : records) {
    auto copied = client_.cm().CopyContainer(rec);
    if (copied.err || !copied.value) continue;
    auto& copy = copied.value;
    if (!publicIP.empty() && copy->PortMap) {
      for (auto& [port, bindings] : *copy->PortMap) {
        const size_t before = bindings.size();
        for (size_t i = 0; i < before; i++) {
          if (!LocalBinding(bindings[i].HostIP))
            bindings.push_back({publicIP, bindings[i].HostPort});
        }
      }
    }
    auto m = NewMessage(MsgKind::ContainerEventsInfo);
    m->ContainerEventsInfo = std::move(copy);
    containers.push_back(std::move(m));
  }
  std::move(others.begin(), others.end(), std::back_inserter(containers));
  std::move(tls.begin(), tls.end(), std::back_inserter(containers));
  return containers;
}

}  // namespace nk::parapet
