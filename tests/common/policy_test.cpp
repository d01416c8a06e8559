// The policy object's JSON form.

#include "common/policy/policy.h"

#include <gtest/gtest.h>

#include "common/jsonform.h"

namespace nk::common::policy {
namespace {

constexpr const char* kPolicy = R"({
  "kind": "Policy", "apiVersion": "v1", "type": "svc",
  "Metadata": {"id": "p1", "name": "web", "description": "d", "tags": {"template": "t"}},
  "Spec": {
    "options": {"disable_tls_client_authentication": true, "l7_protocol": "HTTP",
                "mixed_users_and_workloads": false},
    "access": [{"roles": ["ANY"], "rules": {"_comment": "c",
                "l7_access": [{"resources": ["/a*", "!/a/b"], "actions": ["READ"], "action": ["UPDATE"]}],
                "conditions": {"start_time": "2026-01-01T00:00:00Z", "trust_level": "High"}}}],
    "exception": {"src_addr": ["10.0.0.0/8"], "tls_src_addr": ["10.1.1.1"]}
  }
})";

TEST(Policy, DecodesEveryField) {
  auto r = Decode(kPolicy);
  ASSERT_FALSE(r.err) << r.err.What();
  const Object& o = *r.value;
  EXPECT_EQ(o.APIVersion, "v1");
  EXPECT_EQ(o.Metadata.Tags.Template, "t");
  EXPECT_TRUE(o.Spec.Options.DisableTLSClientAuthentication);
  EXPECT_EQ(o.Spec.Options.L7Protocol, "HTTP");
  ASSERT_EQ(o.Spec.Access.size(), 1u);
  const Rules& rules = o.Spec.Access[0].Rules;
  EXPECT_EQ(rules.Comment, "c");
  EXPECT_EQ(rules.L7Access[0].Action, std::vector<std::string>{"UPDATE"});
  EXPECT_EQ(rules.Conditions.TrustLevel, "High");
  EXPECT_EQ(o.Spec.Exception.TLSSrcAddr, std::vector<std::string>{"10.1.1.1"});
  // Written back, it reads as the same object.
  auto again = Decode(Encode(o).value);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(*again.value, o);
}

TEST(Policy, KeysInAnyCaseAndErrors) {
  auto lower = Decode(R"({"metadata":{"name":"n"},"spec":{"access":[{"roles":[]}]}})");
  auto upper = Decode(R"({"Metadata":{"name":"n"},"Spec":{"access":[{"roles":[]}]}})");
  ASSERT_FALSE(lower.err);
  ASSERT_FALSE(upper.err);
  EXPECT_EQ(*lower.value, *upper.value);
  EXPECT_EQ(lower.value->Metadata.Name, "n");
  EXPECT_TRUE(Decode(R"({"Spec":{"access":{}}})").err);
  EXPECT_TRUE(Decode(R"({"Spec":{"options":{"l7_protocol":1}}})").err);
  EXPECT_TRUE(Decode("not json").err);
  // Omitted when empty.
  EXPECT_EQ(MarshalJSON(Rules{}).value.find("_comment"), std::string::npos);
}

}  // namespace
}  // namespace nk::common::policy
