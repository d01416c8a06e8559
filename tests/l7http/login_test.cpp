#include "l7http/login.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/l7http/idp_fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace {

using namespace nk::l7http;
using nk::l7http::testing::FakeFetcher;
using nk::l7http::testing::KeySet;
using nk::l7http::testing::TestKey;
using nk::l7http::testing::UnixNow;
using nlohmann::json;
using std::chrono::minutes;

using Response = http::response<http::string_body>;

class FakeRoles final : public RoleTable {
 public:
  Matches UserDeviceMatches(const UserClaims& u, const DeviceClaims&) override {
    if (u.Email == "ann@example.com") return {{"viewer"}, {"r-1"}, {3}};
    return {};
  }
};

// The Set-Cookie lines of an answer by cookie name (the last line for a name wins).
std::map<std::string, std::string> SetCookies(const Response& res) {
  std::map<std::string, std::string> out;
  for (auto it = res.find(http::field::set_cookie);
       it != res.end() && it->name() == http::field::set_cookie; ++it) {
    const std::string line(it->value());
    out[line.substr(0, line.find('='))] = line;
  }
  return out;
}
std::string CookieValue(const std::string& set_cookie_line) {
  const size_t eq = set_cookie_line.find('=');
  return set_cookie_line.substr(eq + 1, set_cookie_line.find(';') - eq - 1);
}
std::string QueryValue(const std::string& url, const std::string& key) {
  const size_t at = url.find("&" + key + "=") != std::string::npos ? url.find("&" + key + "=")
                                                                   : url.find("?" + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

class Login : public ::testing::Test {
 protected:
  Login() : cache_(clock_), fetcher_(KeySet({key_.PublicJWK()})) {
    conn_.ConnectionID = "cid-7";
    conn_.TLS = true;
    conn_.Service.ID = "svc-1";
    settings_.Client = {"https://login.idp.test/authorize", "https://app.test/cb", "app-1"};
    settings_.ServiceDomainName = "https://app.test";
  }

  struct Reply {
    OIDCHandler::Outcome out;
    Response res;
  };
  Reply Serve(const std::string& target, const std::string& cookies = "",
              const std::string& trust_header = "", http::verb method = http::verb::get,
              const std::string& host = "app.test:443") {
    http::request_header<> req;
    req.method(method);
    req.target(target);
    req.set(http::field::host, host);
    if (!cookies.empty()) req.set(http::field::cookie, cookies);
    if (!trust_header.empty()) req.set(kTrustHeader, trust_header);
    auto h = OIDCHandler::New(conn_, settings_, svc_);
    EXPECT_TRUE(h);
    Reply r;
    r.out = h->ServeHTTP(req, r.res);
    return r;
  }

  json Claims(const std::string& nonce) {
    const int64_t now = UnixNow(clock_.Now());
    return {{"iss", "https://issuer.idp.test"}, {"aud", "app-1"}, {"exp", now + 3600},
            {"email", "ann@example.com"},       {"nonce", nonce}, {"serial_number", "SN-1"}};
  }

  json Expired(const std::string& nonce) {
    json c = Claims(nonce);
    c["exp"] = 100;
    return c;
  }

  // Steps 1 to 3 of a login starting at `path`: the redirect, the callback page's request with the
  // trust header, and the trust cookie it sets. Returns the trust cookie value.
  std::string LogIn(const std::string& path = "/reports", std::string* location = nullptr) {
    Reply start = Serve(path);
    EXPECT_EQ(start.res.result(), http::status::found);
    const std::string to(start.res[http::field::location]);
    auto cookies = SetCookies(start.res);
    const std::string nonce_cookie = CookieValue(cookies["qvn_nonce"]);
    std::string jar = "qvn_nonce=" + nonce_cookie;
    if (cookies.count("qvn_return") && !CookieValue(cookies["qvn_return"]).empty())
      jar += "; qvn_return=" + CookieValue(cookies["qvn_return"]);
    const std::string token = key_.Sign(Claims(QueryValue(to, "nonce")));
    Reply cb = Serve("/cb", jar, "id_token=" + token + "&state=" + QueryValue(to, "state"));
    EXPECT_EQ(cb.res.result(), http::status::ok) << cb.res.body();
    if (location) *location = json::parse(cb.res.body()).value("location", "?");
    return CookieValue(SetCookies(cb.res)["qvn_trust"]);
  }

  nk::util::VirtualClock clock_;
  TokenRolesCache cache_{nk::util::Clock::Real()};
  FakeRoles roles_;
  TestKey key_;
  FakeFetcher fetcher_;
  LoginServices svc_{cache_, roles_, fetcher_};
  ConnFacts conn_;
  LoginSettings settings_;
};

TEST_F(Login, WholeLoginThenForwardedWithRoles) {
  Reply start = Serve("/reports?q=1");
  ASSERT_EQ(start.res.result(), http::status::found);
  EXPECT_FALSE(start.out.forward);
  const std::string to(start.res[http::field::location]);
  const std::string nonce = QueryValue(to, "nonce"), state = QueryValue(to, "state");
  EXPECT_EQ(to, "https://login.idp.test/authorize?client_id=app-1&nonce=" + nonce +
                    "&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&response_type=id_token"
                    "&scope=openid+profile+groups+email&state=" +
                    state);
  EXPECT_EQ(nonce.size(), 21u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(start.res[http::field::strict_transport_security], "max-age=31536000");
  EXPECT_EQ(start.res[http::field::cache_control],
            "no-cache, no-store, max-age=0, must-revalidate");
  auto cookies = SetCookies(start.res);
  EXPECT_EQ(cookies["qvn_return"], "qvn_return=/reports; Path=/; HttpOnly; Secure; SameSite=Lax");

  std::string location;
  const std::string trust = LogIn("/reports", &location);
  EXPECT_EQ(location, "https://app.test/reports");
  EXPECT_EQ(std::count(trust.begin(), trust.end(), '.'), 4);
  const int fetches = fetcher_.calls;

  Reply in = Serve("/reports", "qvn_trust=" + trust);
  ASSERT_TRUE(in.out.forward);
  ASSERT_TRUE(in.out.roles);
  EXPECT_EQ(in.out.roles->RoleNames, std::vector<std::string>{"viewer"});
  EXPECT_EQ(in.out.roles->Audience, "app-1");
  ASSERT_TRUE(in.out.device);
  EXPECT_EQ(in.out.device->SerialNumber, "SN-1");
  EXPECT_EQ(fetcher_.calls, fetches + 1);  // the first use checks the token again
  EXPECT_EQ(in.res[http::field::strict_transport_security], "max-age=31536000");

  Serve("/other", "qvn_trust=" + trust);
  EXPECT_EQ(fetcher_.calls, fetches + 1);  // then the cache answers
}

TEST_F(Login, CallbackAnswerSetsAndDeletesCookies) {
  Reply start = Serve("/reports");
  const std::string to(start.res[http::field::location]);
  const std::string nonce_cookie = CookieValue(SetCookies(start.res)["qvn_nonce"]);
  const std::string token = key_.Sign(Claims(QueryValue(to, "nonce")));
  Reply cb = Serve("/cb", "qvn_nonce=" + nonce_cookie + "; qvn_return=/reports",
                   "id_token=" + token + "&state=" + QueryValue(to, "state"));
  ASSERT_EQ(cb.res.result(), http::status::ok);
  EXPECT_EQ(cb.res[http::field::content_type], "application/json");
  EXPECT_EQ(cb.res.body(), R"({"location":"https://app.test/reports"})");
  auto set = SetCookies(cb.res);
  EXPECT_EQ(set["qvn_nonce"], "qvn_nonce=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(set["qvn_return"], "qvn_return=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(set["qvn_trust"], "qvn_trust=" + token + "." + QueryValue(to, "state") + "." +
                                  nonce_cookie + "; Path=/; HttpOnly; Secure; SameSite=Lax");
  EXPECT_FALSE(cache_.Lookup(CookieValue(set["qvn_trust"])).roles);  // not cached by the callback
}

TEST_F(Login, RefusedTrustCookiesStartTheLoginAgain) {
  const std::string trust = LogIn();
  const size_t d3 = trust.find('.', trust.find('.', trust.find('.') + 1) + 1);
  const size_t d4 = trust.find('.', d3 + 1);
  const std::string token = trust.substr(0, d3);
  const std::string state = trust.substr(d3 + 1, d4 - d3 - 1);
  const std::string check = trust.substr(d4 + 1);
  ASSERT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);  // cached from here on

  std::string other_state = state;
  other_state[0] = other_state[0] == 'A' ? 'B' : 'A';
  nk::common::noncemgr::Generated other = nk::common::noncemgr::RawGenerate();
  const struct {
    const char* name;
    std::string cookie;
  } cases[] = {
      {"four parts", token + "." + state},
      {"six parts", trust + ".x"},
      {"state altered on a cached token", token + "." + other_state + "." + check},
      {"check value of another login", token + "." + state + "." + other.cookie_value},
      {"token of another key", TestKey("k9").Sign(Claims("n")) + "." + state + "." + check},
      {"claims token", "claims.e30.x." + state + "." + check},
      {"empty parts", "...."},
  };
  for (const auto& c : cases) {
    Reply r = Serve("/page", "qvn_trust=" + c.cookie);
    EXPECT_FALSE(r.out.forward) << c.name;
    EXPECT_FALSE(r.out.roles) << c.name;
    EXPECT_EQ(r.res.result(), http::status::found) << c.name;
    EXPECT_EQ(SetCookies(r.res)["qvn_trust"],
              "qvn_trust=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax")
        << c.name;
    EXPECT_EQ(Serve("/api/v1", "qvn_trust=" + c.cookie).res.result(), http::status::unauthorized)
        << c.name;
  }
  EXPECT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);  // the original still works
}

TEST_F(Login, RolesAreCheckedAgainAfterFiveMinutesAndAfterRoleReloads) {
  const std::string trust = LogIn();
  ASSERT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);
  int fetches = fetcher_.calls;
  clock_.Advance(minutes(4));
  EXPECT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);
  EXPECT_EQ(fetcher_.calls, fetches);
  clock_.Advance(minutes(2));
  EXPECT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);
  EXPECT_EQ(fetcher_.calls, ++fetches);

  cache_.InvalidateAll();  // a role definition arrived
  EXPECT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);
  EXPECT_EQ(fetcher_.calls, ++fetches);

  // An unreachable identity provider: cached roles keep working until their re-check.
  fetcher_.fail = true;
  EXPECT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);
  clock_.Advance(minutes(6));
  Reply r = Serve("/", "qvn_trust=" + trust);
  EXPECT_FALSE(r.out.forward);
  EXPECT_EQ(r.res.result(), http::status::found);
}

TEST_F(Login, ExpiredTokenIsRefusedEvenWhenCached) {
  const std::string trust = LogIn();
  ASSERT_TRUE(Serve("/", "qvn_trust=" + trust).out.forward);
  // Keep the roles fresh so only the token's expiry can refuse it.
  auto e = cache_.Lookup(trust);
  clock_.Advance(minutes(61));
  cache_.Insert(trust, *e.roles, *e.device);
  Reply r = Serve("/", "qvn_trust=" + trust);
  EXPECT_FALSE(r.out.forward);
  EXPECT_EQ(SetCookies(r.res)["qvn_trust"].rfind("qvn_trust=;", 0), 0u);
}

TEST_F(Login, RequestsWithoutTrustCookie) {
  const struct {
    const char* name;
    http::verb method;
    std::string target;
    http::status status;
    const char* return_cookie;  // the Set-Cookie line for qvn_return; "" none
  } cases[] = {
      {"API path", http::verb::get, "/api/items", http::status::unauthorized, ""},
      {"API prefix by text", http::verb::get, "/apiary", http::status::unauthorized, ""},
      {"favicon", http::verb::get, "/favicon.ico", http::status::found, ""},
      {"robots", http::verb::get, "/robots.txt", http::status::found, ""},
      {"root deletes", http::verb::get, "/", http::status::found,
       "qvn_return=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
      {"post sets none", http::verb::post, "/form", http::status::found, ""},
      {"decoded and encoded again", http::verb::get, "/a%20b/%C3%A9", http::status::found,
       "qvn_return=/a%20b/%C3%A9; Path=/; HttpOnly; Secure; SameSite=Lax"},
      {"two slashes are not a return path", http::verb::get, "//evil.test/x", http::status::found,
       ""},
      {"backslash is not a return path", http::verb::get, "/%5Cevil.test", http::status::found, ""},
      {"control characters are not a return path", http::verb::get, "/a%0d%0aSet-Cookie:%20x=1",
       http::status::found, ""},
      {"callback path with a trailing slash is ordinary", http::verb::get, "/cb/",
       http::status::found, "qvn_return=/cb/; Path=/; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    Reply r = Serve(c.target, "", "", c.method);
    EXPECT_FALSE(r.out.forward) << c.name;
    EXPECT_EQ(r.res.result(), c.status) << c.name;
    auto set = SetCookies(r.res);
    EXPECT_EQ(set.count("qvn_return") ? set["qvn_return"] : "", c.return_cookie) << c.name;
    if (c.status == http::status::unauthorized) {
      EXPECT_EQ(r.res.body(), "Please refresh the page to login\n") << c.name;
      EXPECT_FALSE(set.count("qvn_nonce")) << c.name;
    }
    EXPECT_EQ(r.res[http::field::strict_transport_security], "max-age=31536000") << c.name;
  }
}

// A decoded path reaches the log: an encoded line break must not start a line of its own.
TEST_F(Login, EncodedLineBreaksInThePathForgeNoLogLine) {
  nk::testing::LogCapture logs;
  for (const char* target : {"/a%0AINFO%20forged-1", "/api/%0D%0AINFO%20forged-2"}) Serve(target);
  const std::string text = logs.Sync();
  EXPECT_EQ(text.find("\nINFO forged"), std::string::npos) << text;
  EXPECT_EQ(text.find("\rINFO forged"), std::string::npos) << text;
  EXPECT_NE(text.find("request path /a\\x0aINFO forged-1"), std::string::npos) << text;
}

// A host header may hold a tab, which the log shows escaped like the path's control characters.
TEST_F(Login, TheHostIsLoggedEscaped) {
  nk::testing::LogCapture logs;
  Serve("/a", "", "", http::verb::get, "app.test\tforged");
  const std::string text = logs.Sync();
  EXPECT_NE(text.find("request host app.test\\x09forged, "), std::string::npos) << text;
  EXPECT_EQ(text.find('\t'), std::string::npos) << text;
}

TEST_F(Login, ReturnCookieCannotRedirectElsewhere) {
  const struct {
    const char* name;
    std::string return_cookie;
    std::string location;
  } cases[] = {
      {"plain path", "/reports", "https://app.test/reports"},
      {"percent-encoded path", "/a%20b", "https://app.test/a%20b"},
      {"two slashes", "//evil.test", "https://app.test"},
      {"encoded two slashes", "%2F%2Fevil.test", "https://app.test"},
      {"backslash", "/%5Cevil.test", "https://app.test"},
      {"absolute URL", "https://evil.test/", "https://app.test"},
      {"user info", "@evil.test", "https://app.test"},
      {"quote for the JSON", "/x%22,%22location%22:%22https://evil.test",
       "https://app.test/x%22%2C%22location%22%3A%22https%3A//evil.test"},
  };
  for (const auto& c : cases) {
    Reply start = Serve("/");
    const std::string to(start.res[http::field::location]);
    const std::string nonce_cookie = CookieValue(SetCookies(start.res)["qvn_nonce"]);
    const std::string token = key_.Sign(Claims(QueryValue(to, "nonce")));
    Reply cb = Serve("/cb", "qvn_nonce=" + nonce_cookie + "; qvn_return=" + c.return_cookie,
                     "id_token=" + token + "&state=" + QueryValue(to, "state"));
    ASSERT_EQ(cb.res.result(), http::status::ok) << c.name;
    json body = json::parse(cb.res.body());
    EXPECT_EQ(body.size(), 1u) << c.name;
    EXPECT_EQ(body.value("location", "?"), c.location) << c.name;
  }
}

TEST_F(Login, LocationSettings) {
  settings_.PostAuthRedirectPath = "/home";
  std::string location;
  LogIn("/reports", &location);
  EXPECT_EQ(location, "https://app.test/home");
  settings_.PostAuthRedirectPath = "home";
  LogIn("/reports", &location);
  EXPECT_EQ(location, "https://app.test/home");
  settings_.PostAuthRedirectPath = "/";
  LogIn("/", &location);
  EXPECT_EQ(location, "https://app.test");
  settings_.ServiceDomainName = "app.test";
  LogIn("/reports", &location);
  EXPECT_EQ(location, "");
}

TEST_F(Login, CallbackFailures) {
  Reply start = Serve("/r");
  const std::string to(start.res[http::field::location]);
  const std::string nonce_cookie = CookieValue(SetCookies(start.res)["qvn_nonce"]);
  const std::string state = QueryValue(to, "state");
  const std::string good = key_.Sign(Claims(QueryValue(to, "nonce")));
  const std::string jar = "qvn_nonce=" + nonce_cookie + "; qvn_return=/r";
  const struct {
    const char* name;
    std::string cookies, header, body;
    bool nonce_deleted;
  } cases[] = {
      {"no state", jar, "id_token=" + good, "empty ID token or state\n", false},
      {"no token", jar, "state=" + state, "empty ID token or state\n", false},
      {"bad escape", jar, "id_token=%zz&state=" + state, "invalid URL escape in the trust header\n",
       false},
      {"no nonce cookie", "qvn_return=/r", "id_token=" + good + "&state=" + state,
       "missing cookie\n", false},
      {"state of another login", jar, "id_token=" + good + "&state=AAAAAAAAAAAAAAAAAAAAAA",
       "nonce does not match state\n", true},
      {"expired", jar,
       "id_token=" + key_.Sign(Expired(QueryValue(to, "nonce"))) + "&state=" + state,
       "expired token 1970-01-01 00:01:40 +0000 UTC\n", true},
  };
  for (const auto& c : cases) {
    Reply r = Serve("/cb", c.cookies, c.header);
    EXPECT_EQ(r.res.result(), http::status::unauthorized) << c.name;
    EXPECT_EQ(r.res.body(), c.body) << c.name;
    auto set = SetCookies(r.res);
    EXPECT_FALSE(set.count("qvn_trust")) << c.name;
    EXPECT_EQ(set.count("qvn_nonce") == 1, c.nonce_deleted) << c.name;
    if (c.cookies.find("qvn_return") != std::string::npos) {
      EXPECT_EQ(set["qvn_return"].rfind("qvn_return=;", 0), 0u) << c.name;
    }
  }
}

TEST_F(Login, CallbackPageStrictHostAndPlainConnections) {
  Reply page = Serve("/cb", "qvn_trust=a.b.c.d.e");  // answered as a callback whatever it carries
  EXPECT_EQ(page.res.result(), http::status::ok);
  EXPECT_NE(page.res.body().find("var cb = \"/cb\";"), std::string::npos) << page.res.body();
  EXPECT_NE(page.res.body().find("X-Qvn-Trust"), std::string::npos);
  EXPECT_FALSE(page.out.forward);

  svc_.StrictHost = true;
  Reply other = Serve("/reports", "", "", http::verb::get, "www.app.test");
  EXPECT_TRUE(other.out.forward);
  EXPECT_FALSE(other.out.roles);
  EXPECT_FALSE(other.out.device);
  EXPECT_EQ(std::distance(other.res.begin(), other.res.end()), 1);  // HSTS only
  EXPECT_EQ(other.res[http::field::strict_transport_security], "max-age=31536000");

  conn_.TLS = false;
  Reply plain = Serve("/reports");
  EXPECT_EQ(plain.res.result(), http::status::found);
  EXPECT_EQ(plain.res.count(http::field::strict_transport_security), 0u);
}

TEST_F(Login, HandlerNeedsAUsableCallbackURL) {
  settings_.Client.TrustCB = "app.test/cb";
  EXPECT_FALSE(OIDCHandler::New(conn_, settings_, svc_));
  settings_.Client.TrustCB = "https://app.test:8443/c%zz";
  EXPECT_FALSE(OIDCHandler::New(conn_, settings_, svc_));
}

TEST(StripPort, Forms) {
  const std::pair<const char*, const char*> cases[] = {{"app.test", "app.test"},
                                                       {"app.test:443", "app.test"},
                                                       {"[::1]:8080", "::1"},
                                                       {"[::1]", "::1"},
                                                       {"", ""},
                                                       {"::1", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(stripPort(in), want) << in;
}

// The login as the HTTP layer calls it: the answer, and the trust scores of a forwarded request.
class Scores final : public TrustScoreStore {
 public:
  TrustScoreList Get(const std::string& id) override {
    if (id == "ann@example.com")
      return {std::make_shared<nk::common::TrustScoreInfo>(
                  nk::common::TrustScoreInfo{"EndUser", id, 80, 1, "", "", 2}),
              std::make_shared<nk::common::TrustScoreInfo>(
                  nk::common::TrustScoreInfo{"External", id, 30, 1, "edr", "infected", 3})};
    return {};
  }
};
class FixedSettings final : public LoginSettingsSource {
 public:
  std::optional<LoginSettings> s;
  std::optional<LoginSettings> Settings(const ServiceFacts&) override { return s; }
};

TEST_F(Login, HookGivesRolesAndTrustScores) {
  const std::string trust = LogIn();
  Scores scores;
  FixedSettings src;
  svc_.Scores = &scores;
  OIDCLogin login(svc_, src);
  boost::asio::io_context io;
  auto run = [&](const std::string& cookie) {
    http::request_header<> req;
    req.method(http::verb::get);
    req.target("/reports");
    req.set(http::field::host, "app.test");
    req.set(http::field::cookie, cookie);
    auto fut = boost::asio::co_spawn(
        io,
        [&]() {
          return login.Login(LoginRequest{conn_, req, "/reports", {}});
        },
        boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  };
  LoginResult none = run("qvn_trust=" + trust);
  EXPECT_FALSE(none.created);  // no settings for the service

  src.s = settings_;
  LoginResult r = run("qvn_trust=" + trust);
  ASSERT_TRUE(r.created && r.forward);
  EXPECT_EQ(r.roles->RoleNames, std::vector<std::string>{"viewer"});
  EXPECT_EQ(r.user_scores.size(), 2u);
  EXPECT_TRUE(r.device_scores.empty());
  ASSERT_EQ(r.app_scores.size(), 1u);
  EXPECT_EQ(r.app_scores[0]->TrustID, "svc-1");
  ASSERT_TRUE(r.trust);
  EXPECT_EQ(r.trust->EndUser, "ann@example.com");
  EXPECT_EQ(r.trust->EndUserTS, 80);
  EXPECT_EQ(r.trust->ExtTS, 30);
  EXPECT_EQ(r.trust->ExtSource, "edr");
  EXPECT_EQ(r.trust->App, "svc-1");
  EXPECT_EQ(r.trust->AppTS, 100);

  LoginResult refused = run("qvn_trust=x");
  EXPECT_TRUE(refused.created);
  EXPECT_FALSE(refused.forward);
  EXPECT_EQ(refused.answer.result(), http::status::found);
  EXPECT_FALSE(refused.trust);
}

}  // namespace
