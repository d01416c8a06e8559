#include "l7http/trust.h"

namespace nk::l7http {

namespace {

struct Slot {
  std::string* id;
  int32_t* score;
  int64_t* timestamp;
};

void Fold(const TrustScoreList& list, const char* own_kind, Slot own,
          common::AccessTrustScoreInfo& out) {
  for (const auto& rec : list) {
    if (!rec) continue;
    if (rec->TrustType == own_kind) {
      *own.id = rec->TrustID;
      *own.score = rec->Score;
      *own.timestamp = rec->CreatedAt;
    } else if (rec->TrustType == "External" && rec->Score < out.ExtTS) {
      out.ExtTS = rec->Score;
      out.ExtSource = rec->ExtSource;
      out.ExtReason = rec->Reason;
      *own.id = rec->TrustID;
    }
  }
}

}  // namespace

std::optional<common::AccessTrustScoreInfo> GetTrustScoresFromQueryRequestInfo(
    const l7parsers::QueryRequestInfo& q) {
  if (q.UserTrustScores.empty() && q.DeviceTrustScores.empty() && q.AppTrustScores.empty())
    return std::nullopt;
  common::AccessTrustScoreInfo t;
  t.ExtTS = 100;
  Fold(q.UserTrustScores, "EndUser", {&t.EndUser, &t.EndUserTS, &t.EndUserTimestamp}, t);
  Fold(q.DeviceTrustScores, "Device", {&t.Device, &t.DeviceTS, &t.DeviceTimestamp}, t);
  Fold(q.AppTrustScores, "ServiceID", {&t.App, &t.AppTS, &t.AppTimestamp}, t);
  return t;
}

}  // namespace nk::l7http
