#include "l7http/handoff.h"

#include <gtest/gtest.h>

namespace nk::l7http {
namespace {

// Rule sets stand for the roles they were made for; the check denies the request's resource
// unless the rule sets name "admins".
using Rules = std::set<std::string>;

l7parsers::DeniedResources check(const Rules& rules, const l7parsers::QueryRequestInfo& q) {
  if (rules.count("admins")) return {};
  return {{q.QueryResources.at(0), "No accesses are allowed for the given roles"}};
}

TEST(HTTPRuleCheck, ExtraRolesCountForTheRequestOnly) {
  const std::set<std::string> client_roles{"users"};
  const Rules stored{"users"};
  std::vector<std::set<std::string>> asked;
  auto rules_for = [&](const std::set<std::string>& roles) {
    asked.push_back(roles);
    return Rules(roles);
  };
  l7parsers::QueryRequestInfo q;
  q.QueryResources = {"/admin"};
  EXPECT_EQ(HTTPRuleCheck("cid-1", q, client_roles, stored, rules_for, check).size(), 1u);
  EXPECT_TRUE(asked.empty()) << "without extra roles the stored rule sets serve";

  q.ExtraRoles = {"admins"};
  EXPECT_TRUE(HTTPRuleCheck("cid-1", q, client_roles, stored, rules_for, check).empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::set<std::string>{"admins", "users"}));

  q.ExtraRoles.clear();
  EXPECT_EQ(HTTPRuleCheck("cid-1", q, client_roles, stored, rules_for, check).size(), 1u)
      << "the next request without them is judged by the client's own roles";
}

}  // namespace
}  // namespace nk::l7http
