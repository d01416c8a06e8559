// Policy evaluation: the L7 rule check (allow and deny patterns, several rule sets, conditions),
// the roles a client is admitted under, the decision at accept and of open connections, and the
// poller's transitions when the attachment or the policy changes.

#include "proxy/policy.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "proxy/serverstore.h"
#include "tests/nodekeep/log_capture.h"
#include "util/clock.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using Denied = l7parsers::DeniedResources;

RuleSet Rules(std::vector<std::string> resources, std::vector<std::string> actions = {"*"},
              common::policy::Conditions cond = {}) {
  RuleSet rs;
  rs.L7Access.push_back({std::move(resources), std::move(actions), {}});
  rs.Conditions = std::move(cond);
  return rs;
}

l7parsers::QueryRequestInfo Request(std::vector<std::string> actions,
                                    std::vector<std::string> resources) {
  l7parsers::QueryRequestInfo q;
  q.QueryCRUDType = std::move(actions);
  q.QueryResources = std::move(resources);
  return q;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Attachments : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string& sid) const override {
    auto it = m.find(sid);
    return it == m.end() ? PolicyList{} : it->second;
  }
  std::map<std::string, PolicyList> m;
};

// A stream that is, or is not, a TLS session.
class PolicyStream : public StreamConn {
 public:
  explicit PolicyStream(bool tls) {
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_method());
    ssl_ = SSL_new(ctx_);
  }
  ~PolicyStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  util::Error Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  SSL* TLS() const override { return ssl_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

class PolicyTest : public ::testing::Test {
 protected:
  QvnConnHelpers Helpers() {
    QvnConnHelpers h;
    h.policies = policies;
    h.trustScores = scores;
    h.clock = &clock;
    return h;
  }
  std::shared_ptr<QVNConn> Conn(ConnMode mode = ConnMode::SERVER_MODE) {
    auto c = std::make_shared<QVNConn>("cid-1", Helpers(), mode, "10.1.0.7:5000",
                                       "10.0.0.1:443");
    c->ClientCN = "Sorvel Client web";
    c->ServiceID = "svc";
    return c;
  }
  PolicyPtr Decode(const std::string& json) {
    auto p = DecodePolicy(json);
    EXPECT_FALSE(p.err) << p.err.What();
    return p.value;
  }
  // The rule check's refusals; the Kafka route's form of it (names without reasons, no lines)
  // must refuse the same resources.
  static Denied Check(QVNConn& c, const RuleSets& rules, const l7parsers::QueryRequestInfo* q) {
    const Denied names = RefusedResources(c, rules, q, false);
    Denied out = ServerRuleCheck(c, rules, q);
    Denied want;
    for (const auto& [resource, _] : out) want[resource];
    EXPECT_EQ(names, want);
    return out;
  }
  // Puts a decoded policy on the record as resolution would.
  void Resolve(QVNConn& c, const std::string& json, bool enforcing = true, int64_t version = 1) {
    c.SetPolicyID("pol");
    c.SetPolicyObj(Decode(json));
    c.SetPolicyVersion(version);
    c.SetPolicyEnabled(enforcing);
  }

  util::VirtualClock clock{util::Clock::Time(std::chrono::seconds(1735689600))};  // 2025-01-01
  std::shared_ptr<DecodedPolicyMap> policies = std::make_shared<DecodedPolicyMap>();
  std::shared_ptr<tsm::TrustScoreMap> scores = tsm::NewTrustScoreMap();
};

// ---- The L7 rule check

TEST_F(PolicyTest, OneRuleSetDecidesByAllowAndDenyPatterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string reason;  // empty: allowed
  };
  const std::string deny = "Forbidden by matching blacklist DENY rule";
  const std::string none = "no matching rule for client roles";
  const std::vector<Case> cases = {
      {{"*"}, ""},
      {{"orders/*"}, ""},
      {{"orders/*", "!orders/17"}, deny},
      {{"*", "!*ders*"}, deny},
      {{"*", "!*/18"}, ""},
      {{"*", "!*"}, ""},
      {{"*", "!**"}, deny},
      {{"*orders"}, none},
      {{"users/*"}, none},
      {{"orders/17", "!orders/*"}, deny},  // a deny pattern blocks its own set's allow
      {{}, none},
  };
  auto c = Conn();
  const auto q = Request({"READ"}, {"orders/17"});
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.patterns));
    nk::testing::LogCapture logs;
    const Denied want = k.reason.empty() ? Denied{} : Denied{{"orders/17", k.reason}};
    EXPECT_EQ(Check(*c, {Rules(k.patterns)}, &q), want);
    // The allow side logs the request's trust scores, conditions or not; a deny never gets there.
    const std::string text = logs.Sync();
    EXPECT_EQ(text.find("INFO PROXY [cid-1] trust scores are: []\nINFO PROXY [cid-1] access trust "
                        "score is 0\n") != std::string::npos,
              k.reason != deny)
        << text;
  }
}

// An HTTP policy's patterns are kept in the normalised form of the paths they are compared with;
// the patterns of other policies (Kafka topics) are kept as written.
TEST_F(PolicyTest, HTTPPolicyPatternsAreNormalisedAtDecoding) {
  auto patterns = [&](const std::string& proto) {
    common::SecurityPoliciesInfo p{
        .PolicyID = "p-" + proto,
        .PolicySpec = R"({"metadata":{"name":"p"},"spec":{"options":{"l7_protocol":")" + proto +
                      R"("},"access":[{"roles":["web"],"rules":{"l7_access":[{"resources":[
                      "!/%61dmin","/open/./a//%7Eb*","*"],"actions":["READ"]}]}}]}})",
        .PolicyVersion = 1};
    policies->InsertPolicyInfo(&p);
    auto e = policies->Get(p.PolicyID);
    return e.obj ? e.obj->Spec.Access.at(0).Rules.L7Access.at(0).Resources
                 : std::vector<std::string>{};
  };
  EXPECT_EQ(patterns("Http"), (std::vector<std::string>{"!/admin", "/open/a/~b*", "*"}));
  EXPECT_EQ(patterns("kafka"), (std::vector<std::string>{"!/%61dmin", "/open/./a//%7Eb*", "*"}));
}

TEST_F(PolicyTest, DenyPatternShapes) {
  struct Case {
    const char* pattern;
    const char* resource;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"!a/b", "a/b", true},    {"!a/b", "a/bc", false},  {"!*mid*", "xmidy", true},
      {"!*mid*", "xmiy", false}, {"!**", "", true},        {"!**", "anything", true},
      {"!*.json", "a.json", true}, {"!*.json", "a.jsonx", false}, {"!pre*", "prefix", true},
      {"!pre*", "apre", false}, {"!*", "*", true},         {"!*", "x", false},
      {"!", "", false},         {"!", "!", false},         {"a/b", "a/b", false},
      {"", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pattern) + " " + k.resource);
    EXPECT_EQ(qvnRuleForbidden("READ", k.resource, Rules({k.pattern})), k.denied);
  }
  // Only entries whose "action" or "actions" list names the request's action (or "*") apply.
  RuleSet rs;
  rs.L7Access.push_back({{"!x"}, {"WRITE"}, {"DELETE"}});
  EXPECT_FALSE(qvnRuleForbidden("READ", "x", rs));
  EXPECT_TRUE(qvnRuleForbidden("WRITE", "x", rs));
  EXPECT_TRUE(qvnRuleForbidden("DELETE", "x", rs));
  EXPECT_FALSE(qvnRuleForbidden("delete", "x", rs));
}

// Texts of every length class the comparisons treat apart (under 4, 4-7, 8-16, over 16 bytes),
// against patterns that differ from them in one byte at the start, middle or end.
TEST_F(PolicyTest, PatternsCompareEveryByteOfShortAndLongTexts) {
  auto c = Conn();
  const std::string deny = "Forbidden by matching blacklist DENY rule";
  const std::string none = "no matching rule for client roles";
  for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 40}) {
    std::string r;
    for (size_t i = 0; i < n; i++) r += char('a' + i % 26);
    const auto q = Request({"READ"}, {r});
    auto check = [&](const std::vector<std::string>& patterns, const std::string& reason) {
      SCOPED_TRACE(r + " " + ::testing::PrintToString(patterns));
      const Denied want = reason.empty() ? Denied{} : Denied{{r, reason}};
      EXPECT_EQ(Check(*c, {Rules(patterns)}, &q), want);
    };
    check({r}, "");
    check({r + "*"}, "");
    check({"*", "!" + r}, deny);
    check({"*", "!*" + r}, deny);
    check({"*", "!" + r + "*"}, deny);
    for (size_t at : {size_t(0), n / 2, n - 1}) {
      std::string other = r;
      other[at] = 'Z';
      check({other}, none);
      check({other + "*"}, none);
      check({"*", "!" + other}, "");
      if (at > 0) check({"*", "!*" + other.substr(at)}, "");
      if (at + 1 < n) check({"*", "!" + other.substr(0, at + 1) + "*"}, "");
    }
  }
}

// A deny pattern of the set wins over an allow pattern of an earlier entry of the same set, but
// only where its entry applies to the action; sets with conditions decide the same way.
TEST_F(PolicyTest, ADenyPatternWinsAcrossTheEntriesOfItsSet) {
  auto c = Conn();
  const std::string deny = "Forbidden by matching blacklist DENY rule";
  common::policy::Conditions cond;
  cond.StartTime = "2024-01-01T00:00:00Z";
  const auto read = Request({"READ"}, {"orders/17"});
  const auto write = Request({"WRITE"}, {"orders/17"});
  for (const auto& k : {common::policy::Conditions{}, cond}) {
    RuleSet rs;
    rs.Conditions = k;
    rs.L7Access.push_back({{"orders/*"}, {"READ", "WRITE"}, {}});
    rs.L7Access.push_back({{"!orders/17"}, {"WRITE"}, {}});
    EXPECT_EQ(Check(*c, {rs}, &read), Denied{});
    EXPECT_EQ(Check(*c, {rs}, &write), (Denied{{"orders/17", deny}}));
    EXPECT_EQ(Check(*c, {rs, Rules({"*"})}, &write), Denied{});
  }
}

TEST_F(PolicyTest, SeveralRuleSetsActionsAndResources) {
  auto c = Conn();
  const RuleSet denyOrders = Rules({"!orders/*"});
  const RuleSet all = Rules({"*"});
  const auto q = Request({"READ"}, {"orders/17"});
  // A set that allows and does not itself deny wins, in either order.
  EXPECT_EQ(Check(*c, {denyOrders, all}, &q), Denied{});
  EXPECT_EQ(Check(*c, {all, denyOrders}, &q), Denied{});

  // Refused under one action, allowed under another: the refusal stays; the map is by resource.
  const RuleSet readOnly = Rules({"*"}, {"READ"});
  const auto rw = Request({"WRITE", "READ"}, {"a", "b"});
  EXPECT_EQ(Check(*c, {readOnly}, &rw),
            (Denied{{"a", "no matching rule for client roles"},
                    {"b", "no matching rule for client roles"}}));

  // No rule sets: the reason of the last failed role condition, else the default text.
  EXPECT_EQ(Check(*c, {}, &q),
            (Denied{{"orders/17", "No accesses are allowed for the given roles"}}));
  c->SetReasonNotAllowed("end time condition");
  EXPECT_EQ(Check(*c, {}, &q), (Denied{{"orders/17", "end time condition"}}));

  // No request, no actions or no resources: nothing refused.
  EXPECT_EQ(Check(*c, {}, nullptr), Denied{});
  auto empty = Request({}, {"x"});
  EXPECT_EQ(Check(*c, {}, &empty), Denied{});
}

TEST_F(PolicyTest, RuleConditionsUseTheClockAndTheRequestsTrustScores) {
  auto c = Conn();
  const auto q = Request({"READ"}, {"r"});
  auto scored = q;
  scored.UserTrustScores = {std::make_shared<common::TrustScoreInfo>(
      common::TrustScoreInfo{.TrustType = "EndUser", .Score = 95})};
  scored.DeviceTrustScores = {std::make_shared<common::TrustScoreInfo>(
      common::TrustScoreInfo{.TrustType = "Device", .Score = 75})};
  struct Case {
    const char* name;
    common::policy::Conditions cond;
    const l7parsers::QueryRequestInfo* req;
    std::string reason;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"not yet", {.StartTime = "2025-01-01T00:00:01Z"}, &q, "start time condition"},
      {"started", {.StartTime = "2024-12-31T23:59:59Z"}, &q, ""},
      {"over", {.EndTime = "2024-12-31T23:59:59Z"}, &q, "end time condition"},
      {"an unreadable time is ignored", {.StartTime = "tomorrow"}, &q, ""},
      {"an offset", {.StartTime = "2025-01-01T00:30:00+01:00"}, &q, ""},
      {"no scores combine to 0", {.TrustLevel = "Low"}, &q, "trust level condition"},
      {"AlwaysDeny is met by 0", {.TrustLevel = "AlwaysDeny"}, &q, ""},
      {"the minimum of the scores", {.TrustLevel = "medium"}, &scored, ""},
      {"the minimum of the scores, too low", {.TrustLevel = "High"}, &scored,
       "trust level condition"},
      {"an unknown level is met", {.TrustLevel = "Bogus"}, &q, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Denied want = k.reason.empty() ? Denied{} : Denied{{"r", k.reason}};
    EXPECT_EQ(Check(*c, {Rules({"*"}, {"*"}, k.cond)}, k.req), want);
  }
  // Time moves on: the same rule set stops allowing.
  const RuleSet until = Rules({"*"}, {"*"}, {.EndTime = "2025-01-01T00:01:00Z"});
  EXPECT_EQ(Check(*c, {until}, &q), Denied{});
  clock.Advance(61s);
  EXPECT_EQ(Check(*c, {until}, &q), (Denied{{"r", "end time condition"}}));
}

// ---- Roles, the accept-time decision and open connections

// The resources of a request are the client's: 100,000 refused ones (a Kafka frame's topics)
// write the lines of the first kLoggedResources and one count, whichever rule refuses them.
TEST_F(PolicyTest, ManyRefusedResourcesWriteABoundedNumberOfLines) {
  auto c = Conn();
  constexpr size_t kResources = 100000;
  std::vector<std::string> resources;
  for (size_t i = 0; i < kResources; ++i) resources.push_back("topic-" + std::to_string(i));
  const auto q = Request({"UPDATE"}, resources);
  const RuleSet other = Rules({"allowed-*"});
  const RuleSet over = Rules({"*"}, {"*"}, {.EndTime = "2024-12-31T23:59:59Z"});
  for (const auto& [name, rs, line] :
       {std::tuple{"no pattern matches", other, "violates L7 policy rules"},
        std::tuple{"a condition fails", over, "rule end time condition violated"},
        std::tuple{"the trust score is too low", Rules({"*"}, {"*"}, {.TrustLevel = "Low"}),
                   "trust score is too low"}}) {
    SCOPED_TRACE(name);
    nk::testing::LogCapture logs;
    EXPECT_EQ(Check(*c, {rs}, &q).size(), kResources);
    const std::string text = logs.Sync();
    EXPECT_EQ(Count(text, line), int(kLoggedResources));
    EXPECT_EQ(Count(text, "PROXY [cid-1] " + std::to_string(kResources - kLoggedResources) +
                              " more query resources checked without their lines"),
              1);
    EXPECT_EQ(Count(text, "\n"), Count(text, "PROXY [cid-1]") + 1) << text.substr(0, 4000);
    EXPECT_LE(Count(text, "trust scores are"), int(kLoggedResources));
  }
}

TEST_F(PolicyTest, RolesAndRuleSetsFromTheAccessList) {
  const std::string policy = R"({"metadata":{"name":"orders"},"spec":{
    "options":{"l7_protocol":"http"},
    "access":[
      {"roles":["late"],"rules":{"conditions":{"start_time":"2030-01-01T00:00:00Z"},
        "l7_access":[{"resources":["a"],"actions":["*"]}]}},
      {"roles":["reader","writer"],"rules":{"l7_access":[{"resources":["orders/*"],
        "actions":["READ"]}]}},
      {"roles":["ANY","never-looked-at"],"rules":{"l7_access":[]}}]}})";
  struct Case {
    const char* name;
    std::set<std::string> roles;
    std::vector<std::string> names;
    size_t ruleSets;
  };
  const std::vector<Case> cases = {
      {"no roles: ANY", {}, {"ANY"}, 0},
      {"two roles of one entry, then ANY expands to the role set",
       {"reader", "writer"},
       {"reader", "writer", "reader", "writer"},
       1},
      {"a role whose condition fails", {"late"}, {"late"}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Conn();
    Resolve(*c, policy);
    c->SetClientRoleMap(k.roles);
    ComputeAuthorizations(*c);
    EXPECT_EQ(c->L7Protocol(), "http");
    EXPECT_EQ(c->AuthorizedRoles(), k.names);
    EXPECT_EQ(c->AuthorizedRules()->size(), k.ruleSets);
    // A later matching entry clears the reason of an earlier failed condition.
    EXPECT_EQ(c->ReasonNotAllowed(), "");
  }

  // Without the protocol option no rule sets are kept; without "ANY" a failed condition stays
  // the reason.
  auto c = Conn();
  Resolve(*c, R"({"spec":{"access":[{"roles":["late"],"rules":{"conditions":{
    "end_time":"2020-01-01T00:00:00Z"},"l7_access":[{"resources":["*"],"actions":["*"]}]}},
    {"roles":["reader"],"rules":{"l7_access":[{"resources":["*"],"actions":["*"]}]}}]}})");
  c->SetClientRoleMap({"late", "reader"});
  ComputeAuthorizations(*c);
  EXPECT_EQ(c->AuthorizedRoles(), std::vector<std::string>{"reader"});
  EXPECT_TRUE(c->AuthorizedRules()->empty());
  c->SetClientRoleMap({"late"});
  ComputeAuthorizations(*c);
  EXPECT_TRUE(c->AuthorizedRoles().empty());
  EXPECT_EQ(c->ReasonNotAllowed(), "end time condition");

  // Without a policy object both lists are empty.
  c->SetPolicyObj(nullptr);
  ComputeAuthorizations(*c);
  EXPECT_TRUE(c->AuthorizedRoles().empty() && c->AuthorizedRules()->empty());
}

TEST_F(PolicyTest, TheTrustLevelOfAGrantCountsOnlyForUsersWithDevices) {
  const std::string policy = R"({"metadata":{"name":"p"},"spec":{"access":[
    {"roles":["ANY"],"rules":{"conditions":{"trust_level":"High"}}}]}})";
  auto c = Conn();
  Resolve(*c, policy);
  EXPECT_TRUE(PolicyCheck(*c).authorized) << "a workload: the level is not evaluated";

  c->UserDeviceInfo = std::make_shared<common::UserDeviceInfo>(
      common::UserDeviceInfo{.DeviceID = "dev", .SerialNumber = "sn", .Email = {"u@x", "v@x"}});
  auto d = PolicyCheck(*c);
  EXPECT_FALSE(d.authorized) << "no scores at all combine to 0";
  EXPECT_EQ(d.msg, "trust level condition: Client web: Policy p version 1");

  auto add = [&](const char* type, const char* id, int32_t score) {
    ASSERT_FALSE(scores->Add(std::make_shared<common::TrustScoreInfo>(
        common::TrustScoreInfo{.TrustType = type, .TrustID = id, .Score = score})));
  };
  add("ServiceID", "svc", 100);
  add("Device", "dev", 95);
  add("EndUser", "u@x", 91);
  add("EndUser", "v@x", 10);  // only the first address counts
  EXPECT_TRUE(PolicyCheck(*c).authorized);
  add("External", "sn", 89);
  EXPECT_FALSE(PolicyCheck(*c).authorized);
}

TEST_F(PolicyTest, TheDecisionAtAccept) {
  const std::string roles = R"({"metadata":{"name":"p"},"spec":{"access":[
    {"roles":["reader"],"rules":{}}]}})";
  struct Case {
    const char* name;
    std::function<void(QVNConn&)> setup;
    bool authorized;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"no policy", [](QVNConn&) {}, true, ""},
      {"a policy not decoded", [](QVNConn& c) { c.SetPolicyID("pol"); }, true, ""},
      {"a role", [&](QVNConn& c) { Resolve(c, roles), c.SetClientRoleMap({"reader"}); }, true, ""},
      {"no role",
       [&](QVNConn& c) {
         Resolve(c, roles, true, 4);
         c.ClientRoles = {{"x", 2, "id-x"}};
       },
       false, "Client web has NO authorized role. Policy p version 4: Client roles=[{x 2 id-x}]"},
      {"client authentication disabled",
       [&](QVNConn& c) {
         Resolve(c, R"({"spec":{"options":{"disable_tls_client_authentication":true}}})");
       },
       true, ""},
      {"the TLS-source exception",
       [&](QVNConn& c) { Resolve(c, roles), c.SetServerExceptionTLS(true); }, true, ""},
      {"the source-IP exception is settled before",
       [&](QVNConn& c) { Resolve(c, roles), c.SetServerException(true); }, false,
       "Client web has NO authorized role. Policy p version 1: Client roles=[]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Conn();
    k.setup(*c);
    auto d = PolicyCheck(*c);
    EXPECT_EQ(d.authorized, k.authorized);
    EXPECT_EQ(d.msg, k.msg);
    EXPECT_FALSE(d.err);
    EXPECT_FALSE(c->PolicyAuthorized()) << "the decision is the caller's to store";
  }
  auto c = std::make_shared<QVNConn>("cid", Helpers(), ConnMode::SERVER_MODE, "1.1.1.1:1",
                                     "10.0.0.1");
  auto d = PolicyCheck(*c);
  EXPECT_FALSE(d.authorized);
  EXPECT_EQ(d.msg, "invalid server address 10.0.0.1");
  EXPECT_EQ(d.err.What(), d.msg);
}

TEST_F(PolicyTest, TheDecisionOfAnOpenConnection) {
  const std::string roles = R"({"metadata":{"name":"p"},"spec":{"options":{"l7_protocol":"http"},
    "access":[{"roles":["reader"],"rules":{"l7_access":[{"resources":["*"],"actions":["*"]}]}}]}})";
  const std::string disabled =
      R"({"spec":{"options":{"disable_tls_client_authentication":true}}})";
  const std::string c2s = "10.1.0.7:5000->10.0.0.1:443";
  struct Case {
    const char* name;
    std::string policy;  // empty: none
    bool tls;
    std::function<void(QVNConn&)> setup;
    bool authorized;
    std::string msg;
    ConnMode mode = ConnMode::SERVER_MODE;
  };
  auto none = [](QVNConn&) {};
  auto reader = [](QVNConn& c) { c.SetClientRoleMap({"reader"}); };
  const std::vector<Case> cases = {
      {"1 no policy", "", true, none, true, "No policy for 10.0.0.1:443"},
      {"2 source-IP exception", roles, false, [](QVNConn& c) { c.SetServerException(true); },
       true, "Authorized Connection: Exception Source IP for " + c2s},
      {"3 TLS, authentication disabled", disabled, true, none, true,
       "Authorized Connection: Disabled TLS Client Authn for " + c2s},
      {"3 not TLS, authentication disabled", disabled, false, none, false,
       "Non-TLS Connection: " + c2s},
      {"4 TLS-source exception", roles, true, [](QVNConn& c) { c.SetServerExceptionTLS(true); },
       true, "Authorized Connection: Exception TLS Source IP for " + c2s},
      {"5 no role", roles, true, none, false,
       "Client Sorvel Client web has NO authorized role. Server 10.0.0.1:443 Policy p version 1: "
       "Client roles=[]"},
      {"6 a role", roles, true, reader, true, "Authorized TLS Connection: " + c2s},
      {"7 same host", roles, false, reader, true,
       "Authorized Connection: HTTPS: Server 10.0.0.1:443", ConnMode::CLIENT_SERVER_MODE},
      {"8 not TLS", roles, false, reader, false, "Non-TLS Connection: " + c2s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Conn(k.mode);
    c->SetConn(std::make_unique<PolicyStream>(k.tls));
    if (!k.policy.empty()) Resolve(*c, k.policy);
    k.setup(*c);
    ComputeAuthorizations(*c);
    c->SetPolicyAuthorized(!k.authorized);
    EXPECT_EQ(CheckAuthorization(*c), k.authorized);
    EXPECT_EQ(c->PolicyAuthorized(), k.authorized);
    EXPECT_EQ(c->PolicyAuthMsg(), k.msg);
  }
}

// Records under one policy share what they hold alike (the policy, the message's text, the role
// names), never what is each one's own: a message reads back with its own record's addresses, and
// a field one record changes stays as it was on the other.
TEST_F(PolicyTest, RecordsUnderOnePolicyReadTheirOwnFields) {
  auto a = Conn();
  auto b = std::make_shared<QVNConn>("cid-2", Helpers(), ConnMode::SERVER_MODE, "10.1.0.8:6000",
                                     "10.0.0.1:443");
  const PolicyPtr p = Decode(R"({"spec":{"options":{"disable_tls_client_authentication":true}}})");
  for (QVNConn* c : {a.get(), b.get()}) {
    c->SetPolicyID("pol");
    c->SetPolicyObj(p);
    c->SetPolicyVersion(1);
    c->SetAuthorizedRoles({"reader"});
    c->SetPolicyAuthMsg("Authorized TLS Connection: " + c->ClientAddr + "->" + c->ServerAddress);
  }
  EXPECT_EQ(a->PolicyAuthMsg(), "Authorized TLS Connection: 10.1.0.7:5000->10.0.0.1:443");
  EXPECT_EQ(b->PolicyAuthMsg(), "Authorized TLS Connection: 10.1.0.8:6000->10.0.0.1:443");

  b->SetPolicyID("other");
  b->SetPolicyVersion(2);
  b->SetAuthorizedRoles({"writer"});
  b->SetPolicyAuthMsg("refused: 10.1.0.8:6000->10.0.0.1:443");
  EXPECT_EQ(a->PolicyID(), "pol");
  EXPECT_EQ(a->PolicyVersion(), 1);
  EXPECT_EQ(a->PolicyObj(), p);
  EXPECT_EQ(a->AuthorizedRoles(), std::vector<std::string>{"reader"});
  EXPECT_EQ(a->PolicyAuthMsg(), "Authorized TLS Connection: 10.1.0.7:5000->10.0.0.1:443");
  EXPECT_EQ(b->PolicyID(), "other");
  EXPECT_EQ(b->PolicyVersion(), 2);
  EXPECT_EQ(b->PolicyObj(), p);
  EXPECT_EQ(b->AuthorizedRoles(), std::vector<std::string>{"writer"});
  EXPECT_EQ(b->PolicyAuthMsg(), "refused: 10.1.0.8:6000->10.0.0.1:443");

  // Texts read back as they were set, whatever their ending; lists of names as they were.
  for (const std::string msg :
       {"", "no: 10.1.0.7:5000->10.0.0.1:4431", "no 10.1.0.7:5000->10.0.0.1:443",
        ": 10.1.0.7:5000->10.0.0.1:443", "no: 10.1.0.8:6000->10.0.0.1:443"}) {
    a->SetPolicyAuthMsg(msg);
    EXPECT_EQ(a->PolicyAuthMsg(), msg);
  }
  a->SetAuthorizedRoles({"a", "bc"});
  b->SetAuthorizedRoles({"ab", "c"});
  EXPECT_EQ(a->AuthorizedRoles(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(b->AuthorizedRoles(), (std::vector<std::string>{"ab", "c"}));
  a->SetAuthorizedRoles({});
  EXPECT_TRUE(a->AuthorizedRoles().empty());
  a->SetPolicyID("");
  a->SetPolicyObj(nullptr);
  a->SetPolicyVersion(0);
  EXPECT_EQ(a->PolicyID(), "");
  EXPECT_EQ(a->PolicyObj(), nullptr);
  EXPECT_EQ(b->PolicyObj(), p);
}

TEST_F(PolicyTest, ThePollerFollowsTheAttachmentAndThePolicy) {
  Attachments ap;
  const std::string v1 = R"({"metadata":{"name":"p"},"spec":{"access":[
    {"roles":["reader"],"rules":{}}]}})";
  const std::string v2 = R"({"metadata":{"name":"p"},"spec":{
    "exception":{"src_addr":["10.1.0.0/16"]},"access":[{"roles":["writer"],"rules":{}}]}})";
  auto c = Conn();
  c->SetConn(std::make_unique<PolicyStream>(true));
  c->SetClientRoleMap({"reader"});
  auto poll = [&] {
    const bool changed = PolicyPoller(*c, ap);
    EXPECT_EQ(c->PolicyPolled(), clock.Now());
    clock.Advance(8s);
    return changed;
  };

  EXPECT_FALSE(poll()) << "no policy before or now";
  common::SecurityPoliciesInfo info{.PolicyID = "pol", .PolicySpec = v1, .PolicyVersion = 1};
  ap.m["svc"] = {{"pol"}, {1}, {false}};
  EXPECT_FALSE(poll()) << "permissively attached but not decoded yet";
  // Enforcing and not decoded: the attachment without an object, which the decision refuses.
  ap.m["svc"] = {{"pol"}, {1}, {true}};
  EXPECT_TRUE(poll()) << "enforcing and not decoded yet";
  EXPECT_EQ(c->PolicyID(), "pol");
  EXPECT_TRUE(c->PolicyEnabled());
  EXPECT_FALSE(CheckAuthorization(*c));
  EXPECT_EQ(c->PolicyAuthMsg(), "no policy object found for 10.0.0.1:443 policyID: pol");
  EXPECT_FALSE(poll()) << "still not decoded";
  policies->InsertPolicyInfo(&info);
  EXPECT_TRUE(poll()) << "decoded at last";
  EXPECT_EQ(c->PolicyID(), "pol");
  EXPECT_TRUE(c->PolicyEnabled());
  EXPECT_EQ(c->AuthorizedRoles(), std::vector<std::string>{"reader"});
  EXPECT_TRUE(CheckAuthorization(*c));
  EXPECT_FALSE(poll()) << "the same object, version and flag";

  // A new version: object, exceptions and roles recomputed.
  info.PolicySpec = v2, info.PolicyVersion = 2;
  policies->InsertPolicyInfo(&info);
  EXPECT_TRUE(poll());
  EXPECT_EQ(c->PolicyVersion(), 2);
  EXPECT_TRUE(c->ServerException());
  EXPECT_TRUE(c->AuthorizedRoles().empty());
  EXPECT_TRUE(CheckAuthorization(*c)) << "the source-IP exception";

  // Only the flag changes: nothing else is recomputed.
  c->SetServerException(false);
  ap.m["svc"].enforcing = {false};
  EXPECT_TRUE(poll());
  EXPECT_FALSE(c->PolicyEnabled());
  EXPECT_FALSE(c->ServerException());
  EXPECT_FALSE(CheckAuthorization(*c));

  // Detached: allow-all, permissive, no object; the connection is authorised.
  ap.m.clear();
  EXPECT_TRUE(poll());
  EXPECT_EQ(c->PolicyID(), "");
  EXPECT_FALSE(c->PolicyEnabled());
  EXPECT_EQ(c->PolicyObj(), nullptr);
  EXPECT_EQ(c->AuthorizedRoles(), std::vector<std::string>{"ANY"});
  ASSERT_EQ(c->AuthorizedRules()->size(), 1u);
  const auto del = Request({"DELETE"}, {"x"});
  EXPECT_EQ(Check(*c, *c->AuthorizedRules(), &del), Denied{});
  EXPECT_TRUE(CheckAuthorization(*c));
  EXPECT_EQ(c->PolicyAuthMsg(), "No policy for 10.0.0.1:443");
  EXPECT_FALSE(poll()) << "detached and still nothing attached";

  // Attached again, to another policy.
  info.PolicyID = "other", info.PolicySpec = v1, info.PolicyVersion = 7;
  policies->InsertPolicyInfo(&info);
  ap.m["svc"] = {{"other"}, {7}, {true}};
  EXPECT_TRUE(poll());
  EXPECT_EQ(c->PolicyID(), "other");
  EXPECT_EQ(c->PolicyVersion(), 7);
  EXPECT_TRUE(c->PolicyEnabled());
  EXPECT_EQ(c->AuthorizedRoles(), std::vector<std::string>{"reader"});

  // A record without a service is never polled into a policy.
  c->ServiceID.clear();
  EXPECT_FALSE(poll());
}

// A spliced server-side connection drops its role names (with its route facts) once decided:
// the poller decides it again from the names of its roles, as it would from the names it held.
TEST_F(PolicyTest, ADroppedConnectionIsDecidedAgainByItsRoles) {
  struct Case {
    const char* name;
    const char* access;  // the new version's access list
    std::vector<std::string> names;
    bool authorized;
  };
  const std::vector<Case> cases = {
      {"a role still granted", R"([{"roles":["ops"],"rules":{}}])", {"ops"}, true},
      {"the wildcard: every role name once",
       R"([{"roles":["ANY"],"rules":{}}])",
       {"ops", "reader"},
       true},
      {"no role granted any more", R"([{"roles":["writer"],"rules":{}}])", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Attachments ap;
    auto c = Conn();
    c->SetConn(std::make_unique<PolicyStream>(true));
    c->ClientRoles = {{"reader", 2, ""}, {"ops", 0, "id-o"}, {"reader", 3, ""}};
    c->SetClientRoleMap({"ops", "reader"});
    common::SecurityPoliciesInfo info{
        .PolicyID = "pol",
        .PolicySpec = R"({"metadata":{"name":"p"},"spec":{"access":[{"roles":["reader"]}]}})",
        .PolicyVersion = 1};
    policies->InsertPolicyInfo(&info);
    ap.m["svc"] = {{"pol"}, {1}, {true}};
    ASSERT_TRUE(PolicyPoller(*c, ap));
    ASSERT_TRUE(CheckAuthorization(*c));

    c->DropRouteFacts();
    EXPECT_TRUE(c->RoleNamesDropped());
    // A late write keeps nothing: the block is not made again, the names still come from the roles.
    c->SetClientRoleMap({"stale"});
    EXPECT_TRUE(c->ClientRoleMap().empty());
    info.PolicySpec =
        std::string(R"({"metadata":{"name":"p"},"spec":{"access":)") + k.access + "}}";
    info.PolicyVersion = 2;
    policies->InsertPolicyInfo(&info);
    ap.m["svc"] = {{"pol"}, {2}, {true}};
    EXPECT_TRUE(PolicyPoller(*c, ap));
    EXPECT_EQ(c->AuthorizedRoles(), k.names);
    EXPECT_EQ(CheckAuthorization(*c), k.authorized);
  }
}

}  // namespace
}  // namespace nk::proxy
