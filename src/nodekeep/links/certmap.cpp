#include "nodekeep/links/certmap.h"

#include <mutex>

#include "log/log.h"

namespace nk::nodekeep::links {

std::string LinkCertMap::Append(uint64_t socketID, uint64_t linkID, std::string_view bytes) {
  const util::Duration now = clock_.Mono();
  std::unique_lock lk(mu_);
  auto [it, fresh] = sockEntry_.try_emplace(socketID);
  Sock& s = it->second;
  if (fresh || s.linkID != linkID) {
    s = Sock{linkID, {}, now};
    sockStarts_.emplace_back(now, socketID);
  }
  s.bytes.append(bytes);
  return s.bytes;
}

std::string LinkCertMap::Lookup(uint64_t socketID) {
  std::shared_lock lk(mu_);
  auto it = sockEntry_.find(socketID);
  return it == sockEntry_.end() ? std::string() : it->second.bytes;
}

void LinkCertMap::Delete(uint64_t socketID) {
  std::unique_lock lk(mu_);
  sockEntry_.erase(socketID);
}

TLSPtr LinkCertMap::find(const Table& table, uint64_t linkID) {
  std::shared_lock lk(mu_);
  auto it = table.find(linkID);
  return it == table.end() ? nullptr : it->second.rec;
}

TLSPtr LinkCertMap::Get(uint64_t linkID) { return find(linkServerEntry_, linkID); }
TLSPtr LinkCertMap::GetClient(uint64_t linkID) { return find(linkClientEntry_, linkID); }

std::vector<TLSPtr> LinkCertMap::GetAll() {
  std::shared_lock lk(mu_);
  std::vector<TLSPtr> out;
  out.reserve(linkServerEntry_.size() + linkClientEntry_.size());
  for (const auto& [id, s] : linkServerEntry_) out.push_back(s.rec);
  for (const auto& [id, s] : linkClientEntry_) out.push_back(s.rec);
  return out;
}

void LinkCertMap::DeleteLinks(const std::vector<uint64_t>& linkIDs) {
  std::unique_lock lk(mu_);
  for (uint64_t id : linkIDs) {
    linkServerEntry_.erase(id);
    linkClientEntry_.erase(id);
  }
}

TLSPtr LinkCertMap::MergedTLSInfo(uint64_t linkID) {
  std::shared_lock lk(mu_);
  auto s = linkServerEntry_.find(linkID);
  auto c = linkClientEntry_.find(linkID);
  if (s == linkServerEntry_.end()) {
    if (c == linkClientEntry_.end()) return nullptr;
    return std::make_shared<common::TLSInfo>(*c->second.rec);
  }
  auto merged = std::make_shared<common::TLSInfo>(*s->second.rec);
  if (c != linkClientEntry_.end()) {
    const common::TLSInfo& client = *c->second.rec;
    merged->ClientSubject = client.ClientSubject;
    merged->ClientIssuer = client.ClientIssuer;
    merged->ClientNotBefore = client.ClientNotBefore;
    merged->ClientNotAfter = client.ClientNotAfter;
  }
  return merged;
}

bool LinkCertMap::UpdateLinkCert(uint64_t linkID, TLSPtr rec) {
  return update(linkServerEntry_, linkID, std::move(rec), "superlink %016x had no TLS info",
                "sniffed a new cert on link %016x");
}

bool LinkCertMap::UpdateLinkClientCert(uint64_t linkID, TLSPtr rec) {
  return update(linkClientEntry_, linkID, std::move(rec), "superlink %016x has no client TLS info",
                "sniffed a new client cert on link %016x");
}

bool LinkCertMap::update(Table& table, uint64_t linkID, TLSPtr rec, const char* none,
                         const char* stored) {
  if (!rec) return false;
  const util::Duration now = clock_.Mono();
  bool had, changed;
  {
    std::unique_lock lk(mu_);
    auto it = table.find(linkID);
    had = it != table.end();
    changed = common::Updated(*rec, had ? it->second.rec.get() : nullptr);
    if (changed) {
      table.insert_or_assign(linkID, Stored{std::move(rec), now});
      stores_.emplace_back(now, linkID);
    }
  }
  if (!had) log::Info(none, linkID);
  if (changed) log::Info(stored, linkID);
  return changed;
}

void LinkCertMap::DeleteOld(util::Duration gatherAge, util::Duration orphanAge,
                            const std::function<bool(uint64_t)>& registered) {
  const util::Duration now = clock_.Mono();
  std::vector<uint64_t> candidates;
  {
    std::unique_lock lk(mu_);
    while (!sockStarts_.empty() && now - sockStarts_.front().first > gatherAge) {
      auto [started, socketID] = sockStarts_.front();
      sockStarts_.pop_front();
      if (auto s = sockEntry_.find(socketID);
          s != sockEntry_.end() && s->second.started <= started) {
        sockEntry_.erase(s);
      }
    }
    while (!stores_.empty() && now - stores_.front().first > orphanAge) {
      candidates.push_back(stores_.front().second);
      stores_.pop_front();
    }
  }
  if (candidates.empty()) return;
  std::erase_if(candidates, [&](uint64_t id) { return registered && registered(id); });
  if (candidates.empty()) return;
  const util::Duration cutoff = now - orphanAge;
  std::unique_lock lk(mu_);
  for (uint64_t id : candidates) {
    for (Table* t : {&linkServerEntry_, &linkClientEntry_}) {
      // A record stored again since is left for its own turn.
      if (auto it = t->find(id); it != t->end() && it->second.at < cutoff) t->erase(it);
    }
  }
}

}  // namespace nk::nodekeep::links
