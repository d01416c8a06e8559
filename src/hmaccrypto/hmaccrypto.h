#pragma once
// HMAC-SHA256 signatures of the enrolment exchange: the signed text is the text, the nonce and the
// timestamp in RFC 3339 with nanoseconds in its own zone.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/gotime.h"

namespace nk::hmaccrypto {

class HMACCryptoInterface {
 public:
  virtual ~HMACCryptoInterface() = default;
  // False for a nonce seen before in this attempt (seen nonces are kept whatever the outcome)
  // or a signature that does not match.
  virtual bool CheckSignature(std::string_view text, std::string_view signature,
                              std::string_view nonce, const common::Time& timestamp) = 0;
  struct Signed {
    std::string signature;  // 32 raw bytes
    std::string nonce;
    common::Time timestamp;
  };
  virtual Signed GenerateSignature(std::string_view text) = 0;
};

// One enrolment attempt's signer; not locked, one task uses it.
class HMACCryptoInfo : public HMACCryptoInterface {
 public:
  explicit HMACCryptoInfo(std::string key) : currentKey(std::move(key)) {}
  bool CheckSignature(std::string_view text, std::string_view signature, std::string_view nonce,
                      const common::Time& timestamp) override;
  Signed GenerateSignature(std::string_view text) override;

 private:
  std::set<std::string, std::less<>> globalNonceMap;
  std::string currentKey;  // a secret: never logged
};

// A fresh signer with an empty nonce set.
std::unique_ptr<HMACCryptoInterface> NewHMACCrypto(std::string key);
// n letters of a-z and A-Z drawn from the system's random source.
std::string RandStringGivenLength(size_t n);
// What is signed.
std::string SignedText(std::string_view text, std::string_view nonce,
                       const common::Time& timestamp);
// HMAC-SHA256 of data keyed by key, 32 raw bytes.
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace nk::hmaccrypto
