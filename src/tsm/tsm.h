#pragma once
// The trust-score store: the controller's scores of end users, devices, services and external
// sources, by trust ID. One process-wide instance; the security-message task writes it, the
// proxy's connections and the HTTP login read it. Records are shared and never changed after
// filing.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/records.h"
#include "util/error.h"

namespace nk::tsm {

using TrustScorePtr = std::shared_ptr<const common::TrustScoreInfo>;

class TrustScoreMap {
 public:
  // Files the record by its TrustType ("EndUser", "Device", "ServiceID", "External", exactly),
  // replacing what that kind held under the ID. Errors: "empty trust ID", "unknown trust type";
  // an absent record is logged and is no error.
  util::Error Add(TrustScorePtr r);
  // The records of the ID: external, end user, device, service; none is "trust ID not found".
  util::Result<std::vector<TrustScorePtr>> Get(const std::string& trustID) const;
  // Every record: end users, devices, services, external.
  util::Result<std::vector<TrustScorePtr>> GetAll() const;
  // Removes the ID from every kind.
  void Delete(const std::string& trustID);

 private:
  mutable std::shared_mutex mu_;
  // guarded by mu_
  std::map<std::string, TrustScorePtr> userData_, deviceData_, appData_, extData_;
};

inline std::shared_ptr<TrustScoreMap> NewTrustScoreMap() {
  return std::make_shared<TrustScoreMap>();
}

// Files one record in the store; "nil argument" for an absent store or record.
util::Error ProcessSecurityTrustScore(TrustScoreMap* m, const TrustScorePtr& r);

// Files the records staged in a transaction, logging each refusal.
void EndTransactionTrustScoreMap(TrustScoreMap& m, const std::vector<TrustScorePtr>& staged);

}  // namespace nk::tsm
