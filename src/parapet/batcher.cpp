// The batcher: merges the outbound queues into batches for the sender of the current connection.

#include <unordered_set>

#include "log/log.h"
#include "parapet/link.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::parapet {

using util::Recv;

void ParapetLink::collectMsgBatches(util::ChanPtr<Batch> batchQueue, util::ChanPtr<bool> pauseQueue,
                                    util::ChanPtr<bool> pauseAckQueue) {
  if (!batchQueue || !pauseQueue || !pauseAckQueue) return;
  const OutboundQueues& q = client_.queues();
  const util::ChanPtr<SecEventPtr>& events = client_.proxyEventChan();
  bool paused = false;
  auto pause = [&](bool v) {
    paused = v;
    pauseAckQueue->send(true);
  };
  // The coalescing timer counts real time whatever the link's clock: it only shapes batches. A
  // message restarts the wait by moving `quietUntil`; the timer, when it fires early, is set again
  // for what is left, so that a busy queue does not re-arm it for every message.
  using Steady = std::chrono::steady_clock;
  const util::Duration coalesce = env_.timing.coalesce;
  std::unique_ptr<util::Timer> timer = util::Clock::Real().NewTimer(coalesce);
  Steady::time_point quietUntil;

  for (;;) {
    Batch batch;
    std::unordered_set<std::string> linkIDs;
    bool end = false;
    timer->Reset(coalesce);
    quietUntil = Steady::now() + coalesce;
    auto take = [&](MessagePtr m) {
      if (!m) return;
      if (m->MsgType == "ResyncRequest") {  // travels alone
        batch.assign(1, std::move(m));
        end = true;
        return;
      }
      if (m->MsgType == "LinksInfo" && m->LinksInfo && !linkIDs.insert(m->LinksInfo->LinkID).second)
        return;
      batch.push_back(std::move(m));
      if (batch.size() >= kMaxBatch) end = true;
    };
    auto queued = [&](MessagePtr m) {
      quietUntil = Steady::now() + coalesce;
      take(std::move(m));
    };
    auto event = [&](SecEventPtr e) {
      auto m = std::make_shared<common::NodeKeepMessage>();
      m->MsgType = "SecurityEventsInfo";
      m->SecurityEventsInfo = std::move(e);
      take(std::move(m));
    };
    util::SetTaskState("collecting messages");
    while (!end) {
      int ready = util::Select(Recv(pauseQueue, pause), Recv(q.mainQueue, queued),
                               Recv(q.csrQueue, queued), util::Default());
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

Batch ParapetLink::extendForParapet(const Batch& batch, const std::string& publicIP) {
  Batch tls, others, containers;
  std::vector<std::shared_ptr<common::ContainerEventsInfo>> records;
  std::unordered_set<const common::ContainerEventsInfo*> seen;
  for (const auto& m : batch) {
    if (!m) continue;
    if (m->MsgType == "TLSInfo") {
      tls.push_back(m);
    } else if (m->MsgType == "ContainerEventsInfo") {
      if (m->ContainerEventsInfo && seen.insert(m->ContainerEventsInfo.get()).second)
        records.push_back(m->ContainerEventsInfo);
    } else {
      others.push_back(m);
    }
  }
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
    auto m = std::make_shared<common::NodeKeepMessage>();
    m->MsgType = "ContainerEventsInfo";
    m->ContainerEventsInfo = std::move(copy);
    containers.push_back(std::move(m));
  }
  containers.insert(containers.end(), others.begin(), others.end());
  containers.insert(containers.end(), tls.begin(), tls.end());
  return containers;
}

}  // namespace nk::parapet
