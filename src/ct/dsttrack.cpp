#include "ct/dsttrack.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "log/log.h"
#include "util/command.h"
#include "util/gofmt.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::ct {

int64_t DstEntry::Incr() {
  std::unique_lock lk(mu_);
  return ++count_;
}

int64_t DstEntry::Decr() {
  std::unique_lock lk(mu_);
  return --count_;
}

std::pair<int64_t, uint64_t> DstEntry::DecrCountingFalls() {
  std::unique_lock lk(mu_);
  if (--count_ < 1) falls_++;
  return {count_, falls_};
}

uint64_t DstEntry::Falls() {
  std::shared_lock lk(mu_);
  return falls_;
}

int64_t DstEntry::Count() {
  std::shared_lock lk(mu_);
  return count_;
}

DstTrack::DstTrack(util::Duration delay, Cleanup cleanup, util::Clock& clock)
    : delay_(delay), cleanup_(std::move(cleanup)), clock_(clock) {
  if (delay <= util::Duration(0)) throw std::invalid_argument("DstTrack: delay must be positive");
  worker_ = std::jthread([this](std::stop_token st) { Worker(st); });
}

DstTrack::~DstTrack() {
  stop_->close();
  worker_.join();
}

int64_t DstTrack::Incr(const std::string& dst) {
  // The count rises under the tracker's lock (shared or exclusive), so a due removal, which checks
  // the count under the exclusive lock, never takes away an entry that is being counted.
  {
    std::shared_lock lk(mu_);
    if (auto it = entries_.find(dst); it != entries_.end()) return it->second->Incr();
  }
  std::unique_lock lk(mu_);
  auto& e = entries_[dst];
  if (!e) e = std::make_shared<DstEntry>();
  return e->Incr();
}

util::Result<int64_t> DstTrack::Decr(const std::string& dst) { return decrDelay(delay_, dst); }

util::Result<int64_t> DstTrack::DecrNow(const std::string& dst) {
  return decrDelay(util::Duration(0), dst);
}

int64_t DstTrack::Count(const std::string& dst) {
  std::shared_lock lk(mu_);
  auto it = entries_.find(dst);
  return it == entries_.end() ? 0 : it->second->Count();
}

util::Result<int64_t> DstTrack::decrDelay(util::Duration delay, const std::string& dst) {
  EntryPtr e;
  int64_t n;
  uint64_t fall;
  {
    std::shared_lock lk(mu_);
    auto it = entries_.find(dst);
    if (it == entries_.end()) return {0, util::Error("not found")};
    e = it->second;
    std::tie(n, fall) = e->DecrCountingFalls();
  }
  if (n < 1 && cleanup_) {
    {
      std::lock_guard lk(pendMu_);
      pending_.emplace(clock_.Mono() + delay, Pending{dst, e, fall});
    }
    wake_->try_send(true);
  }
  return {n, {}};
}

bool DstTrack::untracked(const std::string& dst) {
  std::shared_lock lk(mu_);
  return entries_.find(dst) == entries_.end();
}

void DstTrack::retry(const std::vector<std::string>& failed,
                     const std::map<std::string, uint64_t>& tries) {
  size_t givenUp = 0, waiting = 0;
  {
    std::lock_guard lk(pendMu_);
    const auto at = clock_.Mono() + kCleanupRetry;
    for (const auto& d : failed) {
      const auto t = tries.find(d);
      const uint64_t failures = (t == tries.end() ? 0 : t->second) + 1;
      if (failures >= kMaxCleanupTries || retries_ >= kMaxRetries) {
        givenUp++;
        continue;
      }
      pending_.emplace(at, Pending{d, nullptr, failures});
      retries_++;
    }
    waiting = retries_;
  }
  wake_->try_send(true);  // the worker times its wait anew
  if (givenUp > 0) {
    log::Error(
        "destination tracker: clean-up of %d destinations given up, %d wait to be tried again",
        givenUp, waiting);
  }
}

bool DstTrack::delIfMatchesAndZero(const std::string& dst, const EntryPtr& e, uint64_t fall) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(dst);
  if (it == entries_.end() || it->second != e || e->Count() != 0 || e->Falls() != fall) {
    return false;
  }
  entries_.erase(it);
  return true;
}

void DstTrack::Worker(std::stop_token) {
  util::Task task("destination tracker", true);
  for (;;) {
    std::unique_ptr<util::Timer> timer;
    // The destinations removed in this pass get one clean-up together: removals that fall due
    // while the last clean-up ran (failed dials come at the peers' rate) do not each start a tool.
    std::vector<std::string> removed;
    std::map<std::string, uint64_t> tries;  // of the removed that were tried before
    {
      std::unique_lock lk(pendMu_);
      auto now = clock_.Mono();
      while (!pending_.empty() && pending_.begin()->first <= now) {
        Pending p = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        if (!p.entry) retries_--;
        lk.unlock();
        // A failed clean-up is done again unless the destination is counted again: its own fall
        // to 0 then brings its removal.
        if (p.entry ? delIfMatchesAndZero(p.dst, p.entry, p.fall) : untracked(p.dst)) {
          if (!p.entry) tries[p.dst] = p.fall;
          removed.push_back(std::move(p.dst));
        }
        lk.lock();
        now = clock_.Mono();
      }
      // Armed at the due reading itself: time that passed since `now` was read is not waited
      // again.
      if (!pending_.empty()) timer = clock_.NewTimerAt(pending_.begin()->first);
    }
    if (!removed.empty()) {
      std::sort(removed.begin(), removed.end());
      removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
      if (const auto failed = cleanup_(removed); !failed.empty()) retry(failed, tries);
    }
    bool stop = false;
    if (timer) {
      util::Select(util::Recv(timer->C), util::Recv(wake_),
                   util::Recv(stop_, [&] { stop = true; }));
    } else {
      util::Select(util::Recv(wake_), util::Recv(stop_, [&] { stop = true; }));
    }
    if (stop) return;
  }
}

DstTrack::Cleanup ipsetCleanup(ipset::IPSet tool) {
  return [tool = std::move(tool)](const std::vector<std::string>& dsts) {
    constexpr util::Duration kLimit = std::chrono::milliseconds(500);
    std::vector<std::string> valid, entries;
    for (const auto& d : dsts) {
      // Each entry is a line of the tool's input: only what an address and a port are made of.
      std::string entry = ipset::IPPortToEntry(d);
      if (entry.empty() ||
          entry.find_first_not_of("0123456789abcdefABCDEF.:,") != std::string::npos) {
        log::Error("not a destination: %q", d);
        continue;
      }
      valid.push_back(d);
      entries.push_back(std::move(entry));
    }
    if (valid.empty()) return valid;
    if (valid.size() == 1) {
      if (auto err = tool.DelTimeout(kLimit, kReturnSet, entries[0])) {
        log::Error(err);
        return valid;
      }
    } else {
      // One tool for the lot; -exist: an entry that is not there is no error.
      std::string input;
      for (const auto& e : entries) input += util::gofmt("del %s %s\n", kReturnSet, e);
      util::StartedCommand restore(ipset::kDefaultPath, {"-exist", "restore"}, kLimit);
      auto [out, err] = restore.Finish(input);
      if (err) {
        // The tool stops at the first line that fails: which entries went is not known, and every
        // one is tried again.
        log::Error(
            "PROXY ipset restore of %d deletions from %s failed, to be tried again: output=%s\n"
            "err=%s\n",
            valid.size(), kReturnSet, out, util::WithoutOutput(err, out));
        return valid;
      }
    }
    // A line per destination, up to a bound: the destinations follow outside peers' dials.
    constexpr size_t kLines = 10;
    for (size_t i = 0; i < valid.size() && i < kLines; i++) {
      log::Info("removed %s from %s ipset", valid[i], kReturnSet);
    }
    if (valid.size() > kLines) {
      log::Info("removed %d more destinations from %s ipset", valid.size() - kLines, kReturnSet);
    }
    return std::vector<std::string>();
  };
}

}  // namespace nk::ct
