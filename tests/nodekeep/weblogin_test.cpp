// The web login and the proxy's claims tokens over the agent's own security state: roles, trust
// scores and registered services arrive as controller messages through the security intake, and
// what a token maps to follows them.
#include "nodekeep/weblogin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/jsonform.h"
#include "common/service/service.h"
#include "nodekeep/agent.h"
#include "nodekeep/assembly.h"
#include "nodekeep/proxyplane.h"
#include "nodekeep/rolesservices.h"
#include "nodekeep/securitystate.h"
#include "proxy/httproute.h"
#include "testing/netns/mountns.h"
#include "tests/l7http/https_server.h"
#include "tests/l7http/idp_fixture.h"

namespace nk::nodekeep {
namespace {

using l7http::testing::TestKey;
using l7http::testing::TestServer;
using nlohmann::json;
using Strings = std::vector<std::string>;
namespace http = boost::beast::http;

// An agent with its own security state, on a virtual clock.
class World {
 public:
  World() : agent(config, {}, {}, clock), parts(AssembleAgent(agent, AgentPlacement(config))) {}

  template <class R>
  void Send(common::SecurityMessageType type, const R& rec) {
    common::SecurityMessageInfo m;
    m.MsgType = type;
    m.Message.data = common::MarshalJSON(rec).value;
    agent.subsystems.security->HandleSecurityMessageInfo(m, status);
  }
  void Role(const std::string& id, const std::string& spec, int64_t version) {
    common::SecurityRoleInfo r;
    r.RoleID = id;
    r.RoleVersion = version;
    r.RoleSpec = spec;
    Send(common::ROLE_TYPE, r);
  }
  void DeleteRole(const std::string& id) {
    common::SecurityDeleteMessageInfo d;
    d.DelType = common::ROLE_TYPE;
    d.RoleID = id;
    Send(common::DELETE_TYPE, d);
  }
  void Service(const std::string& id, const std::string& spec,
               std::shared_ptr<const common::service::OIDCClientInfo> client) {
    auto info = std::make_shared<common::service::Info>();
    ASSERT_FALSE(common::service::DecodeInfo(spec, *info));
    agent.securityTables->services.Insert(
        id, std::make_shared<common::service::ExpandedServiceInfo>(
                common::service::ExpandedServiceInfo{info, std::move(client)}));
  }

  cfg::Config config;
  util::VirtualClock clock;
  Agent agent;
  Assembly parts;  // the agent's own subsystems
  parapet::StatusChan status = util::MakeChan<std::string>(16);
};

std::string ClaimsToken(const std::string& email) {
  common::DeviceInfo d;
  d.Email = {email};
  d.SerialNumber = "SN-1";
  return "claims." + d.EncodeClaimsString().value;
}

constexpr const char* kViewers =
    R"({"metadata":{"name":"viewers"},"spec":{"email":["ann@example.com"]}})";

TEST(ClaimsTokens, RolesFollowTheSecurityState) {
  World w;
  proxy::QvnConnHelpers h;
  GiveServerSecurity(w.agent, w.parts.security, h);
  ASSERT_TRUE(h.tokenRoles);
  proxy::TokenRolesSource& src = *h.tokenRoles;
  const std::string ann = ClaimsToken("ann@example.com");

  auto computed = src.SimpleRolesFromTokenClaims(ann);
  ASSERT_FALSE(computed.err) << computed.err.What();
  EXPECT_TRUE(computed.roles.RoleNames.empty());
  src.Insert(ann, computed.roles, computed.device);
  auto cached = src.Lookup(ann);
  ASSERT_TRUE(cached.roles && cached.device);
  EXPECT_EQ(cached.device->Email, Strings{"ann@example.com"});
  EXPECT_EQ(cached.roles->RolesExpire, w.clock.Now() + l7http::kRolesRefresh);

  // A role for ann arrives: what was cached is dropped, and the token now maps to the role.
  w.Role("r1", kViewers, 4);
  EXPECT_FALSE(src.Lookup(ann).roles);
  computed = src.SimpleRolesFromTokenClaims(ann);
  EXPECT_EQ(computed.roles.RoleNames, Strings{"viewers"});
  EXPECT_EQ(computed.roles.RoleIDs, Strings{"r1"});
  EXPECT_EQ(computed.roles.RoleVersions, std::vector<int64_t>{4});
  EXPECT_TRUE(
      src.SimpleRolesFromTokenClaims(ClaimsToken("bob@example.com")).roles.RoleNames.empty());
  src.Insert(ann, computed.roles, computed.device);
  EXPECT_EQ(src.Lookup(ann).roles->RoleNames, Strings{"viewers"});

  // A claims token stays cached for its 70 minutes, whatever the proxy hands in.
  w.clock.Advance(std::chrono::minutes(69));
  w.agent.tokenRoles->RemoveExpiredTokens();
  EXPECT_TRUE(src.Lookup(ann).roles);
  w.clock.Advance(std::chrono::minutes(2));
  w.agent.tokenRoles->RemoveExpiredTokens();
  EXPECT_FALSE(src.Lookup(ann).roles);

  // Deleting the role drops cached roles too.
  src.Insert(ann, computed.roles, computed.device);
  w.DeleteRole("r1");
  EXPECT_FALSE(src.Lookup(ann).roles);
  EXPECT_TRUE(src.SimpleRolesFromTokenClaims(ann).roles.RoleNames.empty());

  EXPECT_EQ(src.SimpleRolesFromTokenClaims("claims.e30=").err.What(),
            "no email addresses in claims");
}

TEST(ClaimsTokens, TrustScoresAreTheIntakesStore) {
  World w;
  proxy::QvnConnHelpers h;
  GiveServerSecurity(w.agent, w.parts.security, h);
  ASSERT_TRUE(h.trustScores);
  w.Send(common::TRUSTSCORE_TYPE, common::TrustScoreInfo{"EndUser", "ann@example.com", 70});
  auto got = h.trustScores->Get("ann@example.com");
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0]->Score, 70);

  AgentTrustScores scores(h.trustScores);
  ASSERT_EQ(scores.Get("ann@example.com").size(), 1u);
  EXPECT_TRUE(scores.Get("bob@example.com").empty());
}

TEST(LoginSettings, FromTheRegisteredService) {
  World w;
  auto client = std::make_shared<common::service::OIDCClientInfo>(common::service::OIDCClientInfo{
      "https://login.idp.test/authorize", "https://app.test/cb", "app-1", "secret"});
  w.Service("full", R"({"metadata":{"name":"a"},"spec":{"http_settings":{"enabled":true,
      "oidc_settings":{"enabled":true,"service_domain_name":"https://app.test",
      "post_auth_redirect_path":"/home","api_path":"/v2"}}}})",
            client);
  w.Service("bare", R"({"metadata":{"name":"b"},"spec":{"http_settings":{"enabled":true,
      "oidc_settings":{"enabled":true,"service_domain_name":"https://b.test"}}}})",
            client);
  w.Service("noclient", R"({"metadata":{"name":"c"},"spec":{}})", nullptr);
  AgentLoginSettings src(w.agent.securityTables);
  auto settings = [&](const std::string& id) {
    l7http::ServiceFacts f;
    f.ID = id;
    return src.Settings(f);
  };

  auto full = settings("full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Client.TrustAuth, "https://login.idp.test/authorize");
  EXPECT_EQ(full->Client.TrustCB, "https://app.test/cb");
  EXPECT_EQ(full->Client.ClientID, "app-1");
  EXPECT_EQ(full->ServiceDomainName, "https://app.test");
  EXPECT_EQ(full->PostAuthRedirectPath, "/home");
  EXPECT_EQ(full->APIPath, "/v2");
  auto bare = settings("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->PostAuthRedirectPath, "/");
  EXPECT_EQ(bare->APIPath, "/api");
  EXPECT_FALSE(settings("noclient"));
  EXPECT_FALSE(settings("unknown"));

  // A new filing of the service is read at the next request.
  w.Service("bare", R"({"metadata":{"name":"b"},"spec":{"http_settings":{"enabled":true,
      "oidc_settings":{"enabled":true,"service_domain_name":"https://b2.test"}}}})",
            client);
  EXPECT_EQ(settings("bare")->ServiceDomainName, "https://b2.test");
}

// The proxy's record learns a service's login client by the service's ID; the HTTP layer is told
// of it through the connection's facts.
TEST(LoginSettings, TheProxyReadsTheClientOfTheRegisteredService) {
  World w;
  w.Service("s1", R"({"metadata":{"name":"app"},"spec":{"http_settings":{"enabled":true,
      "oidc_settings":{"enabled":true,"service_domain_name":"https://app.test"}}}})",
            std::make_shared<common::service::OIDCClientInfo>(common::service::OIDCClientInfo{
                "https://login.idp.test/authorize", "https://app.test/cb", "app-1", "secret"}));
  w.Service("s2", R"({"metadata":{"name":"plain"},"spec":{}})", nullptr);
  AgentServiceInfoer svc(w.agent.securityTables, std::make_shared<security::AttachPolicyMapInfo>());

  auto s1 = svc.GetSvcOIDC("s1");
  ASSERT_TRUE(s1.spec && s1.oidc);
  EXPECT_EQ(s1.spec->Name, "app");
  EXPECT_TRUE(s1.spec->HTTPEnabled && s1.spec->OIDCEnabled);
  EXPECT_EQ(s1.oidc->TrustAuth, "https://login.idp.test/authorize");
  EXPECT_EQ(s1.oidc->TrustCB, "https://app.test/cb");
  EXPECT_EQ(s1.oidc->ClientID, "app-1");
  auto s2 = svc.GetSvcOIDC("s2");
  EXPECT_TRUE(s2.spec && !s2.oidc);
  auto none = svc.GetSvcOIDC("unknown");
  EXPECT_TRUE(!none.spec && !none.oidc);

  proxy::QVNConn c("cid-1", proxy::QvnConnHelpers{}, proxy::ConnMode::SERVER_MODE, "10.0.0.1:1234",
                   "10.0.0.2:443");
  c.ServiceID = "s1";
  c.SetSvcInfo(s1.spec);
  c.SetOIDCClientInfo(s1.oidc);
  boost::asio::io_context io;
  stream::TcpStream client{stream::tcp::socket(io)};
  l7http::ServiceFacts f = proxy::HTTPFacts(c, client).Service;
  EXPECT_TRUE(f.HasSpec && f.HTTPEnabled && f.OIDCEnabled && f.HasOIDC);
  EXPECT_EQ(f.OIDCClientID, "app-1");
  c.SetOIDCClientInfo(nullptr);
  EXPECT_FALSE(proxy::HTTPFacts(c, client).Service.HasOIDC);
}

// The whole login through the agent's login hook, with an identity provider of the test's own
// serving the key set over HTTPS: the roles come from the security state, the key set is fetched
// once for every check.
TEST(WebLogin, LogsInWithTheSecurityStatesRoles) {
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  nk::testing::TempDir dir;
  l7http::testing::SelfSigned cert = l7http::testing::MakeSelfSigned(dir, {"issuer.idp.test"});
  ASSERT_TRUE(cert.ok);
  TestKey key("k1");
  std::atomic<int> fetches{0};
  TestServer idp(
      [&](const TestServer::Request& req, TestServer::Response& res) {
        if (req.target() != "/.well_known/jwks.json") {
          res.result(http::status::not_found);
          return true;
        }
        fetches++;
        res.body() = l7http::testing::KeySet({key.PublicJWK()});
        return true;
      },
      cert.cert_file, cert.key_file);
  const std::string port = std::to_string(idp.Port());

  World w;
  // Made inside the test's hosts file below, so that every thread of the login's own reads it.
  std::shared_ptr<WebLogin> login;
  w.Service("s1", R"({"metadata":{"name":"app"},"spec":{"http_settings":{"enabled":true,
      "oidc_settings":{"enabled":true,"service_domain_name":"https://app.test"}}}})",
            std::make_shared<common::service::OIDCClientInfo>(
                common::service::OIDCClientInfo{"https://login.idp.test:" + port + "/authorize",
                                                "https://app.test/cb", "app-1", "secret"}));
  w.Send(common::TRUSTSCORE_TYPE, common::TrustScoreInfo{"EndUser", "ann@example.com", 70});

  l7http::ConnFacts conn;
  conn.ConnectionID = "cid-1";
  conn.TLS = true;
  conn.Service.ID = "s1";
  boost::asio::io_context io;
  auto request = [&](const std::string& target, const std::string& cookie,
                     const std::string& trust_header = "") {
    http::request_header<> req;
    req.method(http::verb::get);
    req.target(target);
    req.set(http::field::host, "app.test");
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (!trust_header.empty()) req.set(l7http::kTrustHeader, trust_header);
    auto fut = boost::asio::co_spawn(
        io,
        [&]() {
          return login->Hook().Login(l7http::LoginRequest{conn, req, target, {}});
        },
        boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  };
  auto cookie = [](const l7http::LoginResult& r, const std::string& name) {
    for (auto it = r.answer.find(http::field::set_cookie);
         it != r.answer.end() && it->name() == http::field::set_cookie; ++it) {
      const std::string line(it->value());
      if (line.rfind(name + "=", 0) == 0)
        return line.substr(name.size() + 1, line.find(';') - name.size() - 1);
    }
    return std::string();
  };
  auto query = [](const std::string& url, const std::string& key) {
    size_t at = url.find("&" + key + "=");
    if (at == std::string::npos) at = url.find("?" + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size() + 2;
    return url.substr(start, url.find('&', start) - start);
  };

  // The key set is fetched from the issuer's name, which the test's hosts file gives the
  // provider's address.
  const auto err = nk::testnet::WithHosts(
      {{"issuer.idp.test", "127.0.0.1"}}, {nk::testnet::TrustedRoot(cert.cert_file)}, [&] {
        login = MakeWebLogin(w.agent, w.parts.security->Intake().TrustScoreStore());
        // To the identity provider and back through the callback.
        l7http::LoginResult start = request("/reports", "");
        ASSERT_TRUE(start.created);
        ASSERT_EQ(start.answer.result(), http::status::found);
        const std::string to(start.answer[http::field::location]);
        const std::string nonce = query(to, "nonce"), state = query(to, "state");
        const std::string token = key.Sign({{"iss", "https://issuer.idp.test:" + port},
                                            {"aud", "app-1"},
                                            {"exp", l7http::testing::UnixNow(w.clock.Now()) + 3600},
                                            {"email", "ann@example.com"},
                                            {"nonce", nonce}});
        l7http::LoginResult cb = request("/cb", "qvn_nonce=" + cookie(start, "qvn_nonce"),
                                         "id_token=" + token + "&state=" + state);
        ASSERT_EQ(cb.answer.result(), http::status::ok) << cb.answer.body();
        const std::string trust = "qvn_trust=" + cookie(cb, "qvn_trust");

        // No role for ann yet: forwarded without roles, with ann's trust score.
        l7http::LoginResult r = request("/reports", trust);
        ASSERT_TRUE(r.forward);
        ASSERT_TRUE(r.roles);
        EXPECT_TRUE(r.roles->RoleNames.empty());
        ASSERT_EQ(r.user_scores.size(), 1u);
        EXPECT_EQ(r.user_scores[0]->Score, 70);

        // The controller adds a role for ann: the next request carries it.
        w.Role("r1", kViewers, 2);
        r = request("/reports", trust);
        ASSERT_TRUE(r.forward);
        EXPECT_EQ(r.roles->RoleNames, Strings{"viewers"});
        EXPECT_EQ(r.roles->RoleVersions, std::vector<int64_t>{2});
        w.DeleteRole("r1");
        r = request("/reports", trust);
        ASSERT_TRUE(r.forward);
        EXPECT_TRUE(r.roles->RoleNames.empty());
        // Three full token checks, one key-set fetch.
        EXPECT_EQ(fetches, 1);

        // A service without a client gets no login handler.
        conn.Service.ID = "other";
        EXPECT_FALSE(request("/reports", trust).created);
      });
  if (err) GTEST_SKIP() << err.What();
}

}  // namespace
}  // namespace nk::nodekeep
