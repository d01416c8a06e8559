#include "nodekeep/security/attach.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace nk::nodekeep::security {

void AttachPolicyMapInfo::Init() {
  std::unique_lock lk(mu_);
  policyIDs_.clear();
  serviceIDs_.clear();
  policyVersion_.clear();
  allAttachments_.clear();
  changes_.fetch_add(1, std::memory_order_release);
}

void AttachPolicyMapInfo::Insert(const std::string& policyID, int64_t version,
                                 const std::string& serviceID, bool enforcing) {
  // Logged outside the lock: a log line may wait for the log writer.
  log::Info("PCTRL insert policy ID=%s, service ID=%s", policyID, serviceID);
  std::vector<std::string> after;
  {
    std::unique_lock lk(mu_);
    dirty_ = true;
    policyVersion_[policyID] = version;
    auto& pids = policyIDs_[serviceID];
    pids.insert(policyID);
    serviceIDs_[policyID].insert(serviceID);
    allAttachments_.insert({policyID, serviceID, enforcing});
    allAttachments_.erase({policyID, serviceID, !enforcing});
    after.assign(pids.begin(), pids.end());
    changes_.fetch_add(1, std::memory_order_release);
  }
  log::Info("PCTRL after insert policy IDs=%v", after);
}

void AttachPolicyMapInfo::Delete(const std::string& policyID, const std::string& serviceID) {
  log::Info("PCTRL deleted policy ID=%s, service ID=%s", policyID, serviceID);
  std::unique_lock lk(mu_);
  dirty_ = true;
  auto drop = [](auto& m, const std::string& k, const std::string& v) {
    auto it = m.find(k);
    if (it == m.end()) return;
    it->second.erase(v);
    if (it->second.empty()) m.erase(it);
  };
  drop(policyIDs_, serviceID, policyID);
  drop(serviceIDs_, policyID, serviceID);
  allAttachments_.erase({policyID, serviceID, true});
  allAttachments_.erase({policyID, serviceID, false});
  changes_.fetch_add(1, std::memory_order_release);
}

proxy::PolicyList AttachPolicyMapInfo::Policies(const std::string& serviceID) const {
  proxy::PolicyList out;
  log::Debug("service ID=%s", serviceID);
  std::shared_lock lk(mu_);
  auto it = policyIDs_.find(serviceID);
  if (it == policyIDs_.end()) {
    lk.unlock();
    log::Debug("no policy IDs for service ID=%s", serviceID);
    return out;
  }
  for (const auto& pid : it->second) {
    out.ids.push_back(pid);
    auto v = policyVersion_.find(pid);
    out.versions.push_back(v == policyVersion_.end() ? 0 : v->second);
    out.enforcing.push_back(allAttachments_.count({pid, serviceID, true}) > 0);
  }
  lk.unlock();
  log::Debug(
      "service ID=%s has the following policy ID attachments: %+v, versions %+v, enforcing mode: "
      "%+v",
      serviceID, out.ids, out.versions, out.enforcing);
  return out;
}

std::pair<std::vector<std::string>, std::vector<bool>> AttachPolicyMapInfo::ServiceIDs(
    const std::string& policyID) const {
  std::pair<std::vector<std::string>, std::vector<bool>> out;
  log::Debug("policy ID=%s", policyID);
  std::shared_lock lk(mu_);
  auto it = serviceIDs_.find(policyID);
  if (it == serviceIDs_.end()) {
    lk.unlock();
    log::Debug("no service IDs for policy ID=%s", policyID);
    return out;
  }
  for (const auto& sid : it->second) {
    out.first.push_back(sid);
    out.second.push_back(allAttachments_.count({policyID, sid, true}) > 0);
  }
  lk.unlock();
  log::Debug("policy ID=%s has the following service ID attachments: %+v, enforcing mode: %+v",
             policyID, out.first, out.second);
  return out;
}

int64_t AttachPolicyMapInfo::PolicyVersion(const std::string& policyID) const {
  std::shared_lock lk(mu_);
  auto it = policyVersion_.find(policyID);
  return it == policyVersion_.end() ? 0 : it->second;
}

std::vector<PolicyAttachment> AttachPolicyMapInfo::AllAttachments() const {
  std::shared_lock lk(mu_);
  return {allAttachments_.begin(), allAttachments_.end()};
}

bool AttachPolicyMapInfo::AttachmentExists(const std::string& policyID,
                                           const std::string& serviceID, bool enforcing) const {
  std::shared_lock lk(mu_);
  return allAttachments_.count({policyID, serviceID, enforcing}) > 0;
}

void AttachPolicyMapInfo::Dump(log::Logger& out, const std::string& prefix, bool changesOnly) {
  if (changesOnly) {
    std::unique_lock lk(mu_);
    if (!dirty_) return;
    dirty_ = false;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  {
    std::shared_lock lk(mu_);
    for (const auto& [sid, pids] : policyIDs_) {
      auto& l = lines.emplace_back(sid, std::vector<std::string>{});
      for (const auto& pid : pids) {
        bool enforcing = allAttachments_.count({pid, sid, true}) > 0;
        l.second.push_back(pid + (enforcing ? " enforcing" : " permissive"));
      }
    }
  }
  for (const auto& [sid, pids] : lines) {
    out.Info("%s service ID %s is attached to policy IDs:", prefix, sid);
    for (const auto& p : pids) out.Info("    %s", p);
  }
}

util::Result<bool> toBool(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "true") return {true, {}};
  if (lower == "false") return {false, {}};
  return {false, util::Error("invalid TRUE/FALSE value " + std::string(text))};
}

}  // namespace nk::nodekeep::security
