#include "istio/server/authctrl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "istio/server/server.h"
#include "nodekeep/security/attach.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::istio::server {
namespace {

using Policy = std::shared_ptr<const common::SecurityPoliciesInfo>;

// The controller over a real attachment table, a live policy table and service-account roles of
// the test's own, with every access event sent (no key or credit limiting).
class AuthCtrlTest : public ::testing::Test {
 protected:
  AuthCtrlTest() {
    proxy::AccessEventSettings s;
    s.keyLimiting = false;
    s.creditsLimiting = false;
    AuthEnv env;
    env.clusterName = [this] { return cluster; };
    env.attachments = attach;
    env.policy = [this](const std::string& id) -> Policy {
      auto it = policies.find(id);
      return it == policies.end() ? nullptr
                                  : std::make_shared<common::SecurityPoliciesInfo>(it->second);
    };
    env.rolesFromServiceAccount = [this](const std::string& account, bool,
                                         const std::function<bool()>&) {
      common::role::RoleList out;
      for (const auto& r : accounts[account]) {
        out.names.push_back(r);
        out.ids.push_back("id-" + r);
        out.versions.push_back(3);
      }
      return out;
    };
    env.events = std::make_shared<proxy::AccessEvents>(s, util::Clock::Real());
    env.eventChan = events;
    ctrl = std::make_unique<istioAuthCtrl>(env);
  }

  void AddPolicy(const std::string& id, const std::string& spec, int64_t version = 1) {
    policies[id] = {.PolicyID = id, .PolicySpec = spec, .PolicyVersion = version};
  }
  // The access events sent so far: (action, message).
  std::vector<std::pair<std::string, std::string>> Events() {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto e = events->try_recv()) {
      auto j = nlohmann::json::parse((*e)->EventJSON);
      out.emplace_back((*e)->EventAction, j.value("AuthMessage", std::string()));
    }
    return out;
  }
  static Query Q(std::string service, std::vector<std::string> identity, std::string verb = "GET",
                 std::vector<std::string> resources = {"/api/orders"},
                 std::string srcIP = "10.0.0.1") {
    Query q;
    q.ClientSrcIP = std::move(srcIP);
    q.ClientName = "productpage";
    q.ClientVersion = "v1";
    q.ClientIdentity = std::move(identity);
    q.ServiceName = std::move(service);
    q.ServiceVersion = "v2";
    q.QueryProtocol = "http";
    q.QueryType = std::move(verb);
    q.QueryResources = std::move(resources);
    return q;
  }

  std::string cluster = "c1";
  const std::string service = "v2:reviews.c1.qvn";
  std::shared_ptr<nodekeep::security::AttachPolicyMapInfo> attach =
      std::make_shared<nodekeep::security::AttachPolicyMapInfo>();
  std::map<std::string, common::SecurityPoliciesInfo> policies;
  std::map<std::string, std::vector<std::string>> accounts;
  proxy::EventQueue events = util::MakeChan<proxy::SecEventPtr>(100);
  std::unique_ptr<istioAuthCtrl> ctrl;
};

const char* kReaders = R"({"metadata":{"name":"reviews-policy"},"spec":{
  "options":{"l7_protocol":"http"},
  "exception":{"src_addr":["10.9.0.0/16","192.168.1.7","127.0.0.0/8"]},
  "access":[{"roles":["reader"],"rules":{"l7_access":[{"resources":["/api/*"],
    "actions":["READ"]}]}},
    {"roles":["admin"],"rules":{}}]}})";

TEST_F(AuthCtrlTest, DecisionsOfAnAttachedPolicy) {
  AddPolicy("pol", kReaders);
  accounts["spiffe://c1/ns/default/sa/bookinfo"] = {"reader"};
  accounts["spiffe://c1/ns/default/sa/ops"] = {"admin"};
  const std::string reader = "spiffe://c1/ns/default/sa/bookinfo";
  const std::string ops = "spiffe://c1/ns/default/sa/ops";
  struct Case {
    const char* name;
    bool enforcing;
    Query q;
    bool authorized;
    std::string action;  // of the one access event
    std::string message;
  };
  const std::vector<Case> cases = {
      {"role allowed, rule allows the read", true, Q("reviews", {reader}), true, "authorized", ""},
      {"role allowed, no L7 rules", true, Q("reviews", {ops}, "DELETE"), true, "authorized", ""},
      {"role allowed, rule denies the write", true, Q("reviews", {reader}, "POST"), false,
       "unauthorized", "Unauthorized query POST for [/api/orders]"},
      {"permissive: the same write answered true, reported unauthorized", false,
       Q("reviews", {reader}, "POST"), true, "unauthorized",
       "Unauthorized query POST for [/api/orders]"},
      {"no role", true, Q("reviews", {"spiffe://c1/ns/default/sa/nobody"}), false, "unauthorized",
       "Client v1:productpage.c1.qvn has NO authorized role. Policy reviews-policy version 1: "
       "Client roles=[]"},
      {"no role, address inside an exception CIDR given as the adapter renders it", true,
       Q("reviews", {}, "GET", {"/x"}, "[10 9 3 4]"), true, "authorized",
       "Authorized Connection: Source IP Exception"},
      {"no role, address equal to an exception", true,
       Q("reviews", {}, "GET", {"/x"}, "192.168.1.7"), true, "authorized",
       "Authorized Connection: Source IP Exception"},
      {"no role, client named by a host name whose address is inside an exception", true,
       Q("reviews", {}, "GET", {"/x"}, "localhost"), true, "authorized",
       "Authorized Connection: Source IP Exception"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    attach->Init();
    attach->Insert("pol", 1, service, k.enforcing);
    auto [ok, err] = ctrl->Authorized(k.q);
    EXPECT_FALSE(err) << err.What();
    EXPECT_EQ(ok, k.authorized);
    EXPECT_EQ(Events(), (std::vector<std::pair<std::string, std::string>>{{k.action, k.message}}));
  }
}

// The adapter's paths are judged in the form the patterns are kept in, as the backend reads them.
TEST_F(AuthCtrlTest, PathsAreJudgedNormalised) {
  AddPolicy("pol", R"({"metadata":{"name":"p"},"spec":{"options":{"l7_protocol":"http"},
    "access":[{"roles":["reader"],"rules":{"l7_access":[{"resources":["/api/*","!/api/a//b*",
      "!/api/x/%7euser*","!/api/admin*","!/api/exact","!/api/caf%c3%a9*"],
      "actions":["READ"]}]}}]}})");
  accounts["sa"] = {"reader"};
  struct Case {
    const char* resource;
    bool enforcing;
    bool authorized;
  };
  const std::vector<Case> cases = {
      {"/api/orders", true, true},
      {"/api/orders?x=1", true, true},
      {"/api/a//b/c", true, false},
      {"/api/a/b", true, false},
      {"/api/x/%7Euser/p", true, false},
      {"/api/x/~user", true, false},
      {"/api/%61dmin", true, false},
      {"/api/x/../admin", true, false},
      // The sidecar forwards the path as written: a backend that does not normalise it would
      // read a denied prefix, so under enforcing the written form is judged too.
      {"/api/admin/../orders", true, false},
      {"/api/orders/../items", true, true},
      {"/api/admin/../orders", false, true},
      {"/api/exact?x", true, false},  // the path without its query is denied
      {"/api/caf%C3%A9", true, false},
      {"/api/a(b", true, true},
      {"/api/admin;x", true, false},  // parameters: refused under an enforcing attachment
      {"/api/;/admin", true, false},
      {"/api/x%2f..%2fadmin", true, false},
      {"/api/%zz", true, false},
      {"/api/admin;x", false, true},  // permissive: answered true
      {"/api/%zz", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.resource);
    attach->Init();
    attach->Insert("pol", 1, service, k.enforcing);
    auto [ok, err] = ctrl->Authorized(Q("reviews", {"sa"}, "GET", {k.resource}));
    EXPECT_FALSE(err) << err.What();
    EXPECT_EQ(ok, k.authorized);
    Events();
  }
}

TEST_F(AuthCtrlTest, AnswersWithoutADecisionSendNoEvent) {
  accounts["sa"] = {"reader"};
  struct Case {
    const char* name;
    std::function<void()> setup;
    Query q;
    bool authorized;
    std::string err;  // "" for none
  };
  const std::vector<Case> cases = {
      {"no cluster name yet", [&] { cluster = ""; }, Q("reviews", {"sa"}), false,
       "istio-server cluster name is unknown"},
      {"no policy attached", [] {}, Q("ratings", {"sa"}), true, ""},
      {"enforcing attachment of a policy missing from the table",
       [&] { attach->Insert("gone", 1, service, true); }, Q("reviews", {"sa"}), false,
       "failed to lookup policy gone"},
      {"permissive attachment of a policy missing from the table",
       [&] { attach->Insert("gone", 1, service, false); }, Q("reviews", {"sa"}), true,
       "failed to lookup policy gone"},
      {"enforcing attachment of a policy that does not decode",
       [&] {
         AddPolicy("bad", "{not json", 4);
         attach->Insert("bad", 4, service, true);
       },
       Q("reviews", {"sa"}), false, "second try also Failed to lookup policy bad version 4"},
      {"permissive attachment of a policy that does not decode",
       [&] {
         AddPolicy("bad", "{not json", 4);
         attach->Insert("bad", 4, service, false);
       },
       Q("reviews", {"sa"}), true, "second try also Failed to lookup policy bad version 4"},
      {"client address that is neither an IP address nor a host name (not looked up)",
       [&] {
         AddPolicy("pol", kReaders);
         attach->Insert("pol", 1, service, true);
       },
       Q("reviews", {"sa"}, "GET", {"/api/x"}, "db_1.example"), false,
       "failed to parse client source IP db_1.example"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cluster = "c1";
    attach->Init();
    k.setup();
    auto [ok, err] = ctrl->Authorized(k.q);
    EXPECT_EQ(ok, k.authorized);
    EXPECT_EQ(err ? err.What() : "", k.err);
    EXPECT_TRUE(Events().empty());
  }
}

TEST_F(AuthCtrlTest, PolicyFollowsTheLiveTableAndTheLowestIDDecides) {
  accounts["sa"] = {"reader"};
  const char* deny = R"({"spec":{"access":[{"roles":["writer"],"rules":{}}]}})";
  const char* allow = R"({"spec":{"access":[{"roles":["reader"],"rules":{}}]}})";
  AddPolicy("p", deny, 1);
  attach->Insert("p", 1, service, true);
  EXPECT_FALSE(ctrl->Authorized(Q("reviews", {"sa"})).first);
  AddPolicy("p", allow, 2);  // a new version is decoded at the next question
  EXPECT_TRUE(ctrl->Authorized(Q("reviews", {"sa"})).first);
  EXPECT_EQ(ctrl->PolicyObj("p").version, 2);

  // Two policies on the service: "a" (denies) sorts before "p" (allows).
  AddPolicy("a", deny, 1);
  attach->Insert("a", 1, service, true);
  EXPECT_FALSE(ctrl->Authorized(Q("reviews", {"sa"})).first);
}

TEST_F(AuthCtrlTest, RolesOfEveryAccountInOrder) {
  testing::LogCapture logs;
  AddPolicy("pol", kReaders);
  attach->Insert("pol", 1, service, true);
  accounts["a"] = {"x"};
  accounts["b"] = {"x", "reader"};
  EXPECT_TRUE(ctrl->Authorized(Q("reviews", {"a", "b"})).first);
  EXPECT_TRUE(logs.Wait("client roles: [{x 3 id-x} {x 3 id-x} {reader 3 id-reader}]"));
  EXPECT_TRUE(logs.Wait(R"(istio-server service account "b" corresponds to role reader)"));
  Events();

  // An account named again is the same account: its roles once; a role held through two accounts
  // twice. The access event carries the roles so, and the first resources of a long list.
  std::vector<std::string> resources;
  for (int i = 0; i < 40; i++) resources.push_back("/api/r" + std::to_string(i));
  EXPECT_TRUE(ctrl->Authorized(Q("reviews", {"b", "a", "b", "a"}, "GET", resources)).first);
  EXPECT_TRUE(logs.Wait("client roles: [{x 3 id-x} {reader 3 id-reader} {x 3 id-x}]"));
  auto e = events->try_recv();
  ASSERT_TRUE(e);
  const auto body = nlohmann::json::parse((*e)->EventJSON);
  EXPECT_EQ(body["Roles"].size(), 3u);
  const auto& shown = body["RequestData"]["QueryResources"];
  ASSERT_EQ(shown.size(), kShownEntries + 1);
  EXPECT_EQ(shown[0], "/api/r0");
  EXPECT_EQ(shown[kShownEntries], "...(24 more)");
}

// An access event waits in the queue for the controller: what it takes of the query's own texts
// (the client's name, the verb, the denied resources in its message) is cut short, so that a query
// near the message limit, in bytes the JSON writes six times over, makes no event of its size.
TEST_F(AuthCtrlTest, AccessEventsTakeBoundedTextsOfTheQuery) {
  AddPolicy("pol", kReaders);
  attach->Insert("pol", 1, service, true);
  accounts["a"] = {"reader"};
  const std::string bad(60'000, '\xff');
  Query unknown = Q("reviews", {"nobody"});
  unknown.ClientName = bad;
  std::vector<std::string> outside;
  for (int i = 0; i < 600; i++)
    outside.push_back("/other/<" + std::string(90, 'x') + std::to_string(i));
  Query denied = Q("reviews", {"a"}, std::string(60'000, '<'), outside);
  denied.ClientName = bad;
  for (const Query& q : {unknown, denied}) {
    EXPECT_FALSE(ctrl->Authorized(q).first);
    auto e = events->try_recv();
    ASSERT_TRUE(e);
    EXPECT_LT((*e)->EventJSON.size(), 64u << 10);
    const auto body = nlohmann::json::parse((*e)->EventJSON);
    const std::string name = body["SourceData"]["ContainerName"];
    EXPECT_NE(name.find("...(58986 more bytes)"), std::string::npos) << name.substr(0, 100);
    EXPECT_NE(body["AuthMessage"].get<std::string>().find("more bytes)"), std::string::npos);
  }
}

// The decision's lines show the query's texts escaped, so a name holding a line break forges no
// line; a query of thousands of service accounts writes a bounded number of lines; a query whose
// lines are off (the server writes those of a few queries a second) writes none.
TEST_F(AuthCtrlTest, LinesAreEscapedBoundedAndOnlyWhenAsked) {
  testing::LogCapture logs;
  AddPolicy("pol", kReaders);
  attach->Insert("pol", 1, service, true);
  const std::string forged = "\n2026/01/01 00:00:00 INFO [istio] forged";
  const std::string escaped = R"(\n2026/01/01 00:00:00 INFO [istio] forged)";
  Query q = Q("reviews", {"sa" + forged}, "GET" + forged, {"/other"});
  q.ClientName += forged;
  accounts["sa" + forged] = {"reader"};
  EXPECT_FALSE(ctrl->Authorized(q).first);
  q.ClientSrcIP = "10.0.0.1\x07";  // white space does not come through as it is
  EXPECT_FALSE(ctrl->Authorized(q).first);
  EXPECT_EQ(convertToCRUD("grpc", "x" + forged), "READ");
  std::string text = logs.Sync();
  EXPECT_EQ(text.find(forged), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  for (const std::string& shown : std::vector<std::string>{
           R"(ClientName:"productpage)" + escaped + R"(.c1.qvn")",
           R"(istio-server service account "sa)" + escaped + R"(" corresponds to role reader)",
           R"(unknown http verb "GET)" + escaped + R"(")",
           R"(Unauthorized query "GET)" + escaped + R"(" for ["/other"])",
           R"(istio-servery query {ClientSrcIP:"10.0.0.1")",
           R"(has l7parser request {RequestID:0 QueryType:"GET)" + escaped +
               R"(" QueryCRUDType:[READ] QueryResources:["/other"] Request:[] ExtraRoles:[] )"
               R"(UserTrustScores:[] DeviceTrustScores:[] AppTrustScores:[] Blob:<nil>})",
           R"(failed to parse client source IP "10.0.0.1\a")",
           R"(unknown verb "x)" + escaped,
       }) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
  // The access event keeps the texts as they came.
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, "Unauthorized query GET" + forged + " for [/other]");
  // A path that is not plain is refused before the rules, its line escaped too.
  EXPECT_FALSE(ctrl->Authorized(Q("reviews", {"sa" + forged}, "GET", {"/other" + forged})).first);
  EXPECT_TRUE(logs.Wait(R"(path "/other)" + escaped + R"(" is not plain)"));
  Events();

  // An account named 20,000 times is one account: its lines once, one role. 64 service accounts,
  // each holding a role: 16 lines for them and one with the count; the lists in the query's lines
  // and the decision's message cut short too.
  const auto count = [](const std::string& in, const std::string& part) {
    size_t n = 0;
    for (size_t at = in.find(part); at != std::string::npos; at = in.find(part, at + 1)) n++;
    return n;
  };
  accounts["sa"] = {"x"};
  size_t mark = logs.Sync().size();
  EXPECT_FALSE(ctrl->Authorized(Q("reviews", std::vector<std::string>(20'000, "sa"))).first);
  text = logs.Sync().substr(mark);
  EXPECT_EQ(count(text, "istio-server service account"), 2u) << text.substr(0, 4000);
  EXPECT_NE(text.find(R"(ClientIdentity:["sa"])"), std::string::npos) << text.substr(0, 4000);
  auto decided = Events();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_NE(decided[0].second.find("Client roles=[{x 3 id-x}]"), std::string::npos)
      << decided[0].second;
  std::vector<std::string> distinct;
  for (size_t i = 0; i < kMaxIdentities; i++) {
    distinct.push_back("sa-" + std::to_string(i));
    accounts[distinct.back()] = {"x"};
  }
  mark = logs.Sync().size();
  EXPECT_FALSE(ctrl->Authorized(Q("reviews", distinct)).first);
  text = logs.Sync().substr(mark);
  EXPECT_EQ(count(text, "istio-server service account"), 16u) << text.substr(0, 4000);
  EXPECT_NE(text.find("istio-server 112 more service account lines of the query left out"),
            std::string::npos);
  EXPECT_NE(text.find(R"("sa-15" ...(48 more)])"), std::string::npos);
  EXPECT_NE(text.find(R"({x 3 id-x} ...(48 more)])"), std::string::npos);
  decided = Events();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_NE(decided[0].second.find("{x 3 id-x} ...(48 more)]"), std::string::npos)
      << decided[0].second;
  const Query many = Q("reviews", distinct);
  // One account more, or more bytes of them, is refused with the decision's error.
  distinct.push_back("sa-64");
  auto refused = ctrl->Authorized(Q("reviews", distinct));
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second.What(),
            "query names more than 64 service accounts or 16384 bytes of them");
  refused = ctrl->Authorized(Q("reviews", {std::string(kMaxIdentityBytes / 2, 'a'),
                                           std::string(kMaxIdentityBytes / 2 + 1, 'b')}));
  EXPECT_FALSE(refused.first);
  EXPECT_TRUE(refused.second);
  EXPECT_TRUE(Events().empty());

  // The query's lines off: the same decisions and events, and no line of the decision, of the
  // proxy's role and rule checks or of the access events; error lines only while the error budget
  // lasts.
  const auto lines = [](const std::string& in, const std::string& tag) {
    size_t n = 0;
    for (size_t at = 0; at < in.size();) {
      const size_t end = std::min(in.find('\n', at), in.size());
      const std::string line = in.substr(at, end - at);
      if (line.starts_with(tag) && line.find("--sync") == std::string::npos) n++;
      at = end + 1;
    }
    return n;
  };
  // A role that matches and a rule that refuses the write.
  const Query matching = Q("reviews", {"sa" + forged}, "PUT");
  Query badVerb = q;
  badVerb.ClientSrcIP = "10.0.0.1";
  int budget = 1;
  const DecisionLines off{false, [&] { return budget-- > 0; }};
  mark = logs.Sync().size();
  EXPECT_FALSE(ctrl->Authorized(many, off).first);
  EXPECT_FALSE(ctrl->Authorized(matching, off).first);
  EXPECT_FALSE(ctrl->Authorized(badVerb, off).first);  // its error line takes the budget
  EXPECT_FALSE(ctrl->Authorized(q, off).first);        // its error line finds it spent
  EXPECT_TRUE(ctrl->Authorized(Q("unattached", {"sa"}), off).first);
  EXPECT_EQ(Events().size(), 3u);
  text = logs.Sync().substr(mark);
  EXPECT_EQ(lines(text, "INFO") + lines(text, "WARN"), 0u) << text;
  EXPECT_EQ(lines(text, "EROR"), 1u) << text;
  EXPECT_NE(text.find("istio-server unknown http verb"), std::string::npos) << text;
  // With its lines on, the matching query has them.
  mark = logs.Sync().size();
  EXPECT_FALSE(ctrl->Authorized(matching).first);
  text = logs.Sync().substr(mark);
  EXPECT_EQ(Events().size(), 1u);
  for (const char* part : {"role reader matches policy rule", "violates L7 policy rules",
                           "Sending current access event", "Generated security event"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

// A local client flooding the listener with queries writes a bounded number of lines at any level:
// the lines of the decision, of the proxy's role and rule checks and of the access events for a few
// queries a second, error lines a few a second, each time with one line counting the others. Above
// the info level the error lines are still written.
TEST_F(AuthCtrlTest, AFloodOfQueriesThroughTheListenerWritesBoundedLines) {
  AddPolicy("pol", kReaders);
  attach->Insert("pol", 1, service, true);
  accounts["sa"] = {"reader"};
  // A role that matches and a rule that refuses the write; a verb that is no HTTP method (read,
  // which the rule allows, after an error line).
  const Query refused = Q("reviews", {"sa"}, "PUT");
  const Query badVerb = Q("reviews", {"sa"}, "FETCH");
  Limits limits;
  limits.queryLinesPerSecond = 4;
  limits.errorLinesPerSecond = 4;
  constexpr int kQueries = 2000;
  const auto count = [](const std::string& in, const std::string& part) {
    size_t n = 0;
    for (size_t at = in.find(part); at != std::string::npos; at = in.find(part, at + 1)) n++;
    return n;
  };
  for (const log::Level level : {log::Level::Info, log::Level::Warning}) {
    SCOPED_TRACE(std::string(log::LevelTag(level)));
    if (level > log::Level::Info) log::Main().RemoveFilter("stdout");
    std::string text;
    double seconds = 0;
    {
      testing::LogCapture logs(level);
      auto server = std::make_shared<Server>(
          "tcp", "127.0.0.1:0", std::shared_ptr<Authorizeder>(std::shared_ptr<void>(), ctrl.get()),
          limits);
      std::thread runner([&] { (void)server->ListenAndServe(); });
      const std::string addr = server->Bound().get();
      ASSERT_FALSE(addr.empty());
      auto conn = parapet::Conn::Dial(addr, std::chrono::seconds(5));
      ASSERT_FALSE(conn.err) << conn.err.What();
      conn.value->SetReadDeadline(parapet::Conn::In(std::chrono::seconds(30)));
      parapet::RecordEncoder enc(*conn.value);
      parapet::RecordDecoder dec(*conn.value);
      const auto start = std::chrono::steady_clock::now();
      std::thread sender([&] {
        for (int i = 0; i < kQueries; i++)
          if (enc.Encode(i % 2 ? badVerb : refused)) return;
      });
      for (int i = 0; i < kQueries; i++) {
        Response r;
        ASSERT_FALSE(dec.Decode(r)) << i;
        EXPECT_EQ(r, (Response{i % 2 == 1, 0})) << i;  // an unknown verb reads
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      sender.join();
      EXPECT_TRUE(logs.Wait("error lines left out"));
      if (level == log::Level::Info) {
        EXPECT_TRUE(logs.Wait("queries left out"));
      }
      server->Quit();
      runner.join();
      text = logs.Sync();
    }
    if (level > log::Level::Info) nk::testing::StartupMainLog();
    Events();
    // The budget's seconds the flood (and the counting lines after it) can reach.
    const size_t windows = static_cast<size_t>(seconds) + 3;
    const size_t queries = limits.queryLinesPerSecond * windows;
    const size_t errors = limits.errorLinesPerSecond * windows;
    EXPECT_GE(count(text, "istio-server unknown http verb"), 1u) << text;
    EXPECT_LE(count(text, "istio-server unknown http verb"), errors) << text;
    // A refused query writes a handful of lines of the proxy's checks, and one of its event.
    EXPECT_LE(count(text, "PROXY ["), 8 * queries) << text.substr(0, 8000);
    EXPECT_LE(count(text, "Sending current access event"), queries) << text.substr(0, 8000);
    EXPECT_LE(count(text, "Generated security event"), queries) << text.substr(0, 8000);
    if (level == log::Level::Info) {
      EXPECT_GE(count(text, "violates L7 policy rules"), 1u) << text.substr(0, 8000);
      EXPECT_GE(count(text, "Sending current access event"), 1u) << text.substr(0, 8000);
    }
  }
}

TEST(ConvertToCRUD, Table) {
  testing::LogCapture logs;
  struct Case {
    const char* protocol;
    const char* verb;
    const char* crud;
    const char* error;  // the error line, or ""
  };
  const Case cases[] = {
      {"http", "GET", "READ", ""},
      {"HTTP", "POST", "CREATE", ""},
      {"http", "put", "UPDATE", ""},
      {"Http", "PATCH", "UPDATE", ""},
      {"http", "DELETE", "DELETE", ""},
      {"http", "HEAD", "READ", R"(unknown http verb "HEAD")"},
      {"grpc", "Read", "READ", ""},
      {"grpc", "create", "CREATE", ""},
      {"kafka", "DELETE", "DELETE", ""},
      {"tcp", "update", "UPDATE", ""},
      {"grpc", "get", "READ", R"(unknown verb "get")"},
      {"https", "post", "READ", R"(unknown verb "post")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.protocol) + " " + k.verb);
    EXPECT_EQ(convertToCRUD(k.protocol, k.verb), k.crud);
    if (*k.error) {
      EXPECT_TRUE(logs.Wait(std::string("istio-server ") + k.error));
    }
  }
}

TEST(SanitizeIP, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"[10 0 0 1]", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {" [ 10  0 0\t1 ] ", "10.0.0.1"},
      {"", ""},
      {"[]", ""},
      {"fe80::1", "fe80::1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeIP(in), out) << in;
}

// A name's answer is kept: the later calls are answered from the table without a lookup.
TEST(ClientNames, AnswersAreKept) {
  ClientNames names({});
  for (int i = 0; i < 3; i++) {
    auto a = names.Address("localhost");
    ASSERT_TRUE(a) << "call " << i;
    EXPECT_EQ(a->to_string(), "127.0.0.1");
  }
  EXPECT_EQ(names.Started(), 1u);
}

// In a network namespace of its own: a failed lookup (no name server listens) is kept too. Then
// lookups that hang (the name server takes the queries and never answers): every slot taken, a new
// name is refused without a lookup; a name whose lookup runs is refused without a second. Run in a
// child of its own: the namespaces need a single thread.
void HangingLookups() {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
  char conf[] = "/tmp/nk-resolv-XXXXXX";
  const int fd = mkstemp(conf);
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("resolver file");
  }
  close(fd);
  if (mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail("bind resolv.conf");
  unlink(conf);
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("lo up");
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  ClientNames::Limits limits;
  limits.lookups = 2;
  limits.wait = std::chrono::milliseconds(50);
  ClientNames names(limits);
  if (names.Address("gone.test")) fail("gone.test answered");
  for (int i = 0; i < 500 && names.InFlight() > 0; i++) usleep(10'000);
  if (names.InFlight() != 0) fail("a refused lookup still running");
  if (names.Address("gone.test") || names.Started() != 1) fail("failure not kept");

  if (bind(s, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) fail("bind :53");
  if (names.Address("a.hang.test") || names.Address("b.hang.test")) fail("answered");
  if (names.Started() != 3 || names.InFlight() != 2) fail("two lookups running");
  if (names.Address("c.hang.test")) fail("third answered");
  if (names.Address("a.hang.test")) fail("first again answered");
  if (names.Started() != 3) fail("a lookup started with every slot taken");
  std::_Exit(0);
}

TEST(ClientNames, EverySlotTakenRefusesWithoutALookup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HangingLookups(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nk::istio::server
