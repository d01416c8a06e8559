#include "nodekeep/weblogin.h"

#include "nodekeep/agent.h"
#include "nodekeep/securitystate.h"

namespace nk::nodekeep {

l7http::RoleTable::Matches AgentRoleTable::UserDeviceMatches(const l7http::UserClaims& u,
                                                             const l7http::DeviceClaims& d) {
  common::role::RoleList r =
      tables_->roles.UserDeviceMatches({u.Email, u.Phone, u.Groups}, {d.DeviceID, d.SerialNumber});
  return {std::move(r.names), std::move(r.ids), std::move(r.versions)};
}

l7http::TrustScoreList AgentTrustScores::Get(const std::string& trust_id) {
  l7http::TrustScoreList out;
  auto got = scores_->Get(trust_id);
  if (got.err) return out;
  // The store's records are never changed after filing; the request's lists only read them.
  for (const tsm::TrustScorePtr& r : got.value)
    out.push_back(std::const_pointer_cast<common::TrustScoreInfo>(r));
  return out;
}

std::optional<l7http::LoginSettings> AgentLoginSettings::Settings(
    const l7http::ServiceFacts& service) {
  auto [spec, client] = tables_->services.GetSvcOIDC(service.ID);
  if (!spec || !client) return std::nullopt;
  const common::service::OIDCSettings& o = spec->Spec.HTTPSettings.OIDCSettings;
  l7http::LoginSettings s;
  s.Client = {client->TrustAuth, client->TrustCB, client->ClientID};
  s.ServiceDomainName = o.ServiceDomainName;
  if (!o.PostAuthRedirectPath.empty()) s.PostAuthRedirectPath = o.PostAuthRedirectPath;
  if (!o.APIPath.empty()) s.APIPath = o.APIPath;
  return s;
}

proxy::TokenRolesSource::Cached AgentTokenRoles::Lookup(const std::string& token) {
  l7parsers::TokenRolesCache::Entry e = cache_->Lookup(token);
  Cached out;
  if (e.roles)
    out.roles = std::make_shared<const proxy::TokenRoles>(
        proxy::TokenRoles{std::move(e.roles->RoleNames), std::move(e.roles->RoleIDs),
                          std::move(e.roles->RoleVersions), e.roles->RolesExpire});
  if (e.device) out.device = std::make_shared<const common::DeviceInfo>(std::move(*e.device));
  return out;
}

void AgentTokenRoles::Insert(const std::string& token, proxy::TokenRoles roles,
                             proxy::DeviceInfoPtr device) {
  l7parsers::TokenRoles r;
  r.RoleNames = std::move(roles.RoleNames);
  r.RoleIDs = std::move(roles.RoleIDs);
  r.RoleVersions = std::move(roles.RoleVersions);
  r.TokenExpires = cache_->clock().Now() + l7http::kClaimsTokenLife;
  cache_->Insert(token, std::move(r), device ? *device : common::DeviceInfo{});
}

proxy::TokenRolesSource::Computed AgentTokenRoles::SimpleRolesFromTokenClaims(
    const std::string& token) {
  l7http::RolesResult r = l7http::SimpleRolesFromTokenClaims(token, &roles_, cache_->clock());
  Computed out;
  out.err = std::move(r.err);
  if (out.err) return out;
  out.roles = {std::move(r.roles.RoleNames), std::move(r.roles.RoleIDs),
               std::move(r.roles.RoleVersions), r.roles.RolesExpire};
  out.device = std::make_shared<const common::DeviceInfo>(std::move(r.device));
  return out;
}

WebLogin::WebLogin(std::shared_ptr<l7http::TokenRolesCache> cache,
                   std::shared_ptr<security::Tables> tables,
                   std::shared_ptr<tsm::TrustScoreMap> scores, util::Clock& clock, bool strictHost)
    : cache_(std::move(cache)),
      roles_(tables),
      scores_(std::move(scores)),
      settings_(std::move(tables)),
      keys_(fetcher_, clock),
      login_(l7http::LoginServices{*cache_, roles_, keys_, &scores_, strictHost}, settings_) {}

std::shared_ptr<WebLogin> MakeWebLogin(const Agent& a, std::shared_ptr<tsm::TrustScoreMap> scores) {
  return std::make_shared<WebLogin>(a.tokenRoles, a.securityTables, std::move(scores), a.clock,
                                    a.config.OIDCStrictHost);
}

}  // namespace nk::nodekeep
