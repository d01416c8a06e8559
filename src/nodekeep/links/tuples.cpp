// Address tuples and the callers waiting for a tuple's link or a link's source container.

#include <algorithm>
#include <mutex>

#include "log/log.h"
#include "nodekeep/links/linkmap.h"
#include "nodekeep/links/text.h"
#include "util/gofmt.h"

namespace nk::nodekeep::links {

util::Error LinkMap::RecordSocket(const std::string& tuple, uint64_t id) {
  if (tuple.empty()) return {};
  if (!IsTuple(tuple)) return util::Error(util::gofmt("invalid addrTuple %s", tuple));
  log::Debug("link %d is for address tuple %s", id, tuple);
  const util::Duration now = env_.clock->Mono();
  std::string_view dest = std::string_view(tuple).substr(tuple.find('/') + 1);

  std::unique_lock lk(mu_);
  auto it = info_.find(id);
  if (it == info_.end()) return util::Error(util::gofmt("unknown link %016x", id));
  std::string destIP;
  uint64_t destPort;
  {
    std::shared_lock f(linkFieldMu_);
    destIP = it->second.rec->DestIP;
    destPort = it->second.rec->DestPort;
  }
  if (destIP.empty()) return util::Error(util::gofmt("empty DestIP for link %016x", id));
  if (destPort == 0) return util::Error(util::gofmt("destPort is 0 for link %016x", id));
  if (dest != util::gofmt("%s:%d", destIP, destPort)) {
    return util::Error(
        util::gofmt("destination address mismatch: %s vs %s%d", dest, destIP, destPort));
  }

  auto m = linkIDfromAddrTuple_.find(std::string_view(tuple));
  if (m == linkIDfromAddrTuple_.end()) {
    m = linkIDfromAddrTuple_.emplace(std::make_shared<const std::string>(tuple), id).first;
  } else if (m->second != id) {
    // The tuple moves to this link: the earlier link no longer names it.
    lockedDropLinkTuple(m->second, tuple);
    m->second = id;
  }
  const TupleRef& text = m->first;
  addrTupleInsert_.push_back({now, text});
  std::vector<TupleRef>& mine = addrTuple_[id];
  if (std::none_of(mine.begin(), mine.end(), [&](const TupleRef& t) { return *t == tuple; })) {
    mine.push_back(text);
  }
  if (auto p = linkIDCh_.find(tuple); p != linkIDCh_.end()) {
    p->second.q->try_send(id);
    linkIDCh_.erase(p);
  }
  return {};
}

util::Result<uint64_t> LinkMap::LinkByAddrTuple(std::string_view tuple) {
  if (tuple.empty()) return {0, util::Error("empty addrTuple")};
  if (!IsTuple(tuple)) return {0, util::Error(util::gofmt("invalid addrTuple %s", tuple))};
  {
    std::shared_lock lk(mu_);
    auto it = linkIDfromAddrTuple_.find(tuple);
    if (it != linkIDfromAddrTuple_.end()) return {it->second, {}};
  }
  return {0, util::Error(util::gofmt("no link for %s", tuple))};
}

void LinkMap::lockedDropLinkTuple(uint64_t id, std::string_view tuple) {
  auto t = addrTuple_.find(id);
  if (t == addrTuple_.end()) return;
  std::erase_if(t->second, [&](const TupleRef& r) { return *r == tuple; });
  if (t->second.empty()) addrTuple_.erase(t);
}

std::optional<uint64_t> LinkMap::lockedDelAddrTuple(std::string_view tuple) {
  if (!IsTuple(tuple)) return std::nullopt;
  auto m = linkIDfromAddrTuple_.find(tuple);
  if (m == linkIDfromAddrTuple_.end()) return std::nullopt;
  const uint64_t id = m->second;
  lockedDropLinkTuple(id, tuple);
  linkIDfromAddrTuple_.erase(m);
  return id;
}

void LinkMap::DelAddrTuple(std::string_view tuple) {
  std::optional<uint64_t> id;
  {
    std::unique_lock lk(mu_);
    id = lockedDelAddrTuple(tuple);
  }
  if (id) log::Debug("link %d is no longer for address tuple %s", *id, tuple);
}

void LinkMap::LinkByAddrTupleAsyn(util::ChanPtr<uint64_t> q, const std::string& tuple) {
  if (!q || tuple.empty()) return;
  if (!IsTuple(tuple)) {
    log::Error("invalid address tuple %s", tuple);
    return;
  }
  const util::Duration now = env_.clock->Mono();
  {
    std::unique_lock lk(mu_);
    if (auto m = linkIDfromAddrTuple_.find(tuple); m != linkIDfromAddrTuple_.end()) {
      q->try_send(m->second);
      return;
    }
    const uint64_t seq = ++parkSeq_;
    auto [p, fresh] = linkIDCh_.try_emplace(tuple);
    if (fresh) {
      p->second = {std::move(q), seq};
      idInsert_.push_back({now, tuple, seq});
      return;
    }
    p->second.q->close();
    p->second = {std::move(q), seq};
    idInsert_.push_back({now, tuple, seq});
  }
  log::Warn("unexpected link ID chan on %s", tuple);
}

void LinkMap::SrcIDAsyn(util::ChanPtr<std::string> q, uint64_t id) {
  if (!q) return;
  std::unique_lock lk(mu_);
  auto it = info_.find(id);
  if (it == info_.end()) {
    q->try_send(std::string());
    return;
  }
  std::string src;
  {
    std::shared_lock f(linkFieldMu_);
    src = it->second.rec->SrcID;
  }
  if (!src.empty()) {
    q->try_send(std::move(src));
    return;
  }
  asynSrcIDCh_[id].push_back(std::move(q));
}

void LinkMap::SetSrc(std::string_view linkID, const std::string& containerID,
                     const std::string& name) {
  auto id = ParseHex64(linkID);
  if (id.err) return;
  std::unique_lock lk(mu_);
  auto it = info_.find(id.value);
  if (it == info_.end()) return;
  {
    std::unique_lock f(linkFieldMu_);
    it->second.rec->SrcID = containerID;
    it->second.rec->SrcName = name;
  }
  if (auto w = asynSrcIDCh_.find(id.value); w != asynSrcIDCh_.end()) {
    for (const auto& q : w->second) q->try_send(containerID);
    asynSrcIDCh_.erase(w);
  }
}

void LinkMap::DeleteOldAddrTuple(util::Duration age) {
  const util::Duration now = env_.clock->Mono();
  std::vector<std::pair<uint64_t, std::string>> forgotten;
  const bool debug = log::Main().Enabled(log::Level::Debug);
  {
    std::unique_lock lk(mu_);
    while (!addrTupleInsert_.empty() && now - addrTupleInsert_.front().ts > age) {
      const TupleRef& tuple = addrTupleInsert_.front().tuple;
      if (auto id = lockedDelAddrTuple(*tuple); id && debug) forgotten.emplace_back(*id, *tuple);
      addrTupleInsert_.pop_front();
    }
    // A waiter is closed by the entry made when it was parked, not by an older entry of its tuple.
    while (!idInsert_.empty() && now - idInsert_.front().ts > age) {
      const StampedWaiter& s = idInsert_.front();
      if (auto p = linkIDCh_.find(s.tuple); p != linkIDCh_.end() && p->second.seq == s.seq) {
        p->second.q->close();
        linkIDCh_.erase(p);
      }
      idInsert_.pop_front();
    }
    lockedShrink();
  }
  for (const auto& [id, tuple] : forgotten) {
    log::Debug("link %d is no longer for address tuple %s", id, tuple);
  }
}

}  // namespace nk::nodekeep::links
