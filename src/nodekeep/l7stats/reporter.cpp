#include "nodekeep/l7stats/reporter.h"

#include <fmt/format.h>

#include <mutex>

#include "l7http/logtext.h"
#include "log/log.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

constexpr util::Duration kQuietPeriod = 900s;
// Record figures kept for the next batch.
constexpr size_t kKeptSlots = 4 * kLinksPerHold;

// A record as the debug line shows it: the texts a request brought (its method and path, the
// user's e-mail addresses and device) with their control characters escaped.
common::LinkStatsInfo ForLog(const common::LinkStatsInfo& r) {
  common::LinkStatsInfo shown = r;
  for (std::string* t : {&shown.LinkID, &shown.QueryType, &shown.QueryResource, &shown.DeviceID,
                         &shown.UserEmail, &shown.RequestServiceID})
    *t = l7http::TextForLog(*t);
  return shown;
}

}  // namespace

void Reporter::stats() {
  log::Info("starting stats reporter");
  auto epoch = env_.clock->NewTicker(std::chrono::seconds(env_.period));
  auto quiet = env_.clock->NewTicker(kQuietPeriod);
  util::SetTaskState("waiting for the next statistics epoch");
  for (;;) {
    util::Select(util::Recv(epoch->C, [&](util::Clock::Time) { epochTick(); }),
                 util::Recv(quiet->C, [&](util::Clock::Time) { quietTick(); }));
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
  size_t end;
  {
    std::unique_lock lk(m.mu_);
    m.fillEpoch_ = m.epoch_ + 1;
    end = m.order_.size();  // links made from now on belong to the next epoch
  }
  bool sent = false;
  size_t kept = 0;
  for (size_t i = 0; i < end; i += kLinksPerHold) {
    kept = visit(i, std::min(i + kLinksPerHold, end), kept);
    sent = sent || used_ > 0;
    send();
  }
  std::unique_lock lk(m.mu_);
  m.order_.erase(m.order_.begin() + ptrdiff_t(kept), m.order_.begin() + ptrdiff_t(end));
  return sent;
}

size_t Reporter::visit(size_t from, size_t to, size_t kept) {
  LinkStatsMap& m = *env_.links;
  used_ = 0;
  std::unique_lock lk(m.mu_);
  const util::Duration epochStart = m.EpochStart();
  for (size_t i = from; i < to; i++) {
    const uint64_t id = m.order_[i];
    auto it = m.data_.find(id);
    if (it == m.data_.end()) continue;
    if (env_.silenced && env_.silenced(id)) {
      m.data_.erase(it);
      continue;
    }
    const util::Clock::Time end = env_.clock->Now();
    const util::Duration elapsed = env_.clock->Mono() - epochStart;
    auto report = [&](const queryDescription& d, L7Stats& raw) {  // false: prune the entry
      L7Stats& s = m.fresh(raw);
      auto rates = lockedThroughput(s, elapsed);
      if (rates.err) {
        log::Error("%s", rates.err.What());
        return true;
      }
      if (!rates.value.AnyNonZero() && !env_.sendZeros) return false;
      // Only figures are taken under the lock: the records are made after it.
      if (used_ == slots_.size()) slots_.emplace_back();
      Figures& f = slots_[used_++];
      f.link = id;
      f.desc.queryType.assign(d.queryType);
      f.desc.queryResource.assign(d.queryResource);
      f.rates = rates.value;
      f.times = lockedResponseTime(s, 95);
      f.elapsed = elapsed;
      f.end = end;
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
    m.order_[kept++] = id;
  }
  return kept;
}

void Reporter::send() {
  uint64_t link = 0;
  std::string linkText;
  for (size_t i = 0; i < used_; i++) {
    const Figures* f = &slots_[i];
    if (linkText.empty() || f->link != link) {
      link = f->link;
      linkText = fmt::format("{:016x}", link);
    }
    auto rec = std::make_shared<common::LinkStatsInfo>();
    rec->LinkID = linkText;
    rec->QueryType = f->desc.queryType;
    rec->QueryResource = f->desc.queryResource;
    const Rates& r = f->rates;
    if (r.Requests > 0 || r.Responses > 0) {
      rec->Tput = r.Responses;
      rec->RxRate = r.ResponseBytes;
      rec->TxRate = r.RequestBytes;
      rec->ConnRate = r.Connections;
      rec->ErrorRate = r.Errors;
    }
    if (f->times.Mean > 0) {
      rec->RTimeMean = f->times.Mean;
      rec->RTime95 = f->times.Value;
    }
    rec->DeltaTime = f->elapsed;
    rec->StatsEndTime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(f->end.time_since_epoch()).count();
    env_.send(std::move(rec));
  }
  used_ = 0;
  // A batch of links with many descriptions leaves no lasting heap behind.
  if (slots_.size() > kKeptSlots) {
    slots_.resize(kKeptSlots);
    slots_.shrink_to_fit();
  }
}

void Reporter::l7Stats() {
  StatsBatch records = env_.http->ExportLinkStatsInfo();
  log::Info("[L7STATS] finished stats export (%v summaries) - starting new epoch", records.size());
  env_.http->NewEpoch();
  for (auto& r : records) {
    if (log::Main().Enabled(log::Level::Debug))
      log::Debug("[L7STATS] dumping link stat: %+v", ForLog(*r));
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
