#include "l7http/tokenroles.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/l7http/idp_fixture.h"

namespace {

using namespace nk::l7http;
using nk::common::DeviceInfo;
using std::chrono::minutes;

// Grants "viewer" to ann@example.com and "admin" to the group "ops"; records what it was asked.
class FakeRoles final : public RoleTable {
 public:
  Matches UserDeviceMatches(const UserClaims& u, const DeviceClaims& d) override {
    asked_user = u;
    asked_device = d;
    Matches m;
    if (u.Email == "ann@example.com") m = {{"viewer"}, {"r-1"}, {3}};
    for (const auto& g : u.Groups)
      if (g == "ops") {
        m.Names.push_back("admin");
        m.IDs.push_back("r-2");
        m.Versions.push_back(1);
      }
    return m;
  }
  UserClaims asked_user;
  DeviceClaims asked_device;
};

std::string ClaimsToken(const DeviceInfo& d) {
  auto enc = d.EncodeClaimsString();
  EXPECT_FALSE(enc.err);
  return "claims." + enc.value;
}

TEST(ClaimsToken, RolesFromTheDeviceRecord) {
  nk::util::VirtualClock clock;
  FakeRoles roles;
  DeviceInfo d;
  d.Email = {"ann@example.com", "bob@example.com"};
  d.Groups = {"ops"};
  d.DeviceID = "dev-1";
  d.SerialNumber = "SN-1";
  RolesResult r = SimpleRolesFromTokenClaims(ClaimsToken(d), &roles, clock);
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(roles.asked_user.Email, "ann@example.com");  // the first e-mail only
  EXPECT_EQ(roles.asked_device.SerialNumber, "SN-1");
  EXPECT_EQ(r.roles.RoleNames, (std::vector<std::string>{"viewer", "admin"}));
  EXPECT_EQ(r.roles.RoleIDs, (std::vector<std::string>{"r-1", "r-2"}));
  EXPECT_EQ(r.roles.RoleVersions, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(r.roles.RolesExpire, clock.Now() + minutes(5));
  EXPECT_EQ(r.roles.TokenExpires, clock.Now() + minutes(70));
  EXPECT_EQ(r.device, d);

  // The same through the general entry: no state, check value or client needed.
  nk::l7http::testing::FakeFetcher never("");
  RolesResult g = RolesFromTokenClaims(ClaimsToken(d), "", "", &roles, nullptr, never, clock);
  EXPECT_FALSE(g.err);
  EXPECT_EQ(never.calls, 0);

  DeviceInfo nobody;
  nobody.Email = {"zed@example.com"};
  RolesResult none = SimpleRolesFromTokenClaims(ClaimsToken(nobody), &roles, clock);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.roles.RoleNames.empty() && none.roles.RoleIDs.empty());
}

TEST(ClaimsToken, Refusals) {
  nk::util::VirtualClock clock;
  FakeRoles roles;
  DeviceInfo no_mail;
  no_mail.DeviceID = "d";
  const struct {
    const char* name;
    std::string token;
    bool with_roles;
    std::string err;  // prefix
  } cases[] = {
      {"empty", "", true, "invalid argument"},
      {"no role table", "claims.e30=", false, "invalid argument"},
      {"six characters", "claims", true, "invalid claims argument (6 bytes)"},
      {"not a claims token", "eyJhbGciOi.x.y", true, "invalid claims argument"},
      {"nothing after the prefix", "claims.", true, ""},
      {"not base64", "claims.@@@@", true, ""},
      {"no e-mail", ClaimsToken(no_mail), true, "no email addresses in claims"},
  };
  for (const auto& c : cases) {
    RolesResult r = SimpleRolesFromTokenClaims(c.token, c.with_roles ? &roles : nullptr, clock);
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.What().substr(0, c.err.size()), c.err) << c.name << ": " << r.err.What();
  }
}

TEST(TokenCache, InsertLookupAndInvalidate) {
  nk::util::VirtualClock clock;
  TokenRolesCache cache(clock);
  EXPECT_FALSE(cache.Lookup("t").roles);
  TokenRoles r;
  r.RoleNames = {"viewer"};
  r.TokenExpires = clock.Now() + minutes(2);
  r.RolesExpire = clock.Now() + minutes(1);
  DeviceInfo d;
  d.Email = {"ann@example.com"};
  cache.Insert("t", r, d);
  auto e = cache.Lookup("t");
  ASSERT_TRUE(e.roles && e.device);
  // Re-checked 5 minutes on, whatever the roles said and even past the token's expiry.
  EXPECT_EQ(e.roles->RolesExpire, clock.Now() + minutes(5));
  EXPECT_EQ(*e.device, d);
  // Lookup looks at no time: an expired token stays until a sweep.
  clock.Advance(minutes(10));
  EXPECT_TRUE(cache.Lookup("t").roles);
  cache.InvalidateAll();
  EXPECT_FALSE(cache.Lookup("t").roles);
  EXPECT_FALSE(cache.Lookup("t").device);
}

TEST(TokenCache, SweeperDropsExpiredTokensEvery35Minutes) {
  // The sweeper never ends: its clock and cache live as long as the process.
  static auto* clock = new nk::util::VirtualClock();
  static auto* cache = new TokenRolesCache(*clock);
  TokenRoles soon, later;
  soon.TokenExpires = clock->Now() + minutes(10);
  later.TokenExpires = clock->Now() + minutes(50);
  cache->Insert("soon", soon, {});
  cache->Insert("later", later, {});
  cache->StartSweeper();
  ASSERT_TRUE(clock->AwaitTimers(1, std::chrono::seconds(5)));

  clock->Advance(minutes(34));
  EXPECT_TRUE(cache->Lookup("soon").roles);  // no sweep yet
  clock->Advance(minutes(1));
  // The sweep runs on the sweeper's thread once the tick arrives.
  for (int i = 0; i < 10000 && cache->Lookup("soon").roles; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(cache->Lookup("soon").roles);
  EXPECT_FALSE(cache->Lookup("soon").device);
  EXPECT_TRUE(cache->Lookup("later").roles);
  clock->Advance(minutes(35));
  for (int i = 0; i < 10000 && cache->Lookup("later").roles; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(cache->Lookup("later").roles);
}

TEST(TokenCache, ConcurrentUseWithRoleReloads) {
  nk::util::VirtualClock clock;
  TokenRolesCache cache(clock);
  std::vector<std::string> toks;
  for (char c = 'a'; c <= 'z'; c++) toks.push_back(std::string("token-") + c);
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; w++)
    ts.emplace_back([&, w] {
      for (int i = 0; i < 500; i++) {
        const std::string& tok = toks[(w * 7 + i) % toks.size()];
        TokenRoles r;
        r.RoleNames = {tok};
        cache.Insert(tok, r, {});
        auto e = cache.Lookup(tok);
        if (e.roles) {
          EXPECT_EQ(e.roles->RoleNames.front(), tok);
        }
        if (i % 100 == 0) cache.InvalidateAll();
        if (i % 50 == 0) cache.RemoveExpiredTokens();
      }
    });
  for (auto& t : ts) t.join();
}

}  // namespace
