#include "l7http/trust.h"

#include <gtest/gtest.h>

namespace {

using nk::common::AccessTrustScoreInfo;
using nk::common::TrustScoreInfo;
using nk::l7http::GetTrustScoresFromQueryRequestInfo;
using nk::l7http::TrustScoreList;

std::shared_ptr<TrustScoreInfo> R(const char* type, const char* id, int32_t score,
                                  const char* src = "", int64_t created = 7) {
  return std::make_shared<TrustScoreInfo>(
      TrustScoreInfo{type, id, score, 99, src, src[0] ? std::string("why ") + src : "", created});
}

TEST(TrustScores, FoldOfTheThreeLists) {
  struct Case {
    const char* name;
    TrustScoreList user, device, app;
    AccessTrustScoreInfo want;
  };
  const Case cases[] = {
      {"one list: the others stay empty",
       {R("EndUser", "a@x", 80)},
       {},
       {},
       {"", 0, 0, "", 0, 0, "a@x", 80, 7, 100, "", "", ""}},
      {"lowest external wins and names its owner",
       {R("External", "u1", 60, "s60"), R("External", "u2", 40, "s40")},
       {},
       {},
       {"", 0, 0, "", 0, 0, "u2", 0, 0, 40, "s40", "why s40", ""}},
      {"100 or more never counts",
       {R("External", "u", 100, "s100"), R("External", "u", 150, "s150")},
       {},
       {},
       {"", 0, 0, "", 0, 0, "", 0, 0, 100, "", "", ""}},
      {"a tie keeps the first met",
       {R("External", "u", 30, "first")},
       {R("External", "d", 30, "second")},
       {},
       {"", 0, 0, "", 0, 0, "u", 0, 0, 30, "first", "why first", ""}},
      {"kinds of another list are ignored",
       {R("Device", "d", 10), R("Unknown", "?", 5)},
       {R("EndUser", "u", 20), R("Device", "SN1", 70, "", 8)},
       {R("Access", "z", 1)},
       {"", 0, 0, "SN1", 70, 8, "", 0, 0, 100, "", "", ""}},
      {"the last of a list's own kind wins",
       {},
       {},
       {R("ServiceID", "s1", 50, "", 1), R("ServiceID", "s2", 60, "", 2)},
       {"s2", 60, 2, "", 0, 0, "", 0, 0, 100, "", "", ""}},
      {"case matters",
       {R("enduser", "u", 20)},
       {},
       {},
       {"", 0, 0, "", 0, 0, "", 0, 0, 100, "", "", ""}},
  };
  for (const Case& c : cases) {
    nk::l7parsers::QueryRequestInfo q;
    q.UserTrustScores = c.user;
    q.DeviceTrustScores = c.device;
    q.AppTrustScores = c.app;
    auto got = GetTrustScoresFromQueryRequestInfo(q);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(GetTrustScoresFromQueryRequestInfo({}));
}

}  // namespace
