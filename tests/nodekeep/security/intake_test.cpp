// The security-message intake: payload decoding, single messages, transactions and their fixed
// order, deletes, policy and attachment reconciliation with its events, the fail-open switch.

#include "nodekeep/security/intake.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "tests/nodekeep/log_capture.h"
#include "tests/nodekeep/security/world.h"

namespace nk::nodekeep::security {
namespace {

using common::ATTACH_POLICY_TYPE;
using common::DELETE_TYPE;
using common::POLICY_TYPE;
using common::SecurityDeleteMessageInfo;
using common::TRUSTSCORE_TYPE;
using testing::Attach;
using testing::Event;
using testing::Policy;
using testing::World;
using Strings = std::vector<std::string>;

template <class T>
std::string Decodes(const std::string& payload, T& out) {
  auto r = DecodePayload<T>(common::RawJSON{payload});
  if (r.err) return r.err.What();
  out = *r.value;
  return "";
}

TEST(DecodePayload, KeysTypesAndNulls) {
  {
    common::SecurityPoliciesInfo p;
    // Keys without regard to case, the exact one preferred; unknown keys ignored.
    EXPECT_EQ(Decodes(R"({"policyid":"p1","POLICYVERSION":7,"extra":[1,2],"PolicyName":"n"})", p),
              "");
    EXPECT_EQ(p.PolicyID, "p1");
    EXPECT_EQ(p.PolicyVersion, 7);
    EXPECT_EQ(Decodes(R"({"policyid":"lower","PolicyID":"exact"})", p), "");
    EXPECT_EQ(p.PolicyID, "exact");
    // A null field leaves the field empty.
    p = {};
    EXPECT_EQ(Decodes(R"({"PolicyID":null,"PolicyVersion":null,"PolicyName":"x"})", p), "");
    EXPECT_EQ(p.PolicyID, "");
    EXPECT_EQ(p.PolicyName, "x");
  }
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  const Case policyCases[] = {
      {"text for an integer", R"({"PolicyVersion":"7"})", false},
      {"integer for a text", R"({"PolicyID":7})", false},
      {"fraction for an integer", R"({"PolicyVersion":1.5})", false},
      {"64-bit integer", R"({"PolicyVersion":9223372036854775807})", true},
      {"beyond 64 bits", R"({"PolicyVersion":9223372036854775808})", false},
      {"null payload", "null", false},
      {"null payload with blanks", " \n null ", false},
      {"absent payload", "", false},
      {"not JSON", "{", false},
      {"an array", "[]", false},
      {"empty object", "{}", true},
      // The parsed form of a payload must stay within a bound of its bytes: refused before it
      // is parsed, whatever key holds it.
      {"unknown key nested as deep as allowed",
       R"({"PolicyID":"p","x":)" + std::string(9999, '[') + std::string(9999, ']') + "}", true},
      {"unknown key nested too deep",
       R"({"PolicyID":"p","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}", false},
      {"unclosed nesting of the whole message", std::string(8 << 20, '['), false},
      {"a list of too many elements",
       R"({"PolicyID":"p","x":[0)" +
           [] {
             std::string s;
             for (int i = 0; i < 5 << 20; i++) s += ",0";
             return s;
           }() +
           "]}",
       false},
      {"brackets inside a text do not count",
       R"({"PolicyID":")" + std::string(20000, '[') + R"("})", true},
  };
  for (const auto& c : policyCases) {
    SCOPED_TRACE(c.name);
    common::SecurityPoliciesInfo p;
    EXPECT_EQ(Decodes(c.payload, p).empty(), c.ok);
  }
  const Case scoreCases[] = {
      {"in range", R"({"TrustID":"u","Score":2147483647})", true},
      {"above 32 bits", R"({"TrustID":"u","Score":2147483648})", false},
      {"below 32 bits", R"({"TrustID":"u","Score":-2147483649})", false},
      {"negative in range", R"({"TrustID":"u","score":-5})", true},
  };
  for (const auto& c : scoreCases) {
    SCOPED_TRACE(c.name);
    common::TrustScoreInfo t;
    EXPECT_EQ(Decodes(c.payload, t).empty(), c.ok);
  }
  SecurityDeleteMessageInfo d;
  EXPECT_EQ(Decodes(R"({"deltype":12,"trustid":"u"})", d), "");
  EXPECT_EQ(d.DelType, common::TRUSTSCORE_TYPE);
  EXPECT_EQ(d.TrustID, "u");
  common::SecurityTransactionInfo t;
  EXPECT_NE(Decodes(R"({"TransactionType":true})", t), "");
}

TEST(Intake, BadPayloadsAreDroppedAndTheIntakeGoesOn) {
  World w;
  nk::testing::LogCapture logs;
  w.SendRaw(POLICY_TYPE, R"({"PolicyID":5})");
  w.SendRaw(ATTACH_POLICY_TYPE, "null");
  w.SendRaw(TRUSTSCORE_TYPE, "");
  w.SendRaw(common::SecurityMessageType(99), "{}");
  w.SendRaw(common::CSR_TYPE, "junk");
  w.Send(POLICY_TYPE, Policy("p1", 1));
  EXPECT_EQ(w.Taken(1), Strings{"USER_PROXY_SECURITY_POLICIES_INFO p1"});
  std::string text = logs.Sync();
  EXPECT_NE(text.find(R"(: error in json unmarshaling: {"PolicyID":5})"), std::string::npos);
  EXPECT_NE(text.find("received security message of type SecurityMessageType(99)"),
            std::string::npos);
  EXPECT_EQ(w.intake.Attachments().AllAttachments().size(), 0u);
}

// A role's spec is the controller's JSON text: the "received role" line shows its start and the
// count of the bytes left out, however many service accounts it names.
TEST(Intake, TheReceivedRoleLineCutsALongSpec) {
  World w;
  nk::testing::LogCapture logs;
  std::string spec = R"({"metadata":{"name":"big"},"spec":{"service_account":[)";
  for (int i = 0; i < 20000; i++) spec += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
  spec += "]}}";
  common::SecurityRoleInfo big{"r-big", "big", spec};
  big.RoleVersion = 3;
  w.Send(common::ROLE_TYPE, big);
  w.Send(common::ROLE_TYPE, common::SecurityRoleInfo{"r-small", "small", R"({"spec":{}})"});
  const std::string text = logs.Sync();
  const size_t at = text.find("received role {RoleID:r-big RoleName:big RoleSpec:");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_LT(line.size(), 3000u);
  EXPECT_NE(line.find(spec.substr(0, 1000)), std::string::npos);
  EXPECT_NE(line.find(" more bytes) CreatedBy:"), std::string::npos) << line;
  EXPECT_NE(line.find("RoleVersion:3}"), std::string::npos) << line;
  EXPECT_NE(text.find(R"(received role {RoleID:r-small RoleName:small RoleSpec:{"spec":{}} )"),
            std::string::npos);
  // No other line (the role's processing included) carries the whole spec.
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) EXPECT_LT(l.size(), 4000u) << l.substr(0, 200);
}

TEST(Intake, ATransactionAppliesInItsOrderWithTheDeletesLast) {
  World w;
  w.dir.Add("c1", "s1");
  // Before: a score that the transaction does not carry, and one that it deletes.
  w.Send(TRUSTSCORE_TYPE, common::TrustScoreInfo{"Device", "kept", 50});
  w.Send(TRUSTSCORE_TYPE, common::TrustScoreInfo{"Device", "gone", 50});
  w.Marker("BEGIN");
  w.Send(common::ROLE_TYPE, common::SecurityRoleInfo{"r1"});
  w.Send(POLICY_TYPE, Policy("p1", 3));
  w.Send(POLICY_TYPE, Policy("p2", 1));
  w.Send(ATTACH_POLICY_TYPE, Attach("p1", "s1", "TRUE"));
  w.Send(common::REGISTERED_SERVICE_TYPE, common::RegisteredServiceInfo{"s1"});
  w.Send(TRUSTSCORE_TYPE, common::TrustScoreInfo{"EndUser", "u1", 90});
  SecurityDeleteMessageInfo delPolicy{POLICY_TYPE, "p2"};
  SecurityDeleteMessageInfo delScore{TRUSTSCORE_TYPE};
  delScore.TrustID = "gone";
  w.Send(DELETE_TYPE, delPolicy);
  w.Send(DELETE_TYPE, delScore);
  w.Send(common::ROLE_BINDING_TYPE, common::SecurityRoleBindingInfo{"r1"});
  common::CACertInfo ca{"PEM", "cluster-a"};
  w.Send(common::CACERT_TYPE, ca);
  // Staged, not applied; the CA at once.
  EXPECT_EQ(w.cas, Strings{"cluster-a"});
  EXPECT_TRUE(w.rest.calls.empty());
  EXPECT_TRUE(w.intake.Policies().GetAll().empty());
  EXPECT_TRUE(w.Events().empty());

  w.Marker("END");
  EXPECT_EQ(w.Words(1), Strings{"SecurityEndTransaction"});
  EXPECT_EQ(w.rest.calls, (Strings{"end roles 1", "end services 1"}));
  // The policy and its delete: the delete comes last, so p2 is gone.
  auto taken = w.Taken(3);
  std::sort(taken.begin(), taken.begin() + 2);
  EXPECT_EQ(taken,
            (Strings{"USER_PROXY_SECURITY_POLICIES_INFO p1", "USER_PROXY_SECURITY_POLICIES_INFO p2",
                     "USER_PROXY_SECURITY_DELETE_MESSAGE_INFO p2"}));
  EXPECT_TRUE(w.intake.Policies().Get(std::string("p1")).second);
  EXPECT_FALSE(w.intake.Policies().Get(std::string("p2")).second);
  auto on = w.intake.Attachments().Policies("s1");
  EXPECT_EQ(on.ids, Strings{"p1"});
  EXPECT_EQ(on.versions, std::vector<int64_t>{3});
  EXPECT_EQ(on.enforcing, std::vector<bool>{true});
  EXPECT_FALSE(w.intake.TrustScores().Get("gone").err.What().empty());
  EXPECT_TRUE(w.intake.TrustScores().Get("kept").err.What().empty());
  EXPECT_TRUE(w.intake.TrustScores().Get("u1").err.What().empty());
  EXPECT_EQ(w.Events(), (std::vector<Event>{{"policy", "affix", "p1", "s1", "TRUE", "c1", 3}}));
  // The transaction is closed: what comes now is applied at once.
  w.Send(TRUSTSCORE_TYPE, common::TrustScoreInfo{"Device", "after", 50});
  EXPECT_TRUE(w.intake.TrustScores().Get("after").err.What().empty());
}

// After a reconnect the ended connection's receiver may still be handing in its last message
// when the next one's starts: each message is handled whole, one at a time (run under TSan).
TEST(Intake, TwoReceiversHandInOneMessageAtATime) {
  World w;
  auto feed = [&w](const std::string& side) {
    for (int i = 0; i < 50; i++) {
      w.Marker("BEGIN");
      w.Send(TRUSTSCORE_TYPE, common::TrustScoreInfo{"Device", side + std::to_string(i), 50});
      w.Marker("END");
    }
  };
  std::thread a(feed, "a"), b(feed, "b");
  a.join();
  b.join();
  // Each side's last message closes whatever transaction is open: what comes now is applied at
  // once.
  w.Send(TRUSTSCORE_TYPE, common::TrustScoreInfo{"Device", "after", 50});
  EXPECT_TRUE(w.intake.TrustScores().Get("after").err.What().empty());
}

TEST(Intake, MarkersAndTheirEdges) {
  {
    SCOPED_TRACE("BEGIN P BEGIN Q END applies only Q");
    World w;
    w.Marker("BEGIN");
    w.Send(POLICY_TYPE, Policy("P", 1));
    w.Marker("BEGIN");
    w.Send(POLICY_TYPE, Policy("Q", 1));
    w.Marker("END");
    EXPECT_EQ(w.Words(1), Strings{"SecurityEndTransaction"});
    EXPECT_EQ(w.Taken(1), Strings{"USER_PROXY_SECURITY_POLICIES_INFO Q"});
    EXPECT_EQ(w.intake.Policies().GetAll().size(), 1u);
  }
  {
    SCOPED_TRACE("END without BEGIN");
    World w;
    w.Send(POLICY_TYPE, Policy("P", 1));
    nk::testing::LogCapture logs;
    w.Marker("END");
    EXPECT_EQ(w.Words(1), Strings{"SecurityEndTransaction"});
    EXPECT_EQ(logs.Count("end transaction:"), 0);
    EXPECT_EQ(w.intake.Policies().GetAll().size(), 1u);  // nothing was reconciled
  }
  {
    SCOPED_TRACE("lower-case begin is an unknown marker");
    World w;
    nk::testing::LogCapture logs;
    w.Marker("begin");
    EXPECT_EQ(logs.Count("unknown security message type 6"), 1);
    w.Send(POLICY_TYPE, Policy("P", 1));  // applied at once
    EXPECT_EQ(w.Taken(1), Strings{"USER_PROXY_SECURITY_POLICIES_INFO P"});
  }
  {
    SCOPED_TRACE("an empty transaction withdraws every policy and keeps scores");
    World w;
    w.dir.Add("c1", "s1");
    w.Send(POLICY_TYPE, Policy("P", 1));
    w.Send(ATTACH_POLICY_TYPE, Attach("P", "s1", "true"));
    w.Send(TRUSTSCORE_TYPE, common::TrustScoreInfo{"Device", "d", 1});
    w.Taken(1);
    w.Events();
    w.Marker("BEGIN");
    w.Marker("END");
    EXPECT_EQ(w.Taken(1), Strings{"USER_PROXY_SECURITY_DELETE_MESSAGE_INFO P"});
    EXPECT_TRUE(w.intake.Attachments().AllAttachments().empty());
    EXPECT_EQ(w.Events(), (std::vector<Event>{{"policy", "unfix", "P", "s1", "TRUE", "c1", 0}}));
    EXPECT_TRUE(w.intake.TrustScores().Get("d").err.What().empty());
  }
  {
    SCOPED_TRACE(
        "deletes are never merged: one sent again and again in a transaction is applied, and "
        "sends its events, as often as it came");
    World w;
    w.dir.Add("c1", "s1");
    w.Send(ATTACH_POLICY_TYPE, Attach("P", "s1", "true"));
    w.Send(ATTACH_POLICY_TYPE, Attach("Q", "s1", "true"));
    w.Events();
    w.Marker("BEGIN");
    w.Send(ATTACH_POLICY_TYPE, Attach("P", "s1", "true"));
    w.Send(ATTACH_POLICY_TYPE, Attach("Q", "s1", "true"));
    SecurityDeleteMessageInfo d{ATTACH_POLICY_TYPE, "P"};
    d.ServiceID = "s1";
    constexpr int kRepeats = 500;  // within the event queue's room
    for (int i = 0; i < kRepeats; i++) {
      d.DeletedAt = i;
      w.Send(DELETE_TYPE, d);
    }
    w.Marker("END");
    w.Words(1);
    auto ev = w.Events();
    EXPECT_EQ(
        std::count(ev.begin(), ev.end(), Event{"policy", "unfix", "P", "s1", "TRUE", "c1", 0}),
        kRepeats);
    EXPECT_EQ(w.intake.Attachments().Policies("s1").ids, Strings{"Q"});
  }
}

TEST(Intake, PolicyVersionsAndEvents) {
  World w;
  w.dir.Add("c1", "s1");
  w.dir.Add("c2", "s1");
  nk::testing::LogCapture logs;
  // An attachment before its policy: version 0.
  w.Send(ATTACH_POLICY_TYPE, Attach("p", "s1", "yes"));
  EXPECT_EQ(logs.Count("Policy p doesn't exist!"), 1);
  EXPECT_EQ(logs.Count("invalid TRUE/FALSE value yes"), 1);
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (Event{"policy", "affix", "p", "s1", "FALSE", "c1", 0}));
  // The policy with a new version: affix events with it, again on every re-send.
  for (int i = 0; i < 2; i++) {
    w.Send(POLICY_TYPE, Policy("p", 4));
    ev = w.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], (Event{"policy", "affix", "p", "s1", "FALSE", "c2", 4}));
  }
  // Attached again, the version is recorded; the same version then sends nothing.
  w.Send(ATTACH_POLICY_TYPE, Attach("p", "s1", "TRUE"));
  EXPECT_EQ(w.Events().size(), 2u);
  w.Send(POLICY_TYPE, Policy("p", 4));
  EXPECT_TRUE(w.Events().empty());
  EXPECT_EQ(w.Taken(3).size(), 3u);
}

TEST(Intake, DeletesByKind) {
  World w;
  w.dir.Add("c1", "s1");
  w.dir.services["s1"].push_back("vanished");
  w.Send(ATTACH_POLICY_TYPE, Attach("p", "s1", "TRUE"));
  w.Events();
  nk::testing::LogCapture logs;
  SecurityDeleteMessageInfo d{ATTACH_POLICY_TYPE, "p"};
  d.ServiceID = "s1";
  w.Send(DELETE_TYPE, d);
  EXPECT_EQ(w.Events(), (std::vector<Event>{{"policy", "unfix", "p", "s1", "TRUE", "c1", 0}}));
  EXPECT_EQ(logs.Count("PCTRL no container ID=vanished"), 1);
  EXPECT_TRUE(w.intake.Attachments().Policies("s1").ids.empty());
  d.ServiceID = "none";
  w.Send(DELETE_TYPE, d);
  EXPECT_EQ(logs.Count("PCTRL no containers for service ID=none"), 1);
  // A policy delete is forwarded even when the agent does not hold the policy.
  w.Send(DELETE_TYPE, SecurityDeleteMessageInfo{POLICY_TYPE, "unknown"});
  EXPECT_EQ(w.Taken(1), Strings{"USER_PROXY_SECURITY_DELETE_MESSAGE_INFO unknown"});
  SecurityDeleteMessageInfo role{common::ROLE_TYPE};
  role.RoleID = "r";
  w.Send(DELETE_TYPE, role);
  SecurityDeleteMessageInfo svc{common::REGISTERED_SERVICE_TYPE};
  svc.ServiceID = "s9";
  w.Send(DELETE_TYPE, svc);
  EXPECT_EQ(w.rest.calls, (Strings{"delete role r", "delete service s9"}));
  w.Send(DELETE_TYPE, SecurityDeleteMessageInfo{common::CSR_TYPE});
  EXPECT_EQ(logs.Count("unhandled security delete type CSR_TYPE"), 1);
}

// Attachments before and after a transaction, with the events the transaction sends.
TEST(Intake, AttachmentReconciliation) {
  struct Case {
    const char* name;
    std::vector<common::SecurityAttachPolicyInfo> before, after;
    std::vector<Event> events;  // in order: unfix for every pair dropped, then affix for all sent
  };
  const Case cases[] = {
      {"unchanged: no unfix, affix again",
       {Attach("p", "s1", "TRUE")},
       {Attach("p", "s1", "TRUE")},
       {{"policy", "affix", "p", "s1", "TRUE", "c1", 0}}},
      {"dropped pair",
       {Attach("p", "s1", "TRUE"), Attach("q", "s2", "FALSE")},
       {Attach("p", "s1", "TRUE")},
       {{"policy", "unfix", "q", "s2", "TRUE", "c2", 0},
        {"policy", "affix", "p", "s1", "TRUE", "c1", 0}}},
      {"flag alone changed: not detached",
       {Attach("p", "s1", "TRUE")},
       {Attach("p", "s1", "false")},
       {{"policy", "affix", "p", "s1", "FALSE", "c1", 0}}},
      {"colon in identifiers: two attachments",
       {Attach("a:b", "s1", "TRUE"), Attach("a", "b:s1", "TRUE")},
       {Attach("a", "b:s1", "TRUE")},
       {{"policy", "unfix", "a:b", "s1", "TRUE", "c1", 0}}},
      {"nothing sent",
       {Attach("p", "s2", "TRUE")},
       {},
       {{"policy", "unfix", "p", "s2", "TRUE", "c2", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.dir.Add("c1", "s1");
    w.dir.Add("c2", "s2");
    for (const auto& a : c.before) w.Send(ATTACH_POLICY_TYPE, a);
    w.Events();
    w.Marker("BEGIN");
    for (const auto& a : c.after) w.Send(ATTACH_POLICY_TYPE, a);
    w.Marker("END");
    EXPECT_EQ(w.Events(), c.events);
    std::vector<PolicyAttachment> want;
    for (const auto& a : c.after)
      want.push_back({a.PolicyID, a.ServiceID, toBool(a.Enabled).value});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(w.intake.Attachments().AllAttachments(), want);
  }
}

TEST(Intake, PolicyReconciliationSendsOnlyWhatChanged) {
  World w;
  w.Send(POLICY_TYPE, Policy("same", 1));
  w.Send(POLICY_TYPE, Policy("changed", 1));
  w.Send(POLICY_TYPE, Policy("dropped", 1));
  w.Taken(3);
  w.Marker("BEGIN");
  w.Send(POLICY_TYPE, Policy("same", 1));
  auto changed = Policy("changed", 1);
  changed.Description = "only the description";
  w.Send(POLICY_TYPE, changed);
  w.Send(POLICY_TYPE, Policy("new", 1));
  w.Marker("END");
  auto taken = w.Taken(3);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (Strings{"USER_PROXY_SECURITY_DELETE_MESSAGE_INFO dropped",
                            "USER_PROXY_SECURITY_POLICIES_INFO changed",
                            "USER_PROXY_SECURITY_POLICIES_INFO new"}));
  EXPECT_EQ(w.intake.Policies().GetAll().size(), 3u);
}

TEST(Intake, FailOpenMakesEveryAttachmentPermissiveOnce) {
  World w;
  w.dir.Add("c1", "s1");
  w.Send(ATTACH_POLICY_TYPE, Attach("p", "s1", "TRUE"));
  w.Send(ATTACH_POLICY_TYPE, Attach("q", "s1", "FALSE"));
  w.Events();
  w.intake.SetAllPoliciesToPermissive();
  EXPECT_EQ(w.Events(), (std::vector<Event>{{"policy", "affix", "p", "s1", "FALSE", "c1", 0}}));
  EXPECT_EQ(w.intake.Attachments().Policies("s1").enforcing, (std::vector<bool>{false, false}));
  w.intake.SetAllPoliciesToPermissive();
  EXPECT_TRUE(w.Events().empty());
}

}  // namespace
}  // namespace nk::nodekeep::security
