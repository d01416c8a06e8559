// The trust-score store: the four kinds, the order of a lookup, replacement and deletion.

#include "tsm/tsm.h"

#include <gtest/gtest.h>

#include "tests/nodekeep/log_capture.h"

namespace nk::tsm {
namespace {

TrustScorePtr Score(std::string type, std::string id, int32_t score) {
  return std::make_shared<const common::TrustScoreInfo>(
      common::TrustScoreInfo{std::move(type), std::move(id), score});
}

TEST(TrustScoreMap, AddRefusals) {
  TrustScoreMap m;
  const struct {
    const char* type;
    const char* id;
    const char* err;
  } cases[] = {{"EndUser", "u", ""},
               {"Device", "d", ""},
               {"ServiceID", "s", ""},
               {"External", "x", ""},
               {"device", "d", "unknown trust type"},
               {"Access", "a", "unknown trust type"},
               {"Device", "", "empty trust ID"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.id);
    EXPECT_EQ(m.Add(Score(c.type, c.id, 1)).What(), c.err);
  }
  EXPECT_FALSE(m.Add(nullptr));
  EXPECT_EQ(m.GetAll().value.size(), 4u);
  EXPECT_EQ(ProcessSecurityTrustScore(nullptr, Score("Device", "d", 1)).What(), "nil argument");
}

TEST(TrustScoreMap, OneIDUnderSeveralKinds) {
  TrustScoreMap m;
  ASSERT_FALSE(m.Add(Score("Device", "id", 10)));
  ASSERT_FALSE(m.Add(Score("External", "id", 20)));
  ASSERT_FALSE(m.Add(Score("Device", "id", 30)));  // replaces silently
  auto got = m.Get("id");
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0]->TrustType, "External");
  EXPECT_EQ(got.value[1]->Score, 30);
  m.Delete("id");
  EXPECT_EQ(m.Get("id").err.What(), "trust ID not found");
}

TEST(TrustScoreMap, TransactionLogsEachRefusal) {
  TrustScoreMap m;
  nk::testing::LogCapture logs;
  EndTransactionTrustScoreMap(m, {Score("enduser", "u", 1), Score("EndUser", "u", 2)});
  EXPECT_EQ(logs.Count("failed to process security trust score: unknown trust type"), 1);
  EXPECT_EQ(m.Get("u").value.size(), 1u);
}

}  // namespace
}  // namespace nk::tsm
