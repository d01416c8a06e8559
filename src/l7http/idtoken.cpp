#include "l7http/idtoken.h"

#include <cjose/cjose.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/gotime.h"
#include "common/noncemgr/noncemgr.h"
#include "httpclient/lookup.h"
#include "l7http/keysetcache.h"
#include "l7http/logtext.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::l7http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

// The authority of "scheme://[userinfo@]authority[/path]"; nullopt when there is no scheme.
std::optional<std::string_view> URLAuthority(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

struct JwsDeleter {
  void operator()(cjose_jws_t* p) const { cjose_jws_release(p); }
};
struct JwkDeleter {
  void operator()(cjose_jwk_t* p) const { cjose_jwk_release(p); }
};

// A text member of a JSON object; empty when absent or of another type.
std::string Member(const json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The algorithms a key of this type (and curve) may verify when the key names none.
bool AlgFitsKey(const std::string& alg, const json& key) {
  const std::string kty = Member(key, "kty");
  if (kty == "RSA") return alg.rfind("RS", 0) == 0 || alg.rfind("PS", 0) == 0;
  if (kty == "EC") {
    const std::string crv = Member(key, "crv");
    return (alg == "ES256" && crv == "P-256") || (alg == "ES384" && crv == "P-384") ||
           (alg == "ES512" && crv == "P-521");
  }
  return false;
}

std::optional<std::string> StringClaim(const json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A numeric date; nullopt when absent or not a number.
std::optional<int64_t> DateClaim(const json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!(v > -1e15 && v < 1e15)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// cjose's base64url decoder asserts (and so ends the process) on a text whose length leaves a
// remainder of 1 by 4: every text handed to it is checked here first.
bool DecodableBase64URL(std::string_view s) {
  if (s.size() % 4 == 1) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

bool CompactJWSForm(std::string_view token) {
  const size_t a = token.find('.');
  if (a == std::string_view::npos) return false;
  const size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return false;
  const std::string_view h = token.substr(0, a), p = token.substr(a + 1, b - a - 1),
                         sig = token.substr(b + 1);
  return !h.empty() && !p.empty() && DecodableBase64URL(h) && DecodableBase64URL(p) &&
         DecodableBase64URL(sig);
}

// The public members of a signing key, each checked, as the JWK text cjose is given; none when
// the key is not an RSA or EC public key of usable form.
std::optional<std::string> PublicKeyText(const json& key) {
  const std::string kty = Member(key, "kty");
  std::vector<const char*> members;
  if (kty == "RSA")
    members = {"n", "e"};
  else if (kty == "EC")
    members = {"x", "y"};
  else
    return std::nullopt;
  json out = {{"kty", kty}};
  if (kty == "EC") {
    auto crv = key.find("crv");
    if (crv == key.end() || !crv->is_string()) return std::nullopt;
    out["crv"] = *crv;
  }
  for (const char* m : members) {
    auto it = key.find(m);
    if (it == key.end() || !it->is_string()) return std::nullopt;
    const std::string& v = it->get_ref<const std::string&>();
    if (v.empty() || !DecodableBase64URL(v)) return std::nullopt;
    out[m] = v;
  }
  return out.dump();
}

std::string GoTime(int64_t unix) { return common::Time::UnixUTC(unix).String(); }

// A text claim, logged (debug) when found; a claim of another type counts as absent.
std::optional<std::string> TokenGetString(const json& c, const char* name) {
  std::optional<std::string> v = StringClaim(c, name);
  if (v) log::Debug("tok %s %s", std::string(name), TextForLog(*v));
  return v;
}

// The text members of a list claim, in order, logged (debug) when the claim is a list.
std::optional<std::vector<std::string>> TokenGetStringSlice(const json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& m : *it)
    if (m.is_string()) out.push_back(m.get<std::string>());
  std::vector<std::string> shown;
  for (const auto& m : out) shown.push_back(TextForLog(m));
  log::Debug("tok %s is %+v", std::string(name), shown);
  return out;
}

}  // namespace

util::Result<std::string> IssuerFromTrustAuth(std::string_view trust_auth) {
  std::optional<std::string_view> host = URLAuthority(trust_auth);
  if (!host) return {{}, util::Error("parse \"trust_auth\": missing protocol scheme")};
  const size_t dot = host->find('.');
  if (dot == std::string_view::npos || dot + 1 >= host->size())
    return {{}, util::Error("invalid url host")};
  return {"https://issuer." + std::string(host->substr(dot + 1)), {}};
}

std::string KeySetURL(std::string_view issuer) {
  return std::string(issuer) + "/.well_known/jwks.json";
}

util::Result<std::string> HttpsKeySetFetcher::Fetch(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return {{}, util::Error("key set URL is not https")};
  const std::string_view authority = *URLAuthority(url);
  const std::string target = [&] {
    const std::string_view rest = std::string_view(url).substr(8 + authority.size());
    return rest.empty() ? std::string("/") : std::string(rest);
  }();
  std::string host(authority), port = "443";
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return {{}, util::Error("invalid key set URL")};
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (const size_t c = host.find(':'); c != std::string::npos) {
    port = host.substr(c + 1);
    host.resize(c);
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);

  // A plain socket under Asio's TLS stream, with one deadline over connect, handshake and
  // exchange that closes the socket when it passes.
  asio::io_context ioc;
  asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    return {{}, util::Error("key set: invalid server name")};
  stream.set_verify_callback(asio::ssl::host_name_verification(host));

  util::Result<std::string> out{{}, util::Error("key set fetch timed out")};
  http::response_parser<http::string_body> parser;
  parser.body_limit(opt_.MaxBody);
  parser.header_limit(16 * 1024);
  beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, std::string(authority));
  req.set(http::field::user_agent, "nodekeep");
  req.set(http::field::accept, "application/json");
  asio::steady_timer deadline(ioc);
  bool expired = false;

  auto fail = [&](const char* what, boost::system::error_code e) {
    deadline.cancel();
    if (expired) e = beast::error::timeout;
    out = {{}, util::Error(std::string("key set ") + what + ": " + e.message())};
  };
  auto on_read = [&](const boost::system::error_code& e, size_t) {
    if (e) return fail("read", e);
    deadline.cancel();
    const int status = static_cast<int>(parser.get().result_int());
    if (status != 200) {
      out = {{},
             util::Error(util::gofmt("trustprovider JWK set gave HTTP status code %d", status))};
      return;
    }
    out = {parser.get().body(), {}};
  };
  auto on_write = [&](const boost::system::error_code& e, size_t) {
    if (e) return fail("write", e);
    http::async_read(stream, buf, parser, on_read);
  };
  auto on_handshake = [&](const boost::system::error_code& e) {
    if (e) return fail("handshake", e);
    http::async_write(stream, req, on_write);
  };
  auto on_connect = [&](const boost::system::error_code& e) {
    if (e) return fail("connect", e);
    stream.async_handshake(asio::ssl::stream_base::client, on_handshake);
  };
  deadline.expires_after(opt_.Timeout);
  deadline.async_wait([&](const boost::system::error_code& e) {
    if (e) return;
    expired = true;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  });
  // Looked up within the same bound: a name server that does not answer holds the fetch no
  // longer than the exchange could.
  const auto started = std::chrono::steady_clock::now();
  auto found = httpclient::Resolve(host, port, started + opt_.Timeout, opt_.Timeout);
  if (found.err) return {{}, util::Error("key set resolve: " + found.err.What())};
  asio::async_connect(stream.lowest_layer(), found.value,
                      [&](const boost::system::error_code& e2, auto) { on_connect(e2); });
  // The deadline, armed before the lookup, covers it with connect, handshake and exchange.
  ioc.run_for(opt_.Timeout + std::chrono::milliseconds(100));
  return out;
}

common::DeviceInfo DeviceInfoFromClaims(const IDClaims& c) {
  common::DeviceInfo d;
  d.DeviceID = c.DeviceID;
  d.SerialNumber = c.SerialNumber;
  d.Email = {c.Email};
  d.Groups = c.Groups;
  return d;
}

util::Result<std::string> TokenValidateSignature(std::string_view token, std::string_view key_set) {
  if (token.empty() || key_set.empty()) return {{}, util::Error("empty argument")};
  cjose_err err{};
  if (!CompactJWSForm(token)) return {{}, log::Warn("failed to parse the token as a JWS")};
  std::unique_ptr<cjose_jws_t, JwsDeleter> jws(cjose_jws_import(token.data(), token.size(), &err));
  if (!jws) return {{}, log::Warn("failed to parse the token as a JWS")};
  cjose_header_t* hdr = cjose_jws_get_protected(jws.get());
  const char* alg_c = hdr ? cjose_header_get(hdr, CJOSE_HDR_ALG, &err) : nullptr;
  const std::string alg = alg_c ? alg_c : "";
  if (alg.empty() || alg == "none" || alg.rfind("HS", 0) == 0)
    return {{},
            log::Warn("VerifyWithJWKSet returned error: %s",
                      "token algorithm \"" + alg + "\" is not accepted")};

  json set = json::parse(key_set, nullptr, false);
  if (set.is_discarded() || !set.is_object() || !set.contains("keys") || !set["keys"].is_array())
    return {{}, util::Error("failed to parse the JWK set")};
  for (const json& key : set["keys"]) {
    if (!key.is_object()) continue;
    auto use = key.find("use");
    if (use != key.end() && !(use->is_string() && (*use == "" || *use == "sig"))) continue;
    auto kalg = key.find("alg");
    if (kalg != key.end()) {
      if (!kalg->is_string() || kalg->get<std::string>() != alg) continue;
      if (!AlgFitsKey(alg, key)) continue;
    } else if (!AlgFitsKey(alg, key)) {
      continue;
    }
    const std::optional<std::string> text = PublicKeyText(key);
    if (!text) continue;
    std::unique_ptr<cjose_jwk_t, JwkDeleter> jwk(
        cjose_jwk_import(text->data(), text->size(), &err));
    if (!jwk) continue;
    if (!cjose_jws_verify(jws.get(), jwk.get(), &err)) continue;
    uint8_t* plain = nullptr;
    size_t plain_len = 0;
    if (!cjose_jws_get_plaintext(jws.get(), &plain, &plain_len, &err))
      return {{}, log::Warn("failed to read the token's payload")};
    log::Info("Parsed JWS, len(sigs)=%d", 1);
    if (hdr == nullptr) {
      // Never after a verification, whose algorithm comes from the protected header.
      log::Debug("Protected headers is nil");
    } else {
      const char* typ = cjose_header_get(hdr, "typ", &err);
      const char* kid = cjose_header_get(hdr, CJOSE_HDR_KID, &err);
      log::Info("sig type %s", TextForLog(typ ? typ : ""));
      log::Info("sig alg %s", TextForLog(alg));
      log::Info("sig keyID %s", TextForLog(kid ? kid : ""));
    }
    return {std::string(reinterpret_cast<const char*>(plain), plain_len), {}};
  }
  return {{}, log::Warn("VerifyWithJWKSet returned error: %s", "failed to verify the signature")};
}

IDTokenCheck CheckIDToken(std::string_view token, std::string_view state,
                          std::string_view check_val, const OIDCClient* client,
                          KeySetFetcher& fetcher, std::chrono::system_clock::time_point now) {
  IDTokenCheck r;
  if (token.empty() || state.empty() || check_val.empty() || !client) {
    r.err = util::Error("invalid argument");
    return r;
  }
  if (client->ClientID.empty()) {
    r.err = util::Error("empty client ID");
    return r;
  }
  // The JWT form first: three base64url parts.
  if (!CompactJWSForm(token)) {
    r.err = util::Error("malformed token: not a compact JWS");
    return r;
  }
  util::Result<std::string> issuer = IssuerFromTrustAuth(client->TrustAuth);
  if (issuer.err) {
    r.err = issuer.err;
    return r;
  }
  util::Result<std::string> set = fetcher.FetchForKey(KeySetURL(issuer.value), TokenKeyID(token));
  if (set.err) {
    r.err = set.err;
    return r;
  }
  util::Result<std::string> payload = TokenValidateSignature(token, set.value);
  if (payload.err) {
    r.err = payload.err;
    return r;
  }
  json c = json::parse(payload.value, nullptr, false);
  if (c.is_discarded() || !c.is_object()) {
    r.err = util::Error("malformed token: claims are not a JSON object");
    return r;
  }

  log::Info("state %s", TextForLog(state));
  std::vector<std::string> aud;
  if (auto it = c.find("aud"); it != c.end()) {
    if (it->is_string()) aud.push_back(it->get<std::string>());
    if (it->is_array())
      for (const json& a : *it)
        if (a.is_string()) aud.push_back(a.get<std::string>());
  }
  IDClaims& cl = r.claims;
  cl.Audience = aud.empty() ? "" : aud.front();
  log::Info("tok aud %s", TextForLog(cl.Audience));
  const std::optional<int64_t> iat = DateClaim(c, "iat");
  log::Debug("tok iat %v", iat ? GoTime(*iat) : common::Time().String());
  // A token without "exp" carries the zero time and so has expired.
  const std::optional<int64_t> exp = DateClaim(c, "exp");
  const std::string exp_text = exp ? GoTime(*exp) : common::Time().String();
  log::Info("tok exp %s", exp_text);
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!exp || now_s > *exp) {
    r.err = util::Error("expired token " + exp_text);
    return r;
  }
  cl.Expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*exp));
  if (auto nbf = DateClaim(c, "nbf")) {
    log::Info("tok notbefore %s", GoTime(*nbf));
    if (*nbf > now_s) {
      r.err = util::Error("token not yet valid");
      return r;
    }
  }
  if (StringClaim(c, "iss").value_or("") != issuer.value) {
    r.err = util::Error("invalid issuer");
    return r;
  }
  log::Debug("tok id %s", TextForLog(StringClaim(c, "jti").value_or("")));
  if (auto v = StringClaim(c, "sub")) log::Info("tok sub %s", TextForLog(*v));
  if (auto v = TokenGetString(c, "device_id")) {
    cl.DeviceID = *v;
    log::Info("tok device id %s", TextForLog(*v));
  }
  if (auto v = TokenGetString(c, "serial_number")) {
    cl.SerialNumber = *v;
    log::Info("tok serial number %s", TextForLog(*v));
  }
  std::optional<std::string> email = TokenGetString(c, "email");
  if (!email) {
    r.err = log::Error("no email");
    return r;
  }
  cl.Email = *email;
  cl.Phone = TokenGetString(c, "phone").value_or("");
  if (auto groups = TokenGetStringSlice(c, "groups")) cl.Groups = std::move(*groups);
  cl.Nonce = TokenGetString(c, "nonce").value_or("");
  r.device = DeviceInfoFromClaims(cl);

  const bool aud_ok = std::find(aud.begin(), aud.end(), client->ClientID) != aud.end() &&
                      (aud.size() == 1 || StringClaim(c, "azp").value_or("") == client->ClientID);
  if (!aud_ok) {
    r.err = util::Error("invalid audience");
    return r;
  }
  // A token without a nonce is bound to no login: any secret's digest would pass as its state.
  if (cl.Nonce.empty() ||
      !common::noncemgr::RawValidate(check_val, cl.Nonce + std::string(state))) {
    r.err = util::Error("nonce does not match state");
    return r;
  }
  return r;
}

}  // namespace nk::l7http
