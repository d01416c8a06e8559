#pragma once
// The roles of a user token and the process-wide cache of them. A token is either an ID token of
// the web login (checked against the identity provider's key set) or a claims token "claims." +
// base64url JSON of a device record, found among the names of a user's client certificate. Either
// way the roles are the role definitions whose user and device conditions match the token's
// e-mail, groups, device ID and serial number.

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "l7http/idtoken.h"
#include "l7parsers/seams.h"
#include "util/clock.h"
#include "util/error.h"

namespace nk::l7http {

using l7parsers::TokenRoles;

struct UserClaims {
  std::string Email;
  std::string Phone;
  std::vector<std::string> Groups;
};
struct DeviceClaims {
  std::string DeviceID;
  std::string SerialNumber;
};

// The role table's matching (the security state's, reached through this seam).
class RoleTable {
 public:
  virtual ~RoleTable() = default;
  struct Matches {
    std::vector<std::string> Names;
    std::vector<std::string> IDs;
    std::vector<int64_t> Versions;
  };
  virtual Matches UserDeviceMatches(const UserClaims& u, const DeviceClaims& d) = 0;
};

inline constexpr std::chrono::minutes kRolesRefresh{5};
inline constexpr std::chrono::minutes kClaimsTokenLife{70};
inline constexpr std::chrono::minutes kTokenSweep{35};

// The cache from a token (for the web login: the whole trust cookie, so that the state and check
// value are proved by every first use) to its roles and device information.
class TokenRolesCache final : public l7parsers::TokenRolesCache {
 public:
  explicit TokenRolesCache(util::Clock& clock) : clock_(clock) {}

  Entry Lookup(const std::string& token) override;
  // Stores both; the roles' RolesExpire becomes now + 5 min whatever it held.
  void Insert(const std::string& token, TokenRoles roles, common::DeviceInfo device) override;
  // Forgets every token: called after every role definition the security state takes in.
  void InvalidateAll() override;
  // Drops every token whose TokenExpires lies before now.
  void RemoveExpiredTokens();
  // The sweeper: RemoveExpiredTokens every 35 min, for ever. Runs on the calling thread.
  [[noreturn]] void GarbageCollect();
  // StartTask of GarbageCollect for a process-wide cache.
  void StartSweeper();

  util::Clock& clock() { return clock_; }

 private:
  util::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, TokenRoles> roles_;            // guarded by mu_
  std::map<std::string, common::DeviceInfo> devInfo_;  // guarded by mu_
};

struct RolesResult {
  TokenRoles roles;
  common::DeviceInfo device;
  util::Error err;
};

// Roles of a claims token "claims.<base64url JSON of a DeviceInfo>".
RolesResult SimpleRolesFromTokenClaims(std::string_view token, RoleTable* roles,
                                       util::Clock& clock);

// Roles of any token: a claims token as above; any other runs the whole ID-token check.
RolesResult RolesFromTokenClaims(std::string_view token, std::string_view state,
                                 std::string_view check_val, RoleTable* roles,
                                 const OIDCClient* client, KeySetFetcher& fetcher,
                                 util::Clock& clock);

}  // namespace nk::l7http
