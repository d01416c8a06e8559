// The web login through the whole proxy: a browser in a client namespace opens a page of a
// registered service whose OpenID Connect settings the agent holds, the proxy's listener in the
// server host namespace admits it under a permissive http policy, the HTTP layer sends it to a
// stand-in identity provider (HTTPS, a self-signed root), the callback gives it the trust cookie,
// and the page is then carried to the backend with the roles the agent's role table gives the
// user. Also here: which policies send such a service through the HTTP layer, and the Service
// Unavailable page when its backend cannot be reached.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/jsonform.h"
#include "common/service/service.h"
#include "keypair/keypair.h"
#include "nodekeep/agent.h"
#include "nodekeep/assembly.h"
#include "nodekeep/proxyplane.h"
#include "nodekeep/rolesservices.h"
#include "nodekeep/weblogin.h"
#include "proxy/authz.h"
#include "proxy/entry.h"
#include "proxy/httproute.h"
#include "proxy/serverstore.h"
#include "safe/container.h"
#include "testing/certs/testca.h"
#include "testing/netns/mountns.h"
#include "testing/netns/netns.h"
#include "testing/netns/rig.h"
#include "tests/l7http/browser.h"
#include "tests/l7http/https_server.h"
#include "tests/l7http/idp_fixture.h"
#include "tests/proxy/hostfacts.h"

namespace nk::nodekeep {
namespace {

using namespace std::chrono_literals;
using l7http::testing::TestKey;
using l7http::testing::TestServer;
using nk::testing::RunCommand;
using nlohmann::json;
namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr const char* kService = "10.77.2.1";  // the service address, redirected to the proxy
constexpr const char* kHostIP = "10.77.1.1";   // the server host on the client's link
constexpr const char* kClientIP = "10.77.1.2";

class Attachments : public proxy::AttachPolicyMapInfo {
 public:
  proxy::PolicyList Policies(const std::string& sid) const override {
    std::lock_guard lk(mu);
    auto it = m.find(sid);
    return it == m.end() ? proxy::PolicyList{} : it->second;
  }
  void Set(const std::string& sid, const std::string& pid, bool enforcing) {
    std::lock_guard lk(mu);
    m[sid] = {{pid}, {1}, {enforcing}};
  }
  mutable std::mutex mu;
  std::map<std::string, proxy::PolicyList> m;
};

class BrowserLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty() || !nk::testing::HaveOpenSSL()) return;
    rig_ = new testnet::Rig;
    const testnet::ClientHost ch = testnet::ClientAndHost(*rig_, {kClientIP}, {kService});
    client_ = ch.client;
    host_ = ch.host;
    // What the interception rules do for the service: its HTTPS port goes to the proxy.
    if (host_) rig_->Redirect(*host_, kService, 443);
    setupError = rig_->Error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    client_ = host_ = nullptr;
  }

  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    ASSERT_EQ(setupError, "");
    parts = AssembleAgent(agent, AgentPlacement(config));
    idpCert = l7http::testing::MakeSelfSigned(dir, {"login.idp.test", "issuer.idp.test"});
    ASSERT_TRUE(idpCert.ok);

    // The server side's certificate for the service on kService:443, as the agent files it.
    proxy::ServerStoreEnv env;
    env.conns = conns;
    store = proxy::qvnServerConfigMap::New(env);
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    proxy::ApplyServerCACert({store, policies, proxied}, &info);
    auto r = keypair::Server("svc", {"s1"}, {common::kWorkloadServerName, "app.test"});
    UserProxyCertInfo m;
    m.IP = {std::string(kService) + ":443"};
    m.Cert = ca.Sign(r.csr).cert;
    m.Priv = r.key;
    m.ServiceID = "s1";
    m.ServiceName = "app";
    m.ContainerID = "c1";
    auto rec = std::make_shared<common::ContainerEventsInfo>();
    rec->ContainerID = "c1";
    m.Container = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, rec);
    ASSERT_FALSE(store->AddCertInfo(&m));

    // The role table: ann holds "viewers".
    common::SecurityRoleInfo role;
    role.RoleID = "r1";
    role.RoleVersion = 2;
    role.RoleSpec = R"({"metadata":{"name":"viewers"},"spec":{"email":["ann@example.com"]}})";
    common::SecurityMessageInfo msg;
    msg.MsgType = common::ROLE_TYPE;
    msg.Message.data = common::MarshalJSON(role).value;
    agent.subsystems.security->HandleSecurityMessageInfo(msg, status);
  }
  void TearDown() override {
    proxy.reset();
    login.reset();
  }

  // The registered service s1: login settings, with an OpenID Connect client when `oidc`.
  void FileService(bool oidc) {
    auto spec = std::make_shared<common::service::Info>();
    ASSERT_FALSE(common::service::DecodeInfo(
        R"({"metadata":{"name":"app"},"spec":{"http_settings":{"enabled":true,
            "oidc_settings":{"enabled":true,"service_domain_name":"https://app.test"}}}})",
        *spec));
    std::shared_ptr<const common::service::OIDCClientInfo> client;
    if (oidc)
      client = std::make_shared<common::service::OIDCClientInfo>(common::service::OIDCClientInfo{
          "https://login.idp.test:" + std::to_string(idpPort) + "/authorize", "https://app.test/cb",
          "app-1", "not-for-the-proxy"});
    agent.securityTables->services.Insert(
        "s1", std::make_shared<common::service::ExpandedServiceInfo>(
                  common::service::ExpandedServiceInfo{spec, std::move(client)}));
  }
  // A permissive policy whose L7 protocol is `proto`, granting "viewers" reads of /reports.
  void AttachPolicy(const std::string& proto) {
    common::SecurityPoliciesInfo p{
        .PolicyID = "p1",
        .PolicySpec =
            json{
                {"metadata", {{"name", "p1"}}},
                {"spec",
                 {{"options", {{"l7_protocol", proto}}},
                  {"access",
                   {{{"roles", {"viewers"}},
                     {"rules",
                      {{"l7_access", {{{"resources", {"/reports"}}, {"actions", {"READ"}}}}}}}}}}}}}
                .dump(),
        .PolicyVersion = version++};
    policies->InsertPolicyInfo(&p);
    ap->Set("s1", "p1", false);
  }

  // The identity provider in the server host on kHostIP: its authorisation endpoint logs ann in
  // at once and sends the browser back with an ID token in the fragment; the key set over HTTPS.
  void StartIdentityProvider() {
    idp = host_->Call([&] {
      return std::make_unique<TestServer>(
          [&](const TestServer::Request& req, TestServer::Response& res) {
            const std::string target(req.target());
            if (target.rfind("/authorize?", 0) == 0) {
              auto q = l7http::testing::QueryParams(target);
              const int64_t now = l7http::testing::UnixNow(std::chrono::system_clock::now());
              const json claims = {{"iss", "https://issuer.idp.test:" + std::to_string(idpPort)},
                                   {"aud", q["client_id"]},
                                   {"exp", now + 600},
                                   {"iat", now},
                                   {"email", "ann@example.com"},
                                   {"nonce", q["nonce"]}};
              res.result(http::status::found);
              res.set(http::field::location,
                      q["redirect_uri"] + "#id_token=" + key.Sign(claims) + "&state=" + q["state"]);
              authorized++;
            } else if (target == "/.well_known/jwks.json") {
              res.set(http::field::content_type, "application/json");
              res.body() = l7http::testing::KeySet({key.PublicJWK()});
            } else {
              res.result(http::status::not_found);
            }
            return true;
          },
          idpCert.cert_file, idpCert.key_file,
          asio::ip::tcp::endpoint{asio::ip::make_address(kHostIP), 0});
    });
    idpPort = idp->Port();
  }
  // The service's backend on kService:443 in the server host (plain HTTP: the proxy's own
  // connection is not redirected): a page naming the path, each request line kept.
  void StartBackend() {
    backend = host_->Call([&] {
      return std::make_unique<TestServer>(
          [&](const TestServer::Request& req, TestServer::Response& res) {
            {
              std::lock_guard lk(mu);
              backendRequests.push_back(std::string(req.target()));
            }
            res.set(http::field::content_type, "text/html");
            res.body() =
                "<html><body><h1 id=page>page " + std::string(req.target()) + "</h1></body></html>";
            return true;
          },
          "", "", asio::ip::tcp::endpoint{asio::ip::make_address(kService), 443});
    });
  }
  void StartProxy() {
    proxy::ProxySettings s;
    s.threads = 2;
    s.firstByte = 5s;
    s.addressTransparency = false;
    proxy::ProxyServices v;
    v.helpers.serverCerts = store;
    v.helpers.policies = policies;
    v.helpers.conns = conns;
    v.helpers.proxied = proxied;
    v.helpers.dstTrack = std::make_shared<ct::DstTrack>(45s, nullptr, util::Clock::Real());
    v.helpers.fails = std::make_shared<proxy::failCache>();
    GiveServerSecurity(agent, parts.security,
                       v.helpers);  // the registered services, token roles, trust scores
    v.helpers.ap = ap;
    v.clients = proxy::testing::StoreWithFactsOf(*host_);
    v.limiter = std::make_shared<ct::RateLimiter>(0, 100ms, 2s, util::Clock::Real());
    auto access = std::make_shared<proxy::AccessEvents>(
        proxy::AccessEventSettings{.keyLimiting = false}, util::Clock::Real());
    l7http::Options http;
    http.request_level_events = true;
    v.authz = std::make_shared<proxy::PolicyEvaluation>(events, access, http);
    // Made in the server host: the login's key-set fetches run on its threads, which find the
    // issuer by its name (the host's hosts file gives it the provider's address).
    proxy = host_->Call([&] {
      std::unique_ptr<proxy::Proxy> p;
      const auto err = testnet::WithHosts(
          {{"issuer.idp.test", kHostIP}}, {testnet::TrustedRoot(idpCert.cert_file)}, [&] {
            login = MakeWebLogin(agent, parts.security->Intake().TrustScoreStore());
            v.l7 = std::make_shared<proxy::HTTPRoute>(proxy::HTTPRoute::Deps{
                events, access, std::shared_ptr<l7http::LoginHook>(login, &login->Hook()),
                std::make_shared<l7http::L7HttpStatsMap>(util::Clock::Real().Now()), http});
            p = std::make_unique<proxy::Proxy>(s, v);
            EXPECT_FALSE(p->Listen());
            p->Start();
          });
      EXPECT_FALSE(err) << err.What();
      return p;
    });
  }

  // curl from the client namespace, without cookies: "<status> <redirect URL>\n<body>".
  std::string Curl(const std::string& path) {
    return RunCommand({"ip", "netns", "exec", client_->Name(), "curl", "-sk", "--max-time", "10",
                       "--resolve", std::string("app.test:443:") + kService, "-w",
                       "%{http_code} %{redirect_url}", "-o", dir.Path() + "/body",
                       "https://app.test" + path})
        .text;
  }
  std::string LastBody() {
    std::ifstream in(dir.Path() + "/body");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> BackendRequests() {
    std::lock_guard lk(mu);
    return backendRequests;
  }
  // Every access event queued so far: (action, event JSON).
  std::vector<std::pair<std::string, std::string>> DrainEvents() {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto e = events->try_recv()) out.emplace_back((*e)->EventAction, (*e)->EventJSON);
    return out;
  }

  static inline testnet::Rig* rig_ = nullptr;
  static inline testnet::NetNs *client_ = nullptr, *host_ = nullptr;
  static inline std::string setupError;
  cfg::Config config;
  Agent agent{config, {}, {}, util::Clock::Real()};
  Assembly parts;  // the agent's own subsystems
  parapet::StatusChan status = util::MakeChan<std::string>(16);
  nk::testing::TestCA ca;
  nk::testing::TempDir dir;
  l7http::testing::SelfSigned idpCert;
  TestKey key{"k1"};
  std::atomic<int> authorized{0};
  uint16_t idpPort = 0;
  int64_t version = 1;
  std::shared_ptr<proxy::ConnRegistry> conns = std::make_shared<proxy::ConnRegistry>();
  std::shared_ptr<proxy::DecodedPolicyMap> policies = std::make_shared<proxy::DecodedPolicyMap>();
  std::shared_ptr<proxy::QVNProxiedState> proxied = std::make_shared<proxy::QVNProxiedState>();
  std::shared_ptr<proxy::qvnServerConfigMap> store;
  std::shared_ptr<Attachments> ap = std::make_shared<Attachments>();
  proxy::EventQueue events = util::MakeChan<proxy::SecEventPtr>(1024);
  std::mutex mu;
  std::vector<std::string> backendRequests;  // guarded by mu
  std::unique_ptr<TestServer> idp, backend;
  std::shared_ptr<WebLogin> login;
  std::unique_ptr<proxy::Proxy> proxy;
};

TEST_F(BrowserLoginTest, ChromiumLogsInThroughTheProxyAndReachesTheBackendWithItsRoles) {
  const std::string chromium = l7http::testing::ChromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "no chromium";
  StartIdentityProvider();
  FileService(true);
  AttachPolicy("http");
  StartBackend();
  StartProxy();

  // Without a login the protected page is a redirect to the identity provider.
  const std::string idp = "https://login.idp.test:" + std::to_string(idpPort) + "/authorize?";
  const std::string first = Curl("/reports");
  EXPECT_TRUE(first.starts_with("302 " + idp)) << first;
  EXPECT_NE(first.find("client_id=app-1"), std::string::npos) << first;
  EXPECT_TRUE(BackendRequests().empty());
  DrainEvents();

  // The browser follows the whole login and ends on the backend's page (on request, a picture of
  // that page is kept).
  const char* keep = std::getenv("NK_LOGIN_SCREENSHOT");
  const auto out = l7http::testing::Browse(
      {"ip", "netns", "exec", client_->Name(), chromium, "--headless=new", "--no-sandbox",
       "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-extensions",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + dir.Path() + "/profile",
       std::string("--host-resolver-rules=MAP app.test ") + kService + ", MAP *.idp.test " +
           kHostIP,
       "--ignore-certificate-errors", "--window-size=800,300"},
      "https://app.test/reports", "page /reports", dir.Path() + "/chromium.log", keep ? keep : "");
  ASSERT_EQ(out.error, "") << out.log;
  EXPECT_TRUE(out.found) << out.dom << "\n" << out.log;
  EXPECT_GE(authorized.load(), 1);
  const auto reached = BackendRequests();
  EXPECT_NE(std::find(reached.begin(), reached.end(), "/reports"), reached.end());
  // The forwarded request was judged with ann's role from the login: authorised, and reported
  // with the role; no request for /reports was refused.
  bool withRole = false;
  for (const auto& [action, text] : DrainEvents()) {
    const json e = json::parse(text, nullptr, false);
    if (e.is_discarded() || e.dump().find("/reports") == std::string::npos) continue;
    EXPECT_EQ(action, "authorized") << text;
    if (e.dump().find("\"viewers\"") != std::string::npos) withRole = true;
  }
  EXPECT_TRUE(withRole);
}

// Whether a request to a login service meets the login follows the policy's L7 protocol: only an
// http policy sends it through the HTTP layer when the client's roles grant no rule set; another
// protocol, or no OpenID Connect client, carries it to the backend as it is.
TEST_F(BrowserLoginTest, OnlyAnHTTPPolicySendsALoginServiceThroughTheLogin) {
  StartIdentityProvider();
  StartBackend();
  StartProxy();
  struct Case {
    const char* proto;
    bool oidc;
    bool login;
  } cases[] = {
      {"http", true, true},   {"HTTP", true, true},   {"", true, false},
      {"kafka", true, false}, {"http", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + (c.oidc ? " with client" : " without client"));
    FileService(c.oidc);
    AttachPolicy(c.proto);
    const size_t before = BackendRequests().size();
    const std::string got = Curl("/reports");
    if (c.login) {
      EXPECT_TRUE(got.starts_with("302 https://login.idp.test:")) << got;
      EXPECT_EQ(BackendRequests().size(), before);
    } else {
      EXPECT_EQ(got, "200 ") << got;
      EXPECT_EQ(LastBody().find("page /reports") != std::string::npos, true) << LastBody();
      EXPECT_EQ(BackendRequests().size(), before + 1);
    }
  }
}

// A backend that cannot be reached: a service with an OpenID Connect client shows the browser the
// Service Unavailable page, one without closes the connection without an answer.
TEST_F(BrowserLoginTest, AnUnreachableBackendGivesALoginServiceTheUnavailablePage) {
  StartIdentityProvider();
  AttachPolicy("http");
  StartProxy();  // no backend listens on kService:443
  FileService(true);
  EXPECT_EQ(Curl("/reports"), "503 ");
  EXPECT_NE(LastBody().find("Service Unavailable"), std::string::npos) << LastBody();
  FileService(false);
  EXPECT_EQ(Curl("/reports"), "000 ");
}

}  // namespace
}  // namespace nk::nodekeep
