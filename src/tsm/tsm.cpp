#include "tsm/tsm.h"

#include <mutex>

#include "log/log.h"

namespace nk::tsm {

util::Error TrustScoreMap::Add(TrustScorePtr r) {
  if (!r) {
    log::Warn("nil arg");
    return {};
  }
  if (r->TrustID.empty()) return util::Error("empty trust ID");
  std::map<std::string, TrustScorePtr>* m = nullptr;
  const std::string& t = r->TrustType;
  if (t == "EndUser") {
    m = &userData_;
  } else if (t == "Device") {
    m = &deviceData_;
  } else if (t == "ServiceID") {
    m = &appData_;
  } else if (t == "External") {
    m = &extData_;
  } else {
    return util::Error("unknown trust type");
  }
  std::unique_lock lk(mu_);
  (*m)[r->TrustID] = std::move(r);
  return {};
}

util::Result<std::vector<TrustScorePtr>> TrustScoreMap::Get(const std::string& trustID) const {
  std::vector<TrustScorePtr> out;
  {
    std::shared_lock lk(mu_);
    for (const auto* m : {&extData_, &userData_, &deviceData_, &appData_}) {
      if (auto it = m->find(trustID); it != m->end()) out.push_back(it->second);
    }
  }
  if (out.empty()) return {{}, util::Error("trust ID not found")};
  return {std::move(out), {}};
}

util::Result<std::vector<TrustScorePtr>> TrustScoreMap::GetAll() const {
  std::vector<TrustScorePtr> out;
  std::shared_lock lk(mu_);
  for (const auto* m : {&userData_, &deviceData_, &appData_, &extData_}) {
    for (const auto& [id, r] : *m) out.push_back(r);
  }
  return {std::move(out), {}};
}

void TrustScoreMap::Delete(const std::string& trustID) {
  std::unique_lock lk(mu_);
  for (auto* m : {&userData_, &deviceData_, &appData_, &extData_}) m->erase(trustID);
}

util::Error ProcessSecurityTrustScore(TrustScoreMap* m, const TrustScorePtr& r) {
  if (!m || !r) return util::Error("nil argument");
  log::Info("processing security trust score %v", *r);
  return m->Add(r);
}

void EndTransactionTrustScoreMap(TrustScoreMap& m, const std::vector<TrustScorePtr>& staged) {
  for (const auto& r : staged) {
    if (auto err = ProcessSecurityTrustScore(&m, r))
      log::Error("failed to process security trust score: %s", err.What());
  }
}

}  // namespace nk::tsm
