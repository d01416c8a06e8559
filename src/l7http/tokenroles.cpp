#include "l7http/tokenroles.h"

#include <mutex>

#include "l7http/logtext.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/tasks.h"

namespace nk::l7http {

namespace {

TokenRoles RolesOf(RoleTable::Matches m) {
  TokenRoles r;
  r.RoleNames = std::move(m.Names);
  r.RoleIDs = std::move(m.IDs);
  r.RoleVersions = std::move(m.Versions);
  return r;
}

std::string ClaimsText(const UserClaims& u, const DeviceClaims& d) {
  return TextForLog(util::gofmt(
      "{Email:%s Phone:%s Groups:%v}, device claims {DeviceID:%s SerialNumber:%s}", u.Email,
      u.Phone.empty() ? "" : "<masked>", u.Groups, d.DeviceID, d.SerialNumber));
}

}  // namespace

l7parsers::TokenRolesCache::Entry TokenRolesCache::Lookup(const std::string& token) {
  std::shared_lock lock(mu_);
  Entry e;
  if (auto it = roles_.find(token); it != roles_.end()) e.roles = it->second;
  if (auto it = devInfo_.find(token); it != devInfo_.end()) e.device = it->second;
  return e;
}

void TokenRolesCache::Insert(const std::string& token, TokenRoles roles,
                             common::DeviceInfo device) {
  roles.RolesExpire = clock_.Now() + kRolesRefresh;
  std::unique_lock lock(mu_);
  roles_[token] = std::move(roles);
  devInfo_[token] = std::move(device);
}

void TokenRolesCache::InvalidateAll() {
  std::map<std::string, TokenRoles> old_roles;
  std::map<std::string, common::DeviceInfo> old_dev;
  {
    std::unique_lock lock(mu_);
    old_roles.swap(roles_);
    old_dev.swap(devInfo_);
  }
  // The old maps are freed outside the lock.
}

void TokenRolesCache::RemoveExpiredTokens() {
  const auto now = clock_.Now();
  std::unique_lock lock(mu_);
  for (auto it = roles_.begin(); it != roles_.end();) {
    if (it->second.TokenExpires < now) {
      devInfo_.erase(it->first);
      it = roles_.erase(it);
    } else {
      ++it;
    }
  }
}

void TokenRolesCache::GarbageCollect() {
  std::unique_ptr<util::Ticker> tick = clock_.NewTicker(kTokenSweep);
  for (;;) {
    tick->C->recv();
    RemoveExpiredTokens();
  }
}

void TokenRolesCache::StartSweeper() {
  util::StartTask("token roles sweeper", [this] { GarbageCollect(); });
}

RolesResult SimpleRolesFromTokenClaims(std::string_view token, RoleTable* roles,
                                       util::Clock& clock) {
  RolesResult r;
  if (token.empty() || !roles) {
    r.err = util::Error("invalid argument");
    return r;
  }
  constexpr std::string_view kPrefix = "claims.";
  if (token.size() < kPrefix.size() || token.substr(0, kPrefix.size()) != kPrefix) {
    // A credential: its length only.
    r.err = util::Error(util::gofmt("invalid claims argument (%d bytes)", token.size()));
    return r;
  }
  if (util::Error e = r.device.DecodeClaimsString(token.substr(kPrefix.size()))) {
    r.err = e;
    return r;
  }
  if (r.device.Email.empty()) {
    r.err = util::Error("no email addresses in claims");
    return r;
  }
  const UserClaims u{r.device.Email.front(), "", r.device.Groups};
  const DeviceClaims d{r.device.DeviceID, r.device.SerialNumber};
  log::Info("user claims %s", ClaimsText(u, d));
  r.roles = RolesOf(roles->UserDeviceMatches(u, d));
  const auto now = clock.Now();
  r.roles.RolesExpire = now + kRolesRefresh;
  r.roles.TokenExpires = now + kClaimsTokenLife;
  return r;
}

RolesResult RolesFromTokenClaims(std::string_view token, std::string_view state,
                                 std::string_view check_val, RoleTable* roles,
                                 const OIDCClient* client, KeySetFetcher& fetcher,
                                 util::Clock& clock) {
  RolesResult r;
  if (token.empty() || !roles) {
    r.err = util::Error("invalid argument");
    return r;
  }
  if (token.size() > 6 && token.substr(0, 7) == "claims.")
    return SimpleRolesFromTokenClaims(token, roles, clock);
  const auto now = clock.Now();
  IDTokenCheck c = CheckIDToken(token, state, check_val, client, fetcher, now);
  if (c.device) r.device = *c.device;
  if (c.err) {
    r.err = c.err;
    return r;
  }
  const UserClaims u{c.claims.Email, c.claims.Phone, c.claims.Groups};
  const DeviceClaims d{c.claims.DeviceID, c.claims.SerialNumber};
  log::Info("user claims %s", ClaimsText(u, d));
  r.roles = RolesOf(roles->UserDeviceMatches(u, d));
  r.roles.Audience = c.claims.Audience;
  r.roles.TokenExpires = c.claims.Expiry;
  r.roles.RolesExpire =
      std::min(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(kRolesRefresh),
               c.claims.Expiry);
  return r;
}

}  // namespace nk::l7http
