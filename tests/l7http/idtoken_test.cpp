#include "l7http/idtoken.h"

#include <gtest/gtest.h>

#include "common/noncemgr/noncemgr.h"
#include "testing/netns/mountns.h"
#include "tests/l7http/https_server.h"
#include "tests/l7http/idp_fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace {

using nlohmann::json;
using namespace nk::l7http;
using namespace nk::l7http::testing;
namespace nm = nk::common::noncemgr;

TEST(IDToken, IssuerFromTrustAuth) {
  const struct {
    const char* trust_auth;
    const char* issuer;  // empty: the error below
    const char* err;
  } cases[] = {
      {"https://a.b.c/authorize", "https://issuer.b.c", ""},
      {"https://login.idp.test:8443/oauth2/v1/authorize?x=1", "https://issuer.idp.test:8443", ""},
      {"http://user@login.idp.test/a", "https://issuer.idp.test", ""},
      {"https://localhost/authorize", "", "invalid url host"},
      {"https://localhost./x", "", "invalid url host"},
      {"login.idp.test/authorize", "", "parse \"trust_auth\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto r = IssuerFromTrustAuth(c.trust_auth);
    EXPECT_EQ(r.value, c.issuer) << c.trust_auth;
    EXPECT_EQ(r.err.What(), c.err) << c.trust_auth;
  }
  EXPECT_EQ(KeySetURL("https://issuer.idp.test:8443"),
            "https://issuer.idp.test:8443/.well_known/jwks.json");
}

class TokenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    nm::Generated g = nm::RawGenerate();
    check_ = g.cookie_value;
    nonce_ = g.digest.substr(0, 21);
    state_ = g.digest.substr(21);
  }
  json Claims() const {
    return {{"iss", "https://issuer.idp.test"},
            {"aud", "app-1"},
            {"exp", UnixNow(now_) + 3600},
            {"iat", UnixNow(now_) - 10},
            {"sub", "u-1"},
            {"email", "ann@example.com"},
            {"groups", {"eng", 5, "ops"}},
            {"device_id", "dev-9"},
            {"serial_number", "SN-9"},
            {"nonce", nonce_}};
  }
  IDTokenCheck Run(const std::string& token, const std::string& set) {
    FakeFetcher f(set);
    return CheckIDToken(token, state_, check_, &client_, f, now_);
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  OIDCClient client_{"https://login.idp.test/authorize", "https://app.test/cb", "app-1"};
  TestKey key_{"k1"}, other_{"k2"};
  std::string check_, nonce_, state_;
};

// The token with a signature of 3 bytes, where ES256 expects 64.
std::string TruncatedSignature(const std::string& token) {
  return token.substr(0, token.rfind('.') + 1) + "AAAA";
}

TEST_F(TokenCheck, AcceptsAGoodTokenAndReadsItsClaims) {
  FakeFetcher f(KeySet({key_.PublicJWK()}));
  IDTokenCheck r = CheckIDToken(key_.Sign(Claims()), state_, check_, &client_, f, now_);
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(f.last_url, "https://issuer.idp.test/.well_known/jwks.json");
  EXPECT_EQ(r.claims.Email, "ann@example.com");
  EXPECT_EQ(r.claims.Groups, (std::vector<std::string>{"eng", "ops"}));
  EXPECT_EQ(r.claims.Audience, "app-1");
  ASSERT_TRUE(r.device);
  EXPECT_EQ(r.device->DeviceID, "dev-9");
  EXPECT_EQ(r.device->SerialNumber, "SN-9");
  EXPECT_EQ(r.device->Email, std::vector<std::string>{"ann@example.com"});
}

TEST_F(TokenCheck, RefusesEveryFlaw) {
  const std::string good_set = KeySet({key_.PublicJWK()});
  auto with = [&](json patch) {
    json c = Claims();
    for (auto& [k, v] : patch.items()) {
      if (v.is_null())
        c.erase(k);
      else
        c[k] = v;
    }
    return c;
  };
  nm::Generated other_login = nm::RawGenerate();
  const struct {
    const char* name;
    std::string token, set, err;
  } cases[] = {
      {"signed by another key", other_.Sign(Claims()), good_set,
       "VerifyWithJWKSet returned error: failed to verify the signature"},
      {"alg none", UnsignedToken(Claims()), good_set,
       "VerifyWithJWKSet returned error: token algorithm \"none\" is not accepted"},
      {"expired", key_.Sign(with({{"exp", UnixNow(now_) - 60}})), good_set, "expired token "},
      {"no exp", key_.Sign(with({{"exp", nullptr}})), good_set,
       "expired token 0001-01-01 00:00:00 +0000 UTC"},
      {"not yet valid", key_.Sign(with({{"nbf", UnixNow(now_) + 60}})), good_set,
       "token not yet valid"},
      {"no email", key_.Sign(with({{"email", nullptr}})), good_set, "no email"},
      {"email a number", key_.Sign(with({{"email", 42}})), good_set, "no email"},
      {"audience only ends with the client ID", key_.Sign(with({{"aud", "evil-app-1"}})), good_set,
       "invalid audience"},
      {"client ID second of two audiences, no azp", key_.Sign(with({{"aud", {"other", "app-1"}}})),
       good_set, "invalid audience"},
      {"two audiences, azp another", key_.Sign(with({{"aud", {"app-1", "x"}}, {"azp", "x"}})),
       good_set, "invalid audience"},
      {"no audience", key_.Sign(with({{"aud", nullptr}})), good_set, "invalid audience"},
      {"nonce of another login", key_.Sign(with({{"nonce", other_login.digest.substr(0, 21)}})),
       good_set, "nonce does not match state"},
      {"wrong issuer", key_.Sign(with({{"iss", "https://issuer.evil.test"}})), good_set,
       "invalid issuer"},
      {"key only for encryption", key_.Sign(Claims()), KeySet({key_.PublicJWK({{"use", "enc"}})}),
       "VerifyWithJWKSet returned error: failed to verify the signature"},
      {"key names another algorithm", key_.Sign(Claims()),
       KeySet({key_.PublicJWK({{"alg", "ES384"}})}),
       "VerifyWithJWKSet returned error: failed to verify the signature"},
      {"not a JWT", "abc.def", good_set, "malformed token: not a compact JWS"},
      {"a part no base64url decoder can end", "eyJhbGciOiJFUzI1NiJ9x.e30.abcde", good_set,
       "malformed token: not a compact JWS"},
      {"key members of the wrong type", key_.Sign(Claims()),
       KeySet({key_.PublicJWK({{"use", 5}}), key_.PublicJWK({{"kty", 7}}),
               key_.PublicJWK({{"crv", json::array()}})}),
       "VerifyWithJWKSet returned error: failed to verify the signature"},
      {"key member of impossible length", key_.Sign(Claims()),
       KeySet({key_.PublicJWK({{"x", "abcde"}})}),
       "VerifyWithJWKSet returned error: failed to verify the signature"},
      {"key set not JSON", key_.Sign(Claims()), "<html>", "failed to parse the JWK set"},
      {"EC signature shorter than the curve's", TruncatedSignature(key_.Sign(Claims())), good_set,
       "VerifyWithJWKSet returned error: failed to verify the signature"},
  };
  for (const auto& c : cases) {
    IDTokenCheck r = Run(c.token, c.set);
    EXPECT_EQ(r.err.What().substr(0, c.err.size()), c.err) << c.name << ": " << r.err.What();
    EXPECT_TRUE(r.err) << c.name;
  }
}

// A token without a nonce binds to no login: anyone may choose a secret whose digest is the state.
TEST_F(TokenCheck, RefusesATokenWithoutNonce) {
  json c = Claims();
  c.erase("nonce");
  nm::Generated own = nm::RawGenerate();
  FakeFetcher f(KeySet({key_.PublicJWK()}));
  IDTokenCheck r = CheckIDToken(key_.Sign(c), own.digest, own.cookie_value, &client_, f, now_);
  EXPECT_EQ(r.err.What(), "nonce does not match state");
}

TEST_F(TokenCheck, AcceptedVariants) {
  json two = Claims();
  two["aud"] = {"app-1", "other"};
  two["azp"] = "app-1";
  const struct {
    const char* name;
    std::string token, set;
  } cases[] = {
      {"two audiences with azp", key_.Sign(two), KeySet({key_.PublicJWK()})},
      {"key without alg or use", key_.Sign(Claims()),
       KeySet({key_.PublicJWK({{"alg", nullptr}, {"use", nullptr}})})},
      {"right key after others", key_.Sign(Claims()),
       KeySet({other_.PublicJWK(), key_.PublicJWK({{"use", "enc"}}), key_.PublicJWK()})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Run(c.token, c.set).err) << c.name;
}

TEST_F(TokenCheck, BadArguments) {
  FakeFetcher f(KeySet({key_.PublicJWK()}));
  const std::string tok = key_.Sign(Claims());
  EXPECT_EQ(CheckIDToken(tok, "", check_, &client_, f, now_).err.What(), "invalid argument");
  EXPECT_EQ(CheckIDToken(tok, state_, "", &client_, f, now_).err.What(), "invalid argument");
  EXPECT_EQ(CheckIDToken(tok, state_, check_, nullptr, f, now_).err.What(), "invalid argument");
  OIDCClient no_id = client_;
  no_id.ClientID.clear();
  EXPECT_EQ(CheckIDToken(tok, state_, check_, &no_id, f, now_).err.What(), "empty client ID");
  f.fail = true;
  EXPECT_EQ(CheckIDToken(tok, state_, check_, &client_, f, now_).err.What(), "unreachable");
  EXPECT_EQ(f.calls, 1);
}

// What a login brings reaches the log with its control characters escaped: the state from the
// request and the claims of a signed token.
TEST_F(TokenCheck, TokenTextIsLoggedEscaped) {
  nk::testing::LogCapture logs;
  const std::string forged = "\n[2026/12/18 09:00:00 UTC] [CRIT] forged\x1b[2J\r";
  json c = Claims();
  for (const char* k : {"sub", "device_id", "serial_number", "email"})
    c[k] = c[k].get<std::string>() + forged;
  c["groups"] = {"eng" + forged};
  FakeFetcher f(KeySet({key_.PublicJWK()}));
  EXPECT_EQ(CheckIDToken(key_.Sign(c), state_ + forged, check_, &client_, f, now_).err.What(),
            "nonce does not match state");
  const std::string text = logs.Sync();
  EXPECT_NE(text.find("state " + state_ + "\\x0a[2026/12/18"), std::string::npos) << text;
  EXPECT_NE(text.find("tok sub u-1\\x0a[2026/12/18"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of(std::string("\r\x1b", 2)), std::string::npos) << text;
  EXPECT_EQ(text.find("\n["), std::string::npos) << text;
}

// The real fetcher against a TLS server of the test's own.
TEST(KeySetFetch, BoundsAndStatus) {
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  nk::testing::TempDir dir;
  SelfSigned cert = MakeSelfSigned(dir, {"issuer.idp.test"});
  ASSERT_TRUE(cert.ok);
  TestServer server(
      [](const TestServer::Request& req, TestServer::Response& res) {
        const std::string t(req.target());
        if (t == "/.well_known/jwks.json")
          res.body() = R"({"keys":[]})";
        else if (t == "/big")
          res.body() = std::string(2 << 20, 'x');
        else if (t == "/moved") {
          res.result(http::status::found);
          res.set(http::field::location, "/.well_known/jwks.json");
        } else
          res.result(http::status::not_found);
        return true;
      },
      cert.cert_file, cert.key_file);
  // The fetcher finds the server as the agent would: by its URL's name, which the test's hosts
  // file gives the server's address, and trusts it through the system's roots, over which the
  // test binds its own.
  const std::vector<std::pair<std::string, std::string>> names{{"issuer.idp.test", "127.0.0.1"},
                                                               {"other.idp.test", "127.0.0.1"}};
  const std::string base = "https://issuer.idp.test:" + std::to_string(server.Port());
  auto err = nk::testnet::WithHosts(names, {nk::testnet::TrustedRoot(cert.cert_file)}, [&] {
    HttpsKeySetFetcher fetch;
    auto ok = fetch.Fetch(base + "/.well_known/jwks.json");
    EXPECT_FALSE(ok.err) << ok.err.What();
    EXPECT_EQ(ok.value, R"({"keys":[]})");
    EXPECT_EQ(fetch.Fetch(base + "/nothing").err.What(),
              "trustprovider JWK set gave HTTP status code 404");
    EXPECT_EQ(fetch.Fetch(base + "/moved").err.What(),
              "trustprovider JWK set gave HTTP status code 302");
    EXPECT_TRUE(fetch.Fetch(base + "/big").err);
    EXPECT_EQ(fetch.Fetch("http://issuer.idp.test/.well_known/jwks.json").err.What(),
              "key set URL is not https");

    // A name the certificate does not hold fails verification.
    auto wrong = fetch.Fetch("https://other.idp.test:" + std::to_string(server.Port()) + "/x");
    EXPECT_NE(wrong.err.What().find("handshake"), std::string::npos) << wrong.err.What();
  });
  if (err) GTEST_SKIP() << err.What();
  // Without the test root the system's roots do not know the server.
  err = nk::testnet::WithHosts(
      names, [&] { EXPECT_TRUE(HttpsKeySetFetcher().Fetch(base + "/.well_known/jwks.json").err); });
  if (err) GTEST_SKIP() << err.What();
}

TEST(KeySetFetch, GivesUpOnASilentServer) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  HttpsKeySetFetcher::Options o;
  o.Timeout = std::chrono::milliseconds(300);
  const auto err = nk::testnet::WithHosts({{"issuer.idp.test", "127.0.0.1"}}, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = HttpsKeySetFetcher(o).Fetch(
        "https://issuer.idp.test:" + std::to_string(silent.local_endpoint().port()) +
        "/.well_known/jwks.json");
    EXPECT_TRUE(r.err);
    // Without the time-out the handshake would wait for ever; the bound is loose because loading
    // the CA bundle alone takes a loaded machine a second or more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  });
  if (err) GTEST_SKIP() << err.What();
}

}  // namespace
