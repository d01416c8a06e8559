#include "safe/container.h"

#include <algorithm>
#include <mutex>

namespace nk::safe {
namespace {

// Gives the reported record its label map before the initial labels are copied from it.
Labels EnsureLabels(common::ContainerEventsInfo& r) {
  if (!r.Labels) r.Labels.emplace();
  return *r.Labels;
}

}  // namespace

ContainerEventsInfo::ContainerEventsInfo(common::ContainerType type,
                                         std::shared_ptr<common::ContainerEventsInfo> reported)
    : CType(type), reported_(std::move(reported)), initialLabels_(EnsureLabels(*reported_)) {}

ContainerPtr NewContainerEventsInfo(common::ContainerType type,
                                    std::shared_ptr<common::ContainerEventsInfo> reported) {
  if (!reported) return nullptr;
  return std::make_shared<ContainerEventsInfo>(type, std::move(reported));
}

common::ContainerEventsInfo ContainerEventsInfo::Copy() const {
  std::shared_lock lk(mu_);
  return *reported_;
}

void ContainerEventsInfo::SetServiceInfo(std::shared_ptr<const common::service::Info> info) {
  std::lock_guard lk(mu_);
  service_ = std::move(info);
}

void ContainerEventsInfo::DelServiceInfo() {
  std::lock_guard lk(mu_);
  service_.reset();
}

std::shared_ptr<const common::service::Info> ContainerEventsInfo::ServiceInfo() const {
  std::shared_lock lk(mu_);
  return service_;
}

std::optional<std::vector<std::string>> ContainerEventsInfo::CopyContainerIPs() const {
  std::shared_lock lk(mu_);
  if (reported_->ContainerIPs.empty()) return std::nullopt;
  return reported_->ContainerIPs;
}

std::pair<std::string, bool> ContainerEventsInfo::GetLabel(const std::string& key) const {
  std::shared_lock lk(mu_);
  if (!reported_->Labels) return {"", false};
  auto it = reported_->Labels->find(key);
  if (it == reported_->Labels->end()) return {"", false};
  return {it->second, true};
}

Labels& ContainerEventsInfo::LabelsLocked() {
  if (!reported_->Labels) reported_->Labels.emplace();
  return *reported_->Labels;
}

bool ContainerEventsInfo::AddLabels(const Labels& labels) {
  return AddLabelsWithBlacklistKeys(labels, nullptr);
}

bool ContainerEventsInfo::AddLabelsWithBlacklistKeys(const Labels& labels,
                                                     const std::map<std::string, bool>* blacklist) {
  std::lock_guard lk(mu_);
  Labels& cur = LabelsLocked();
  bool changed = false;
  for (const auto& [k, v] : labels) {
    if (blacklist) {
      auto b = blacklist->find(k);
      if (b != blacklist->end() && b->second) continue;
    }
    auto [it, inserted] = cur.try_emplace(k, v);
    if (!inserted && it->second != v) {
      it->second = v;
      changed = true;
    }
    changed |= inserted;
  }
  return changed;
}

bool ContainerEventsInfo::StripLabels(const std::string& prefix) {
  std::lock_guard lk(mu_);
  if (!reported_->Labels) return false;
  return std::erase_if(*reported_->Labels,
                       [&](const auto& kv) { return kv.first.starts_with(prefix); }) > 0;
}

bool ContainerEventsInfo::RestoreLabel(const std::string& key) {
  std::lock_guard lk(mu_);
  Labels& cur = LabelsLocked();
  auto init = initialLabels_.find(key);
  auto it = cur.find(key);
  if (init == initialLabels_.end()) {
    if (it == cur.end()) return false;
    cur.erase(it);
    return true;
  }
  if (it == cur.end()) {
    cur.emplace(key, init->second);
    return true;
  }
  if (it->second == init->second) return false;
  it->second = init->second;
  return true;
}

bool ContainerEventsInfo::AppendIP(const std::string& ip) {
  std::lock_guard lk(mu_);
  auto& ips = reported_->ContainerIPs;
  if (std::find(ips.begin(), ips.end(), ip) != ips.end()) return true;
  if (ips.size() == 1 && ips[0].empty()) {
    ips[0] = ip;
  } else {
    ips.push_back(ip);
  }
  return false;
}

}  // namespace nk::safe
