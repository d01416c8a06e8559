// The resolution queue and the recycle bin of the link registry.

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "log/log.h"
#include "nodekeep/links/linkmap.h"
#include "nodekeep/links/text.h"
#include "util/gofmt.h"

namespace nk::nodekeep::links {

void LinkMap::lockedUnqueue(uint64_t id) {
  if (auto q = queued_.find(id); q != queued_.end()) {
    resolve_.erase(q->second);
    queued_.erase(q);
  }
}

void LinkMap::SetResolve(uint64_t id, const NamespaceTuple& tuple, int32_t tgid) {
  const ResolutionEntry entry{id, tuple, tgid};
  std::string mismatch;
  {
    std::unique_lock lk(mu_);
    auto it = info_.find(id);
    if (it == info_.end()) return;
    Entry& e = it->second;
    if (const ResolutionEntry last{id, e.resTuple, e.resTgid}; e.hasRes && !(last == entry)) {
      mismatch = util::gofmt(
          "existing resolution entry for link %016x does not match new entry: existing %v, new %v",
          id, last, entry);
    }
    lockedUnqueue(id);
    const uint64_t seq = ++resolveSeq_;
    resolve_.emplace(seq, entry);
    queued_[id] = seq;
    e.hasRes = true;
    e.resTuple = tuple;
    e.resTgid = tgid;
  }
  if (!mismatch.empty()) log::Error("%s", mismatch);
}

void LinkMap::UnsetResolve(const NamespaceTuple& tuple, const std::vector<uint64_t>& keep) {
  std::unordered_set<uint64_t> kept(keep.begin(), keep.end());
  std::unique_lock lk(mu_);
  for (auto it = resolve_.begin(); it != resolve_.end();) {
    const ResolutionEntry& e = it->second;
    if (e.nsTuple == tuple && !kept.contains(e.linkID)) {
      queued_.erase(e.linkID);
      it = resolve_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<ResolutionEntry> LinkMap::CopyResolve() {
  std::shared_lock lk(mu_);
  std::vector<ResolutionEntry> out;
  out.reserve(resolve_.size());
  for (const auto& [seq, e] : resolve_) out.push_back(e);
  return out;
}

void LinkMap::RemoveResolved(const std::vector<uint64_t>& resolved) {
  std::unique_lock lk(mu_);
  for (uint64_t id : resolved) lockedUnqueue(id);
}

void LinkMap::SetRecycle(const std::vector<uint64_t>& ids, const NamespaceTuple* tuple) {
  if (ids.empty() || tuple == nullptr) return;
  std::vector<std::pair<bool, uint64_t>> lines;  // (registered, id)
  {
    std::unique_lock lk(mu_);
    for (uint64_t id : ids) {
      const bool known = info_.contains(id);
      if (known) recycle_.insert_or_assign(id, RecycleLink{false, *tuple});
      lines.emplace_back(known, id);
    }
  }
  for (const auto& [known, id] : lines) {
    if (known) {
      log::Info("adding link %s to recycle bin", Hex(id));
    } else {
      log::Warn("ignoring unknown link %d", id);
    }
  }
}

LinkMap::Recycled LinkMap::GetRecycle(const NamespaceTuple& tuple) {
  Recycled out;
  std::shared_lock lk(mu_);
  for (const auto& [id, r] : recycle_) {
    if (r.nstuple == tuple) (r.active ? out.active : out.inactive).push_back(id);
  }
  return out;
}

void LinkMap::ClearRecycle(const std::vector<uint64_t>& ids) {
  {
    std::unique_lock lk(mu_);
    for (uint64_t id : ids) recycle_.erase(id);
  }
  for (uint64_t id : ids) log::Info("removing link %s from recycle bin", Hex(id));
}

}  // namespace nk::nodekeep::links
