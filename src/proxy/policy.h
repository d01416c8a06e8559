#pragma once
// Authorisation of proxied connections to a local service: the decision when a connection is
// accepted, its re-check when the service's attachment or policy changes, and the check of each
// L7 request (HTTP path, Kafka topic) against the rule sets under which the client was admitted.
//
// Everything reads and writes the record's policy state through its accessors; nothing here holds
// the record's lock while it calls into the attachment table, the decoded policies or the
// trust-score store.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "l7parsers/l7.h"
#include "proxy/conn.h"
#include "util/error.h"

namespace nk::proxy {

using RuleSet = common::policy::Rules;

// The decision at accept. Not stored: the caller stores it (SetPolicyAuthorized,
// SetPolicyAuthMsg). With a policy object, the record's authorised roles, rule sets and L7
// protocol are current on return. err only for a server address without host and port.
struct PolicyDecision {
  bool authorized = false;
  std::string msg;
  util::Error err;
};
PolicyDecision PolicyCheck(QVNConn& c);

// Recomputes and stores the L7 protocol, authorised roles and rule sets from the record's policy
// object and role set. Without `lines` it writes no line (a caller answering a flood of questions
// writes the lines of a few).
void ComputeAuthorizations(QVNConn& c, bool lines = true);

// The access list against a role set (the record's own, or one widened for a request): role names
// (repeats kept) and rule sets. Sets or clears the record's ReasonNotAllowed, stores nothing else.
std::pair<std::vector<std::string>, RuleSets> AuthorizedRolesAndRules(
    QVNConn& c, const std::set<std::string>& roles);

// One access entry's conditions for the connection: (satisfied, reason). The trust level counts
// only for records with user and device information.
struct ConditionResult {
  bool satisfied = true;
  std::string reason;  // "start time condition", "end time condition", "trust level condition"
};
ConditionResult PolicyConditionsSatisfied(QVNConn& c, const std::string& startTime,
                                          const std::string& endTime, const std::string& trustLevel,
                                          bool lines = true);

// Recomputes the decision of an open connection, stores it and its message, returns it.
bool CheckAuthorization(QVNConn& c);

// Re-reads the service's attachment and decoded policy into the record; true when anything the
// decision rests on changed (the caller then runs CheckAuthorization). Sets PolicyPolled.
bool PolicyPoller(QVNConn& c, const AttachPolicyMapInfo& ap);

// The L7 decision for one request: refused resource -> reason; empty when every (action,
// resource) pair is allowed, and for no request. The resources are the client's: the lines of
// the first kLoggedResources pairs are written, then one line counting the rest; none at all
// without `lines`.
inline constexpr size_t kLoggedResources = 16;
l7parsers::DeniedResources ServerRuleCheck(QVNConn& c, const RuleSets& rules,
                                           const l7parsers::QueryRequestInfo* req,
                                           bool lines = true);
// The same judgement, lines and all, without the reasons: the refused resources, each mapped to
// an empty text, for a caller that reads only which were refused (the Kafka route).
l7parsers::DeniedResources RefusedResources(QVNConn& c, const RuleSets& rules,
                                            const l7parsers::QueryRequestInfo* req,
                                            bool lines = true);

// Whether a deny pattern ("!...") of the rule set matches.
bool qvnRuleForbidden(const std::string& action, const std::string& resource, const RuleSet& rs);

// Whether an allow pattern of the rule set matches and its conditions hold for the request:
// (allowed, reason).
std::pair<bool, std::string> qvnRuleOK(const std::string& connectionID, const std::string& action,
                                       const std::string& resource, const RuleSet& rs,
                                       const l7parsers::QueryRequestInfo& req, util::Clock& clock);

}  // namespace nk::proxy
