#pragma once
// Security records as the controller sent them, keyed by their identifiers: the staging set of an
// open transaction and the live policy table. Each table has its own read/write lock and holds
// the filed record objects themselves; nobody changes a record after filing, so Get and GetAll
// hand out the stored objects. Keys of several identifiers are tuples, so identifiers holding a
// colon never share a key ("a:b" with "c" and "a" with "b:c" are two attachments).

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/records.h"

namespace nk::secpolicy {

template <class R>
using Rec = std::shared_ptr<const R>;

// What a table knows of its record kind: the key and the warning texts.
template <class R>
struct TableTraits;

template <class R>
class Table {
 public:
  using Traits = TableTraits<R>;
  using Key = typename Traits::Key;

  // Gives the table a new empty map.
  void Init() {
    std::unique_lock lk(mu_);
    m_.clear();
  }
  // Files the record under its own key, replacing (after a warning) what was there.
  void Insert(Rec<R> r) {
    if (!Traits::Accept(r.get())) return;
    Key k = Traits::KeyOf(*r);
    std::unique_lock lk(mu_);
    auto [it, added] = m_.try_emplace(std::move(k), r);
    if (added) return;
    it->second = r;
    lk.unlock();
    Traits::WarnOverwrite(*r);  // a log line may wait for the log writer: not under the lock
  }
  template <class... P>
  std::pair<Rec<R>, bool> Get(const P&... parts) const {
    Key k{parts...};
    std::shared_lock lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) {
      lk.unlock();
      Traits::WarnMissing(k);
      return {nullptr, false};
    }
    return {it->second, true};
  }
  std::vector<Rec<R>> GetAll() const {
    std::shared_lock lk(mu_);
    std::vector<Rec<R>> out;
    out.reserve(m_.size());
    for (const auto& [k, r] : m_) out.push_back(r);
    return out;
  }
  template <class... P>
  void Delete(const P&... parts) {
    Key k{parts...};
    std::unique_lock lk(mu_);
    if (m_.erase(k) == 0) {
      lk.unlock();
      Traits::WarnMissing(k);
    }
  }
  // Logs every record at info level.
  void Print() const;
  size_t Len() const {
    std::shared_lock lk(mu_);
    return m_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<Key, Rec<R>> m_;  // guarded by mu_
};

// The key of a table of one identifier.
using Key1 = std::tuple<std::string>;
using Key2 = std::tuple<std::string, std::string>;
using Key3 = std::tuple<std::string, std::string, std::string>;

#define NK_SECPOLICY_TRAITS(R, K)                  \
  template <>                                      \
  struct TableTraits<common::R> {                  \
    using Key = K;                                 \
    static bool Accept(const common::R* r);        \
    static Key KeyOf(const common::R& r);          \
    static void WarnOverwrite(const common::R& r); \
    static void WarnMissing(const Key& k);         \
    static void PrintOne(const common::R& r);      \
  };
NK_SECPOLICY_TRAITS(SecurityPoliciesInfo, Key1)
NK_SECPOLICY_TRAITS(SecurityAttachPolicyInfo, Key2)
NK_SECPOLICY_TRAITS(SecurityRoleInfo, Key1)
NK_SECPOLICY_TRAITS(SecurityRoleBindingInfo, Key3)
NK_SECPOLICY_TRAITS(RegisteredServiceInfo, Key1)
NK_SECPOLICY_TRAITS(TrustScoreInfo, Key1)
#undef NK_SECPOLICY_TRAITS

template <class R>
void Table<R>::Print() const {
  for (const auto& r : GetAll()) Traits::PrintOne(*r);
}

using PolicyMapInfo = Table<common::SecurityPoliciesInfo>;
using AttachPolicyMapInfo = Table<common::SecurityAttachPolicyInfo>;
using RoleMapInfo = Table<common::SecurityRoleInfo>;
using RoleBindingMapInfo = Table<common::SecurityRoleBindingInfo>;
using RegisteredServiceMapInfo = Table<common::RegisteredServiceInfo>;
using TrustScoreMapInfo = Table<common::TrustScoreInfo>;

// The staging set of one transaction; used by one task only.
struct SecurityPtrInfo {
  PolicyMapInfo PSync;
  AttachPolicyMapInfo ApSync;
  RoleMapInfo RSync;
  RoleBindingMapInfo RbSync;  // never filled: role bindings are only logged
  RegisteredServiceMapInfo RsSync;
  TrustScoreMapInfo TsSync;
  std::vector<Rec<common::SecurityDeleteMessageInfo>> Dels;  // in arrival order
};

inline std::unique_ptr<SecurityPtrInfo> NewSecurityPtrInfo() {
  return std::make_unique<SecurityPtrInfo>();
}

}  // namespace nk::secpolicy
