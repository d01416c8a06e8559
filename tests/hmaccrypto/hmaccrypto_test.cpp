#include "hmaccrypto/hmaccrypto.h"

#include <gtest/gtest.h>

#include <set>

#include "util/random.h"

namespace nk::hmaccrypto {
namespace {

using common::Time;

std::string Hex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(HMACCrypto, SignedTextAndMac) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time::UnixUTC(1709634030, 120000000), "textnonce2024-03-05T10:20:30.12Z"},
      {Time::UnixIn(1709634030, 0, 19800), "textnonce2024-03-05T15:50:30+05:30"},
      {Time::UnixIn(0, 1, 0), "textnonce1970-01-01T00:00:00.000000001Z"},
      {Time{}, "textnonce0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignedText("text", "nonce", c.t), c.want);
  // RFC 4231, test case 2.
  EXPECT_EQ(Hex(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HMACCrypto, CheckRefusesReplaysAndBadSignatures) {
  auto signer = NewHMACCrypto("one-time");
  auto s = signer->GenerateSignature("csr");
  EXPECT_EQ(s.nonce.size(), 16u);
  EXPECT_EQ(s.nonce.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_EQ(s.signature.size(), 32u);

  HMACCryptoInfo checker("one-time");
  EXPECT_TRUE(checker.CheckSignature("csr", s.signature, s.nonce, s.timestamp));
  EXPECT_FALSE(checker.CheckSignature("csr", s.signature, s.nonce, s.timestamp));  // replay

  auto t = signer->GenerateSignature("csr");
  EXPECT_FALSE(checker.CheckSignature("csr2", t.signature, t.nonce, t.timestamp));
  EXPECT_FALSE(checker.CheckSignature("csr", t.signature, t.nonce,
                                      t.timestamp));  // nonce kept after failure
  auto u = signer->GenerateSignature("csr");
  EXPECT_FALSE(HMACCryptoInfo("other").CheckSignature("csr", u.signature, u.nonce, u.timestamp));
  EXPECT_FALSE(HMACCryptoInfo("one-time")
                   .CheckSignature("csr", u.signature.substr(0, 31), u.nonce, u.timestamp));
}

TEST(HMACCrypto, NoncesComeFromTheSystemsRandomSource) {
  // The process-wide generator seeded alike before each draw: nonces must still differ.
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    util::Random::Global().Seed(42);
    seen.insert(NewHMACCrypto("k")->GenerateSignature("t").nonce);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Every letter of the alphabet turns up.
  std::string many = RandStringGivenLength(5000);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 52u);
}

}  // namespace
}  // namespace nk::hmaccrypto
