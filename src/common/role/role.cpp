#include "common/role/role.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/imageref.h"
// g++ 12 sees an overlapping copy in the inlined writer of label maps that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "common/jsonform.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "common/selector.h"
#include "log/log.h"
#include "proxy/namekey.h"

namespace nk::common::role {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void EraseFirst(std::vector<std::string>& v, const std::string& s) {
  if (auto it = std::find(v.begin(), v.end(), s); it != v.end()) v.erase(it);
}

// The service-account entries that can name an account: empty entries name none.
bool NamesAccount(const std::vector<std::string>& accounts, const std::string& account) {
  return !account.empty() && Contains(accounts, account);
}

}  // namespace

util::Result<InfoPtr> Decode(std::string_view text) {
  auto info = std::make_shared<Info>();
  if (auto err = UnmarshalJSON(text, *info)) return {nullptr, err};
  return {std::move(info), {}};
}

bool stringWildMatch(std::string_view pattern, std::string_view value) {
  if (pattern.empty()) return false;
  if (pattern == "*") return true;
  const bool lead = pattern.front() == '*', trail = pattern.back() == '*';
  if (lead && trail) return value.find(pattern.substr(1, pattern.size() - 2)) != value.npos;
  if (trail) return value.starts_with(pattern.substr(0, pattern.size() - 1));
  if (lead) return value.ends_with(pattern.substr(1));
  return pattern == value;
}

bool Matches(const RepoTagList& list, const ContainerEventsInfo* rec) {
  if (!rec) return false;
  for (const auto& p : list) {
    if (p.empty()) continue;
    auto ref = SplitImageReference(p);
    const std::string repo = ref.repo.empty() ? "*" : ref.repo;
    const std::string tag = ref.tag.empty() ? "*" : ref.tag;
    if (stringWildMatch(repo, rec->Repo) && stringWildMatch(tag, rec->Tag)) return true;
  }
  return false;
}

bool Matches(const LabSel& sel, const ContainerEventsInfo* rec) {
  if (!rec || !sel) return false;
  return SelectorMatchesOR(*sel, rec->Labels);
}

bool Matches(const Info& info, const ContainerEventsInfo* rec) {
  if (!rec) {
    log::Error("nil container");
    return false;
  }
  const auto& spec = info.Spec;
  static const std::string accountLabel = kServiceAccountLabel;  // looked up without a copy
  if (rec->Labels) {
    if (auto it = rec->Labels->find(accountLabel);
        it != rec->Labels->end() && NamesAccount(spec.ServiceAccount, it->second)) {
      log::Info("Container %s matches service account %s in role %s", rec->ContainerID, it->second,
                info.Metadata.Name);
      return true;
    }
  }
  if (spec.LabelSelector.empty() && spec.RepoTag.empty()) return false;
  for (const auto& sel : spec.LabelSelector) {
    if (!Matches(sel, rec)) return false;
  }
  return spec.RepoTag.empty() || Matches(spec.RepoTag, rec);
}

bool UserDeviceMatches(const Info& info, const UserClaims& user, const DeviceClaims& device) {
  const auto& s = info.Spec;
  if (!s.DeviceOwnership.empty()) {
    if (!s.Email.empty() || !s.Group.empty() || s.KnownDeviceOnly) {
      log::Info("role has non-empty device ownership NOT YET SUPPORTED");
    }
    return false;
  }
  bool applied = false;
  if (!s.Email.empty()) {
    const std::string email = Lower(user.Email);
    if (std::none_of(s.Email.begin(), s.Email.end(),
                     [&](const std::string& e) { return Lower(e) == email; })) {
      return false;
    }
    applied = true;
  }
  if (!s.Group.empty()) {
    bool any = false;
    for (const auto& g : user.Groups) {
      const std::string lg = Lower(g);
      any = any || std::any_of(s.Group.begin(), s.Group.end(),
                               [&](const std::string& e) { return Lower(e) == lg; });
    }
    if (!any) return false;
    applied = true;
  }
  if (s.KnownDeviceOnly) return !device.DeviceID.empty() || !device.SerialNumber.empty();
  return applied;
}

void Records::SetServiceAccounter(std::shared_ptr<ServiceAccounter> s) {
  std::unique_lock lock(mu_);
  serviceAccounter_ = std::move(s);
}

std::set<std::string> Records::takeAccountsLocked(const std::string& role) {
  auto it = serviceAccountsFromRole_.find(role);
  if (it == serviceAccountsFromRole_.end()) return {};
  for (const auto& account : it->second) {
    auto a = rolesFromServiceAccount_.find(account);
    if (a == rolesFromServiceAccount_.end()) continue;
    a->second.erase(role);
    if (a->second.empty()) rolesFromServiceAccount_.erase(a);
  }
  std::set<std::string> taken = std::move(it->second);
  serviceAccountsFromRole_.erase(it);
  return taken;
}

namespace {

// A role may name any number of service accounts: the first few are logged one a line, the rest
// counted in one line. Written with the table unlocked.
constexpr size_t kNamedAccounts = 100;

template <class Accounts>
void LogAccounts(const Accounts& accounts, const char* each, const char* rest,
                 const std::string& role) {
  size_t n = 0;
  for (const auto& account : accounts) {
    if (n++ == kNamedAccounts) break;
    log::Info(each, role, account);
  }
  if (accounts.size() > kNamedAccounts) log::Info(rest, role, accounts.size() - kNamedAccounts);
}

void LogDropped(const std::set<std::string>& accounts, const std::string& role) {
  LogAccounts(accounts, "istio-server removing role %s from service account %s",
              "istio-server removing role %s from %d more service accounts", role);
}

}  // namespace

util::Error Records::AddInfo(InfoPtr info, const std::string& id, int64_t version) {
  std::set<std::string> dropped;
  {
    std::unique_lock lock(mu_);
    dirty_ = true;
    if (!info || info->Metadata.Name.empty()) {
      return util::Error(
          util::gofmt("Role Info has empty Parameters.Name: %#v", info ? *info : Info{}));
    }
    const std::string& name = info->Metadata.Name;
    roleInfoFromRoleName_[name] = {info, id, version};
    dropped = takeAccountsLocked(name);
    for (const auto& account : info->Spec.ServiceAccount) {
      if (account.empty()) continue;  // names no account
      rolesFromServiceAccount_[account].insert(name);
      serviceAccountsFromRole_[name].insert(account);
    }
  }
  const std::string& name = info->Metadata.Name;
  LogDropped(dropped, name);
  dropped = {};
  if (info->Spec.ServiceAccount.empty()) {
    log::Info("Role %s has no service accounts", name);
    return {};
  }
  LogAccounts(info->Spec.ServiceAccount, "Role %s matches service account %s",
              "Role %s matches %d more service accounts", name);
  return {};
}

void Records::AddRole(const std::string& role, const std::string& containerID) {
  std::unique_lock lock(mu_);
  auto& roles = rolesFromContainerID_[containerID];
  if (Contains(roles, role)) return;
  dirty_ = true;
  roles.push_back(role);
  containerIDsFromRoleName_[role].push_back(containerID);
}

RoleList Records::AddRoleMatches(const ContainerEventsInfo& rec) {
  RoleList out;
  std::unique_lock lock(mu_);
  const std::string account =
      serviceAccounter_ ? serviceAccounter_->ServiceAccount(rec.ContainerID) : std::string();
  for (const auto& [name, def] : roleInfoFromRoleName_) {
    bool match = false;
    if (NamesAccount(def.info->Spec.ServiceAccount, account)) {
      log::Info("Container %s matches service account %s in role %s", rec.ContainerID, account,
                name);
      match = true;
    } else {
      match = Matches(*def.info, &rec);
    }
    if (!match) continue;
    out.names.push_back(name);
    out.ids.push_back(def.ID);
    out.versions.push_back(def.Version);
    auto& holders = containerIDsFromRoleName_[name];
    if (!Contains(holders, rec.ContainerID)) holders.push_back(rec.ContainerID);
  }
  if (!out.names.empty()) {
    dirty_ = true;
    rolesFromContainerID_[rec.ContainerID] = out.names;
  }
  return out;
}

int64_t Records::versionLocked(const std::string& role) const {
  auto it = roleInfoFromRoleName_.find(role);
  return it == roleInfoFromRoleName_.end() ? 0 : it->second.Version;
}

Records::Held Records::Roles(const std::string& containerID) const {
  Held h;
  std::shared_lock lock(mu_);
  auto it = rolesFromContainerID_.find(containerID);
  if (it == rolesFromContainerID_.end()) return h;
  h.names = it->second;
  for (const auto& n : h.names) {
    auto d = roleInfoFromRoleName_.find(n);
    if (d == roleInfoFromRoleName_.end()) {
      h.err = util::Error("Version unknown for role " + n);
      break;
    }
    h.versions.push_back(d->second.Version);
  }
  return h;
}

util::Result<std::string> Records::RoleName(const std::string& roleID) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, def] : roleInfoFromRoleName_) {
    if (def.ID == roleID) return {name, {}};
  }
  return {{}, util::Error("ID not found")};
}

std::vector<std::string> Records::Containers(const std::string& role) const {
  std::shared_lock lock(mu_);
  auto it = containerIDsFromRoleName_.find(role);
  return it == containerIDsFromRoleName_.end() ? std::vector<std::string>{} : it->second;
}

void Records::DelContainer(const std::string& containerID) {
  std::unique_lock lock(mu_);
  dirty_ = true;
  auto it = rolesFromContainerID_.find(containerID);
  if (it == rolesFromContainerID_.end()) return;
  for (const auto& role : it->second) {
    if (auto h = containerIDsFromRoleName_.find(role); h != containerIDsFromRoleName_.end()) {
      EraseFirst(h->second, containerID);
    }
  }
  rolesFromContainerID_.erase(it);
}

std::vector<std::string> Records::DelRole(const std::string& role) {
  std::unique_lock lock(mu_);
  dirty_ = true;
  std::vector<std::string> holders;
  if (auto it = containerIDsFromRoleName_.find(role); it != containerIDsFromRoleName_.end()) {
    holders = std::move(it->second);
    containerIDsFromRoleName_.erase(it);
  }
  for (const auto& c : holders) {
    if (auto r = rolesFromContainerID_.find(c); r != rolesFromContainerID_.end()) {
      EraseFirst(r->second, role);
    }
  }
  roleInfoFromRoleName_.erase(role);
  std::set<std::string> dropped = takeAccountsLocked(role);
  lock.unlock();
  LogDropped(dropped, role);
  return holders;
}

void Records::DelRoleContainer(const std::string& role, const std::string& containerID) {
  std::unique_lock lock(mu_);
  if (auto r = rolesFromContainerID_.find(containerID); r != rolesFromContainerID_.end()) {
    EraseFirst(r->second, role);
  }
  if (auto h = containerIDsFromRoleName_.find(role); h != containerIDsFromRoleName_.end()) {
    EraseFirst(h->second, containerID);
  }
}

RoleList Records::RolesFromServiceAccount(const std::string& account, bool lines,
                                          const std::function<bool()>& errorLine) const {
  RoleList out;
  std::shared_lock lock(mu_);
  auto it = rolesFromServiceAccount_.find(account);
  if (it == rolesFromServiceAccount_.end()) {
    if (lines)
      log::Info("istio-server rolesFromServiceAccount %s is nil", proxy::ClientText(account));
    return out;
  }
  if (it->second.empty()) {
    if (lines) {
      log::Info("istio-server rolesFromServiceAccount %s has zero length",
                proxy::ClientText(account));
    }
    return out;
  }
  if (lines) {
    std::map<std::string, bool> set;
    for (const auto& r : it->second) set[r] = true;
    log::Info("istio-server rolesFromServiceAccount %s has contents: %+v",
              proxy::ClientText(account), set);
  }
  for (const auto& r : it->second) {
    auto d = roleInfoFromRoleName_.find(r);
    if (d == roleInfoFromRoleName_.end()) {
      if (!errorLine || errorLine()) {
        log::Error("Failed to find role %s matching service account %s", r,
                   proxy::ClientText(account));
      }
      continue;
    }
    out.names.push_back(r);
    out.versions.push_back(d->second.Version);
    out.ids.push_back(d->second.ID);
  }
  return out;
}

RoleList Records::UserDeviceMatches(const UserClaims& user, const DeviceClaims& device) {
  RoleList out;
  std::unique_lock lock(mu_);
  for (const auto& [name, def] : roleInfoFromRoleName_) {
    if (!role::UserDeviceMatches(*def.info, user, device)) continue;
    out.names.push_back(name);
    out.ids.push_back(def.ID);
    out.versions.push_back(def.Version);
  }
  return out;
}

Snapshot Records::ReplaceRoleInfo(Records& other) {
  if (&other == this) {
    std::shared_lock lock(mu_);
    return rolesFromContainerID_;
  }
  std::shared_lock theirs(other.mu_);
  std::unique_lock mine(mu_);
  roleInfoFromRoleName_ = other.roleInfoFromRoleName_;
  rolesFromServiceAccount_ = other.rolesFromServiceAccount_;
  serviceAccountsFromRole_ = other.serviceAccountsFromRole_;
  return rolesFromContainerID_;
}

void Records::CleanupNonExistentRoles() {
  std::unique_lock lock(mu_);
  for (auto it = containerIDsFromRoleName_.begin(); it != containerIDsFromRoleName_.end();) {
    if (roleInfoFromRoleName_.count(it->first)) {
      ++it;
      continue;
    }
    for (const auto& c : it->second) {
      if (auto r = rolesFromContainerID_.find(c); r != rolesFromContainerID_.end()) {
        std::erase(r->second, it->first);
      }
    }
    it = containerIDsFromRoleName_.erase(it);
  }
}

std::vector<Diff> Records::ComputeDiffs(const Snapshot& snapshot) const {
  std::vector<Diff> out;
  std::shared_lock lock(mu_);
  auto withVersions = [&](const std::string& id, const std::vector<std::string>& roles) {
    Diff d{id, roles, {}};
    for (const auto& r : roles) d.Versions.push_back(versionLocked(r));
    out.push_back(std::move(d));
  };
  for (const auto& [id, old] : snapshot) {
    auto cur = rolesFromContainerID_.find(id);
    if (cur == rolesFromContainerID_.end()) {
      out.push_back({id, {}, {}});
      continue;
    }
    const auto& now = cur->second;
    if (now.size() != old.size() ||
        std::any_of(old.begin(), old.end(), [&](const auto& n) { return !Contains(now, n); })) {
      withVersions(id, now);
    }
  }
  for (const auto& [id, now] : rolesFromContainerID_) {
    if (!snapshot.count(id)) withVersions(id, now);
  }
  return out;
}

std::vector<std::string> Records::Dump(log::Logger& out, const std::string& prefix,
                                       bool changesOnly) {
  if (changesOnly) {
    std::unique_lock lock(mu_);
    if (!dirty_) return {};
    dirty_ = false;
  }
  std::vector<std::string> ids;
  std::shared_lock lock(mu_);
  for (const auto& [id, roles] : rolesFromContainerID_) {
    out.Info("%s Container ID %s has roles: %v", prefix, id, roles);
    ids.push_back(id);
  }
  return ids;
}

}  // namespace nk::common::role
