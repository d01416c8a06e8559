// The key-set cache: one fetch per identity provider until the set grows old or a token names a
// key it lacks, and never more than one fetch per URL within the refetch interval.
#include "l7http/keysetcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/noncemgr/noncemgr.h"
#include "testing/netns/mountns.h"
#include "tests/l7http/https_server.h"
#include "tests/l7http/idp_fixture.h"

namespace {

using namespace nk::l7http;
using nk::l7http::testing::B64URL;
using nk::l7http::testing::FakeFetcher;
using nk::l7http::testing::KeySet;
using nk::l7http::testing::TestKey;
using nk::l7http::testing::TestServer;
using nk::l7http::testing::UnixNow;
using nlohmann::json;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

TEST(TokenKeyID, ReadsTheProtectedHeader) {
  struct Case {
    std::string name, token, kid;
  } cases[] = {
      {"named", TestKey("k7").Sign({{"a", 1}}), "k7"},
      {"none named", B64URL(R"({"alg":"ES256"})") + ".e30.sig", ""},
      {"kid not text", B64URL(R"({"alg":"ES256","kid":5})") + ".e30.sig", ""},
      {"header not JSON", B64URL("kid") + ".e30.sig", ""},
      {"impossible length", "abcde.e30.sig", ""},
      {"not base64url", "ab+/.e30.sig", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenKeyID(c.token), c.kid) << c.name;
}

class Cache : public ::testing::Test {
 protected:
  const std::string url_ = "https://issuer.idp.test/.well_known/jwks.json";
  nk::util::VirtualClock clock_;
  TestKey k1_{"k1"}, k2_{"k2"};
  FakeFetcher idp_{KeySet({k1_.PublicJWK()})};
  KeySetCache cache_{idp_, clock_};  // 15 min of age, 30 s between fetches
};

TEST_F(Cache, FetchesOnceUntilAKeyIsMissingOrTheSetIsOld) {
  EXPECT_FALSE(cache_.FetchForKey(url_, "k1").err);
  EXPECT_FALSE(cache_.FetchForKey(url_, "k1").err);
  EXPECT_FALSE(cache_.FetchForKey(url_, "").err);
  EXPECT_FALSE(cache_.Fetch(url_).err);
  EXPECT_EQ(idp_.calls, 1);

  // The provider rotates to k2. Within 30 s of the last fetch the held set is given as it is.
  idp_.Set(KeySet({k1_.PublicJWK(), k2_.PublicJWK()}));
  clock_.Advance(seconds(10));
  EXPECT_EQ(cache_.FetchForKey(url_, "k2").value, KeySet({k1_.PublicJWK()}));
  EXPECT_EQ(idp_.calls, 1);
  clock_.Advance(seconds(21));
  EXPECT_EQ(cache_.FetchForKey(url_, "k2").value, KeySet({k1_.PublicJWK(), k2_.PublicJWK()}));
  EXPECT_EQ(idp_.calls, 2);

  // Made-up key IDs cost one fetch per 30 s, however many tokens carry them.
  clock_.Advance(seconds(31));
  for (const char* kid : {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"})
    cache_.FetchForKey(url_, kid);
  EXPECT_EQ(idp_.calls, 3);
  clock_.Advance(seconds(29));
  cache_.FetchForKey(url_, "forged");
  EXPECT_EQ(idp_.calls, 3);

  // A known key is fetched again once the set is 15 minutes old.
  clock_.Advance(std::chrono::minutes(14));
  cache_.FetchForKey(url_, "k1");
  EXPECT_EQ(idp_.calls, 3);
  clock_.Advance(std::chrono::minutes(1));
  cache_.FetchForKey(url_, "k1");
  EXPECT_EQ(idp_.calls, 4);

  // Each URL has its own set.
  cache_.FetchForKey("https://issuer.other.test/.well_known/jwks.json", "k1");
  EXPECT_EQ(idp_.calls, 5);
}

TEST_F(Cache, FailuresAreRetriedAtTheSamePace) {
  idp_.fail = true;
  EXPECT_EQ(cache_.FetchForKey(url_, "k1").err.What(), "unreachable");
  EXPECT_EQ(cache_.FetchForKey(url_, "k1").err.What(), "unreachable");
  EXPECT_EQ(idp_.calls, 1);
  clock_.Advance(seconds(30));
  idp_.fail = false;
  EXPECT_FALSE(cache_.FetchForKey(url_, "k1").err);
  EXPECT_EQ(idp_.calls, 2);

  // A failed refetch for a missing key leaves the fresh set in use.
  clock_.Advance(seconds(30));
  idp_.fail = true;
  EXPECT_EQ(cache_.FetchForKey(url_, "k9").value, KeySet({k1_.PublicJWK()}));
  EXPECT_EQ(idp_.calls, 3);
  // An old set is not used when the provider cannot be reached.
  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(cache_.FetchForKey(url_, "k1").err.What(), "unreachable");
}

TEST_F(Cache, BoundsAnswersAndURLs) {
  const KeySetCache::Options o{seconds(900), seconds(30), 16, 2};
  EXPECT_NE(KeySetCache(idp_, clock_, o).Fetch(url_).err.What().find("too large"),
            std::string::npos);

  KeySetCache small(idp_, clock_, o);

  idp_.Set("{}");
  const std::string a = "https://issuer.a.test/k", b = "https://issuer.b.test/k",
                    c = "https://issuer.c.test/k";
  idp_.calls = 0;
  small.Fetch(a);
  clock_.Advance(seconds(1));
  small.Fetch(b);
  clock_.Advance(seconds(1));
  small.Fetch(a);  // a is used again: b is now the oldest
  small.Fetch(c);  // forgets b
  EXPECT_EQ(idp_.calls, 3);
  small.Fetch(a);
  EXPECT_EQ(idp_.calls, 3);
  small.Fetch(b);
  EXPECT_EQ(idp_.calls, 4);
}

// Many connections checking tokens at once: one fetch, one answer for all.
TEST_F(Cache, ConcurrentChecksShareOneFetch) {
  class Counting final : public KeySetFetcher {
   public:
    nk::util::Result<std::string> Fetch(const std::string&) override {
      calls++;
      return {R"({"keys":[{"kid":"k1"}]})", {}};
    }
    std::atomic<int> calls{0};
  } idp;
  KeySetCache cache(idp, clock_);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  const Strings kids = {"k1", "k2", "k3", "k4"};
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; j++)
        if (!cache.FetchForKey(url_, kids[(i + j) % kids.size()]).err) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(idp.calls, 1);
  EXPECT_EQ(ok, 400);
}

// The token check through the cache and the real fetcher, against an identity provider of the
// test's own that counts what it is asked.
TEST(KeySetCacheAtTheProvider, TokenChecksFetchTheSetOnce) {
  if (!nk::testing::HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
  nk::testing::TempDir dir;
  nk::l7http::testing::SelfSigned cert =
      nk::l7http::testing::MakeSelfSigned(dir, {"issuer.idp.test"});
  ASSERT_TRUE(cert.ok);
  TestKey k1("k1"), k2("k2");
  std::mutex mu;
  std::string served = KeySet({k1.PublicJWK()});  // guarded by mu
  std::atomic<int> fetches{0};
  TestServer idp(
      [&](const TestServer::Request& req, TestServer::Response& res) {
        if (req.target() != "/.well_known/jwks.json") {
          res.result(boost::beast::http::status::not_found);
          return true;
        }
        fetches++;
        std::lock_guard lk(mu);
        res.body() = served;
        return true;
      },
      cert.cert_file, cert.key_file);
  HttpsKeySetFetcher https;
  nk::util::VirtualClock clock;
  KeySetCache cache(https, clock);

  const OIDCClient client{"https://login.idp.test:" + std::to_string(idp.Port()) + "/authorize",
                          "https://app.test/cb", "app-1"};
  const auto now = std::chrono::system_clock::now();
  auto check = [&](const TestKey& key) {
    nk::common::noncemgr::Generated g = nk::common::noncemgr::RawGenerate();
    const std::string nonce = g.digest.substr(0, 21), state = g.digest.substr(21);
    const std::string token =
        key.Sign({{"iss", "https://issuer.idp.test:" + std::to_string(idp.Port())},
                  {"aud", "app-1"},
                  {"exp", UnixNow(now) + 3600},
                  {"email", "ann@example.com"},
                  {"nonce", nonce}});
    return CheckIDToken(token, state, g.cookie_value, &client, cache, now).err;
  };

  // The fetches find the provider by the issuer's name, as the agent's would.
  const auto err = nk::testnet::WithHosts({{"issuer.idp.test", "127.0.0.1"}},
                                          {nk::testnet::TrustedRoot(cert.cert_file)}, [&] {
                                            for (int i = 0; i < 5; i++)
                                              EXPECT_FALSE(check(k1)) << check(k1).What();
                                            EXPECT_EQ(fetches, 1);

                                            // A token signed by a key the provider has not
                                            // published: refused, and costs one fetch per 30 s.
                                            TestKey stranger("k-unknown");
                                            clock.Advance(seconds(31));
                                            for (int i = 0; i < 20; i++)
                                              EXPECT_TRUE(check(stranger));
                                            EXPECT_EQ(fetches, 2);

                                            // The provider publishes k2 and signs with it: the next
                                            // check after 30 s finds it.
                                            {
                                              std::lock_guard lk(mu);
                                              served = KeySet({k1.PublicJWK(), k2.PublicJWK()});
                                            }
                                            clock.Advance(seconds(31));
                                            EXPECT_FALSE(check(k2)) << check(k2).What();
                                            EXPECT_FALSE(check(k1));
                                            EXPECT_EQ(fetches, 3);
                                          });
  if (err) GTEST_SKIP() << err.What();
}

}  // namespace
