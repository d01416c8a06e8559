// The whole web login in a real browser: headless Chromium opens a protected page of a service
// whose requests go through the login hook, is sent to a stand-in identity provider (HTTPS, a
// test root), comes back with an ID token in the URL fragment, runs the callback page's script,
// gets the trust cookie and finally reaches the page with the user's roles.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "l7http/login.h"
#include "testing/netns/mountns.h"
#include "tests/l7http/browser.h"
#include "tests/l7http/https_server.h"
#include "tests/l7http/idp_fixture.h"

namespace {

using namespace nk::l7http;
using namespace nk::l7http::testing;
using nlohmann::json;

class OneRole final : public RoleTable {
 public:
  Matches UserDeviceMatches(const UserClaims& u, const DeviceClaims&) override {
    if (u.Email == "ann@example.com") return {{"viewer"}, {"r-1"}, {3}};
    return {};
  }
};

class FixedSettings final : public LoginSettingsSource {
 public:
  explicit FixedSettings(LoginSettings s) : s_(std::move(s)) {}
  std::optional<LoginSettings> Settings(const ServiceFacts&) override { return s_; }

 private:
  LoginSettings s_;
};

TEST(LoginBrowser, ChromiumLogsInAndReachesThePageWithItsRoles) {
  const std::string chromium = ChromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "no chromium";
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  nk::testing::TempDir dir;
  SelfSigned cert = MakeSelfSigned(dir, {"login.idp.test", "issuer.idp.test"});
  ASSERT_TRUE(cert.ok);

  // Every thread of the login finds the identity provider by its names, as the agent would: the
  // test's hosts file gives them the provider's address.
  const auto err = nk::testnet::WithHosts(
      {{"login.idp.test", "127.0.0.1"}, {"issuer.idp.test", "127.0.0.1"}},
      {nk::testnet::TrustedRoot(cert.cert_file)}, [&] {
        // The identity provider: the authorisation endpoint logs Ann in at once and sends the
        // browser back with the ID token in the fragment; the key set is served over HTTPS.
        TestKey key;
        std::atomic<int> authorized{0}, keysets{0};
        std::string idp_issuer;
        TestServer idp(
            [&](const TestServer::Request& req, TestServer::Response& res) {
              const std::string target(req.target());
              if (target.rfind("/authorize?", 0) == 0) {
                auto q = QueryParams(target);
                const int64_t now = UnixNow(std::chrono::system_clock::now());
                const json claims = {{"iss", idp_issuer},          {"aud", q["client_id"]},
                                     {"exp", now + 600},           {"iat", now},
                                     {"email", "ann@example.com"}, {"groups", {"eng"}},
                                     {"nonce", q["nonce"]}};
                res.result(http::status::found);
                res.set(http::field::location, q["redirect_uri"] + "#id_token=" + key.Sign(claims) +
                                                   "&state=" + q["state"]);
                authorized++;
              } else if (target == "/.well_known/jwks.json") {
                res.set(http::field::content_type, "application/json");
                res.body() = KeySet({key.PublicJWK()});
                keysets++;
              } else {
                res.result(http::status::not_found);
              }
              return true;
            },
            cert.cert_file, cert.key_file);
        const std::string idp_port = std::to_string(idp.Port());
        idp_issuer = "https://issuer.idp.test:" + idp_port;

        // The protected service: every request goes through the login; a forwarded one gets a page
        // naming the user's roles, as the backend would behind the proxy.
        TokenRolesCache cache{nk::util::Clock::Real()};
        OneRole roles;
        HttpsKeySetFetcher fetcher;
        std::unique_ptr<FixedSettings> settings;
        std::unique_ptr<OIDCLogin> login;
        std::mutex mu;
        std::vector<std::string> forwarded;  // guarded by mu
        ConnFacts conn;
        conn.ConnectionID = "cid-1";
        conn.Service.ID = "svc-1";
        TestServer app([&](const TestServer::Request& req, TestServer::Response& res) {
          boost::asio::io_context io;
          auto fut = boost::asio::co_spawn(
              io,
              [&]() {
                return login->Login(LoginRequest{conn, req.base(), std::string(req.target()), {}});
              },
              boost::asio::use_future);
          io.run();
          LoginResult r = fut.get();
          if (!r.forward) {
            res = std::move(r.answer);
            return true;
          }
          std::string names;
          for (const auto& n : r.roles ? r.roles->RoleNames : std::vector<std::string>{})
            names += (names.empty() ? "" : ",") + n;
          {
            std::lock_guard lk(mu);
            forwarded.push_back(std::string(req.target()) + " roles=" + names);
          }
          res.set(http::field::content_type, "text/html");
          res.body() =
              "<html><body style=\"font-family:sans-serif\"><h1>Signed in</h1><p id=user>" +
              (r.device && !r.device->Email.empty() ? r.device->Email.front() : "") +
              "</p><p id=roles>roles: " + names + "</p></body></html>";
          return true;
        });
        // The service's own address, not "localhost": Chromium would try ::1 first, where nothing
        // listens.
        const std::string app_base = "http://127.0.0.1:" + std::to_string(app.Port());
        LoginSettings s;
        s.Client = {"https://login.idp.test:" + idp_port + "/authorize", app_base + "/cb", "app-1"};
        s.ServiceDomainName = app_base;
        settings = std::make_unique<FixedSettings>(s);
        login = std::make_unique<OIDCLogin>(LoginServices{cache, roles, fetcher}, *settings);

        // The browser follows the whole login and ends on the page with the roles (on request, a
        // picture of that page is kept).
        const char* keep = std::getenv("NK_LOGIN_SCREENSHOT");
        const BrowseResult dom = Browse(
            {chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--user-data-dir=" + dir.Path() + "/profile",
             "--host-resolver-rules=MAP *.idp.test 127.0.0.1", "--ignore-certificate-errors",
             "--window-size=800,400"},
            app_base + "/reports", "roles: viewer", dir.Path() + "/chromium.log", keep ? keep : "");
        ASSERT_EQ(dom.error, "") << dom.log;
        EXPECT_TRUE(dom.found) << dom.dom << "\n" << dom.log;
        EXPECT_NE(dom.dom.find("ann@example.com"), std::string::npos);
        EXPECT_GE(authorized.load(), 1);  // the favicon fetch may start a login of its own
        EXPECT_GE(keysets.load(), 2);     // the callback's check and the first forwarded request's
        {
          std::lock_guard lk(mu);
          // The return path reached the service with the role (the favicon may come before it).
          EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), "/reports roles=viewer"),
                    forwarded.end());
        }
      });
  if (err) GTEST_SKIP() << err.What();
}

}  // namespace
