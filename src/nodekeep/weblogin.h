#pragma once
// The web login over the agent's security state: the role table, trust scores and registered
// services as the login and the proxy's claims tokens read them, and the process-wide login with
// its key-set cache.

#include <memory>
#include <optional>
#include <string>

#include "l7http/idtoken.h"
#include "l7http/keysetcache.h"
#include "l7http/login.h"
#include "l7http/tokenroles.h"
#include "l7http/trust.h"
#include "nodekeep/security/tables.h"
#include "proxy/security.h"
#include "tsm/tsm.h"
#include "util/clock.h"

namespace nk::nodekeep {

// The role table's user and device matching, read under the table's lock.
class AgentRoleTable final : public l7http::RoleTable {
 public:
  explicit AgentRoleTable(std::shared_ptr<security::Tables> tables) : tables_(std::move(tables)) {}
  Matches UserDeviceMatches(const l7http::UserClaims& u, const l7http::DeviceClaims& d) override;

 private:
  const std::shared_ptr<security::Tables> tables_;
};

// The trust-score store filled by the security intake.
class AgentTrustScores final : public l7http::TrustScoreStore {
 public:
  explicit AgentTrustScores(std::shared_ptr<tsm::TrustScoreMap> scores)
      : scores_(std::move(scores)) {}
  l7http::TrustScoreList Get(const std::string& trust_id) override;

 private:
  const std::shared_ptr<tsm::TrustScoreMap> scores_;
};

// A login-protected service's settings, from the registered service the connection resolved to
// (its specification's "oidc_settings" and its OpenID Connect client) as filed at the moment of
// the request. None when the service is not registered or has no client.
class AgentLoginSettings final : public l7http::LoginSettingsSource {
 public:
  explicit AgentLoginSettings(std::shared_ptr<security::Tables> tables)
      : tables_(std::move(tables)) {}
  std::optional<l7http::LoginSettings> Settings(const l7http::ServiceFacts& service) override;

 private:
  const std::shared_ptr<security::Tables> tables_;
};

// The proxy's claims tokens (from the names of a user's client certificate) over the process-wide
// token cache and the role table.
class AgentTokenRoles final : public proxy::TokenRolesSource {
 public:
  AgentTokenRoles(std::shared_ptr<l7http::TokenRolesCache> cache,
                  std::shared_ptr<security::Tables> tables)
      : cache_(std::move(cache)), roles_(std::move(tables)) {}
  Cached Lookup(const std::string& token) override;
  // The token keeps its claims-token life (70 minutes) in the cache.
  void Insert(const std::string& token, proxy::TokenRoles roles,
              proxy::DeviceInfoPtr device) override;
  Computed SimpleRolesFromTokenClaims(const std::string& token) override;

 private:
  const std::shared_ptr<l7http::TokenRolesCache> cache_;
  AgentRoleTable roles_;
};

// The process-wide web login: one per agent, given to the HTTP layer as its login hook.
class WebLogin {
 public:
  WebLogin(std::shared_ptr<l7http::TokenRolesCache> cache, std::shared_ptr<security::Tables> tables,
           std::shared_ptr<tsm::TrustScoreMap> scores, util::Clock& clock, bool strictHost);
  l7http::LoginHook& Hook() { return login_; }

 private:
  const std::shared_ptr<l7http::TokenRolesCache> cache_;
  AgentRoleTable roles_;
  AgentTrustScores scores_;
  AgentLoginSettings settings_;
  l7http::HttpsKeySetFetcher fetcher_;
  l7http::KeySetCache keys_;
  l7http::OIDCLogin login_;  // last: its pool stops before the rest goes
};

struct Agent;

// The agent's web login over its token cache, role table and registered services, and the trust
// scores the security state fills; "oidc_strict_host" comes from the agent's settings.
std::shared_ptr<WebLogin> MakeWebLogin(const Agent& a, std::shared_ptr<tsm::TrustScoreMap> scores);

}  // namespace nk::nodekeep
