// Registered-service processing over the real container directory: what a record from the
// controller changes in the server and client tables and in the handling report, the rebuild
// requests, the site-domain check, and the labelling of a container found at a backend address.

#include "nodekeep/security/services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/nodekeep/containers/fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::security {
namespace {

using Strings = std::vector<std::string>;
namespace svc = common::service;

struct ServicesRig {
  explicit ServicesRig(std::string cluster = "c1", std::function<void(ServicesEnv&)> adjust = {}) {
    if (!cluster.empty()) fx.Map().SetClusterName(cluster);
    ServicesEnv env{.services = &services,
                    .handling = &handling,
                    .dir = &fx.Map(),
                    .hostTags = {{"com.sorvelops.hosttag.zone", "a"}},
                    .siteDomainNames = {},
                    .visibilityOnly = false,
                    .accessTier = false,
                    .hostOnly = true,
                    .scheduleUpdate = [this] { rebuilds++; },
                    .assignService = [this](const safe::ContainerPtr&, bool) { assigned++; },
                    .assignRoles = [this](const safe::ContainerPtr& c,
                                          bool) { calls.push_back("roles " + c->Copy().ContainerID); },
                    .generateMD = [this](const safe::ContainerPtr& c, const std::string& name) {
                      calls.push_back("md " + c->Copy().ContainerID + " " + name);
                    },
                    .sendContainer = [this](const safe::ContainerPtr& c) {
                      calls.push_back("send " + c->Copy().ContainerID);
                    },
                    .deleteProxyServer = {}};
    if (adjust) adjust(env);
    p = std::make_unique<ServiceProcessor>(std::move(env));
  }
  util::Error Process(const std::string& id, const std::string& spec, bool last = false,
                      const std::string& oidc = "") {
    common::RegisteredServiceInfo r;
    r.ServiceID = id;
    r.ServiceName = "web";
    r.ServiceSpec = spec;
    r.OIDCClientSpec = oidc;
    return p->processSecurityRegisteredService(&r, last);
  }
  nlohmann::json Report() { return nlohmann::json::parse(handling.Dump().value); }

  containers::testing::Fixture fx;
  svc::ExpandedServiceMapInfo services{
      [](const std::string& n) -> util::Result<Strings> {
        if (n == "db") return {{"10.0.0.5"}, {}};
        return {{}, util::Error("lookup " + n + ": no such host")};
      },
      [](const std::string& ip) -> std::optional<bool> { return ip == "10.0.0.5"; }};
  svc::ServiceHandlingMap handling;
  int rebuilds = 0, assigned = 0;
  Strings calls;
  std::unique_ptr<ServiceProcessor> p;
};

constexpr const char* kWebService = R"({"metadata":{"name":"ignored","cluster":"c1"},"spec":{
  "attributes":{"tls_sni":["web.shop.example"],"frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]},
  "backend":{"target":{"name":"db","port":"5432"}},
  "http_settings":{"oidc_settings":{"enabled":true,"service_domain_name":"https://web.shop.example//"},
                   "http_health_check":{"path":"/health","method":"HEAD"}},
  "client_cidrs":[{"addresses":[{"cidr":"10.9.0.0/16","ports":"443"}]}]}})";

TEST(RegisteredServices, ProcessingFillsBothSidesAndTheReport) {
  ServicesRig rig;
  ASSERT_FALSE(rig.Process("s1", kWebService, false, R"({"client_id":"web","client_secret":"hush"})"));
  auto s = rig.services.Get("s1");
  ASSERT_TRUE(s && s->SvcInfo);
  EXPECT_EQ(s->SvcInfo->Metadata.Name, "web");  // the record's name wins
  const auto& oidc = s->SvcInfo->Spec.HTTPSettings.OIDCSettings;
  EXPECT_EQ(oidc.ServiceDomainName, "https://web.shop.example");
  EXPECT_EQ(oidc.PostAuthRedirectPath, "/");
  EXPECT_EQ(oidc.APIPath, "/api");
  EXPECT_EQ(s->OIDCClient->ClientSecret, "hush");
  EXPECT_EQ(rig.services.AllServices().clientIDs, Strings{"s1"});
  // The client side was filed with the defaults already in (a filed record is never changed).
  const auto& clients = rig.services.AllServices().clients;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->SvcInfo->Spec.HTTPSettings.OIDCSettings.APIPath, "/api");
  EXPECT_EQ(rig.rebuilds, 1);
  EXPECT_EQ(rig.assigned, 0);  // not the last record

  auto text = rig.handling.Dump().value;
  EXPECT_EQ(text.find("hush"), std::string::npos);
  auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["s1"]["client_cidrs"], nlohmann::json::array({"10.9.0.0/16 --dport 443"}));
  EXPECT_EQ(report["s1"]["client_cidr_reason"], "added cidr");
  EXPECT_EQ(report["s1"]["server_sni"], nlohmann::json::array({"web.shop.example"}));
  EXPECT_EQ(report["s1"]["backend"]["target"]["name"], "db");
  EXPECT_FALSE(report["s1"].contains("error"));

  // The same service again: a new specification object, another rebuild; the last record of a
  // run re-assigns every container.
  auto before = s->SvcInfo;
  ASSERT_FALSE(rig.Process("s1", kWebService, true));
  EXPECT_NE(rig.services.Get("s1")->SvcInfo, before);
  EXPECT_EQ(rig.rebuilds, 2);
  EXPECT_EQ(rig.assigned, int(rig.fx.Map().AllContainers().size()));
}

TEST(RegisteredServices, FailuresKeepTheTablesAndShowInTheReport) {
  ServicesRig rig;
  ASSERT_FALSE(rig.Process("s1", kWebService));
  auto filed = rig.services.Get("s1");
  struct Case {
    std::string what, spec, oidc, err;
  };
  for (const auto& c : std::vector<Case>{
           {"not JSON", "{", "", "Failed to decode service spec for s1: invalid JSON"},
           {"invalid", R"({"spec":{"attributes":{"frontend_addresses":[]}}})", "",
            "no frontend addresses given: Error in validating servicespec for servicename: web"},
           {"bad OIDC client", kWebService, R"({"client_id":5})",
            "Failed to decode OIDC client info for s1: "},
       }) {
    auto err = rig.Process("s1", c.spec, false, c.oidc);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.What().rfind(c.err, 0), 0u) << c.what << ": " << err.What();
    EXPECT_EQ(rig.services.Get("s1"), filed) << c.what;  // the earlier version stays
    EXPECT_EQ(rig.Report()["s1"]["error"], err.What()) << c.what;
  }
  EXPECT_EQ(rig.rebuilds, 1);

  ServicesRig unknown("");
  auto err = unknown.Process("s1", kWebService);
  EXPECT_EQ(err.What(), "cluster name is not yet known");
  EXPECT_FALSE(unknown.services.Get("s1"));
  EXPECT_TRUE(unknown.services.AllServices().clientIDs.empty());
  EXPECT_EQ(unknown.Report()["s1"]["error"], "cluster name is not yet known");
}

TEST(RegisteredServices, HostTagsSiteDomainsAndVisibility) {
  // Host tags that do not match: held as client only.
  ServicesRig rig;
  ASSERT_FALSE(rig.Process("s1", R"({"metadata":{"cluster":"c1"},"spec":{
    "attributes":{"frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}],
                  "host_tag_selector":[{"com.sorvelops.hosttag.zone":"b"}]},
    "client_cidrs":[{"addresses":[{"cidr":"10.9.0.0/16","ports":"443"}]}]}})"));
  EXPECT_FALSE(rig.services.Get("s1"));
  EXPECT_EQ(rig.services.AllServices().clientIDs, Strings{"s1"});
  EXPECT_EQ(rig.Report()["s1"]["server_cidr_reason"], "host tags or cluster do not match");

  // Site domains: one name under the wildcard passes; another is removed with both lists named.
  ServicesRig site("c1", [](ServicesEnv& e) {
    e.siteDomainNames = {"shop.example", "*.apps.example"};
    e.visibilityOnly = true;
  });
  auto sni = [](const std::string& name) {
    return R"({"metadata":{"cluster":"c1"},"spec":{"attributes":{"tls_sni":[")" + name +
           R"("],"frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]}}})";
  };
  ASSERT_FALSE(site.Process("s2", sni("api.apps.example")));
  EXPECT_TRUE(site.services.Get("s2"));
  EXPECT_EQ(site.Report()["s2"]["server_sni"], nlohmann::json::array({"api.apps.example"}));
  EXPECT_FALSE(site.Report()["s2"].contains("server_cidr_reason"));  // empty stays empty
  ASSERT_FALSE(site.Process("s2", sni("api.other.example")));
  EXPECT_FALSE(site.services.Get("s2"));
  EXPECT_EQ(site.Report()["s2"]["server_cidr_reason"],
            "Visibility-Only Mode: SNI [api.other.example] is not a subset of SiteDomainName "
            "[shop.example *.apps.example] for service s2");
  EXPECT_EQ(site.Report()["s2"]["client_cidr_reason"],
            "Visibility-Only Mode: no client CIDRs in service spec");
}

TEST(RegisteredServices, SiteDomainSubsets) {
  struct Case {
    Strings names, site;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}, true},
           {{"a.example"}, {}, false},
           {{" a.example "}, {"a.example"}, true},
           {{"A.example"}, {"a.example"}, false},
           {{"x.apps.example"}, {"*.apps.example"}, true},
           {{"x.y.apps.example"}, {"*.apps.example"}, false},
           {{"apps.example"}, {"*.apps.example"}, false},
           {{"anything", "x.y"}, {"*"}, true},
           {{"x.apps.example"}, {"*x.apps.example"}, false},
           {{"a.example", "b.example"}, {"a.example"}, false},
       }) {
    EXPECT_EQ(isSubsetDomainNames(c.names, c.site), c.want)
        << ::testing::PrintToString(c.names) << " in " << ::testing::PrintToString(c.site);
  }
}

TEST(RegisteredServices, ContainerAtTheBackendIsLabelled) {
  ServicesRig rig;
  ASSERT_FALSE(rig.Process("s1", kWebService));
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = "pg";
  r->ContainerName = "pg";
  auto c = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
  ASSERT_FALSE(rig.fx.Map().AddDockerContainer(c));

  rig.p->CheckRegisteredService(c, "10.0.0.7", 5432);  // not the backend
  EXPECT_TRUE(rig.calls.empty());
  rig.p->CheckRegisteredService(c, "10.0.0.5", 5432);
  EXPECT_EQ(c->ServiceInfo(), rig.services.Get("s1")->SvcInfo);
  EXPECT_EQ(c->GetLabel(svc::kServiceNameLabel).first, "web");
  EXPECT_EQ(c->GetLabel(svc::kHealthCheckMethodLabel).first, "HEAD");
  EXPECT_EQ(rig.calls, (Strings{"md pg web", "send pg", "roles pg"}));
  rig.calls.clear();
  rig.p->CheckRegisteredService(c, "10.0.0.5", 5432);  // the same specification: nothing
  EXPECT_TRUE(rig.calls.empty());
  // A new version of the service is a new object: labelled again (the labels do not change, so
  // nothing more follows).
  ASSERT_FALSE(rig.Process("s1", kWebService));
  rig.p->CheckRegisteredService(c, "10.0.0.5", 5432);
  EXPECT_EQ(c->ServiceInfo(), rig.services.Get("s1")->SvcInfo);
}

TEST(RegisteredServices, DeleteRemovesBothSides) {
  ServicesRig rig;
  ASSERT_FALSE(rig.Process("s1", kWebService));
  rig.rebuilds = 0;
  rig.p->DeleteRegisteredService("s1");
  EXPECT_FALSE(rig.services.Get("s1"));
  EXPECT_TRUE(rig.services.AllServices().clientIDs.empty());
  EXPECT_EQ(rig.rebuilds, 2);
  rig.p->DeleteRegisteredService("s1");
  EXPECT_EQ(rig.rebuilds, 2);
}

TEST(RegisteredServices, ServicesFileEntriesAreValidated) {
  ServicesRig rig;
  auto path = std::filesystem::temp_directory_path() / ("services-" + std::to_string(::getpid()));
  std::ofstream(path) << R"([
    {"service":{"metadata":{"name":"good"},"spec":{"attributes":{"frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}]}}}},
    {"service":{"metadata":{"name":"bad"},"spec":{"attributes":{"frontend_addresses":[{"cidr":"10.0.0.5","port":"x"}]}}}},
    {"service":{"metadata":{"name":""},"spec":{"attributes":{"frontend_addresses":[{"cidr":"10.0.0.6","port":"80"}]}}}},
    {"service":{"metadata":{"name":"elsewhere"},"spec":{"attributes":{"frontend_addresses":[{"cidr":"10.0.0.7","port":"80"}],
      "host_tag_selector":[{"com.sorvelops.hosttag.zone":"z"}]}}}}])";
  nk::testing::LogCapture logs;
  ASSERT_FALSE(rig.p->LoadServicesFile(path.string()));
  std::filesystem::remove(path);
  EXPECT_EQ(rig.services.AllServices().serverIDs, Strings{"good"});
  // The kept records, their count, then the records again.
  const std::string text = logs.Sync();
  for (const char* line :
       {"INFO service spec for service ID=good: &{Kind: APIVersion: Type: Metadata:{Name:good ",
        "INFO after filtering by host tag, 1 service specifications remain\n"
        "INFO &{Kind: APIVersion: Type: Metadata:{Name:good "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  auto lines = svc::CIDRs(*rig.services.Get("good"));
  EXPECT_EQ(lines.lines, Strings{"10.0.0.5 --dport 443"});
  EXPECT_TRUE(rig.p->LoadServicesFile("/nonexistent/services.json"));
}

}  // namespace
}  // namespace nk::nodekeep::security
