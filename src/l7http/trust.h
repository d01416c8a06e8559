#pragma once
// Trust scores of a request after a web login: the records filed under the user, the device and
// the service, condensed into the access trust scores that travel with the request's events.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "l7parsers/l7.h"

namespace nk::l7http {

using TrustScoreList = std::vector<std::shared_ptr<common::TrustScoreInfo>>;

// The trust-score store (the security state's, reached through this seam).
class TrustScoreStore {
 public:
  virtual ~TrustScoreStore() = default;
  // Every record filed under the ID; empty when there is none.
  virtual TrustScoreList Get(const std::string& trust_id) = 0;
};

// The user's ("EndUser"), device's ("Device") and application's ("ServiceID") own scores, the last
// of each kind in its own list, and the lowest "External" score below 100 over all three lists
// (the first met among equals). None when all three lists are empty.
std::optional<common::AccessTrustScoreInfo> GetTrustScoresFromQueryRequestInfo(
    const l7parsers::QueryRequestInfo& q);

}  // namespace nk::l7http
