// Service specifications: decoding, conversion of the older address form, validation, the fully
// qualified name, the HTTP extension labels; the interception lines of one service, the address
// tests, backend resolution and the handling report.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "common/service/registered.h"
#include "common/service/service.h"

namespace nk::common::service {
namespace {

using Strings = std::vector<std::string>;

TEST(ServiceSpec, DecodesKeysWithoutRegardToCaseAndRefusesWrongTypes) {
  Info info;
  auto err = DecodeInfo(R"({"Kind":"svc","metadata":{"NAME":"web","cluster":"c1"},
      "spec":{"attributes":{"tls_sni":["a.example"],"frontend_addresses":[{"cidr":"10.0.0.5","port":"443"}],
              "host_tag_selector":[{"com.sorvelops.hosttag.zone":"a"}, null]},
              "backend":{"target":{"name":"db","port":"5432","tls":true},"dns_overrides":{"db":"10.1.1.1"},
                         "whitelist":["*.svc"]},
              "cert_settings":{"dns_names":["web.example"]},
              "http_settings":{"oidc_settings":{"enabled":true},"http_redirect":{"url":"https://x","status_code":301}},
              "client_cidrs":[{"addresses":[{"cidr":"10.1.0.0/16","ports":"8000:8100"}],"clusters":["c1"]}],
              "unknown":{"x":1}}})",
                        info);
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(info.Kind, "svc");
  EXPECT_EQ(info.Metadata.Name, "web");
  EXPECT_EQ(info.Metadata.ClusterName, "c1");
  EXPECT_EQ(info.Spec.Attributes.TLSSNI, Strings{"a.example"});
  ASSERT_EQ(info.Spec.Attributes.HostTagSelector.size(), 2u);
  EXPECT_FALSE(info.Spec.Attributes.HostTagSelector[1]);
  EXPECT_TRUE(info.Spec.Backend.Target.TLS);
  EXPECT_EQ(info.Spec.Backend.DNSOverrides->at("db"), "10.1.1.1");
  EXPECT_EQ(info.Spec.CertSettings.DNSNames, Strings{"web.example"});
  EXPECT_EQ(info.Spec.HTTPSettings.HTTPRedirect.StatusCode, 301);
  EXPECT_EQ(info.Spec.ClientCIDRs[0].Addresses[0].Ports, "8000:8100");

  for (const char* bad : {R"({"metadata":{"name":5}})", R"({"spec":{"backend":{"target":{"port":443}}}})",
                          R"([1])", "{"}) {
    Info i;
    EXPECT_TRUE(DecodeInfo(bad, i)) << bad;
  }
}

TEST(ServiceSpec, FQDN) {
  struct Case {
    std::string name, ns, cluster, want;
  };
  for (const auto& c : std::vector<Case>{
           {"web", "shop", "c1", "shop:web.c1.qvn"},
           {"web", "Unknown", "c1", "web.c1.qvn"},
           {"web", "", "c1", "web.c1.qvn"},
           {"shop:web.c1.qvn", "shop", "c1", "shop:web.c1.qvn"},
           {"", "shop", "c1", "UnknownSvc.c1.qvn"},
           {"other:web", "shop", "c1", "other:web.c1.qvn"},
           {"vpn-server", "1", "c2", "1:vpn-server.c2.qvn"},
       }) {
    EXPECT_EQ(GetServiceFQDN(c.name, c.ns, c.cluster), c.want) << c.name << " " << c.ns;
  }
}

TEST(ServiceSpec, ConvertOlderAddresses) {
  Spec s;
  s.Attributes.Addresses = {"10.0.0.5:443 db.local:5432", "  ", ":80"};
  auto r = ConvertServiceSpec(s);
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_TRUE(r.value.Attributes.Addresses.empty());
  EXPECT_EQ(r.value.Attributes.FrontendAddresses,
            (std::vector<FrontendAddress>{{"10.0.0.5", "443"}, {"", "80"}}));
  EXPECT_EQ(r.value.Backend.Target.Name, "db.local");
  EXPECT_EQ(r.value.Backend.Target.Port, "5432");

  struct Case {
    Strings addresses;
    bool withFrontend;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"10.0.0.5:443 db:5432 extra"}, false, "invalid address 10.0.0.5:443 db:5432 extra"},
           {{"10.0.0.5"}, false, "invalid address: 10.0.0.5"},
           {{"10.0.0.5:443 db"}, false, "invalid backend address db"},
           {{"10.0.0.5:443 db:70000"}, false, "strconv.ParseUint: parsing \"70000\": value out of range"},
           {{}, false, "no conversion needed"},
           {{"10.0.0.5:443"}, true, "no conversion needed"},
       }) {
    Spec in;
    in.Attributes.Addresses = c.addresses;
    if (c.withFrontend) in.Attributes.FrontendAddresses = {{"10.0.0.1", "80"}};
    auto got = ConvertServiceSpec(in);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.What(), c.err);
  }
}

TEST(ServiceSpec, Validation) {
  auto base = [] {
    Spec s;
    s.Attributes.FrontendAddresses = {{"10.0.0.5", "443"}};
    return s;
  };
  struct Case {
    std::string what;
    std::function<void(Spec&)> change;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Spec&) {}, ""},
      {"deprecated", [](Spec& s) { s.Attributes.Addresses = {"1.2.3.4:80"}; },
       "using deprecated addresses field"},
      {"no frontend", [](Spec& s) { s.Attributes.FrontendAddresses.clear(); },
       "no frontend addresses given"},
      {"no cidr, no selector", [](Spec& s) { s.Attributes.FrontendAddresses[0].CIDR = ""; },
       "no frontend CIDR and no host tag selector"},
      {"no cidr, selector",
       [](Spec& s) {
         s.Attributes.FrontendAddresses[0].CIDR = "";
         s.Attributes.HostTagSelector = {LabelSelector{{{"k", "v"}}}};
       },
       ""},
      {"no port", [](Spec& s) { s.Attributes.FrontendAddresses[0].Port = ""; },
       "missing frontend port"},
      {"bad ip", [](Spec& s) { s.Attributes.FrontendAddresses[0].CIDR = "10.0.0"; },
       "could not parse IP 10.0.0"},
      {"bad cidr", [](Spec& s) { s.Attributes.FrontendAddresses[0].CIDR = "10.0.0.0/40"; },
       "invalid CIDR address: 10.0.0.0/40"},
      {"frontend port 70000", [](Spec& s) { s.Attributes.FrontendAddresses[0].Port = "70000"; },
       "strconv.ParseUint: parsing \"70000\": value out of range"},
      {"frontend port 0", [](Spec& s) { s.Attributes.FrontendAddresses[0].Port = "0"; }, ""},
      {"backend no port", [](Spec& s) { s.Backend.Target.Name = "db"; }, "backend port is empty"},
      {"backend bad port",
       [](Spec& s) { s.Backend.Target = {"db", "x1"}; }, "invalid port x1"},
      {"backend port 0", [](Spec& s) { s.Backend.Target = {"db", "0"}; },
       "invalid port number: 0"},
      {"backend port 70000", [](Spec& s) { s.Backend.Target = {"db", "70000"}; },
       "port 70000 out of range"},
      {"client empty cidr", [](Spec& s) { s.ClientCIDRs = {{{{"", "80"}}, {}, {}}}; },
       "empty client cidr"},
      {"client bad ip", [](Spec& s) { s.ClientCIDRs = {{{{"x", "80"}}, {}, {}}}; },
       "could not parse IP x"},
      {"client no ports", [](Spec& s) { s.ClientCIDRs = {{{{"10.0.0.0/8", ""}}, {}, {}}}; },
       "empty client cidr ports"},
      {"client 3 pieces", [](Spec& s) { s.ClientCIDRs = {{{{"10.0.0.0/8", "1:2:3"}}, {}, {}}}; },
       "invalid client cidr ports 1:2:3"},
      {"client too big", [](Spec& s) { s.ClientCIDRs = {{{{"10.0.0.0/8", "80:70000"}}, {}, {}}}; },
       "port number 70000 is too big"},
      {"client not a number", [](Spec& s) { s.ClientCIDRs = {{{{"10.0.0.0/8", "a"}}, {}, {}}}; },
       "strconv.ParseUint: parsing \"a\": invalid syntax"},
      {"client range reversed", [](Spec& s) { s.ClientCIDRs = {{{{"10.0.0.0/8", "100:90"}}, {}, {}}}; },
       ""},
  };
  for (const auto& c : cases) {
    Spec s = base();
    c.change(s);
    auto err = ValidateServiceSpec(s);
    EXPECT_EQ(err ? err.What() : "", c.err) << c.what;
  }
}

TEST(ServiceSpec, ExtensionLabelsRoundTrip) {
  HTTPRedirect r;
  r.URL = "https://x/";
  r.StatusCode = 301;
  r.FromAddress = {"10.0.0.1", "10.0.0.2"};
  HTTPHealthCheck h;
  h.Path = "/health";
  h.HTTPS = true;
  LabelMap labels;
  AddLabelsFromExtensions(r, labels);  // enabled is false: labels all the same
  AddLabelsFromExtensions(h, labels);
  EXPECT_EQ(labels.at(kRedirectFromAddressLabel), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(labels.at(kHealthCheckMethodLabel), "");
  EXPECT_EQ(labels.at(kHealthCheckHTTPSLabel), "true");
  auto ext = ExtFromLabels(labels);
  ASSERT_TRUE(ext.redirect && ext.healthCheck);
  EXPECT_EQ(ext.redirect->StatusCode, 301);
  EXPECT_EQ(ext.redirect->FromAddress, r.FromAddress);
  EXPECT_EQ(ext.healthCheck->Path, "/health");
  EXPECT_EQ(ext.healthCheck->Method, "");  // written empty, read back as written
  EXPECT_TRUE(ext.healthCheck->HTTPS);

  LabelMap none;
  AddLabelsFromExtensions(HTTPRedirect{}, none);
  AddLabelsFromExtensions(HTTPHealthCheck{}, none);
  EXPECT_TRUE(none.empty());
  auto empty = ExtFromLabels(none);
  EXPECT_FALSE(empty.redirect || empty.healthCheck);

  auto defaults = ExtFromLabels({{kRedirectURLLabel, "u"},
                                 {kRedirectStatusCodeLabel, "abc"},
                                 {kHealthCheckPathLabel, "/h"},
                                 {kHealthCheckFromAddressLabel, ""}});
  EXPECT_EQ(defaults.redirect->StatusCode, 302);
  EXPECT_EQ(defaults.healthCheck->Method, "GET");
  EXPECT_EQ(defaults.healthCheck->FromAddress, Strings{""});
  EXPECT_FALSE(defaults.healthCheck->HTTPS);
}

ExpandedServiceInfo Svc(std::function<void(Info&)> f) {
  auto i = std::make_shared<Info>();
  i->Metadata.Name = "web";
  i->Metadata.ClusterName = "c1";
  f(*i);
  return {i, nullptr};
}

TEST(ServiceLines, ServerSide) {
  auto r = CIDRs(Svc([](Info& i) {
    i.Spec.Attributes.FrontendAddresses = {{"10.0.0.5", "443"}, {"", "8443"}, {"10.0.0.6", ""}};
  }));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.lines, (Strings{"10.0.0.5 --dport 443", "--dport 8443"}));
  EXPECT_EQ(r.reason,
            "added CIDR, added port-only CIDR, Registered Service frontend address has no port number");
  EXPECT_EQ(CIDRs({}).err.What(), "nil service info");
  EXPECT_EQ(CIDRs(Svc([](Info&) {})).err.What(), "no valid address for service");
}

TEST(ServiceLines, ClientSide) {
  const HostTags tags = {{"com.sorvelops.hosttag.zone", "a"}};
  auto svc = Svc([](Info& i) {
    i.Spec.ClientCIDRs = {
        {{{"10.1.0.0/16", "8000:8100"}, {"10.2.0.1", ""}}, {}, {}},                 // own cluster
        {{}, {}, {}},                                                              // no addresses
        {{{"10.3.0.0/16", "80"}}, {}, {"c2", "c3"}},                               // other clusters
        {{{"10.4.0.0/16", "80"}}, {LabelSelector{{{"com.sorvelops.hosttag.zone", "b"}}}}, {}},
        {{{"10.5.0.0/16", "80"}}, {LabelSelector{}, LabelSelector{{{"com.sorvelops.hosttag.zone", "a"}}}}, {"c1"}},
        {{{"", "80"}}, {}, {}},  // no cidr at all
    };
  });
  auto r = ClientCIDRs(svc, tags, "c1");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.lines, (Strings{"10.1.0.0/16 --dport 8000:8100", "10.2.0.1", "10.5.0.0/16 --dport 80"}));
  EXPECT_EQ(r.reason,
            "added cidr, no addresses, no match for cluster c1, host tags do not match, added cidr, "
            "no valid cidr");

  auto other = ClientCIDRs(svc, tags, "c2");
  EXPECT_EQ(other.reason,
            "cluster c2 is not c1, no addresses, added cidr, cluster c2 is not c1, no match for "
            "cluster c2, cluster c2 is not c1");
  auto any = ClientCIDRs(svc, tags, "*");  // no cluster test at all
  EXPECT_EQ(any.lines.size(), 4u);

  auto none = ClientCIDRs(Svc([](Info&) {}), tags, "c1");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.reason, "no client CIDRs in service spec");
  EXPECT_EQ(ClientCIDRs({}, tags, "c1").err.What(), "nil service info");
}

// A resolver that answers from a table and counts its calls.
struct TableResolver {
  std::map<std::string, Strings> names;
  util::Result<Strings> operator()(const std::string& n) const {
    auto it = names.find(n);
    if (it == names.end()) return {{}, util::Error("lookup " + n + ": no such host")};
    return {it->second, {}};
  }
};

LocalAddressTest LocalIs(std::set<std::string> local) {
  return [local](const std::string& ip) -> std::optional<bool> { return local.count(ip) > 0; };
}

TEST(ServiceAddresses, BackendResolution) {
  TableResolver names{{{"db.svc", {"10.0.0.9", "192.168.1.4"}},
                       {"remote", {"8.8.8.8"}},
                       {"alias", {"10.0.0.9"}}}};
  auto local = LocalIs({"10.0.0.9"});
  struct Case {
    std::string what;
    std::function<void(Backend&)> change;
    Strings want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"local only", [](Backend&) {}, {"10.0.0.9"}, ""},
      {"no target", [](Backend& b) { b.Target.Port = ""; }, {}, "invalid backend target"},
      {"template", [](Backend& b) { b.Target.Name = "{{ .Name }}.svc"; }, {},
       "templated backend name unresolved"},
      {"whitelist star suffix", [](Backend& b) { b.Whitelist = {"*.svc"}; }, {"10.0.0.9"}, ""},
      {"whitelist refuses", [](Backend& b) {
         b.Target.Name = "db.svc.other";
         b.Whitelist = {"*.svc"};
       }, {}, "backend name db.svc.other is not whitelisted"},
      {"whitelist star", [](Backend& b) { b.Whitelist = {"x", "*"}; }, {"10.0.0.9"}, ""},
      {"override IP, not local", [](Backend& b) { b.DNSOverrides = {{{"db.svc", "8.8.4.4"}}}; },
       {"8.8.4.4"}, ""},
      {"override name", [](Backend& b) { b.DNSOverrides = {{{"db.svc", "alias"}}}; },
       {"10.0.0.9"}, ""},
      {"override remote", [](Backend& b) { b.DNSOverrides = {{{"db.svc", "remote"}}}; }, {},
       "no local addresses"},
      {"override unknown", [](Backend& b) { b.DNSOverrides = {{{"db.svc", "nowhere"}}}; }, {},
       "no local addresses"},
      {"override of other names", [](Backend& b) { b.DNSOverrides = {{{"x", "8.8.4.4"}}}; },
       {"10.0.0.9"}, ""},
      {"remote", [](Backend& b) { b.Target.Name = "remote"; }, {}, "no local addresses"},
      {"lookup fails", [](Backend& b) { b.Target.Name = "nowhere"; }, {},
       "lookup nowhere: no such host"},
  };
  for (const auto& c : cases) {
    Backend b;
    b.Target = {"db.svc", "5432"};
    c.change(b);
    auto r = resolveBackendAddress(&b, names, local);
    EXPECT_EQ(r.err ? r.err.What() : "", c.err) << c.what;
    EXPECT_EQ(r.value, c.want) << c.what;
  }
  EXPECT_EQ(resolveBackendAddress(nullptr, names, local).err.What(), "nil backend spec arg");
  // Interfaces not known yet: the first address alone.
  Backend b;
  b.Target = {"db.svc", "5432"};
  auto unknown = [](const std::string&) -> std::optional<bool> { return std::nullopt; };
  EXPECT_EQ(resolveBackendAddress(&b, names, unknown).value, Strings{"10.0.0.9"});
}

TEST(ServiceAddresses, ResolverThatNeverAnswersIsBounded) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::atomic<int> calls{0};
  auto stuck = [gate, &calls](const std::string&) -> util::Result<Strings> {
    ++calls;
    gate.wait();
    return {{"10.0.0.9"}, {}};
  };
  auto bounded = BoundedResolver(stuck, std::chrono::milliseconds(50), 2);
  Backend b;
  b.Target = {"db.svc", "5432"};
  auto t0 = std::chrono::steady_clock::now();
  auto r = resolveBackendAddress(&b, bounded, LocalIs({"10.0.0.9"}));
  EXPECT_EQ(r.err.What(), "lookup db.svc: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A second stuck lookup fills the two slots; a third is refused at once without a new task.
  EXPECT_TRUE(bounded("x").err);
  EXPECT_EQ(bounded("y").err.What(), "lookup y: too many name lookups outstanding");
  EXPECT_EQ(calls.load(), 2);
  release->set_value();
}

TEST(ServiceAddresses, FrontendAndBackendMatching) {
  TableResolver names{{{"db", {"10.0.0.9"}}}};
  ExpandedServiceMapInfo table(names, LocalIs({"10.0.0.9"}));
  auto web = Svc([](Info& i) {
    i.Spec.Attributes.FrontendAddresses = {{"10.0.0.5", "443"}, {"", "8443"}};
    i.Spec.HTTPSettings.HTTPRedirect.Addresses = {"10.0.0.5:80,8080"};
    i.Spec.HTTPSettings.HTTPHealthCheck.Addresses = {"10.0.0.7:9000 10.0.0.8", ":80"};
    i.Spec.Backend.Target = {"db", "5432"};
  });
  auto api = Svc([](Info& i) {
    i.Metadata.Name = "api";
    i.Spec.Attributes.FrontendAddresses = {{"10.2.0.0/16", "443"}};
  });
  table.Insert("s-web", std::make_shared<ExpandedServiceInfo>(web));
  table.Insert("s-api", std::make_shared<ExpandedServiceInfo>(api));
  struct Case {
    std::string ip, port;
    bool web, api;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.5", "443", true, false},
           {"1.2.3.4", "8443", true, false},   // ":8443" matches any IP
           {"10.0.0.5", "8080", true, false},  // redirect port list
           {"10.0.0.5", "8081", false, false},
           {"10.0.0.7", "9000", true, false},  // two addresses in one health-check string
           {"10.0.0.8", "1", true, false},     // bare address: any port
           {"9.9.9.9", "80", true, false},     // ":80" exact port text
           {"9.9.9.9", "080", false, false},
           {"10.2.3.4", "443", false, true},
           {"::1", "443", false, false},   // no IPv6
           {"::1", "8443", false, false},  // not even on the any-IP port
           {"2001:db8::1", "8443", false, false},
       }) {
    EXPECT_EQ(table.isServiceFrontendAddress(c.ip, c.port, web.SvcInfo.get()), c.web)
        << c.ip << ":" << c.port;
    EXPECT_EQ(table.isServiceFrontendAddress(c.ip, c.port, api.SvcInfo.get()), c.api)
        << c.ip << ":" << c.port;
  }
  // The services naming the address: a frontend of any address on a port does not count.
  for (const auto& [addr, ids] : std::vector<std::pair<std::string, Strings>>{
           {"10.0.0.5:443", {"s-web"}},
           {"10.2.9.9:443", {"s-api"}},
           {"10.0.0.8:1", {"s-web"}},
           {"1.2.3.4:8443", {}},
           {"9.9.9.9:80", {}},
       })
    EXPECT_EQ(table.CandidateServiceIDs(addr), ids) << addr;
  auto cands = table.CandidateServiceInfo("10.2.9.9:443");
  ASSERT_EQ(cands.specs.size(), 1u);
  EXPECT_EQ(cands.specs[0], api.SvcInfo);
  EXPECT_EQ(cands.oidc.size(), 1u);
  EXPECT_TRUE(table.CandidateServiceInfo("10.2.9.9").specs.empty());
  for (const char* v6 : {"[::1]:8443", "::1:8443", "[2001:db8::1]:8443"})
    EXPECT_TRUE(table.CandidateServiceInfo(v6).specs.empty()) << v6;
  EXPECT_EQ(table.MatchesFrontendAddress("not-an-ip", "1").err.What(), "invalid IP");
  EXPECT_EQ(table.MatchesFrontendAddress("7.7.7.7", "1").err.What(), "no match");

  // The backend: its resolved address and port, not the frontend.
  auto be = table.MatchesBackendAddress("10.0.0.9", "5432");
  ASSERT_FALSE(be.err);
  EXPECT_EQ(be.value->SvcInfo, web.SvcInfo);
  EXPECT_TRUE(table.MatchesBackendAddress("10.0.0.5", "443").err);
  // Without a complete backend target, the frontend stands for it.
  auto frontendOnly = table.MatchesBackendAddress("10.2.0.1", "443");
  ASSERT_FALSE(frontendOnly.err);
  EXPECT_EQ(frontendOnly.value->SvcInfo, api.SvcInfo);
}

TEST(ServiceHandling, ReportIsSortedIndentedAndLeavesOutEmptyFields) {
  ServiceHandlingMap m;
  auto empty = m.Dump();
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.value, "{}");
  ServiceHandlingInfo b;
  b.ServerCIDRReason = "host tags or cluster do not match";
  ServiceHandlingInfo a;
  a.ClientCIDRs = {"10.0.0.0/8"};
  a.Backend = std::make_shared<Backend>();
  a.Backend->Target = {"db", "5432"};
  m.Put("s2", b);
  m.Put("s1", a);
  m.Put("s3", std::nullopt);  // ignored
  EXPECT_FALSE(m.Get("s3"));
  EXPECT_EQ(m.Dump().value, R"({
  "s1": {
    "client_cidrs": [
      "10.0.0.0/8"
    ],
    "backend": {
      "target": {
        "name": "db",
        "port": "5432",
        "tls": false,
        "tls_insecure": false,
        "client_certificate": false
      },
      "dns_overrides": null,
      "whitelist": null
    }
  },
  "s2": {
    "server_cidr_reason": "host tags or cluster do not match"
  }
})");
}

}  // namespace
}  // namespace nk::common::service
