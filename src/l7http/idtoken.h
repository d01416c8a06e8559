#pragma once
// ID-token checks of the web login: the issuer and key-set address derived from the identity
// provider's authorisation URL, the key-set fetch, the JWS signature against the key set and the
// claims the login relies on, with the audience and the nonce bound to this login.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "util/error.h"

namespace nk::l7http {

// The service's OpenID Connect client as the login reads it ("client_secret" is never read here).
struct OIDCClient {
  std::string TrustAuth;  // "trust_auth": the authorisation endpoint
  std::string TrustCB;    // "trust_cb": the callback URL registered at the identity provider
  std::string ClientID;   // "client_id"
};

// "https://issuer." followed by every label of the URL's host (port kept) after the first; a host
// of fewer than two labels is "invalid url host". The URL's scheme plays no part.
util::Result<std::string> IssuerFromTrustAuth(std::string_view trust_auth);
// The issuer followed by "/.well_known/jwks.json".
std::string KeySetURL(std::string_view issuer);

// Fetches a key set. The real one speaks HTTPS only, verifies the server against the system's
// roots, follows no redirect and gives up after 10 s or beyond 1 MiB of body.
class KeySetFetcher {
 public:
  virtual ~KeySetFetcher() = default;
  virtual util::Result<std::string> Fetch(const std::string& url) = 0;
  // The key set for a token naming the key ID `kid` (empty: the token names none). A fetcher that
  // keeps key sets fetches again when the one it holds lacks that key.
  virtual util::Result<std::string> FetchForKey(const std::string& url, std::string_view kid) {
    (void)kid;
    return Fetch(url);
  }
};

class HttpsKeySetFetcher final : public KeySetFetcher {
 public:
  struct Options {
    std::chrono::milliseconds Timeout{10000};
    size_t MaxBody = 1 << 20;
  };
  HttpsKeySetFetcher() : HttpsKeySetFetcher(Options{}) {}
  explicit HttpsKeySetFetcher(Options o) : opt_(std::move(o)) {}
  util::Result<std::string> Fetch(const std::string& url) override;

 private:
  Options opt_;
};

// The claims of a token that passed the check.
struct IDClaims {
  std::chrono::system_clock::time_point Expiry;
  std::string Audience;  // the first "aud" entry
  std::string Email;
  std::string Phone;
  std::vector<std::string> Groups;
  std::string DeviceID;
  std::string SerialNumber;
  std::string Nonce;
};

// The device information a login's claims describe.
common::DeviceInfo DeviceInfoFromClaims(const IDClaims& c);

// Verifies a compact JWS against a JWK set: only keys for signing ("use" empty or "sig", never a
// symmetric key), the algorithm fixed by the key (or by its type when the key names none), never
// "none". The payload on success.
util::Result<std::string> TokenValidateSignature(std::string_view token, std::string_view key_set);

struct IDTokenCheck {
  IDClaims claims;
  std::optional<common::DeviceInfo> device;  // also set when the binding checks fail
  util::Error err;
};

// The whole check of an ID token: arguments, JWT form, issuer, key set, signature, times, e-mail,
// audience (exactly the client ID; with several audiences "azp" must be it too) and the binding of
// the nonce claim and state to the check value.
IDTokenCheck CheckIDToken(std::string_view token, std::string_view state,
                          std::string_view check_val, const OIDCClient* client,
                          KeySetFetcher& fetcher, std::chrono::system_clock::time_point now);

}  // namespace nk::l7http
