#include "nodekeep/l7stats/reporter.h"

#include <fmt/format.h>

#include <mutex>

#include "log/log.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

constexpr util::Duration kQuietPeriod = 900s;

}  // namespace

void Reporter::stats() {
  log::Info("starting stats reporter");
  auto epoch = env_.clock->NewTicker(std::chrono::seconds(env_.period));
  auto quiet = env_.clock->NewTicker(kQuietPeriod);
  const auto stop = env_.stop ? env_.stop : util::MakeChan<bool>();
  util::SetTaskState("waiting for the next statistics epoch");
  for (bool open = true; open;) {
    util::Select(util::Recv(epoch->C, [&](util::Clock::Time) { epochTick(); }),
                 util::Recv(quiet->C, [&](util::Clock::Time) { quietTick(); }),
                 util::Recv(stop, [&](bool, bool ok) { open = ok; }));
  }
}

void Reporter::epochTick() {
  const bool sent = statsIter();
  env_.links->NewEpoch();
  sentSinceQuietTick_ = sentSinceQuietTick_ || sent;
  if (++epochs_ % 3 == 0) env_.sockets->GarbageCollect();
  l7Stats();
}

void Reporter::quietTick() {
  if (sentSinceQuietTick_) {
    sentSinceQuietTick_ = false;
  } else {
    log::Info("stats reporter: no data in %f minutes", 15.0);
  }
}

bool Reporter::statsIter() {
  LinkStatsMap& m = *env_.links;
  std::vector<uint64_t> ids;
  {
    std::unique_lock lk(m.mu_);
    m.fillEpoch_ = m.epoch_ + 1;
    ids.reserve(m.data_.size());
    for (const auto& [id, e] : m.data_) ids.push_back(id);
  }
  bool sent = false;
  StatsBatch out;
  for (size_t i = 0; i < ids.size(); i += kLinksPerHold) {
    out.clear();
    visit(std::span(ids).subspan(i, std::min(kLinksPerHold, ids.size() - i)), out);
    for (auto& r : out) env_.send(std::move(r));
    sent = sent || !out.empty();
  }
  return sent;
}

void Reporter::visit(std::span<const uint64_t> ids, StatsBatch& out) {
  LinkStatsMap& m = *env_.links;
  std::unique_lock lk(m.mu_);
  const util::Duration epochStart = m.EpochStart();
  for (const uint64_t id : ids) {
    auto it = m.data_.find(id);
    if (it == m.data_.end()) continue;
    if (env_.silenced && env_.silenced(id)) {
      m.data_.erase(it);
      continue;
    }
    const util::Clock::Time end = env_.clock->Now();
    const util::Duration elapsed = env_.clock->Mono() - epochStart;
    const std::string linkText = fmt::format("{:016x}", id);
    auto report = [&](const queryDescription& d, L7Stats& raw) {  // false: prune the entry
      L7Stats& s = m.fresh(raw);
      auto rates = lockedThroughput(s, elapsed);
      if (rates.err) {
        log::Error("%s", rates.err.What());
        return true;
      }
      const Rates& r = rates.value;
      if (!r.AnyNonZero() && !env_.sendZeros) return false;
      auto rec = std::make_shared<common::LinkStatsInfo>();
      rec->LinkID = linkText;
      rec->QueryType = d.queryType;
      rec->QueryResource = d.queryResource;
      if (r.Requests > 0 || r.Responses > 0) {
        rec->Tput = r.Responses;
        rec->RxRate = r.ResponseBytes;
        rec->TxRate = r.RequestBytes;
        rec->ConnRate = r.Connections;
        rec->ErrorRate = r.Errors;
      }
      if (const ResponseTimes t = lockedResponseTime(s, 95); t.Mean > 0) {
        rec->RTimeMean = t.Mean;
        rec->RTime95 = t.Value;
      }
      rec->DeltaTime = elapsed;
      rec->StatsEndTime =
          std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
      out.push_back(std::move(rec));
      // What arrives from now on belongs to the next epoch, which the pass is about to start.
      s.Reset(m.fillEpoch_);
      return true;
    };
    auto& e = it->second;
    if (!report(kCumul, e.cumul)) {
      m.data_.erase(it);
      continue;
    }
    for (auto d = e.descs.begin(); d != e.descs.end();) {
      d = report(d->first, d->second) ? std::next(d) : e.descs.erase(d);
    }
  }
}

void Reporter::l7Stats() {
  StatsBatch records = env_.http->ExportLinkStatsInfo();
  log::Info("[L7STATS] finished stats export (%v summaries) - starting new epoch", records.size());
  env_.http->NewEpoch();
  for (auto& r : records) {
    log::Debug("[L7STATS] dumping link stat: %+v", *r);
    env_.send(std::move(r));
  }
  env_.http->ClearExportCache();
}

void istioStats(const util::ChanPtr<StatsBatch>& q,
                const std::function<void(std::shared_ptr<common::LinkStatsInfo>)>& send) {
  log::Info("istio: starting istioStats");
  util::SetTaskState("waiting for service-graph statistics");
  for (;;) {
    auto [batch, ok] = q->recv();
    if (!ok) return;
    for (auto& r : batch) send(std::move(r));
  }
}

}  // namespace nk::nodekeep::l7stats
