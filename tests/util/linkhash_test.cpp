#include "util/linkhash.h"

#include <gtest/gtest.h>

#include <string>

namespace nk::util {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Reference values from an independent FNV-1a implementation.
TEST(ProxyLinkHash, Fnv1aOfTheJoinedTexts) {
  EXPECT_EQ(HashClientProxyLink("", "", "", "", ""), 0xc09b4a14fc824b19u);  // "CONNECT"
  EXPECT_EQ(HashServerProxyLink("", "", "", ""), 0xbe8c015484674489u);      // "ACCEPT"
  EXPECT_EQ(HashClientProxyLink("cid-1", "sid-2", "10.0.0.1", "10.0.0.2", "8443"),
            0xfdda7294aacbcae0u);
  EXPECT_EQ(HashServerProxyLink("cid-1", "sid-2", "10.0.0.1", "10.0.0.2:8443"),
            0x305d6e13b8e56790u);
  // No separators: only the joined text counts.
  EXPECT_EQ(HashClientProxyLink("cid-1sid-2", "", "10.0.0.110.0.0.2", "84", "43"),
            0xfdda7294aacbcae0u);
}

TEST(HashKey, Formula) {
  const uint64_t kRuneErr = 0xFFFD;
  struct Case {
    std::string key;
    uint64_t a, b;
    uint32_t c, d, e, f;
    int32_t g;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0, 0, 0, 0, 0, 0, 0, 7},
      {"a", 0, 0, 0, 0, 0, 0, 0, 7 * 31 + 67 * 97},
      {"ab", 0, 0, 0, 0, 0, 0, 0, (7 * 31 + 67 * 97) * 31 + 67 * 98},
      {"", 1, 0, 0, 0, 0, 0, 0, 7 + 17},
      {"", 0, 1, 0, 0, 0, 0, 0, 7 + 1},
      {"", 0, 0, 1, 0, 0, 0, 0, 7 + 11},
      {"", 0, 0, 0, 1, 0, 0, 0, 7 + 3},
      {"", 0, 0, 0, 0, 1, 0, 0, 7 + 5},
      {"", 0, 0, 0, 0, 0, 1, 0, 7 + 7},
      {"", 0, 0, 0, 0, 0, 0, 1, 7 + 13},
      {"", 0, 0, 0, 0, 0, 0, -1, uint64_t{7} - 13},  // g widened with its sign, wrapping
      // Code points, not bytes; an invalid byte counts as U+FFFD, one per byte.
      {"\xC3\xA9", 0, 0, 0, 0, 0, 0, 0, 7 * 31 + 67 * 0xE9},
      {"\xFF", 0, 0, 0, 0, 0, 0, 0, 7 * 31 + 67 * kRuneErr},
      {"\xE2\x82", 0, 0, 0, 0, 0, 0, 0, (7 * 31 + 67 * kRuneErr) * 31 + 67 * kRuneErr},
      {"\xED\xA0\x80", 0, 0, 0, 0, 0, 0, 0, 4360184560},
      // c..f widened without sign; everything wraps in 64 bits.
      {"x", ~0ull, ~0ull, ~0u, ~0u, ~0u, ~0u, INT32_MIN, 0x1380002015},
      {Repeat("10.0.0.1", 20), 8080, 6, 4026531836, 4026531992, 4026531839, 4026531838, -1,
       0x7f0900a1c823af01},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashKey(c.key, c.a, c.b, c.c, c.d, c.e, c.f, c.g), c.want)
        << ::testing::PrintToString(c.key);
  }
}

TEST(HashKey, SetHashRandCalibratesEveryLaterKey) {
  const uint64_t before_other = HashKey("10.0.0.9", 443, 1, 1, 2, 3, 4, 5);
  const uint64_t base = HashKey("10.0.0.1", 8080, 6, 10, 20, 30, 40, 7);
  const uint64_t wanted = 0x1234abcd5678ef00;
  SetHashRand("10.0.0.1", 8080, 6, 10, 20, 30, 40, 7, wanted);
  EXPECT_EQ(HashKey("10.0.0.1", 8080, 6, 10, 20, 30, 40, 7), wanted);
  EXPECT_EQ(HashKey("10.0.0.9", 443, 1, 1, 2, 3, 4, 5), before_other + (wanted - base));
  // Calibrating again is relative to the offset in force: asking for the current value resets it.
  SetHashRand("10.0.0.1", 8080, 6, 10, 20, 30, 40, 7, wanted);
  EXPECT_EQ(HashKey("10.0.0.1", 8080, 6, 10, 20, 30, 40, 7), base);
  EXPECT_EQ(HashKey("10.0.0.9", 443, 1, 1, 2, 3, 4, 5), before_other);
}

}  // namespace
}  // namespace nk::util
