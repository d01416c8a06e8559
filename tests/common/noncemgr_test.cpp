#include "common/noncemgr/noncemgr.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include "common/noncemgr/cookie.h"

namespace nm = nk::common::noncemgr;
namespace http = boost::beast::http;

namespace {

std::vector<std::string> SetCookies(const http::fields& h) {
  std::vector<std::string> out;
  for (auto it = h.find(http::field::set_cookie);
       it != h.end() && it->name() == http::field::set_cookie; ++it)
    out.emplace_back(it->value());
  return out;
}

TEST(NonceMgr, NonceAndStateComeFromTheCookieSecret) {
  http::fields res;
  nm::NonceState ns = nm::GenerateNonceState(res);
  ASSERT_FALSE(ns.err);
  EXPECT_EQ(ns.nonce.size(), 21u);
  EXPECT_EQ(ns.state.size(), 22u);
  auto cookies = SetCookies(res);
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& c = cookies[0];
  ASSERT_EQ(c.rfind("qvn_nonce=", 0), 0u) << c;
  const std::string value = c.substr(10, c.find(';') - 10);
  EXPECT_EQ(value.size(), 86u);
  for (const char* attr : {"; Path=/", "; Expires=", "; HttpOnly", "; Secure", "; SameSite=Lax"})
    EXPECT_NE(c.find(attr), std::string::npos) << attr << " in " << c;
  EXPECT_EQ(c.find("Max-Age"), std::string::npos);

  // The cookie value read back proves nonce + state and nothing else.
  http::fields req;
  req.set(http::field::cookie, "a=1; qvn_nonce=" + value + "; b=2");
  nm::CheckVal cv = nm::CheckValFromRequest(&req);
  ASSERT_FALSE(cv.err);
  EXPECT_EQ(cv.value, value);
  EXPECT_TRUE(nm::RawValidate(cv.value, ns.nonce + ns.state));
  std::string altered = ns.state;
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(nm::RawValidate(cv.value, ns.nonce + altered));
  EXPECT_FALSE(nm::RawValidate(cv.value, ns.state + ns.nonce));

  // Every value is unpadded base64url, and a second login gets a secret of its own.
  for (const std::string& v : {value, ns.nonce, ns.state})
    EXPECT_EQ(
        v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << v;
  http::fields again;
  nm::NonceState other = nm::GenerateNonceState(again);
  ASSERT_FALSE(other.err);
  EXPECT_NE(other.nonce, ns.nonce);
  EXPECT_NE(other.state, ns.state);
  EXPECT_NE(SetCookies(again), cookies);
}

TEST(NonceMgr, RawValidateRefusesMalformedInput) {
  nm::Generated g = nm::RawGenerate();
  ASSERT_FALSE(g.err);
  std::string std_alpha = g.cookie_value;
  std_alpha[0] = '+';
  std::string slash = g.cookie_value;
  slash[3] = '/';
  const struct {
    const char* name;
    std::string cookie, digest;
  } cases[] = {
      {"empty cookie", "", g.digest},
      {"empty digest", g.cookie_value, ""},
      {"padded", g.cookie_value + "==", g.digest},
      {"standard alphabet +", std_alpha, g.digest},
      {"standard alphabet /", slash, g.digest},
      {"truncated", g.cookie_value.substr(0, 85), g.digest},
      {"another secret", nm::RawGenerate().cookie_value, g.digest},
  };
  for (const auto& c : cases) EXPECT_FALSE(nm::RawValidate(c.cookie, c.digest)) << c.name;
  EXPECT_TRUE(nm::RawValidate(g.cookie_value, g.digest));
}

TEST(NonceMgr, MissingCookieAndDeletion) {
  http::fields req;
  req.set(http::field::cookie, "qvn_noncex=1; other=2");
  EXPECT_EQ(nm::CheckValFromRequest(&req).err.What(), "missing cookie");
  EXPECT_EQ(nm::CheckValFromRequest(nullptr).err.What(), "nil request");

  http::fields res;
  nm::RemoveNonceCookie(res);
  EXPECT_EQ(SetCookies(res), std::vector<std::string>{
                                 "qvn_nonce=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
}

TEST(Cookies, ReadFromEveryCookieHeader) {
  http::fields req;
  req.insert(http::field::cookie, "x=1");
  req.insert(http::field::cookie, " qvn_trust=\"a.b\" ; y=;z");
  EXPECT_EQ(nm::GetCookie(req, "qvn_trust"), "a.b");
  EXPECT_EQ(nm::GetCookie(req, "y"), "");
  EXPECT_EQ(nm::GetCookie(req, "z"), std::nullopt);
  EXPECT_EQ(nm::CookieNames(req), (std::vector<std::string>{"x", "qvn_trust", "y"}));
}

}  // namespace
