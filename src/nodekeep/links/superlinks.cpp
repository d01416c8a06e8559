#include "nodekeep/links/superlinks.h"

#include <mutex>
#include <shared_mutex>

#include "log/log.h"

namespace nk::nodekeep::links {

void LinkIDMap::Add(uint64_t link, uint64_t super) {
  log::Info("link %x is superlink %016x", link, super);
  Super e{super, {}, true};
  for (int i = 15; i >= 0; i--, super >>= 4) e.digits[i] = "0123456789abcdef"[super & 15];
  std::unique_lock lk(mu_);
  super_.insert_or_assign(link, e);
  members_[e.id].insert(link);
}

LinkIDMap::Super LinkIDMap::Val(uint64_t link) const {
  std::shared_lock lk(mu_);
  auto it = super_.find(link);
  return it == super_.end() ? Super{} : it->second;
}

void LinkIDMap::Del(uint64_t link) { Del(std::span<const uint64_t>(&link, 1)); }

void LinkIDMap::Del(std::span<const uint64_t> links) {
  std::unique_lock lk(mu_);
  for (uint64_t link : links) {
    super_.erase(link);
    auto it = members_.find(link);
    if (it == members_.end()) continue;
    for (uint64_t m : it->second) super_.erase(m);
    members_.erase(it);
  }
}

}  // namespace nk::nodekeep::links
