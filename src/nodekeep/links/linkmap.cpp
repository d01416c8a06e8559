#include "nodekeep/links/linkmap.h"

#include <time.h>

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "nodekeep/links/text.h"
#include "util/gofmt.h"

namespace nk::nodekeep::links {

std::string IDText(uint64_t id) {
  std::string s(16, '0');
  for (int i = 15; i >= 0; i--, id >>= 4) s[i] = "0123456789abcdef"[id & 15];
  return s;
}

size_t LinkMap::TextHash::operator()(std::string_view s) const {
  return boost::hash<std::string_view>()(s);
}

LinkMap::LinkMap(Env env) : env_(std::move(env)) {}

void LinkMap::Add(uint64_t id, LinkPtr rec) {
  if (!rec) return;
  common::Time now = WallTime(env_.clock->Now());
  std::unique_lock lk(mu_);
  rec->InsertTime = now;
  Entry& e = info_[id];
  e.rec = std::move(rec);
  e.active = true;
}

LinkPtr LinkMap::Get(uint64_t id) {
  std::shared_lock lk(mu_);
  auto it = info_.find(id);
  return it == info_.end() ? nullptr : it->second.rec;
}

bool LinkMap::Exists(uint64_t id) {
  std::shared_lock lk(mu_);
  return info_.contains(id);
}

util::Result<std::string> LinkMap::Type(uint64_t id) {
  {
    std::shared_lock lk(mu_);
    auto it = info_.find(id);
    if (it != info_.end()) return {it->second.rec->Type, {}};  // fixed at registration
  }
  return {{}, util::Error("Unknown link " + Hex(id))};
}

void LinkMap::Del(const std::vector<uint64_t>& ids) {
  std::vector<std::string> errors;
  {
    std::unique_lock lk(mu_);
    for (uint64_t id : ids) lockedDel(id, errors);
    lockedShrink();
  }
  for (const auto& e : errors) log::Error("%s", e);
}

void LinkMap::lockedDel(uint64_t id, std::vector<std::string>& errors) {
  auto it = info_.find(id);
  if (it == info_.end()) return;
  LinkPtr rec = std::move(it->second.rec);
  info_.erase(it);
  recycle_.erase(id);
  lockedUnqueue(id);

  // Tuples recorded for the link. Only "CONNECT" links are recorded; the entries of the insertion
  // list stay until the sweep reaches them.
  if (auto t = addrTuple_.find(id); t != addrTuple_.end()) {
    for (const AddrKey& tuple : t->second) {
      if (auto m = linkIDfromAddrTuple_.find(tuple);
          m != linkIDfromAddrTuple_.end() && m->second == id) {
        linkIDfromAddrTuple_.erase(m);
      }
    }
    addrTuple_.erase(t);
  }
  // Whoever waits for the link's source learns that none will come, whatever the link's type.
  if (auto w = asynSrcIDCh_.find(id); w != asynSrcIDCh_.end()) {
    for (const auto& q : w->second) q->try_send(std::string());
    asynSrcIDCh_.erase(w);
  }

  if (rec->Type == "ACCEPT") {
    bool derived;
    {
      std::shared_lock f(linkFieldMu_);
      derived = !rec->SrcID.empty() && !rec->DestID.empty();
    }
    if (derived && !serverProxyAcceptLink_.empty()) {
      boost::unordered::erase_if(serverProxyAcceptLink_,
                                 [&](const auto& kv) { return kv.second == id; });
    }
  } else if (rec->Type == "CONNECT") {
    if (!clientProxyConnectLink_.empty()) {
      boost::unordered::erase_if(clientProxyConnectLink_,
                                 [&](const auto& kv) { return kv.second == id; });
    }
    if (!clientProxyConnectLinkMap_.empty()) {
      clientProxyConnectLinkMap_.erase(id);
      boost::unordered::erase_if(clientProxyConnectLinkMap_,
                                 [&](const auto& kv) { return kv.second == id; });
    }
  } else {
    errors.push_back(util::gofmt("unknown link type %s", rec->Type));
  }
}

namespace {

// A hash table keeps its slots when entries go; once it is mostly empty, give them back.
template <class Table>
void ShrinkIfSparse(Table& t) {
  if (t.size() < t.bucket_count() / 8) t.rehash(0);
}

}  // namespace

void LinkMap::lockedShrink() {
  ShrinkIfSparse(info_);
  ShrinkIfSparse(queued_);
  ShrinkIfSparse(recycle_);
  ShrinkIfSparse(linkIDfromAddrTuple_);
  ShrinkIfSparse(addrTuple_);
  ShrinkIfSparse(linkIDCh_);
  ShrinkIfSparse(asynSrcIDCh_);
  ShrinkIfSparse(clientProxyConnectLinkMap_);
  if (addrTupleInsert_.empty()) addrTupleInsert_.shrink_to_fit();
  if (idInsert_.empty()) idInsert_.shrink_to_fit();
}

void LinkMap::Walk(const std::function<void(uint64_t, const LinkPtr&, bool)>& visit) {
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : info_) visit(id, e.rec, e.active);
}

std::vector<uint64_t> LinkMap::IDs() {
  std::shared_lock lk(mu_);
  std::vector<uint64_t> out;
  out.reserve(info_.size());
  for (const auto& [id, e] : info_) out.push_back(id);
  return out;
}

void LinkMap::WalkIDs(std::span<const uint64_t> ids,
                      const std::function<void(uint64_t, const LinkPtr&, bool)>& visit) {
  std::shared_lock lk(mu_);
  for (uint64_t id : ids) {
    if (auto it = info_.find(id); it != info_.end()) visit(id, it->second.rec, it->second.active);
  }
}

util::Error LinkMap::SetActive(uint64_t id) {
  {
    std::shared_lock lk(mu_);
    auto it = info_.find(id);
    if (it == info_.end()) return util::Error("Unknown link " + Hex(id));
    if (it->second.active) {
      if (recycle_.empty()) return {};
      auto r = recycle_.find(id);
      if (r == recycle_.end() || r->second.active) return {};
    }
  }
  bool link = false, bin = false;
  {
    std::unique_lock lk(mu_);
    auto it = info_.find(id);
    if (it == info_.end()) return util::Error("Unknown link " + Hex(id));
    if (!it->second.active) link = it->second.active = true;
    if (auto r = recycle_.find(id); r != recycle_.end() && !r->second.active) {
      bin = r->second.active = true;
    }
  }
  if (link) log::Info("setting link %s active", Hex(id));
  if (bin) log::Info("setting recycle link %s active", Hex(id));
  return {};
}

util::Error LinkMap::ClearActive(uint64_t id) {
  {
    std::unique_lock lk(mu_);
    auto it = info_.find(id);
    if (it == info_.end()) return util::Error("unknown link");
    it->second.active = false;
  }
  log::Info("clearing active for link %s", Hex(id));
  return {};
}

void LinkMap::ClearActive(std::span<const uint64_t> ids) {
  std::vector<uint64_t> cleared;
  cleared.reserve(ids.size());
  {
    std::unique_lock lk(mu_);
    for (uint64_t id : ids) {
      if (auto it = info_.find(id); it != info_.end()) {
        it->second.active = false;
        cleared.push_back(id);
      }
    }
  }
  if (log::Main().Enabled(log::Level::Info)) {
    for (uint64_t id : cleared) log::Info("clearing active for link %s", Hex(id));
  }
}

LinkPtr LinkMap::UpdateIP(uint64_t id, const std::string& ip) {
  if (ip.empty()) return nullptr;
  {
    std::shared_lock lk(mu_);
    auto it = info_.find(id);
    if (it == info_.end() || it->second.ipGot) return nullptr;
  }
  std::unique_lock lk(mu_);
  auto it = info_.find(id);
  // Tested again: of two racing first reports, the first teaches the address.
  if (it == info_.end() || it->second.ipGot) return nullptr;
  const LinkPtr& rec = it->second.rec;
  std::string* field = rec->Type == "CONNECT"  ? &rec->SrcIP
                       : rec->Type == "ACCEPT" ? &rec->DestIP
                                               : nullptr;
  if (field == nullptr) return nullptr;
  {
    std::unique_lock f(linkFieldMu_);
    *field = ip;
  }
  it->second.ipGot = true;
  return rec;
}

LinkPtr LinkMap::UpdateL7Proto(uint64_t id, common::L7ProtoType proto) {
  if (proto != common::HTTP && proto != common::MYSQL && proto != common::TLS) return nullptr;
  {
    std::shared_lock lk(mu_);
    auto it = info_.find(id);
    if (it == info_.end() || it->second.l7Got) return nullptr;
  }
  std::string name = common::String(proto);
  std::unique_lock lk(mu_);
  auto it = info_.find(id);
  if (it == info_.end() || it->second.l7Got) return nullptr;
  {
    std::unique_lock f(linkFieldMu_);
    it->second.rec->L7Protocol = std::move(name);
  }
  it->second.l7Got = true;
  return it->second.rec;
}

void LinkMap::SetHostNet(uint64_t id) {
  std::unique_lock lk(mu_);
  // Kept for registered links only: deleting a link is what removes the mark.
  if (auto it = info_.find(id); it != info_.end()) it->second.hostnet = true;
}

bool LinkMap::HostNet(uint64_t id) {
  std::shared_lock lk(mu_);
  auto it = info_.find(id);
  return it != info_.end() && it->second.hostnet;
}

std::vector<common::PortBindingInfo> LinkMap::ActiveHostIPPorts() {
  std::set<std::pair<std::string, uint64_t>> seen;
  {
    std::shared_lock lk(mu_);
    std::shared_lock f(linkFieldMu_);
    for (const auto& [id, e] : info_) {
      if (e.hostnet && e.rec->Type == "ACCEPT") seen.emplace(e.rec->DestIP, e.rec->DestPort);
    }
  }
  std::vector<common::PortBindingInfo> out;
  out.reserve(seen.size());
  for (const auto& [ip, port] : seen) out.push_back({ip, std::to_string(port)});
  return out;
}

namespace {
// Of the IDs Silence cannot use, this many of each kind are named per period; the rest are counted.
constexpr size_t kNamedIDsPerPeriod = 100;
constexpr util::Duration kIDLinePeriod = std::chrono::minutes(1);
}  // namespace

bool LinkMap::IDLines::Name(util::Duration now) {
  if (!started || now - periodStart >= kIDLinePeriod) {
    started = true;
    periodStart = now;
    named = 0;
  }
  if (named < kNamedIDsPerPeriod) {
    named++;
    return true;
  }
  held++;
  return false;
}

uint64_t LinkMap::IDLines::TakeCount(util::Duration now) {
  if (held == 0 || (counted && now < countFrom)) return 0;
  counted = true;
  countFrom = now + kIDLinePeriod;
  return std::exchange(held, 0);
}

void LinkMap::Silence(const std::vector<std::string>& linkIDs) {
  // IDs are taken in batches, each batch's lines written once the lock is released: one message
  // of millions of IDs never has all its lines in memory at once, and writers wait for one batch
  // at most. Of the IDs that do not parse, and of those that name no registered link, the first
  // few of a period are named and the rest counted, the count written at most once a period: no
  // run of messages can flood the log. A count held back is written with a later message's.
  constexpr size_t kBatch = 1024;
  std::vector<std::pair<log::Level, std::string>> lines;
  for (size_t from = 0; from < linkIDs.size(); from += kBatch) {
    const size_t to = std::min(linkIDs.size(), from + kBatch);
    lines.clear();
    {
      std::unique_lock lk(mu_);
      const util::Duration now = env_.clock->Mono();
      for (size_t i = from; i < to; i++) {
        const std::string& text = linkIDs[i];
        auto id = ParseHex64(text);
        if (id.err) {
          if (badIDLines_.Name(now))
            lines.emplace_back(log::Level::Warning,
                               util::gofmt("failed to parse link %s: %s", text, id.err.What()));
          continue;
        }
        auto it = info_.find(id.value);
        if (it == info_.end()) {
          if (unknownIDLines_.Name(now))
            lines.emplace_back(log::Level::Warning,
                               util::gofmt("skipping silencing unknown link %s", text));
          continue;
        }
        it->second.silenced = true;
        lines.emplace_back(log::Level::Info, util::gofmt("silenced link %s", text));
      }
    }
    for (const auto& [level, line] : lines) {
      if (level == log::Level::Info) {
        log::Info("%s", line);
      } else {
        log::Warn("%s", line);
      }
    }
  }
  uint64_t badIDs = 0, unknownIDs = 0;
  {
    std::unique_lock lk(mu_);
    const util::Duration now = env_.clock->Mono();
    badIDs = badIDLines_.TakeCount(now);
    unknownIDs = unknownIDLines_.TakeCount(now);
  }
  if (badIDs > 0) log::Warn("failed to parse %d more links", badIDs);
  if (unknownIDs > 0) log::Warn("skipping silencing %d more unknown links", unknownIDs);
}

std::vector<LinkPtr> LinkMap::UnSilence(const std::vector<std::string>& containerIDs) {
  std::set<std::string_view> wanted(containerIDs.begin(), containerIDs.end());
  std::vector<LinkPtr> out;
  std::unique_lock lk(mu_);
  std::shared_lock f(linkFieldMu_);
  for (auto& [id, e] : info_) {
    if (e.silenced && wanted.count(e.rec->DestID) > 0) {
      e.silenced = false;
      out.push_back(e.rec);
    }
  }
  return out;
}

void LinkMap::UnSilenceAll() {
  std::unique_lock lk(mu_);
  for (auto& [id, e] : info_) e.silenced = false;
}

bool LinkMap::Silenced(uint64_t id) {
  std::shared_lock lk(mu_);
  auto it = info_.find(id);
  return it != info_.end() && it->second.silenced;
}

std::vector<LinkPtr> LinkMap::GetAll() {
  std::vector<LinkPtr> out;
  std::vector<std::string> lines;
  {
    std::shared_lock lk(mu_);
    out.reserve(info_.size());
    for (const auto& [id, e] : info_) {
      if (queued_.contains(id)) {
        lines.push_back(util::gofmt("not sending unresolved link %s", e.rec->LinkID));
        continue;
      }
      if (env_.superlinks) {
        LinkIDMap::Super s = env_.superlinks->Val(id);
        if (s.found && s.id != id) {
          lines.push_back(
              util::gofmt("link %016x is superlink %016x, not sending link %016x", id, s.id, id));
          continue;
        }
      }
      if (e.silenced && e.rec->Tgid == env_.pid) continue;
      out.push_back(e.rec);
    }
  }
  for (const auto& line : lines) log::Info("%s", line);
  return out;
}

bool LinkMap::IgnoreLinks(const std::string& name) { return env_.ignore.count(name) > 0; }

bool LinkMap::FilteredNodekeepLink(const common::LinksInfo& link) {
  if (link.Tgid != env_.pid) return false;
  std::shared_lock f(linkFieldMu_);
  if (env_.parapet != nullptr && link.Type == "CONNECT" && link.DestPort == env_.parapet->Port() &&
      env_.parapet->InIP(link.DestIP)) {
    return false;
  }
  return true;
}

}  // namespace nk::nodekeep::links
