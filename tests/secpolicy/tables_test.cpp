// The security record tables: overwrites, missing keys, keys of several identifiers, and the
// records that are not filed at all.

#include "secpolicy/tables.h"

#include <gtest/gtest.h>

#include "tests/nodekeep/log_capture.h"

namespace nk::secpolicy {
namespace {

template <class R>
Rec<R> Make(R r) {
  return std::make_shared<const R>(std::move(r));
}

TEST(Tables, OverwriteAndMissingKeysAreWarnedAbout) {
  nk::testing::LogCapture logs;
  PolicyMapInfo p;
  p.Insert(Make(common::SecurityPoliciesInfo{"p1", "first"}));
  p.Insert(Make(common::SecurityPoliciesInfo{"p1", "second"}));
  EXPECT_EQ(p.GetAll().size(), 1u);
  EXPECT_EQ(p.Get(std::string("p1")).first->PolicyName, "second");
  p.Delete(std::string("p9"));
  EXPECT_FALSE(p.Get(std::string("p9")).second);
  p.Insert(nullptr);
  EXPECT_EQ(p.GetAll().size(), 1u);
  std::string text = logs.Sync();
  EXPECT_NE(text.find("Policy already exists -- overwriting it: p1 second"), std::string::npos);
  EXPECT_EQ(logs.Count("Policy p9 doesn't exist!"), 2);
}

TEST(Tables, JoinedKeysAreTuples) {
  nk::testing::LogCapture logs;
  AttachPolicyMapInfo a;
  a.Insert(Make(common::SecurityAttachPolicyInfo{"a:b", 0, "c"}));
  a.Insert(Make(common::SecurityAttachPolicyInfo{"a", 0, "b:c"}));
  EXPECT_EQ(a.GetAll().size(), 2u);
  EXPECT_TRUE(a.Get(std::string("a"), std::string("b:c")).second);
  a.Delete(std::string("a"), std::string("b"));
  EXPECT_EQ(logs.Count("Attach Policy a:b doesn't exist!"), 1);
  RoleBindingMapInfo rb;
  common::SecurityRoleBindingInfo b1, b2;
  b1.RoleID = "r:1";
  b1.ClientID = "c";
  b2.RoleID = "r";
  b2.ClientID = "1:c";
  rb.Insert(Make(b1));
  rb.Insert(Make(b2));
  EXPECT_EQ(rb.GetAll().size(), 2u);
}

TEST(Tables, ServicesAndScoresWithoutIdentifierAreNotFiled) {
  SecurityPtrInfo s;
  s.RsSync.Insert(Make(common::RegisteredServiceInfo{}));
  s.RsSync.Insert(nullptr);
  s.TsSync.Insert(Make(common::TrustScoreInfo{"Device", ""}));
  s.PSync.Insert(Make(common::SecurityPoliciesInfo{}));  // the empty ID is a key like any other
  EXPECT_TRUE(s.RsSync.GetAll().empty());
  EXPECT_TRUE(s.TsSync.GetAll().empty());
  EXPECT_EQ(s.PSync.GetAll().size(), 1u);
}

}  // namespace
}  // namespace nk::secpolicy
