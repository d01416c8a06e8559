#include "common/noncemgr/noncemgr.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>

#include "common/base64.h"
#include "common/noncemgr/cookie.h"
#include "log/log.h"

namespace nk::common::noncemgr {

namespace {

std::string Base64URLRaw(std::string_view data) {
  std::string s = Base64Encode(data, true);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string DigestText(std::string_view raw) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), md);
  return Base64URLRaw(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace

Generated RawGenerate() {
  std::string secret(kSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 1)
    return {{}, {}, util::Error("crypto/rand: failed to read random bytes")};
  return {Base64URLRaw(secret), DigestText(secret), {}};
}

void SetNonceCookie(boost::beast::http::fields& h, const std::string& value, bool secure) {
  Cookie c;
  c.Name = std::string(kNonceCookie);
  c.Value = value;
  c.Expires = std::chrono::system_clock::now() + std::chrono::minutes(15);
  c.Secure = secure;
  AddCookie(h, c);
  log::Info("Set cookie %s", "{Name:" + c.Name + " Value:<masked> Path:/ HttpOnly:true}");
}

DigestResult Generate(boost::beast::http::fields& h) {
  Generated g = RawGenerate();
  if (g.err) return {{}, g.err};
  SetNonceCookie(h, g.cookie_value, true);
  return {g.digest, {}};
}

NonceState GenerateNonceState(boost::beast::http::fields& h) {
  DigestResult d = Generate(h);
  if (d.err) return {{}, {}, d.err};
  const size_t half = d.digest.size() / 2;
  return {d.digest.substr(0, half), d.digest.substr(half), {}};
}

CheckVal CheckValFromRequest(const boost::beast::http::fields* req) {
  if (!req) return {{}, util::Error("nil request")};
  if (auto v = GetCookie(*req, kNonceCookie)) return {*v, {}};
  log::Warn("Missing Cookie");
  for (const std::string& name : CookieNames(*req)) log::Info("Cookie %s", name + "=<masked>");
  return {{}, util::Error("missing cookie")};
}

void RemoveNonceCookie(boost::beast::http::fields& h) {
  AddCookieDeletion(h, kNonceCookie);
  log::Info("Removed cookie %s", kNonceCookie);
}

bool RawValidate(std::string_view cookie_value, std::string_view digest) {
  if (cookie_value.empty()) {
    log::Warn("no cookie value");
    return false;
  }
  if (digest.empty()) {
    log::Warn("no hashVal");
    return false;
  }
  // Unpadded base64url only: "=" and the standard alphabet's "+" and "/" are decoding errors.
  std::string padded(cookie_value);
  if (padded.find('=') != std::string::npos || padded.size() % 4 == 1) {
    log::Warn("illegal base64 data in the cookie value");
    return false;
  }
  padded.append((4 - padded.size() % 4) % 4, '=');
  std::optional<std::string> raw = Base64Decode(padded, true);
  if (!raw) {
    log::Warn("illegal base64 data in the cookie value");
    return false;
  }
  return DigestText(*raw) == digest;
}

}  // namespace nk::common::noncemgr
