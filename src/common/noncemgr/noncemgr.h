#pragma once
// Login nonces: a 64-byte random secret kept in the browser as the cookie "qvn_nonce", whose
// SHA-256 digest gives the two public values of a login request, the nonce (first half) and the
// state (second half). The identity provider copies the nonce into the ID token and returns the
// state beside it; the secret read back from the cookie (the check value) proves that both belong
// to the browser that started the login. No state is kept here: everything lives in the cookie.

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nk::common::noncemgr {

inline constexpr std::string_view kNonceCookie = "qvn_nonce";
inline constexpr size_t kSecretBytes = 64;

struct Generated {
  std::string cookie_value;  // the secret, base64url without padding: 86 characters
  std::string digest;        // SHA-256 of the raw secret, base64url without padding: 43 characters
  util::Error err;
};

// A fresh secret from the system's random source.
Generated RawGenerate();

// Adds the nonce cookie: the value, expiry now + 15 min, Path "/", HttpOnly, SameSite=Lax.
void SetNonceCookie(boost::beast::http::fields& h, const std::string& value, bool secure);

// RawGenerate and, on success, SetNonceCookie with secure on. Returns the digest text.
struct DigestResult {
  std::string digest;
  util::Error err;
};
DigestResult Generate(boost::beast::http::fields& h);

// Generate, then the digest split into the nonce (21 characters) and the state (22).
struct NonceState {
  std::string nonce;
  std::string state;
  util::Error err;
};
NonceState GenerateNonceState(boost::beast::http::fields& h);

// The value of the request's nonce cookie; "missing cookie" without one (the names of the cookies
// the request does carry go to the log, never their values).
struct CheckVal {
  std::string value;
  util::Error err;
};
CheckVal CheckValFromRequest(const boost::beast::http::fields* req);

void RemoveNonceCookie(boost::beast::http::fields& h);

// True exactly when the base64url (unpadded) cookie value decodes and its SHA-256 in the same
// encoding equals `digest` (nonce followed by state).
bool RawValidate(std::string_view cookie_value, std::string_view digest);

}  // namespace nk::common::noncemgr
