#pragma once

// Services of the HTTP layer and the proxy that the proxy control plane calls: the one-connection
// path server used to detect health-check probes (l7http::HttpPathServer), the process-wide
// token-roles cache (l7http/tokenroles.h).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/records.h"
#include "l7parsers/l7.h"

namespace nk::l7parsers {

// Serves every HTTP request of one connection: a request for one of `paths` whose User-Agent
// contains `user_agent` (any case; empty accepts all) is relayed to the backend the dialler opens
// once, any other gets 401; reports each through the handler and stops at the first refusal
// unless the handler is permissive.
class PathServer {
 public:
  virtual ~PathServer() = default;
  struct Result {
    std::string refused_path;  // the last refused path; empty when nothing was refused
    int forwarded = 0;
  };
  virtual boost::asio::awaitable<Result> HandlePaths(QVNConn& conn, std::vector<std::string> paths,
                                                     std::string user_agent, Dialer& dialer,
                                                     AuthHandler& handler,
                                                     std::string log_prefix) = 0;
};

// The roles derived from one user token.
struct TokenRoles {
  std::string Audience;
  std::vector<std::string> RoleNames;  // the three lists are parallel
  std::vector<std::string> RoleIDs;
  std::vector<int64_t> RoleVersions;
  std::chrono::system_clock::time_point RolesExpire;   // when to compute them again
  std::chrono::system_clock::time_point TokenExpires;  // when the token stops being accepted
};

// The process-wide cache from a token to its roles and device information.
class TokenRolesCache {
 public:
  virtual ~TokenRolesCache() = default;
  struct Entry {
    std::optional<TokenRoles> roles;
    std::optional<common::DeviceInfo> device;
  };
  // Both absent for an unknown token; looks at no time.
  virtual Entry Lookup(const std::string& token) = 0;
  // Stores both, the roles' RolesExpire set to now + 5 minutes.
  virtual void Insert(const std::string& token, TokenRoles roles, common::DeviceInfo device) = 0;
  // Forgets every token.
  virtual void InvalidateAll() = 0;
};

}  // namespace nk::l7parsers
