#pragma once

// The proxy's server side hands an HTTP connection to this layer here: the HTTP carrying of a
// connection whose policy asks for HTTP inspection, the Service Unavailable answer after a failed
// backend dial, and the per-request rule check with the roles a login added.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <set>
#include <string>

#include "l7http/facts.h"
#include "l7http/loginhook.h"
#include "l7http/server.h"
#include "l7http/stats.h"
#include "l7parsers/l7.h"
#include "log/log.h"
#include "stream/stream.h"

namespace nk::l7http {

struct HTTPHandOff {
  stream::Stream* client = nullptr;   // the proxied connection (its Close runs the close hook)
  stream::Stream* backend = nullptr;  // plain or backend TLS
  ConnFacts facts;
  PolicyView* policy = nullptr;
  l7parsers::AuthHandler* auth = nullptr;  // both event kinds on
  LoginHook* login = nullptr;
  L7HttpStatsMap* stats = nullptr;
  Options opts;
  // Marks the client's proxied-state entry client-closed and backend-closed.
  std::function<void()> mark_closed;
};

// Serves the connection with HandlePolicy and returns when it is done. On every way out: closes
// the client and the backend, marks both closed and logs "PROXY [%s] closed HTTP connection %s".
// A hand-off without its client, backend or event reporter logs "Invalid nil arg" and returns;
// one without its policy view, login or statistics is closed unserved ("nil handler").
boost::asio::awaitable<void> qvnServerFuseHTTP(HTTPHandOff h);

// After a failed backend dial: a service with an OIDC client answers the client's requests with
// the Service Unavailable page (the connection is closed 10 s after the first); without one
// nothing is answered. The caller closes the client afterwards. The options are kept in the
// coroutine (a caller's temporary would be gone when it runs).
boost::asio::awaitable<void> ServeUnavailable(stream::Stream& client, const ConnFacts& facts,
                                              Options opts = {});

// The HTTP rule check of one request. With extra roles (from a login) the rule sets are those of
// the client's roles plus the extra ones, found with rules_for(role set); otherwise the
// connection's stored rule sets. check(rule sets, request) gives the denied resources. The
// connection's stored roles and rule sets are not changed.
template <class RuleSets, class RulesFor, class Check>
l7parsers::DeniedResources HTTPRuleCheck(const std::string& conn_id,
                                         const l7parsers::QueryRequestInfo& q,
                                         const std::set<std::string>& client_roles,
                                         const RuleSets& stored, RulesFor rules_for, Check check) {
  if (q.ExtraRoles.empty()) return check(stored, q);
  std::set<std::string> roles = client_roles;
  for (const auto& r : q.ExtraRoles) {
    log::Info("PROXY [%s] request has extra role %s", conn_id, r);
    roles.insert(r);
  }
  RuleSets rules = rules_for(roles);
  log::Info("PROXY [%s] authorized rules %+v", conn_id, rules);
  return check(rules, q);
}

}  // namespace nk::l7http
