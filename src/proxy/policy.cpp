#include "proxy/policy.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "common/gotime.h"
#include "common/trust/trust.h"
#include "log/log.h"
#include "proxy/namekey.h"
#include "proxy/serverstore.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace {

constexpr std::string_view kClientIDPrefix = "Sorvel Client ";

// Go's net.SplitHostPort, enough for "host:port" and "[v6]:port".
bool SplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (hp.starts_with("[")) {
    const size_t end = hp.find("]:");
    if (end == std::string::npos) return false;
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
    return true;
  }
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

// The client ID: the common name without the first "Sorvel Client ".
std::string ClientID(const std::string& cn) {
  std::string id = cn;
  if (const size_t p = id.find(kClientIDPrefix); p != std::string::npos)
    id.erase(p, kClientIDPrefix.size());
  return id;
}

std::string RolesText(const std::vector<common::NameVersionIDInfo>& roles) {
  return util::gofmt("%v", roles);
}

enum class TimeCheck { Holds, Early, Late };

// The start and end conditions against now; a text that does not parse is ignored.
TimeCheck CheckTimes(const std::string& start, const std::string& end, util::Clock& clock) {
  if (start.empty() && end.empty()) return TimeCheck::Holds;
  const auto now = clock.Now();
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto t = common::Time::UnixUTC(ns / 1'000'000'000, int32_t(ns % 1'000'000'000));
  if (!start.empty()) {
    auto s = common::Time::ParseRFC3339(start);
    if (!s.err && t.Before(s.value)) return TimeCheck::Early;
  }
  if (!end.empty()) {
    auto e = common::Time::ParseRFC3339(end);
    if (!e.err && t.After(e.value)) return TimeCheck::Late;
  }
  return TimeCheck::Holds;
}

// Byte equality of short texts without a library call: patterns, actions and role names are
// mostly under 16 bytes, and most comparisons fail.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
  }
  if (n >= 4) return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

[[gnu::always_inline]] inline bool Equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}
[[gnu::always_inline]] inline bool StartsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && SameBytes(s.data(), p.data(), p.size());
}
[[gnu::always_inline]] inline bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && SameBytes(s.data() + s.size() - p.size(), p.data(), p.size());
}

[[gnu::always_inline]] inline bool IsStar(std::string_view s) {
  return s.size() == 1 && s[0] == '*';
}

[[gnu::always_inline]] inline bool AnyActionHits(const std::vector<std::string>& list,
                                                 std::string_view action) {
  for (const std::string& x : list)
    if (IsStar(x) || Equal(x, action)) return true;
  return false;
}

[[gnu::always_inline]] inline bool ActionApplies(const common::policy::L7Access& a,
                                                 std::string_view action) {
  return AnyActionHits(a.Action, action) || AnyActionHits(a.Actions, action);
}

// One "!" pattern against the resource (the table of deny shapes).
[[gnu::always_inline]] inline bool DenyMatches(std::string_view p, std::string_view r) {
  if (p.size() < 2 || p[0] != '!') return false;
  const std::string_view b(p.data() + 1, p.size() - 1);
  if (Equal(r, b)) return true;
  const bool lead = b.front() == '*', trail = b.back() == '*';
  if (b.size() < 2 || !(lead || trail)) return false;
  if (lead && trail) return r.find(b.substr(1, b.size() - 2)) != std::string_view::npos;
  if (lead) return EndsWith(r, std::string_view(b.data() + 1, b.size() - 1));
  return StartsWith(r, std::string_view(b.data(), b.size() - 1));
}

[[gnu::always_inline]] inline bool AllowMatches(std::string_view p, std::string_view r) {
  if (IsStar(p) || Equal(p, r)) return true;
  return !p.empty() && p.back() == '*' && StartsWith(r, std::string_view(p.data(), p.size() - 1));
}

bool NoConditions(const common::policy::Conditions& c) {
  return c.StartTime.empty() && c.EndTime.empty() && c.TrustLevel.empty();
}

// A role set for membership tests: the few roles of a client are compared one by one (sizes
// first), larger sets looked up in the set.
class RoleLookup {
 public:
  explicit RoleLookup(const std::set<std::string>& roles) : set_(roles) {
    if (roles.size() > few_.size()) return;
    for (const std::string& r : roles) few_[n_++] = r;
  }
  bool Has(const std::string& role) const {
    if (set_.size() > few_.size()) return set_.count(role) > 0;
    for (size_t i = 0; i < n_; i++)
      if (Equal(few_[i], role)) return true;
    return false;
  }

 private:
  const std::set<std::string>& set_;
  std::array<std::string_view, 8> few_;
  size_t n_ = 0;
};

int32_t RequestTrustScore(const std::string& cid, const l7parsers::QueryRequestInfo& req,
                          bool logging) {
  std::vector<int32_t> scores;
  for (const auto* list : {&req.UserTrustScores, &req.DeviceTrustScores, &req.AppTrustScores})
    for (const auto& s : *list)
      if (s) scores.push_back(s->Score);
  if (logging) log::Info("PROXY [%s] trust scores are: %+v", cid, scores);
  const int32_t score = common::trust::FinalTrustScore(scores).value;
  if (logging) log::Info("PROXY [%s] access trust score is %d", cid, score);
  return score;
}

}  // namespace

ConditionResult PolicyConditionsSatisfied(QVNConn& c, const std::string& startTime,
                                          const std::string& endTime, const std::string& trustLevel,
                                          bool lines) {
  if (startTime.empty() && endTime.empty() && trustLevel.empty()) return {};
  switch (CheckTimes(startTime, endTime, *c.GetHelper().clock)) {
    case TimeCheck::Early:
      if (lines) log::Info("Rule starttime condition violated");
      return {false, "start time condition"};
    case TimeCheck::Late:
      if (lines) log::Info("Rule endtime condition violated");
      return {false, "end time condition"};
    case TimeCheck::Holds:
      break;
  }
  const auto ud = c.UserDeviceInfo;
  if (trustLevel.empty() || !ud) return {};
  auto min = common::trust::TrustScoreFromLevel(trustLevel);
  if (min.err) {
    if (lines) log::Warn("Bogus trust level %s: %s", trustLevel, min.err.What());
    return {};
  }
  std::vector<int32_t> scores;
  const auto& store = c.GetHelper().trustScores;
  for (const std::string* id : {&c.ServiceID, &ud->DeviceID, &ud->SerialNumber,
                                ud->Email.empty() ? nullptr : &ud->Email[0]}) {
    if (!id || id->empty()) continue;
    if (lines) log::Info("Looking up score for ID %s", *id);
    if (!store) continue;
    auto recs = store->Get(*id);
    if (recs.err) continue;
    for (const auto& r : recs.value) {
      if (!r) continue;
      if (lines) log::Info("Added score %+v for ID %s", *r, *id);
      scores.push_back(r->Score);
    }
  }
  if (lines) log::Info("allScores %+v", scores);
  const int32_t score = common::trust::FinalTrustScore(scores).value;
  if (score < min.value) {
    if (lines) log::Info("Trust score is too low: %d < %d", score, min.value);
    return {false, "trust level condition"};
  }
  if (lines) log::Info("Trust score is high enough %d > %d", score, min.value);
  return {};
}

namespace {

// AuthorizedRolesAndRules under the policy `pol`, whose rule sets count when `l7`; its lines only
// with `lines`.
std::pair<std::vector<std::string>, RuleSets> RolesAndRules(QVNConn& c, const PolicyObject& pol,
                                                            bool l7,
                                                            const std::set<std::string>& roles,
                                                            bool lines) {
  std::vector<std::string> names;
  RuleSets rules;
  const PolicyObject* p = &pol;
  const RoleLookup held(roles);
  for (const auto& entry : p->Spec.Access) {
    bool matched = false;
    const auto& cond = entry.Rules.Conditions;
    auto failed = [&](const std::string& reason) {
      if (lines)
        log::Info("PROXY [%s] policy conditions were not satisfied because %s", c.ConnectionID,
                  reason);
      c.SetReasonNotAllowed(reason);
    };
    for (const std::string& role : entry.Roles) {
      if (Equal(role, "ANY")) {
        auto r = PolicyConditionsSatisfied(c, cond.StartTime, cond.EndTime, cond.TrustLevel, lines);
        if (!r.satisfied) {
          failed(r.reason);
          continue;
        }
        if (!roles.empty()) {
          if (lines)
            log::Info("PROXY [%s] PCTRL client %s roles %+v matches role wildcard for %+v",
                      c.ConnectionID, c.ClientAddr, roles, entry);
          names.insert(names.end(), roles.begin(), roles.end());
        } else {
          if (lines)
            log::Info("PROXY [%s] PCTRL client %s has no role but matches role wildcard for %+v",
                      c.ConnectionID, c.ClientAddr, entry);
          names.push_back("ANY");
        }
        matched = true;
        break;
      }
      if (!held.Has(role)) continue;
      auto r = PolicyConditionsSatisfied(c, cond.StartTime, cond.EndTime, cond.TrustLevel, lines);
      if (!r.satisfied) {
        failed(r.reason);
        continue;
      }
      if (lines)
        log::Info("PROXY [%s] PCTRL client %s role %s matches policy rule %+v", c.ConnectionID,
                  c.ClientAddr, role, entry);
      names.push_back(role);
      matched = true;
    }
    if (!matched) continue;
    c.SetReasonNotAllowed("");
    if (l7 && !entry.Rules.L7Access.empty()) rules.push_back(entry.Rules);
  }
  return {std::move(names), std::move(rules)};
}

// ComputeAuthorizations under the policy object `p` the caller read from the record; whether the
// client has an authorised role.
bool ComputeUnder(QVNConn& c, const PolicyPtr& p, bool lines = true) {
  std::vector<std::string> names;
  RuleSets rules;
  if (p) {
    const std::string& l7 = p->Spec.Options.L7Protocol;
    c.SetL7Protocol(l7);
    // A spliced connection keeps its roles in one form: their names are read from them again.
    const bool dropped = c.RoleNamesDropped();
    std::set<std::string> named;
    if (dropped)
      for (const auto& r : c.ClientRoles) named.insert(r.Name);
    const std::set<std::string>& roles = dropped ? named : c.ClientRoleMap();
    std::tie(names, rules) = RolesAndRules(c, *p, !l7.empty(), roles, lines);
  }
  const bool any = !names.empty();
  c.SetAuthorizedRoles(std::move(names));
  c.SetAuthorizedRules(std::move(rules));
  return any;
}

}  // namespace

std::pair<std::vector<std::string>, RuleSets> AuthorizedRolesAndRules(
    QVNConn& c, const std::set<std::string>& roles) {
  const PolicyPtr p = c.PolicyObj();
  if (!p) {
    log::Warn("PROXY [%s] nil policy object", c.ConnectionID);
    return {};
  }
  return RolesAndRules(c, *p, !c.L7Protocol().empty(), roles, true);
}

void ComputeAuthorizations(QVNConn& c, bool lines) { ComputeUnder(c, c.PolicyObj(), lines); }

PolicyDecision PolicyCheck(QVNConn& c) {
  std::string host, port;
  if (!SplitHostPort(c.ServerAddress, host, port)) {
    const std::string m = util::gofmt("invalid server address %s", c.ServerAddress);
    return {false, m, util::Error(m)};
  }
  const std::string id = c.PolicyID();
  if (id.empty()) {
    log::Info("PROXY [%s] PCTRL no policy %s->%s", c.ConnectionID, c.ClientAddr, c.ServerAddress);
    return {true, "", {}};
  }
  const PolicyPtr p = c.PolicyObj();
  if (!p) {
    log::Info("PROXY [%s] PCTRL nil policy object for policy ID %s: %s->%s", c.ConnectionID, id,
              c.ClientAddr, c.ServerAddress);
    return {true, "", {}};
  }
  log::Info("PROXY [%s] PCTRL checking policy ID %s", c.ConnectionID, id);
  const bool authorizedRole = ComputeUnder(c, p);
  if (p->Spec.Options.DisableTLSClientAuthentication) {
    log::Info("PROXY [%s] PCTRL TLS client authentication disabled %s->%s", c.ConnectionID,
              c.ClientAddr, c.ServerAddress);
    return {true, "", {}};
  }
  if (!authorizedRole && !c.ServerExceptionTLS()) {
    const bool enforcing = c.PolicyEnabled();
    log::Info("PROXY [%s] PCTRL policy violated, enforcing mode=%v", c.ConnectionID, enforcing);
    const std::string client = ClientID(c.ClientCN);
    const std::string reason = c.ReasonNotAllowed();
    std::string msg =
        !reason.empty()
            ? util::gofmt("%s: Client %s: Policy %s version %d", reason, client, p->Metadata.Name,
                          c.PolicyVersion())
            : util::gofmt(
                  "Client %s has NO authorized role. Policy %s version %d: Client "
                  "roles=%v",
                  client, p->Metadata.Name, c.PolicyVersion(), RolesText(c.ClientRoles));
    return {false, std::move(msg), {}};
  }
  return {true, "", {}};
}

bool CheckAuthorization(QVNConn& c) {
  auto decide = [&](bool ok, std::string msg) {
    c.SetPolicyAuthMsg(std::move(msg));
    c.SetPolicyAuthorized(ok);
    return ok;
  };
  const std::string& cl = c.ClientAddr;
  const std::string& sv = c.ServerAddress;
  const PolicyPtr p = c.PolicyObj();
  // An enforcing attachment whose policy cannot be read (the poll found it missing or
  // undecodable) refuses, as it does at accept; without an attachment there is nothing to check.
  if (!p && !c.PolicyID().empty() && c.PolicyEnabled())
    return decide(false,
                  util::gofmt("no policy object found for %s policyID: %s", sv, c.PolicyID()));
  if (!p) return decide(true, util::gofmt("No policy for %s", sv));
  if (c.ServerException())
    return decide(true,
                  util::gofmt("Authorized Connection: Exception Source IP for %s->%s", cl, sv));
  const bool tls = c.IsTLS();
  const bool noRole = c.AuthorizedRoles().empty();
  if (tls) {
    if (p->Spec.Options.DisableTLSClientAuthentication)
      return decide(
          true, util::gofmt("Authorized Connection: Disabled TLS Client Authn for %s->%s", cl, sv));
    if (c.ServerExceptionTLS() && noRole)
      return decide(
          true, util::gofmt("Authorized Connection: Exception TLS Source IP for %s->%s", cl, sv));
    if (noRole)
      return decide(false, util::gofmt("Client %s has NO authorized role. Server %s Policy %s "
                                       "version %d: Client roles=%v",
                                       c.ClientCN, sv, p->Metadata.Name, c.PolicyVersion(),
                                       RolesText(c.ClientRoles)));
    return decide(true, util::gofmt("Authorized TLS Connection: %s->%s", cl, sv));
  }
  if (c.Mode == ConnMode::CLIENT_SERVER_MODE && !noRole) return decide(true, c.AuthorizedMsg());
  return decide(false, util::gofmt("Non-TLS Connection: %s->%s", cl, sv));
}

bool PolicyPoller(QVNConn& c, const AttachPolicyMapInfo& ap) {
  struct Polled {
    QVNConn& c;
    ~Polled() { c.SetPolicyPolled(c.GetHelper().clock->Now()); }
  } polled{c};
  if (c.ServiceID.empty()) return false;
  const std::string host = c.ServerAddress.substr(0, c.ServerAddress.find(':'));
  const PolicyList ps = ap.Policies(c.ServiceID);
  const std::string oldID = c.PolicyID();
  if (oldID.empty() && ps.ids.empty()) return false;
  if (ps.ids.empty()) {
    log::Info("PROXY [%s] PCTRL policy ID has gone missing for %s --> %s/%s", c.ConnectionID,
              c.ClientAddr, host, c.ServerAddress);
    c.SetPolicyID("");
    c.SetPolicyEnabled(false);
    c.SetAuthorizedRoles({"ANY"});
    RuleSet all;
    all.L7Access.push_back({{"*"}, {"*"}, {}});
    c.SetAuthorizedRules({std::move(all)});
    c.SetPolicyObj(nullptr);
    return true;
  }
  const std::string& newID = ps.ids[0];
  // A list without a flag reads as enforcing, as at resolution.
  const bool newEnforcing = ps.enforcing.empty() || ps.enforcing[0];
  const auto& policies = c.GetHelper().policies;
  const DecodedPolicyMap::Entry pol = policies ? policies->Get(newID) : DecodedPolicyMap::Entry{};
  if (newEnforcing && (!pol.obj || pol.undecodable)) {
    // Under an enforcing attachment a policy that cannot be read fails closed: the record holds
    // the attachment without an object, which the decision refuses.
    if (c.PolicyID() == newID && !c.PolicyObj() && c.PolicyEnabled()) return false;
    log::Warn("PROXY [%s] PCTRL enforcing policy ID %s for %s-->%s/%s cannot be read",
              c.ConnectionID, newID, c.ClientAddr, host, c.ServerAddress);
    c.SetPolicyID(newID);
    c.SetPolicyEnabled(true);
    c.SetPolicyObj(nullptr);
    c.SetPolicyVersion(pol.version);
    c.SetServerException(false);
    c.SetServerExceptionTLS(false);
    c.SetAuthorizedRoles({});
    c.SetAuthorizedRules({});
    return true;
  }
  if (!pol.obj) return false;
  const PolicyPtr oldObj = c.PolicyObj();
  const int64_t oldVersion = c.PolicyVersion();
  const bool oldEnforcing = c.PolicyEnabled();
  if (pol.obj == oldObj && pol.version == oldVersion && newEnforcing == oldEnforcing) return false;
  bool changed = false;
  if (newID != oldID) {
    log::Info("PROXY [%s] PCTRL policy ID for %s-->%s/%s changed from %s to %s", c.ConnectionID,
              c.ClientAddr, host, c.ServerAddress, oldID, newID);
    c.SetPolicyID(newID);
    changed = true;
  }
  if (pol.version != oldVersion || pol.obj != oldObj) {
    log::Info(
        "PROXY [%s] PCTRL for existing connections %s --> %s detected policy object changed "
        "from version %d to version %d, pointers %p to %p, values %+v to %+v",
        c.ConnectionID, c.ClientAddr, c.ServerAddress, oldVersion, pol.version,
        static_cast<const void*>(oldObj.get()), static_cast<const void*>(pol.obj.get()), oldObj,
        pol.obj);
    c.SetPolicyObj(pol.obj);
    c.SetPolicyVersion(pol.version);
    c.SetServerException(c.QvnServerException());
    c.SetServerExceptionTLS(c.QvnServerExceptionTLS());
    ComputeAuthorizations(c);
    changed = true;
  }
  if (newEnforcing != oldEnforcing) {
    log::Info("PROXY [%s] PCTRL connection %s --> %s/%s: enforcing mode changed from %v to %v",
              c.ConnectionID, c.ClientAddr, host, c.ServerAddress, oldEnforcing, newEnforcing);
    c.SetPolicyEnabled(newEnforcing);
    changed = true;
  }
  return changed;
}

bool qvnRuleForbidden(const std::string& action, const std::string& resource, const RuleSet& rs) {
  for (const auto& a : rs.L7Access) {
    if (!ActionApplies(a, action)) continue;
    for (const std::string& p : a.Resources)
      if (DenyMatches(p, resource)) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kNoMatchingRule = "no matching rule for client roles";

void LogRefusal(const std::string& cid, const std::string& action, const std::string& resource,
                const RuleSet& rs, std::string_view reason) {
  log::Info("PROXY [%s] PCTRL query type %s query resource %s violates L7 policy rules: %+v %s",
            cid, ClientText(action), ClientText(resource), rs.L7Access, reason);
}

// qvnRuleOK with its reason as one of the fixed texts: the rule check of a request allocates
// nothing for the rule sets that do not allow it.
std::pair<bool, std::string_view> RuleAllows(const std::string& cid, const std::string& action,
                                             const std::string& resource, const RuleSet& rs,
                                             const l7parsers::QueryRequestInfo& req,
                                             util::Clock& clock, bool logging) {
  // The request's score, computed once; its lines are written for every rule set checked while
  // lines are written at all.
  std::optional<int32_t> scoreOnce;
  auto score = [&] {
    if (!scoreOnce) scoreOnce = RequestTrustScore(cid, req, logging);
    return *scoreOnce;
  };
  if (logging) (void)score();
  const auto& cond = rs.Conditions;
  std::string_view reason;
  for (const auto& a : rs.L7Access) {
    // Several applying actions of one entry would only walk the same patterns again.
    if (!ActionApplies(a, action)) continue;
    {
      for (const std::string& p : a.Resources) {
        if (!AllowMatches(p, resource)) continue;
        const TimeCheck t = CheckTimes(cond.StartTime, cond.EndTime, clock);
        if (t == TimeCheck::Early) {
          if (logging) log::Info("PROXY [%s] rule start time condition violated", cid);
          reason = "start time condition";
          continue;
        }
        if (t == TimeCheck::Late) {
          if (logging) log::Info("PROXY [%s] rule end time condition violated", cid);
          reason = "end time condition";
          continue;
        }
        if (!cond.TrustLevel.empty()) {
          auto min = common::trust::TrustScoreFromLevel(cond.TrustLevel);
          if (min.err) {
            if (logging)
              log::Warn("PROXY [%s] bogus trust level %s: %s", cid, cond.TrustLevel,
                        min.err.What());
          } else if (score() < min.value) {
            if (logging)
              log::Info("PROXY [%s] trust score is too low: %d < %d", cid, score(), min.value);
            reason = "trust level condition";
            continue;
          } else {
            if (logging)
              log::Info("PROXY [%s] trust score is high enough %d >= %d", cid, score(), min.value);
          }
        }
        return {true, ""};
      }
    }
  }
  if (reason.empty()) reason = kNoMatchingRule;
  if (logging && log::Main().Enabled(log::Level::Info))
    LogRefusal(cid, action, resource, rs, reason);
  return {false, reason};
}

enum class Verdict { Denied, Allowed, Refused };

// A rule set without conditions, deny and allow patterns in one walk: a deny pattern matching
// anywhere in the set wins over an allow pattern, as when the deny side is walked first.
Verdict PlainVerdict(std::string_view action, std::string_view resource, const RuleSet& rs) {
  const bool bang = !resource.empty() && resource[0] == '!';
  bool allowed = false;
  for (const auto& a : rs.L7Access) {
    if (!ActionApplies(a, action)) continue;
    for (const std::string& p : a.Resources) {
      // A "!" pattern allows only a resource that itself starts with "!".
      if (!p.empty() && p[0] == '!') {
        if (DenyMatches(p, resource)) return Verdict::Denied;
        if (!bang) continue;
      }
      allowed = allowed || AllowMatches(p, resource);
    }
  }
  return allowed ? Verdict::Allowed : Verdict::Refused;
}

// Deny patterns first, then allow patterns and the set's conditions. The conditions count only
// where an allow pattern matches: a set that denies, or has no matching allow pattern, decides
// without them.
Verdict SetVerdict(const std::string& cid, const std::string& action, const std::string& resource,
                   const RuleSet& rs, const l7parsers::QueryRequestInfo& req, util::Clock& clock,
                   bool logging, std::string_view& reason) {
  const Verdict v = PlainVerdict(action, resource, rs);
  if (v == Verdict::Refused) {
    reason = kNoMatchingRule;
    if (logging) LogRefusal(cid, action, resource, rs, reason);
  }
  if (v != Verdict::Allowed || NoConditions(rs.Conditions)) {
    // The allow side's trust-score lines, which its conditions would have logged.
    if (v != Verdict::Denied && logging) RequestTrustScore(cid, req, true);
    return v;
  }
  auto [ok, why] = RuleAllows(cid, action, resource, rs, req, clock, logging);
  if (ok) return Verdict::Allowed;
  reason = why;
  return Verdict::Refused;
}

}  // namespace

std::pair<bool, std::string> qvnRuleOK(const std::string& cid, const std::string& action,
                                       const std::string& resource, const RuleSet& rs,
                                       const l7parsers::QueryRequestInfo& req, util::Clock& clock) {
  auto [ok, why] = RuleAllows(cid, action, resource, rs, req, clock, true);
  return {ok, std::string(why)};
}

namespace {

// The rule check's walk: every (action, resource) pair of the request against the rule sets, in
// order; refused(resource, denied, reason) for each pair no set allows (denied: a deny pattern
// matched; reason: the last set's, empty when there are no rule sets).
template <class Refused>
void EachRefused(QVNConn& c, const RuleSets& rules, const l7parsers::QueryRequestInfo& req,
                 bool lines, Refused&& refused) {
  util::Clock& clock = *c.GetHelper().clock;
  const bool enabled = lines && log::Main().Enabled(log::Level::Info);
  // The resources are the client's: the lines of the first few are written, then one count.
  size_t checked = 0;
  for (const std::string& action : req.QueryCRUDType) {
    for (const std::string& resource : req.QueryResources) {
      const bool logging = enabled && checked++ < kLoggedResources;
      bool denied = false, allowed = false;
      std::string_view reason;
      for (const RuleSet& rs : rules) {
        const Verdict v =
            SetVerdict(c.ConnectionID, action, resource, rs, req, clock, logging, reason);
        if (v == Verdict::Denied) {
          denied = true;
        } else if (v == Verdict::Allowed) {
          allowed = true;
          denied = false;
          break;
        }
      }
      if (!allowed) refused(resource, denied, reason);
    }
  }
  if (enabled && checked > kLoggedResources)
    log::Info("PROXY [%s] %d more query resources checked without their lines", c.ConnectionID,
              checked - kLoggedResources);
}

}  // namespace

l7parsers::DeniedResources ServerRuleCheck(QVNConn& c, const RuleSets& rules,
                                           const l7parsers::QueryRequestInfo* req, bool lines) {
  l7parsers::DeniedResources out;
  if (!req) return out;
  EachRefused(c, rules, *req, lines,
              [&](const std::string& resource, bool denied, std::string_view reason) {
                if (denied) {
                  out.insert_or_assign(resource, "Forbidden by matching blacklist DENY rule");
                } else if (!rules.empty()) {
                  out.insert_or_assign(resource, reason);
                } else {
                  std::string r = c.ReasonNotAllowed();
                  out[resource] =
                      r.empty() ? "No accesses are allowed for the given roles" : std::move(r);
                }
              });
  return out;
}

l7parsers::DeniedResources RefusedResources(QVNConn& c, const RuleSets& rules,
                                            const l7parsers::QueryRequestInfo* req, bool lines) {
  l7parsers::DeniedResources out;
  if (!req) return out;
  EachRefused(c, rules, *req, lines, [&](const std::string& resource, bool, std::string_view) {
    out.try_emplace(resource);
  });
  return out;
}

}  // namespace nk::proxy
