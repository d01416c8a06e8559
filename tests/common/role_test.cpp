// Roles: the matching of containers and users, and the role table's bookkeeping across single
// changes and full reloads.

#include "common/role/role.h"

// g++ 12 sees an overlapping copy in the inlined joins of texts below that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "common/jsonform.h"
#include "log/log.h"
#include "testing/heapcount/heapcount.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::common::role {
namespace {

using Strings = std::vector<std::string>;

ContainerEventsInfo Rec(const std::string& id, const std::string& repo, const std::string& tag,
                        std::map<std::string, std::string> labels = {}) {
  ContainerEventsInfo r;
  r.ContainerID = id;
  r.ContainerName = id;
  r.Repo = repo;
  r.Tag = tag;
  r.Labels = std::move(labels);
  return r;
}

InfoPtr Role(const std::string& name, std::function<void(Spec&)> f) {
  auto i = std::make_shared<Info>();
  i->Metadata.Name = name;
  f(i->Spec);
  return i;
}

TEST(RoleMatch, WildPatterns) {
  struct Case {
    std::string pattern, value;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"", "", false},
                                         {"", "x", false},
                                         {"*", "", true},
                                         {"**", "anything", true},
                                         {"*gin*", "nginx", true},
                                         {"*gin*", "apache", false},
                                         {"ng*", "nginx", true},
                                         {"ng*", "Nginx", false},
                                         {"*nx", "nginx", true},
                                         {"nginx", "nginx", true},
                                         {"nginx", "nginx2", false}}) {
    EXPECT_EQ(stringWildMatch(c.pattern, c.value), c.want) << c.pattern << " ~ " << c.value;
  }
}

TEST(RoleMatch, RepoTagPatterns) {
  struct Case {
    std::string pattern, repo, tag;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"nginx", "nginx", "1.25", true},  // repository alone: every tag
           {":1.2*", "redis", "1.2.7", true},
           {":1.2*", "redis", "1.3", false},
           {"reg:5000/app", "reg:5000/app", "2.0", true},  // the port is not a tag
           {"reg:5000/app:1.0", "reg:5000/app", "1.0", true},
           {"reg:5000/app:1.0", "reg:5000/app", "2.0", false},
           {"reg:5000/*:1.*", "reg:5000/api", "1.4", true},
           {"*/app", "reg:5000/app", "x", true},
           {"nginx:", "nginx", "anything", true},  // empty tag piece: "*"
           {"", "nginx", "1", false},
       }) {
    RepoTagList list = {c.pattern};
    auto rec = Rec("c", c.repo, c.tag);
    EXPECT_EQ(Matches(list, &rec), c.want) << c.pattern << " ~ " << c.repo << ":" << c.tag;
  }
  EXPECT_FALSE(Matches(RepoTagList{"*"}, nullptr));
}

TEST(RoleMatch, ContainerTest) {
  struct Case {
    std::string what;
    std::function<void(Spec&)> spec;
    ContainerEventsInfo rec;
    bool want;
  };
  const std::vector<Case> cases = {
      {"selector negated, label present",
       [](Spec& s) {
         s.LabelSelector = {LabSel{{{"app", "!web"}}}};
       },
       Rec("c", "r", "t", {{"app", "db"}}), true},
      {"selector negated, label absent",
       [](Spec& s) {
         s.LabelSelector = {LabSel{{{"app", "!web"}}}};
       },
       Rec("c", "r", "t"), false},
      {"alternatives",
       [](Spec& s) {
         s.LabelSelector = {LabSel{{{"tier", "front*|back*"}}}};
       },
       Rec("c", "r", "t", {{"tier", "backoffice"}}), true},
      {"blanks trimmed",
       [](Spec& s) {
         s.LabelSelector = {LabSel{{{"app", " db "}}}};
       },
       Rec("c", "r", "t", {{"app", "db"}}), true},
      {"selectors AND",
       [](Spec& s) {
         s.LabelSelector = {LabSel{{{"app", "db"}}}, LabSel{{{"env", "prod"}}}};
       },
       Rec("c", "r", "t", {{"app", "db"}, {"env", "dev"}}), false},
      {"keys of one selector OR",
       [](Spec& s) {
         s.LabelSelector = {LabSel{{{"app", "db"}, {"env", "prod"}}}};
       },
       Rec("c", "r", "t", {{"app", "db"}, {"env", "dev"}}), true},
      {"selector and repo_tag",
       [](Spec& s) {
         s.LabelSelector = {LabSel{{{"app", "db"}}}};
         s.RepoTag = {"postgres:15*"};
       },
       Rec("c", "postgres", "14.1", {{"app", "db"}}), false},
      {"no criteria", [](Spec&) {}, Rec("c", "r", "t", {{"app", "db"}}), false},
      {"service account label", [](Spec& s) { s.ServiceAccount = {"billing"}; },
       Rec("c", "r", "t", {{kServiceAccountLabel, "billing"}}), true},
      {"empty service account entry matches no label", [](Spec& s) { s.ServiceAccount = {""}; },
       Rec("c", "r", "t", {{kServiceAccountLabel, ""}}), false},
  };
  for (const auto& c : cases) {
    Info info;
    info.Metadata.Name = "r";
    c.spec(info.Spec);
    EXPECT_EQ(Matches(info, &c.rec), c.want) << c.what;
  }
  EXPECT_FALSE(Matches(Info{}, nullptr));
}

TEST(RoleMatch, UsersAndDevices) {
  struct Case {
    std::string what;
    std::function<void(Spec&)> spec;
    UserClaims user;
    DeviceClaims device;
    bool want;
  };
  const UserClaims ann{"ann@example.com", "", {"Ops", "dev"}};
  const std::vector<Case> cases = {
      {"e-mail, mixed case", [](Spec& s) { s.Email = {"Ann@Example.COM"}; }, ann, {}, true},
      {"e-mail, other user", [](Spec& s) { s.Email = {"bob@example.com"}; }, ann, {}, false},
      {"group", [](Spec& s) { s.Group = {"OPS"}; }, ann, {}, true},
      {"e-mail and group, group fails",
       [](Spec& s) {
         s.Email = {"ann@example.com"};
         s.Group = {"finance"};
       },
       ann,
       {},
       false},
      {"known device needed, none",
       [](Spec& s) {
         s.Email = {"ann@example.com"};
         s.KnownDeviceOnly = true;
       },
       ann,
       {},
       false},
      {"known device by serial",
       [](Spec& s) {
         s.Email = {"ann@example.com"};
         s.KnownDeviceOnly = true;
       },
       ann,
       {"", "SN1"},
       true},
      {"known device only", [](Spec& s) { s.KnownDeviceOnly = true; }, ann, {"D1", ""}, true},
      {"device ownership alone",
       [](Spec& s) { s.DeviceOwnership = {"corp"}; },
       ann,
       {"D1", ""},
       false},
      {"device ownership with e-mail",
       [](Spec& s) {
         s.DeviceOwnership = {"corp"};
         s.Email = {"ann@example.com"};
       },
       ann,
       {"D1", ""},
       false},
      {"no criteria", [](Spec&) {}, ann, {"D1", "S1"}, false},
  };
  for (const auto& c : cases) {
    Info info;
    c.spec(info.Spec);
    EXPECT_EQ(UserDeviceMatches(info, c.user, c.device), c.want) << c.what;
  }
}

TEST(RoleTable, DecodeAndRefuseNameless) {
  auto r = Decode(R"({"kind":"Role","metadata":{"id":"r1","NAME":"db-clients"},
      "spec":{"label_selector":[{"app":"db"}],"repo_tag":["postgres"],"service_account":["sa"],
              "email":["a@b"],"known_device_only":true}})");
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(r.value->Metadata.Name, "db-clients");
  EXPECT_TRUE(r.value->Spec.KnownDeviceOnly);
  EXPECT_TRUE(Decode(R"({"spec":{"email":"a@b"}})").err);

  Records t;
  auto err = t.AddInfo(std::make_shared<Info>(), "r9", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.What().rfind("Role Info has empty Parameters.Name: ", 0), 0u);
  EXPECT_TRUE(t.RoleName("r9").err);
}

// Role definitions come from the controller as text inside its records: whatever their shape,
// decoding one holds no more than the budget its size allows (as the heap counts it), gives it all
// back, and leaves a well-formed definition decodable after.
TEST(RoleTable, DecodeStaysWithinItsBudget) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  auto list = [](const std::string& head, const std::string& item, size_t bytes,
                 const std::string& tail) {
    std::string t = head;
    while (t.size() < bytes) {
      if (t.size() > head.size()) t += ',';
      t += item;
    }
    return t + tail;
  };
  constexpr size_t kBytes = 1 << 20;
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"short service accounts", list(R"({"spec":{"service_account":[)", R"("a")", kBytes, "]}}"),
       false},
      {"empty label selectors", list(R"({"spec":{"label_selector":[)", "{}", kBytes, "]}}"), true},
      {"selectors of one short label",
       list(R"({"spec":{"label_selector":[)", R"({"a":""})", kBytes, "]}}"), true},
      {"one selector of many labels",
       [&] {
         std::string t = R"({"spec":{"label_selector":[{)";
         for (int i = 0; t.size() < kBytes; i++) {
           t += i ? ",\"" : "\"";
           t += std::to_string(i);
           t += "\":\"\"";
         }
         return t + "}]}}";
       }(),
       false},
      {"members of unknown name", list(R"({"metadata":{"name":"r"},"x":[)", "{}", kBytes, "]}"),
       false},
      {"long texts",
       list(R"({"spec":{"email":[)", '"' + std::string(200, 'e') + '"', kBytes, "]}}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = testheap::held;
    testheap::peak = before;
    {
      auto r = Decode(c.text);
      EXPECT_EQ(bool(r.err), c.refused) << (r.err ? r.err.What() : "decoded");
      if (r.err) {
        EXPECT_NE(r.err.What().find(json_detail::kJSONBudgetError), std::string::npos);
      }
    }
    const int64_t budget = int64_t(json_detail::JSONBudget(c.text.size()));
    EXPECT_LE(testheap::peak - before, budget)
        << "peak " << (testheap::peak - before) << " of " << budget;
    EXPECT_LE(testheap::held - before, 4096);  // all of it given back
    auto ok = Decode(R"({"metadata":{"name":"after"},"spec":{"service_account":["sa"]}})");
    ASSERT_FALSE(ok.err) << ok.err.What();
    EXPECT_EQ(ok.value->Spec.ServiceAccount, Strings{"sa"});
  }
  // A member given twice keeps its last value, as before.
  auto twice = Decode(R"({"metadata":{"name":"a","name":"b"},"spec":{"email":["x"],"email":[]}})");
  ASSERT_FALSE(twice.err);
  EXPECT_EQ(twice.value->Metadata.Name, "b");
  EXPECT_TRUE(twice.value->Spec.Email.empty());
}

// The parse of a role definition's text charges its budget for what it holds as it holds it, the text of
// one long string or number included, so its stated bound is the real one whatever the text's
// shape; a budget too small for a shape refuses it within that budget; and no error text
// carries a long token.
TEST(RoleTable, SpecParseHoldsNoMoreThanItCharges) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  constexpr size_t kLong = 4 << 20;
  auto repeat = [](const std::string& head, const std::string& item, size_t bytes,
                   const std::string& sep, const std::string& tail) {
    std::string t = head;
    for (size_t i = 0; t.size() < bytes; i++) t += (i ? sep : "") + item;
    return t + tail;
  };
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"one long string", R"({"metadata":{"name":")" + std::string(kLong, 'n') + R"("}})", true},
      {"one long escaped string",
       repeat(R"({"spec":{"email":[")", R"(\u00e9\n)", kLong, "", R"("]}})"), true},
      {"one long integer", "[1" + std::string(kLong, '0') + "]", false},
      {"one long fraction", "[0." + std::string(kLong, '0') + "1]", true},
      {"a long string cut short", R"({"metadata":{"name":")" + std::string(kLong, 'n'), false},
      {"many short strings", repeat(R"({"spec":{"email":[)", R"("a")", kLong, ",", "]}}"), true},
      {"many long keys", repeat("{", '"' + std::string(100, 'k') + R"(":0)", kLong, ",", "}"),
       true},
      {"deep nesting",
       std::string(json_detail::kMaxJSONDepth, '[') + std::string(json_detail::kMaxJSONDepth, ']'),
       true},
      {"deep objects",
       [] {
         std::string t;
         for (size_t i = 1; i < json_detail::kMaxJSONDepth; i++) t += R"({"a":)";
         return t + "1" + std::string(json_detail::kMaxJSONDepth - 1, '}');
       }(),
       true},
  };
  // Held beside the charges: the parser's own few small objects.
  constexpr int64_t kSlack = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t charged = 0;
    {
      const int64_t before = testheap::held;
      testheap::peak = before;
      json_detail::DecodeBudget budget(json_detail::JSONBudget(c.text.size()));
      json_detail::Json j;
      auto err = json_detail::ParseWithin(c.text, j, budget);
      EXPECT_EQ(!err, c.valid) << err.What();
      EXPECT_LE(err.What().size(), 80u) << err.What().substr(0, 200);
      charged = budget.Peak();
      EXPECT_LE(testheap::peak - before, int64_t(charged) + kSlack)
          << "held " << (testheap::peak - before) << ", charged " << charged;
    }
    if (!c.valid || charged < 2) continue;
    // Half of what the shape needs: refused, and never more than that half held.
    const int64_t before = testheap::held;
    testheap::peak = before;
    json_detail::DecodeBudget budget(charged / 2);
    json_detail::Json j;
    auto err = json_detail::ParseWithin(c.text, j, budget);
    EXPECT_EQ(err.What(), json_detail::kJSONBudgetError);
    EXPECT_LE(testheap::peak - before, int64_t(charged / 2) + kSlack);
  }
  // The text decoded is the text sent.
  auto r = Decode(R"({"metadata":{"name":"caf\u00e9 \ud83d\ude00\"\\\/\b\f\n\r\t"},
      "spec":{"email":["é"]},"n":[-0,1e-400,-9223372036854775809,18446744073709551615]})");
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(r.value->Metadata.Name, "caf\xc3\xa9 \xf0\x9f\x98\x80\"\\/\b\f\n\r\t");
  EXPECT_EQ(r.value->Spec.Email, Strings{"é"});
  for (const char* bad : {R"({"metadata":{"name":"\ud83d"}})", "{\"metadata\":{\"name\":\"\xff\"}}",
                          R"({"metadata":{"name":"a"}} x)", R"({"metadata":{"name":01}})",
                          R"({"n":[1e400]})", R"({"n":[1,]})"}) {
    EXPECT_TRUE(Decode(bad).err) << bad;
  }
}

// A role may name any number of service accounts; the log names the first hundred and counts the
// rest, for the role that comes and for the role it replaces.
TEST(RoleTable, ManyServiceAccountsLogBoundedLines) {
  nk::testing::LogCapture logs;
  Records t;
  Strings accounts;
  for (int i = 0; i < 5000; i++) accounts.push_back("a" + std::to_string(i));
  ASSERT_FALSE(t.AddInfo(Role("r", [&](Spec& s) { s.ServiceAccount = accounts; }), "r1", 1));
  EXPECT_EQ(logs.Count("INFO Role r matches service account a"), 100);
  EXPECT_EQ(logs.Count("INFO Role r matches 4900 more service accounts"), 1);
  EXPECT_EQ(t.RolesFromServiceAccount("a4999").names, Strings{"r"});
  ASSERT_FALSE(t.AddInfo(Role("r", [](Spec& s) { s.ServiceAccount = {"b"}; }), "r1", 2));
  EXPECT_EQ(logs.Count("INFO istio-server removing role r from service account a"), 100);
  EXPECT_EQ(logs.Count("INFO istio-server removing role r from 4900 more service accounts"), 1);
  EXPECT_TRUE(t.RolesFromServiceAccount("a4999").names.empty());
  EXPECT_EQ(t.RolesFromServiceAccount("b").names, Strings{"r"});
}

TEST(RoleTable, MatchesAndHolders) {
  Records t;
  ASSERT_FALSE(t.AddInfo(Role("db",
                              [](Spec& s) {
                                s.LabelSelector = {LabSel{{{"app", "db"}}}};
                              }),
                         "r1", 3));
  ASSERT_FALSE(t.AddInfo(Role("any-sa", [](Spec& s) { s.ServiceAccount = {""}; }), "r2", 1));
  auto rec = Rec("c1", "postgres", "15", {{"app", "db"}});
  auto m = t.AddRoleMatches(rec);
  // The empty service-account entry does not match every container.
  EXPECT_EQ(m.names, Strings{"db"});
  EXPECT_EQ(m.ids, Strings{"r1"});
  EXPECT_EQ(m.versions, std::vector<int64_t>{3});
  t.AddRoleMatches(rec);
  EXPECT_EQ(t.Containers("db"), Strings{"c1"});  // one copy after two matches
  auto held = t.Roles("c1");
  EXPECT_EQ(held.names, Strings{"db"});
  EXPECT_EQ(held.versions, std::vector<int64_t>{3});
  EXPECT_TRUE(t.Roles("unknown").names.empty());
  EXPECT_EQ(t.RoleName("r1").value, "db");
  EXPECT_EQ(t.RoleName("nope").err.What(), "ID not found");

  // A service-account source names the container's account.
  struct Accounts : ServiceAccounter {
    std::string ServiceAccount(const std::string& id) override { return id == "c2" ? "sa" : ""; }
  };
  ASSERT_FALSE(t.AddInfo(Role("sa-role", [](Spec& s) { s.ServiceAccount = {"sa"}; }), "r3", 1));
  t.SetServiceAccounter(std::make_shared<Accounts>());
  EXPECT_EQ(t.AddRoleMatches(Rec("c2", "x", "y")).names, Strings{"sa-role"});
  auto fromSA = t.RolesFromServiceAccount("sa");
  EXPECT_EQ(fromSA.names, Strings{"sa-role"});
  EXPECT_TRUE(t.RolesFromServiceAccount("").names.empty());

  // A redefinition moves the role's accounts.
  ASSERT_FALSE(t.AddInfo(Role("sa-role", [](Spec& s) { s.ServiceAccount = {"sb"}; }), "r3", 2));
  EXPECT_TRUE(t.RolesFromServiceAccount("sa").names.empty());
  EXPECT_EQ(t.RolesFromServiceAccount("sb").names, Strings{"sa-role"});

  // Deleting a role: its holders lose it; the version of a vanished role is an error.
  t.AddRole("sa-role", "c1");
  EXPECT_EQ(t.DelRole("db"), Strings{"c1"});
  EXPECT_EQ(t.Roles("c1").names, Strings{"sa-role"});
  EXPECT_TRUE(t.RolesFromServiceAccount("sb").names.size() == 1);
  t.DelContainer("c1");
  EXPECT_TRUE(t.Containers("sa-role") == Strings{"c2"});
}

TEST(RoleTable, ReloadDiffsCompareNamesNotVersions) {
  Records live;
  auto labelled = [](const std::string& name, const std::string& app) {
    return Role(name, [app](Spec& s) { s.LabelSelector = {LabSel{{{"app", app}}}}; });
  };
  ASSERT_FALSE(live.AddInfo(labelled("web", "web"), "r1", 1));
  ASSERT_FALSE(live.AddInfo(labelled("db", "db"), "r2", 1));
  for (const auto& [id, app] : std::vector<std::pair<std::string, std::string>>{
           {"w1", "web"}, {"d1", "db"}, {"d2", "db"}}) {
    live.AddRoleMatches(Rec(id, "r", "t", {{"app", app}}));
  }

  // Reload: web again with a new version, db gone, cache added for d2.
  Records scratch;
  auto snapshot = live.ReplaceRoleInfo(scratch);
  EXPECT_TRUE(live.RoleName("r1").err);  // no definitions in between
  ASSERT_FALSE(live.AddInfo(labelled("web", "web"), "r1", 2));
  ASSERT_FALSE(live.AddInfo(labelled("cache", "db"), "r4", 7));
  live.AddRole("cache", "d2");
  live.CleanupNonExistentRoles();
  auto diffs = live.ComputeDiffs(snapshot);
  std::sort(diffs.begin(), diffs.end(),
            [](auto& a, auto& b) { return a.ContainerID < b.ContainerID; });
  EXPECT_EQ(diffs, (std::vector<Diff>{{"d1", {}, {}}, {"d2", {"cache"}, {7}}}));

  // The last role removed leaves an empty entry, reported against a snapshot that had roles.
  Records again;
  auto before = live.ReplaceRoleInfo(again);
  ASSERT_FALSE(live.AddInfo(labelled("web", "web"), "r1", 3));
  live.DelRoleContainer("web", "w1");
  EXPECT_EQ(live.ComputeDiffs(before), (std::vector<Diff>{{"w1", {}, {}}}));
}

TEST(RoleTable, DumpChangesOnly) {
  auto logger = std::make_unique<log::Logger>();
  Records t;
  ASSERT_FALSE(t.AddInfo(Role("db", [](Spec& s) { s.RepoTag = {"postgres"}; }), "r1", 1));
  t.AddRoleMatches(Rec("c1", "postgres", "15"));
  EXPECT_EQ(t.Dump(*logger, "", true), Strings{"c1"});
  EXPECT_TRUE(t.Dump(*logger, "", true).empty());  // nothing changed since
  EXPECT_EQ(t.Dump(*logger, "", false), Strings{"c1"});
  t.AddRole("db", "c1");  // already held: not a change
  EXPECT_TRUE(t.Dump(*logger, "", true).empty());
  t.AddRole("db", "c2");
  EXPECT_EQ(t.Dump(*logger, "", true), (Strings{"c1", "c2"}));
}

}  // namespace
}  // namespace nk::common::role
