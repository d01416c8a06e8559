#include "hmaccrypto/hmaccrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace nk::hmaccrypto {

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    return {};  // only on allocation failure; an empty signature never matches
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string SignedText(std::string_view text, std::string_view nonce,
                       const common::Time& timestamp) {
  std::string out;
  out.append(text).append(nonce).append(timestamp.RFC3339Nano().value);
  return out;
}

bool HMACCryptoInfo::CheckSignature(std::string_view text, std::string_view signature,
                                    std::string_view nonce, const common::Time& timestamp) {
  if (globalNonceMap.count(nonce)) {
    log::Warn("Replay attack detected!: nonce: %s", std::string(nonce));
    return false;
  }
  globalNonceMap.emplace(nonce);
  std::string want = HMACSHA256(currentKey, SignedText(text, nonce, timestamp));
  return !want.empty() && signature.size() == want.size() &&
         CRYPTO_memcmp(signature.data(), want.data(), want.size()) == 0;
}

HMACCryptoInterface::Signed HMACCryptoInfo::GenerateSignature(std::string_view text) {
  Signed s;
  s.nonce = RandStringGivenLength(16);
  s.timestamp = common::Time::Now();
  s.signature = HMACSHA256(currentKey, SignedText(text, s.nonce, s.timestamp));
  return s;
}

// Nonces come from the system's random source, and the process-wide generator is left alone:
// reseeding it from the clock would make nonces (and everything else drawn from it) guessable.
std::unique_ptr<HMACCryptoInterface> NewHMACCrypto(std::string key) {
  return std::make_unique<HMACCryptoInfo>(std::move(key));
}

std::string RandStringGivenLength(size_t n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr unsigned kLimit = 256 / kLetters.size() * kLetters.size();  // no modulo bias
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    ssize_t got = ::getrandom(buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      log::Critical("the system's random source failed: %s", std::string(std::strerror(errno)));
      log::Close();  // the line above reaches its file first
      std::abort();  // no nonce without randomness
    }
    for (ssize_t i = 0; i < got && out.size() < n; i++)
      if (buf[i] < kLimit) out.push_back(kLetters[buf[i] % kLetters.size()]);
  }
  return out;
}

}  // namespace nk::hmaccrypto
