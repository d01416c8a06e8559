// The web login's decoders of browser input: the request target, the Cookie header (trust, nonce
// and return cookies) and the trust header of the callback, and the JWS, key-ID and key-set parsing
// of the token check. Input lines: target, Cookie value, X-Qvn-Trust value, key set. Nothing may
// crash, and a request is only forwarded with a trust cookie of five parts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "l7http/keysetcache.h"
#include "l7http/login.h"
#include "log/log.h"

namespace {

using namespace nk::l7http;

class NoRoles final : public RoleTable {
 public:
  Matches UserDeviceMatches(const UserClaims&, const DeviceClaims&) override { return {}; }
};

class SetFetcher final : public KeySetFetcher {
 public:
  std::string set;
  nk::util::Result<std::string> Fetch(const std::string&) override { return {set, {}}; }
};

std::string_view NextLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

bool Printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    nk::log::Main().RemoveFilter("stdout");
    return true;
  }();
  (void)quiet;
  static nk::util::VirtualClock clock;
  static TokenRolesCache cache(clock);
  static NoRoles roles;
  static SetFetcher fetcher;
  static LoginServices svc{cache, roles, fetcher};
  static ConnFacts conn{"cid-1"};
  static LoginSettings settings{
      {"https://login.idp.test/authorize", "https://app.test/cb", "app-1"}, "https://app.test"};

  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view target = NextLine(in), cookie = NextLine(in), trust = NextLine(in);
  fetcher.set = std::string(in);

  (void)TokenValidateSignature(trust, fetcher.set);
  KeySetCache keys(fetcher, clock);  // reads the key IDs of the set
  (void)keys.FetchForKey("https://issuer.idp.test/.well_known/jwks.json", TokenKeyID(trust));
  if (target.empty() || !Printable(target) || !Printable(cookie) || !Printable(trust)) return 0;

  http::request_header<> req;
  req.method(http::verb::get);
  req.target(std::string(target));
  req.set(http::field::host, "app.test");
  if (!cookie.empty()) req.set(http::field::cookie, std::string(cookie));
  if (!trust.empty()) req.set(kTrustHeader, std::string(trust));
  auto h = OIDCHandler::New(conn, settings, svc);
  if (!h) std::abort();
  http::response<http::string_body> res;
  OIDCHandler::Outcome o = h->ServeHTTP(req, res);
  if (o.forward && !o.roles) std::abort();
  return 0;
}
