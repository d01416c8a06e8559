#include "l7http/keysetcache.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::l7http {

namespace {

// The "kid" members of a key set's keys; none when it is not a key set.
std::set<std::string, std::less<>> KeyIDsOf(const std::string& body) {
  std::set<std::string, std::less<>> out;
  const nlohmann::json set = nlohmann::json::parse(body, nullptr, false);
  if (!set.is_object()) return out;
  auto keys = set.find("keys");
  if (keys == set.end() || !keys->is_array()) return out;
  for (const nlohmann::json& k : *keys) {
    if (!k.is_object()) continue;
    auto kid = k.find("kid");
    if (kid != k.end() && kid->is_string()) out.insert(kid->get<std::string>());
  }
  return out;
}

}  // namespace

std::string TokenKeyID(std::string_view token) {
  std::string header(token.substr(0, token.find('.')));
  if (header.size() % 4 == 1) return {};
  header.append((4 - header.size() % 4) % 4, '=');
  const std::optional<std::string> text = common::Base64Decode(header, true);
  if (!text) return {};
  const nlohmann::json h = nlohmann::json::parse(*text, nullptr, false);
  if (!h.is_object()) return {};
  auto kid = h.find("kid");
  return kid != h.end() && kid->is_string() ? kid->get<std::string>() : std::string();
}

std::optional<util::Result<std::string>> KeySetCache::CachedLocked(const Entry& e,
                                                                   std::string_view kid,
                                                                   util::Duration now) const {
  const bool fresh = e.have && now - e.fetchedAt < opt_.MaxAge;
  if (fresh && (kid.empty() || e.kids.count(kid))) return util::Result<std::string>{e.body, {}};
  if (e.triedAt && now - *e.triedAt < opt_.MinRefetch) {
    // Fetched a moment ago: a key it lacks is not there yet, and a failure stands.
    if (fresh) return util::Result<std::string>{e.body, {}};
    return util::Result<std::string>{{}, e.err ? e.err : util::Error("key set not available")};
  }
  return std::nullopt;
}

std::shared_ptr<KeySetCache::Entry> KeySetCache::EntryOf(const std::string& url,
                                                         util::Duration now) {
  auto it = entries_.find(url);
  if (it == entries_.end()) {
    if (entries_.size() >= opt_.MaxURLs) {
      auto oldest = entries_.begin();
      for (auto i = entries_.begin(); i != entries_.end(); ++i)
        if (i->second->usedAt < oldest->second->usedAt) oldest = i;
      entries_.erase(oldest);
    }
    it = entries_.emplace(url, std::make_shared<Entry>()).first;
  }
  it->second->usedAt = now;
  return it->second;
}

util::Result<std::string> KeySetCache::FetchForKey(const std::string& url, std::string_view kid) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    e = EntryOf(url, clock_.Mono());
    if (auto got = CachedLocked(*e, kid, clock_.Mono())) return std::move(*got);
  }
  // One fetch per URL at a time; who waited for it takes its answer.
  std::lock_guard fetching(e->fetching);
  {
    std::lock_guard lk(mu_);
    if (auto got = CachedLocked(*e, kid, clock_.Mono())) return std::move(*got);
  }
  util::Result<std::string> r = inner_.Fetch(url);
  if (!r.err && r.value.size() > opt_.MaxBody)
    r = {{}, util::Error(util::gofmt("key set of %d bytes is too large", r.value.size()))};
  const util::Duration now = clock_.Mono();
  std::lock_guard lk(mu_);
  e->triedAt = now;
  if (r.err) {
    log::Warn("key set %s: %s", url, r.err.What());
    e->err = r.err;
    if (e->have && now - e->fetchedAt < opt_.MaxAge) return {e->body, {}};
    return r;
  }
  e->have = true;
  e->body = r.value;
  e->kids = KeyIDsOf(e->body);
  e->fetchedAt = now;
  e->err = {};
  log::Info("key set %s fetched: %d keys named", url, e->kids.size());
  return r;
}

}  // namespace nk::l7http
