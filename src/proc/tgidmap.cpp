#include "proc/tgidmap.h"

#include <mutex>

#include "log/log.h"

namespace nk::proc {

void TgidMap::Add(int32_t tgid, int32_t super, const std::string& name, LabelsPtr labels) {
  if (tgid < 1) {
    log::Error("invalid tgid %d", tgid);
    return;
  }
  if (super < 1) {
    log::Error("invalid super tgid %d", super);
    return;
  }
  LabelMap scratch;
  log::Info("tgid %d has super tgid %d, comm %s, labels %v", tgid, super, name,
            Loggable(labels.get(), scratch));
  std::unique_lock lk(mu_);
  data_[tgid] = super;
  data_[super] = super;
  comm_[super] = name;
  labels_[super] = std::move(labels);
}

TgidMap::Entry TgidMap::Val(int32_t tgid) {
  Entry e;
  {
    std::shared_lock lk(mu_);
    auto it = data_.find(tgid);
    if (it == data_.end()) return e;
    e.super = it->second;
    if (auto c = comm_.find(e.super); c != comm_.end()) e.name = c->second;
    if (auto l = labels_.find(e.super); l != labels_.end()) e.labels = l->second;
  }
  // The existence check touches /proc, so it runs outside the lock; the entry is dropped only if
  // nobody re-recorded it meanwhile.
  if (facts_.Exists(e.super)) {
    e.found = true;
    return e;
  }
  std::unique_lock lk(mu_);
  if (auto it = data_.find(tgid); it != data_.end() && it->second == e.super) EraseLocked(tgid);
  return {};
}

void TgidMap::EraseLocked(int32_t tgid) {
  data_.erase(tgid);
  comm_.erase(tgid);
  labels_.erase(tgid);
  if (auto it = initChildComm_.find(tgid); it != initChildComm_.end()) {
    initChildTgid_.erase(it->second);
    initChildComm_.erase(it);
  }
}

void TgidMap::Del(int32_t tgid) {
  std::unique_lock lk(mu_);
  EraseLocked(tgid);
}

std::vector<int32_t> TgidMap::ExitedProcesses() const {
  std::vector<int32_t> all;
  {
    std::shared_lock lk(mu_);
    all.reserve(data_.size());
    for (const auto& [tgid, super] : data_) {
      if (tgid != 0) all.push_back(tgid);
    }
  }
  std::vector<int32_t> gone;
  for (int32_t tgid : all) {
    if (!facts_.Exists(tgid)) gone.push_back(tgid);
  }
  return gone;
}

void TgidMap::InitChildAdd(int32_t tgid, const std::string& name) {
  if (tgid < 1) {
    log::Error("invalid tgid %d", tgid);
    return;
  }
  std::unique_lock lk(mu_);
  initChildComm_[tgid] = name;
  initChildTgid_[name] = tgid;
}

TgidMap::InitChild TgidMap::InitChildVal(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = initChildTgid_.find(name);
  if (it == initChildTgid_.end()) return {};
  InitChild c{it->second, nullptr, true};
  if (auto l = labels_.find(c.tgid); l != labels_.end()) c.labels = l->second;
  return c;
}

}  // namespace nk::proc
