// Role processing over the real container directory: which containers a role reaches, the
// certificate requests, withdrawals and events that follow a change, the full reload at the end of
// a transaction, and deletes.

#include "nodekeep/security/roles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nodekeep/containers/pseudo.h"
#include "tests/nodekeep/containers/fixture.h"

namespace nk::nodekeep::security {
namespace {

using Strings = std::vector<std::string>;
namespace fixture = containers::testing;

// Six containers of the directory (one workload container, the rest process containers, each in
// namespaces of its own) and one service endpoint.
struct Directory {
  fixture::Fixture fx;
  Directory() {
    Add("web1", "nginx", "1.25", {{"app", "web"}, {"tier", "frontend"}});
    Add("web2", "reg:5000/nginx", "1.24", {{"app", "web"}, {"tier", "backoffice"}});
    Add("db1", "postgres", "15.2", {{"app", "db"}});
    Add("cache", "redis", "7", {{"app", "cache"}, {"com.sorvelops.serviceaccount", "billing"}});
    Add("skipme", "nginx", "1.25", {{"app", "web"}});
    Add(containers::kUnidentified, "", "", {});
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = "endpoint";
    r->ContainerName = "Service web";
    r->Labels = std::map<std::string, std::string>{{"app", "web"}};
    auto ep = safe::NewContainerEventsInfo(common::SERVICE_ENDPOINT_CONTAINER_TYPE, r);
    if (auto err = fx.Map().AddServiceEndpointContainer(ep)) throw std::runtime_error(err.What());
  }
  void Add(const std::string& id, const std::string& repo, const std::string& tag,
           std::map<std::string, std::string> labels) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = id;
    r->ContainerName = id;
    r->Repo = repo;
    r->Tag = tag;
    r->Labels = std::move(labels);
    r->ContainerIPs = {"172.17.0." + std::to_string(n + 2)};
    const bool first = n++ == 0;
    auto c = safe::NewContainerEventsInfo(
        first ? common::DOCKER_CONTAINER_TYPE : common::PROCESS_CONTAINER_TYPE, r);
    const uint32_t k = 100 + n;
    auto err = first ? fx.Map().AddDockerContainer(c)
                     : fx.Map().AddProcessContainer(c, int32_t(k), {k, k, k, k});
    if (err) throw std::runtime_error(err.What());
  }
  int n = 0;
};

// Role processing with every outward step recorded.
struct Rig {
  Directory d;
  common::role::Records roles;
  util::ChanPtr<proxy::SecEventPtr> events = util::MakeChan<proxy::SecEventPtr>(1000);
  std::vector<std::string> csrs, dropped, withdrawn;
  int invalidated = 0;
  RoleProcessor p{RolesEnv{
      .roles = &roles,
      .dir = &d.fx.Map(),
      .ignore = {"skipme"},
      .secEvents = events,
      .sendClientCSR =
          [this](const std::string& id, const safe::ContainerPtr&, const Strings& names,
                 const std::vector<int64_t>& versions) {
            std::string s = id + ":";
            for (size_t i = 0; i < names.size(); i++)
              s += (i ? "," : "") + names[i] + "@" + std::to_string(versions[i]);
            csrs.push_back(s);
          },
      .dropClientCert = [this](const std::string& id) { dropped.push_back(id); },
      .withdrawClientCert = [this](const safe::ContainerPtr& c,
                                   const Strings&) { withdrawn.push_back(c->Copy().ContainerID); },
      .ipsForProxy = [](const safe::ContainerPtr& c) { return c->Copy().ContainerIPs; },
      .invalidateTokenRoles = [this] { invalidated++; }}};

  util::Error Apply(const std::string& id, const std::string& spec, int64_t version, bool csrsOn) {
    common::SecurityRoleInfo r;
    r.RoleID = id;
    r.RoleVersion = version;
    r.RoleSpec = spec;
    return p.ProcessSecurityRole(&r, csrsOn);
  }
  // "affix web1 r1" per event, and forgets them.
  Strings Events() {
    Strings out;
    while (auto e = events->try_recv()) {
      auto j = nlohmann::json::parse((*e)->EventJSON);
      out.push_back((*e)->EventAction + " " + j.value("ContainerID", "") + " " +
                    j.value("RoleID", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void Clear() {
    csrs.clear();
    dropped.clear();
    withdrawn.clear();
    Events();
  }
};

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RoleProcessing, FilterRoleOverTheDirectory) {
  Rig rig;
  struct Case {
    std::string what, spec;
    Strings want;
  };
  const std::vector<Case> cases{
      {"label",
       R"({"metadata":{"name":"r"},"spec":{"label_selector":[{"app":"web"}]}})",
       {"web1", "web2"}},  // not the ignored one, not the service endpoint
      {"negated label",
       R"({"metadata":{"name":"r"},"spec":{"label_selector":[{"app":"!web"}]}})",
       {"cache", "db1"}},
      {"two selectors",
       R"({"metadata":{"name":"r"},"spec":{"label_selector":[{"app":"web"},{"tier":"back*"}]}})",
       {"web2"}},
      {"repo with registry port",
       R"({"metadata":{"name":"r"},"spec":{"repo_tag":["reg:5000/*"]}})",
       {"web2"}},
      {"tag only", R"({"metadata":{"name":"r"},"spec":{"repo_tag":[":1.2*"]}})", {"web1", "web2"}},
      {"repo and tag",
       R"({"metadata":{"name":"r"},"spec":{"repo_tag":["postgres:15*"]}})",
       {"db1"}},
      {"service account label",
       R"({"metadata":{"name":"r"},"spec":{"service_account":["billing"]}})",
       {"cache"}},
      {"empty service account entry",
       R"({"metadata":{"name":"r"},"spec":{"service_account":[""]}})",
       {}},
      {"selector and repo",
       R"({"metadata":{"name":"r"},"spec":{"label_selector":[{"app":"web"}],"repo_tag":["nginx"]}})",
       {"web1"}},
  };
  std::vector<common::role::InfoPtr> held;
  std::vector<const common::role::Info*> infos;
  for (const auto& c : cases) {
    auto info = common::role::Decode(c.spec);
    ASSERT_FALSE(info.err) << c.what;
    EXPECT_EQ(Sorted(rig.p.FilterRole(*info.value)), c.want) << c.what;
    held.push_back(info.value);
    infos.push_back(info.value.get());
  }
  // All of them in one walk (the reload's), with a definition that did not decode among them.
  infos.insert(infos.begin() + 1, nullptr);
  const auto all = rig.p.FilterRoles(infos);
  ASSERT_EQ(all.size(), cases.size() + 1);
  EXPECT_TRUE(all[1].empty());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(Sorted(all[i == 0 ? 0 : i + 1]), cases[i].want) << cases[i].what;
  }
}

constexpr const char* kWeb = R"({"metadata":{"name":"web"},"spec":{"label_selector":[{"app":"web"}]}})";
constexpr const char* kFront =
    R"({"metadata":{"name":"web"},"spec":{"label_selector":[{"tier":"front*"}]}})";
constexpr const char* kAll =
    R"({"metadata":{"name":"all"},"spec":{"label_selector":[{"app":"*"}]}})";

TEST(RoleProcessing, SingleRoleMessages) {
  Rig rig;
  // Refused: no name. Nothing changes and the token cache is kept.
  EXPECT_TRUE(rig.Apply("r0", R"({"spec":{"label_selector":[{"app":"web"}]}})", 1, true));
  EXPECT_TRUE(rig.Apply("r0", R"({"spec":{"label_selector":"app"}})", 1, true));
  EXPECT_TRUE(rig.Events().empty());
  EXPECT_TRUE(rig.csrs.empty());
  EXPECT_EQ(rig.invalidated, 0);

  ASSERT_FALSE(rig.Apply("r1", kWeb, 1, true));
  EXPECT_EQ(Sorted(rig.csrs), (Strings{"web1:web@1", "web2:web@1"}));
  EXPECT_EQ(rig.Events(), (Strings{"affix web1 r1", "affix web2 r1"}));
  EXPECT_EQ(rig.invalidated, 1);

  // Unchanged, sent again with a new version: binds and requests again, no unbind.
  rig.Clear();
  ASSERT_FALSE(rig.Apply("r1", kWeb, 2, true));
  EXPECT_EQ(Sorted(rig.csrs), (Strings{"web1:web@2", "web2:web@2"}));
  EXPECT_EQ(rig.Events(), (Strings{"affix web1 r1", "affix web2 r1"}));

  // web2 also holds "all"; web1 does once "all" is there too. Narrowing "web" to the front
  // tier: web2 keeps "all" and gets a request for it; the certificate stays.
  ASSERT_FALSE(rig.Apply("r2", kAll, 1, false));
  rig.Clear();
  ASSERT_FALSE(rig.Apply("r1", kFront, 3, true));
  EXPECT_EQ(Sorted(rig.csrs), (Strings{"web1:web@3,all@1", "web2:all@1"}));
  EXPECT_TRUE(rig.dropped.empty());
  EXPECT_EQ(rig.Events(), (Strings{"affix web1 r1", "unfix web2 r1"}));

  // Without "all", narrowing "web" further leaves web1 with no role: its requests and
  // certificate are dropped and the proxy withdraws it.
  ASSERT_FALSE(rig.Apply("r2", R"({"metadata":{"name":"all"},"spec":{"repo_tag":["none"]}})", 2,
                         false));
  rig.Clear();
  ASSERT_FALSE(rig.Apply("r1", R"({"metadata":{"name":"web"},"spec":{"repo_tag":["none"]}})", 4,
                         true));
  EXPECT_EQ(rig.dropped, Strings{"web1"});
  EXPECT_EQ(rig.withdrawn, Strings{"web1"});
  EXPECT_EQ(rig.Events(), Strings{"unfix web1 r1"});
  EXPECT_TRUE(rig.csrs.empty());  // "no roles" is logged, nothing is requested
}

TEST(RoleProcessing, UnidentifiedKeepsItsClientCertificate) {
  Rig rig;
  ASSERT_FALSE(rig.Apply("r9", R"({"metadata":{"name":"anyone"},"spec":{"repo_tag":["*"]}})", 1,
                         false));
  EXPECT_EQ(rig.roles.Containers("anyone").size(), 5u);
  rig.Clear();
  ASSERT_FALSE(rig.Apply("r9", R"({"metadata":{"name":"anyone"},"spec":{"repo_tag":["x"]}})", 2,
                         true));
  // Every other holder loses its certificate; "Unidentified" is asked for one without roles.
  EXPECT_EQ(Sorted(rig.dropped), (Strings{"cache", "db1", "web1", "web2"}));
  EXPECT_TRUE(std::count(rig.csrs.begin(), rig.csrs.end(), std::string("Unidentified:")));
}

TEST(RoleProcessing, TransactionReloadRequestsOnlyChangedNames) {
  Rig rig;
  auto rec = [](const std::string& id, const std::string& spec, int64_t v) {
    auto r = std::make_shared<common::SecurityRoleInfo>();
    r->RoleID = id;
    r->RoleVersion = v;
    r->RoleSpec = spec;
    return secpolicy::Rec<common::SecurityRoleInfo>(r);
  };
  rig.p.EndTransactionRoles({rec("r1", kWeb, 1),
                             rec("r3", R"({"metadata":{"name":"db"},"spec":{"repo_tag":["postgres"]}})", 1)});
  EXPECT_EQ(Sorted(rig.csrs), (Strings{"db1:db@1", "web1:web@1", "web2:web@1"}));

  // Same names, new versions: no request at all.
  rig.Clear();
  rig.p.EndTransactionRoles({rec("r1", kWeb, 5),
                             rec("r3", R"({"metadata":{"name":"db"},"spec":{"repo_tag":["postgres"]}})", 5)});
  EXPECT_TRUE(rig.csrs.empty());
  EXPECT_TRUE(rig.withdrawn.empty());

  // "db" left out of the transaction, "web" narrowed: db1 and web2 are withdrawn.
  rig.Clear();
  rig.p.EndTransactionRoles({rec("r1", kFront, 6)});
  EXPECT_TRUE(rig.csrs.empty());
  // (web2 is withdrawn when it loses "web" and again by the reload's comparison.)
  auto withdrawn = Sorted(rig.withdrawn);
  withdrawn.erase(std::unique(withdrawn.begin(), withdrawn.end()), withdrawn.end());
  EXPECT_EQ(withdrawn, (Strings{"db1", "web2"}));
  EXPECT_TRUE(rig.roles.RoleName("r3").err);
}

TEST(RoleProcessing, Delete) {
  Rig rig;
  ASSERT_FALSE(rig.Apply("r1", kWeb, 1, false));
  ASSERT_FALSE(rig.Apply("r2", R"({"metadata":{"name":"front"},"spec":{"label_selector":[{"tier":"front*"}]}})", 1, false));
  rig.Clear();
  rig.p.DeleteRole("r1");
  // web1 keeps "front": a new request; web2 has none left: dropped and withdrawn.
  EXPECT_EQ(rig.csrs, Strings{"web1:front@1"});
  EXPECT_EQ(rig.dropped, Strings{"web2"});
  EXPECT_EQ(rig.withdrawn, Strings{"web2"});
  EXPECT_EQ(rig.Events(), (Strings{"unfix web1 r1", "unfix web2 r1"}));
  rig.Clear();
  rig.p.DeleteRole("r1");  // unknown now: nothing
  EXPECT_TRUE(rig.csrs.empty() && rig.Events().empty());
}

}  // namespace
}  // namespace nk::nodekeep::security
