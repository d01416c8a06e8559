// Address tuples and the callers waiting for a tuple's link or a link's source container.

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "nodekeep/links/linkmap.h"
#include "nodekeep/links/text.h"
#include "util/gofmt.h"

namespace nk::nodekeep::links {

namespace {

// An IP literal into 16 bytes, IPv4 in the mapped form; false for anything else.
bool AddrBytes(std::string_view ip, std::array<uint8_t, 16>& out, bool& v4) {
  char text[INET6_ADDRSTRLEN];
  if (ip.empty() || ip.size() >= sizeof text) return false;
  std::memcpy(text, ip.data(), ip.size());
  text[ip.size()] = 0;
  out = {};
  if (inet_pton(AF_INET, text, out.data() + 12) == 1) {
    out[10] = out[11] = 0xff;
    v4 = true;
    return true;
  }
  v4 = false;
  return inet_pton(AF_INET6, text, out.data()) == 1;
}

void AppendAddr(std::string& out, const std::array<uint8_t, 16>& a, bool v4, uint32_t port) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? a.data() + 12 : a.data(), text, sizeof text))
    text[0] = 0;
  out.append(text).push_back(':');
  out.append(std::to_string(port));
}

bool ParsePort(std::string_view text, uint32_t& port) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

size_t AddrKeyHash::operator()(const AddrKey& k) const {
  uint64_t w[4];
  std::memcpy(w, k.src.data(), 16);
  std::memcpy(w + 2, k.dst.data(), 16);
  uint64_t h = (uint64_t(k.srcPort) << 32 | k.dstPort) ^ (uint64_t(k.v4) << 61);
  for (uint64_t x : w) {
    h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xbf58476d1ce4e5b9ull;
  }
  return size_t(h ^ (h >> 31));
}

std::optional<AddrKey> MakeAddrKey(std::string_view srcIP, uint32_t srcPort,
                                   std::string_view dstIP, uint32_t dstPort) {
  AddrKey k;
  bool s4, d4;
  if (!AddrBytes(srcIP, k.src, s4) || !AddrBytes(dstIP, k.dst, d4)) return std::nullopt;
  k.srcPort = srcPort;
  k.dstPort = dstPort;
  k.v4 = uint8_t((s4 ? 1 : 0) | (d4 ? 2 : 0));
  return k;
}

std::optional<AddrKey> ParseAddrKey(std::string_view tuple) {
  const size_t slash = tuple.find('/');
  if (slash == tuple.npos || tuple.find('/', slash + 1) != tuple.npos) return std::nullopt;
  const std::string_view src = tuple.substr(0, slash), dst = tuple.substr(slash + 1);
  const size_t sc = src.rfind(':'), dc = dst.rfind(':');
  uint32_t sp, dp;
  if (sc == src.npos || dc == dst.npos || !ParsePort(src.substr(sc + 1), sp) ||
      !ParsePort(dst.substr(dc + 1), dp)) {
    return std::nullopt;
  }
  return MakeAddrKey(src.substr(0, sc), sp, dst.substr(0, dc), dp);
}

std::string AddrKeyText(const AddrKey& k) {
  std::string out;
  AppendAddr(out, k.src, k.v4 & 1, k.srcPort);
  out.push_back('/');
  AppendAddr(out, k.dst, k.v4 & 2, k.dstPort);
  return out;
}

util::Error LinkMap::RecordSocket(const std::string& tuple, uint64_t id) {
  if (tuple.empty()) return {};
  const auto key = IsTuple(tuple) ? ParseAddrKey(tuple) : std::nullopt;
  if (!key) return util::Error(util::gofmt("invalid addrTuple %s", tuple));
  return RecordSocket(*key, id);
}

util::Error LinkMap::RecordSocket(const AddrKey& tuple, uint64_t id) {
  if (log::Main().Enabled(log::Level::Debug))
    log::Debug("link %d is for address tuple %s", id, AddrKeyText(tuple));
  const util::Duration now = env_.clock->Mono();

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
  const auto own = MakeAddrKey(destIP, 0, destIP, uint32_t(destPort));
  if (!own || own->dst != tuple.dst || uint64_t(tuple.dstPort) != destPort ||
      ((own->v4 ^ tuple.v4) & 2)) {
    const std::string text = AddrKeyText(tuple);
    return util::Error(util::gofmt("destination address mismatch: %s vs %s%d",
                                   std::string_view(text).substr(text.find('/') + 1), destIP,
                                   destPort));
  }

  auto [m, fresh] = linkIDfromAddrTuple_.try_emplace(tuple, id);
  if (!fresh && m->second != id) {
    // The tuple moves to this link: the earlier link no longer names it.
    lockedDropLinkTuple(m->second, tuple);
    m->second = id;
  }
  addrTupleInsert_.push_back({now, tuple});
  std::vector<AddrKey>& mine = addrTuple_[id];
  if (std::find(mine.begin(), mine.end(), tuple) == mine.end()) mine.push_back(tuple);
  if (!linkIDCh_.empty()) {
    if (auto p = linkIDCh_.find(tuple); p != linkIDCh_.end()) {
      p->second.q->try_send(id);
      linkIDCh_.erase(p);
    }
  }
  return {};
}

util::Result<uint64_t> LinkMap::LinkByAddrTuple(std::string_view tuple) {
  if (tuple.empty()) return {0, util::Error("empty addrTuple")};
  const auto key = IsTuple(tuple) ? ParseAddrKey(tuple) : std::nullopt;
  if (!key) return {0, util::Error(util::gofmt("invalid addrTuple %s", tuple))};
  if (auto id = LinkByAddrTuple(*key)) return {*id, {}};
  return {0, util::Error(util::gofmt("no link for %s", tuple))};
}

std::optional<uint64_t> LinkMap::LinkByAddrTuple(const AddrKey& tuple) {
  std::shared_lock lk(mu_);
  auto it = linkIDfromAddrTuple_.find(tuple);
  if (it == linkIDfromAddrTuple_.end()) return std::nullopt;
  return it->second;
}

void LinkMap::lockedDropLinkTuple(uint64_t id, const AddrKey& tuple) {
  auto t = addrTuple_.find(id);
  if (t == addrTuple_.end()) return;
  std::erase(t->second, tuple);
  if (t->second.empty()) addrTuple_.erase(t);
}

std::optional<uint64_t> LinkMap::lockedDelAddrTuple(const AddrKey& tuple) {
  auto m = linkIDfromAddrTuple_.find(tuple);
  if (m == linkIDfromAddrTuple_.end()) return std::nullopt;
  const uint64_t id = m->second;
  lockedDropLinkTuple(id, tuple);
  linkIDfromAddrTuple_.erase(m);
  return id;
}

void LinkMap::DelAddrTuple(std::string_view tuple) {
  if (!IsTuple(tuple)) return;
  if (const auto key = ParseAddrKey(tuple)) DelAddrTuple(*key);
}

void LinkMap::DelAddrTuple(const AddrKey& tuple) {
  std::optional<uint64_t> id;
  {
    std::unique_lock lk(mu_);
    id = lockedDelAddrTuple(tuple);
  }
  if (id && log::Main().Enabled(log::Level::Debug))
    log::Debug("link %d is no longer for address tuple %s", *id, AddrKeyText(tuple));
}

void LinkMap::LinkByAddrTupleAsyn(util::ChanPtr<uint64_t> q, const std::string& tuple) {
  if (!q || tuple.empty()) return;
  const auto key = IsTuple(tuple) ? ParseAddrKey(tuple) : std::nullopt;
  if (!key) {
    log::Error("invalid address tuple %s", tuple);
    return;
  }
  const util::Duration now = env_.clock->Mono();
  {
    std::unique_lock lk(mu_);
    if (auto m = linkIDfromAddrTuple_.find(*key); m != linkIDfromAddrTuple_.end()) {
      q->try_send(m->second);
      return;
    }
    const uint64_t seq = ++parkSeq_;
    auto [p, fresh] = linkIDCh_.try_emplace(*key);
    if (fresh) {
      p->second = {std::move(q), seq};
      idInsert_.push_back({now, *key, seq});
      return;
    }
    p->second.q->close();
    p->second = {std::move(q), seq};
    idInsert_.push_back({now, *key, seq});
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
      const AddrKey& tuple = addrTupleInsert_.front().tuple;
      if (auto id = lockedDelAddrTuple(tuple); id && debug)
        forgotten.emplace_back(*id, AddrKeyText(tuple));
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
