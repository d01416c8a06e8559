#include "secpolicy/tables.h"

#include "log/log.h"

namespace nk::secpolicy {
namespace {

std::string Joined(const Key2& k) { return std::get<0>(k) + ":" + std::get<1>(k); }
std::string Joined(const Key3& k) {
  return std::get<0>(k) + ":" + std::get<1>(k) + ":" + std::get<2>(k);
}

}  // namespace

using common::RegisteredServiceInfo;
using common::SecurityAttachPolicyInfo;
using common::SecurityPoliciesInfo;
using common::SecurityRoleBindingInfo;
using common::SecurityRoleInfo;
using common::TrustScoreInfo;

// Policies: an absent record is ignored; an empty ID is a key like any other.
bool TableTraits<SecurityPoliciesInfo>::Accept(const SecurityPoliciesInfo* r) { return r; }
Key1 TableTraits<SecurityPoliciesInfo>::KeyOf(const SecurityPoliciesInfo& r) {
  return {r.PolicyID};
}
void TableTraits<SecurityPoliciesInfo>::WarnOverwrite(const SecurityPoliciesInfo& r) {
  log::Warn("Policy already exists -- overwriting it: %s %s", r.PolicyID, r.PolicyName);
}
void TableTraits<SecurityPoliciesInfo>::WarnMissing(const Key1& k) {
  log::Warn("Policy %s doesn't exist!", std::get<0>(k));
}
void TableTraits<SecurityPoliciesInfo>::PrintOne(const SecurityPoliciesInfo& r) {
  log::Info("%v", r);
}

bool TableTraits<SecurityAttachPolicyInfo>::Accept(const SecurityAttachPolicyInfo* r) { return r; }
Key2 TableTraits<SecurityAttachPolicyInfo>::KeyOf(const SecurityAttachPolicyInfo& r) {
  return {r.PolicyID, r.ServiceID};
}
void TableTraits<SecurityAttachPolicyInfo>::WarnOverwrite(const SecurityAttachPolicyInfo& r) {
  log::Warn("Attach Policy already exists -- overwriting it: %s %s", r.PolicyID, r.ServiceID);
}
void TableTraits<SecurityAttachPolicyInfo>::WarnMissing(const Key2& k) {
  log::Warn("Attach Policy %s doesn't exist!", Joined(k));
}
void TableTraits<SecurityAttachPolicyInfo>::PrintOne(const SecurityAttachPolicyInfo& r) {
  log::Info("%v", r);
}

bool TableTraits<SecurityRoleInfo>::Accept(const SecurityRoleInfo* r) { return r; }
Key1 TableTraits<SecurityRoleInfo>::KeyOf(const SecurityRoleInfo& r) { return {r.RoleID}; }
void TableTraits<SecurityRoleInfo>::WarnOverwrite(const SecurityRoleInfo& r) {
  log::Warn("Role already exists -- overwriting it: %s %s", r.RoleID, r.RoleName);
}
void TableTraits<SecurityRoleInfo>::WarnMissing(const Key1& k) {
  log::Warn("Role %s doesn't exist!", std::get<0>(k));
}
void TableTraits<SecurityRoleInfo>::PrintOne(const SecurityRoleInfo& r) { log::Info("%v", r); }

bool TableTraits<SecurityRoleBindingInfo>::Accept(const SecurityRoleBindingInfo* r) { return r; }
Key3 TableTraits<SecurityRoleBindingInfo>::KeyOf(const SecurityRoleBindingInfo& r) {
  return {r.RoleID, r.ClientID, r.ServiceID};
}
void TableTraits<SecurityRoleBindingInfo>::WarnOverwrite(const SecurityRoleBindingInfo& r) {
  log::Warn("Role binding already exists -- overwriting it: %s %s %s", r.RoleID, r.ClientID,
            r.ServiceID);
}
void TableTraits<SecurityRoleBindingInfo>::WarnMissing(const Key3& k) {
  log::Warn("Role binding %s doesn't exist!", Joined(k));
}
void TableTraits<SecurityRoleBindingInfo>::PrintOne(const SecurityRoleBindingInfo& r) {
  log::Info("%v", r);
}

// Registered services and trust scores: absent records and empty identifiers are not filed.
bool TableTraits<RegisteredServiceInfo>::Accept(const RegisteredServiceInfo* r) {
  return r && !r->ServiceID.empty();
}
Key1 TableTraits<RegisteredServiceInfo>::KeyOf(const RegisteredServiceInfo& r) {
  return {r.ServiceID};
}
void TableTraits<RegisteredServiceInfo>::WarnOverwrite(const RegisteredServiceInfo& r) {
  log::Warn("Service %s already exists -- overwriting it", r.ServiceID);
}
void TableTraits<RegisteredServiceInfo>::WarnMissing(const Key1& k) {
  log::Warn("Service %s doesn't exist!", std::get<0>(k));
}
void TableTraits<RegisteredServiceInfo>::PrintOne(const RegisteredServiceInfo& r) {
  common::RegisteredServiceInfo shown = r;
  shown.OIDCClientSpec.clear();  // holds the client secret
  log::Info("%v", shown);
}

bool TableTraits<TrustScoreInfo>::Accept(const TrustScoreInfo* r) {
  return r && !r->TrustID.empty();
}
Key1 TableTraits<TrustScoreInfo>::KeyOf(const TrustScoreInfo& r) { return {r.TrustID}; }
void TableTraits<TrustScoreInfo>::WarnOverwrite(const TrustScoreInfo& r) {
  log::Warn("TrustID %s already exists -- overwriting it", r.TrustID);
}
void TableTraits<TrustScoreInfo>::WarnMissing(const Key1& k) {
  log::Warn("TrustID %s doesn't exist!", std::get<0>(k));
}
void TableTraits<TrustScoreInfo>::PrintOne(const TrustScoreInfo& r) { log::Info("%v", r); }

}  // namespace nk::secpolicy
