#include "l7http/login.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "common/noncemgr/cookie.h"
#include "common/noncemgr/noncemgr.h"
#include "l7http/logtext.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::l7http {

namespace {

namespace nm = common::noncemgr;

constexpr std::string_view kNoCache = "no-cache, no-store, max-age=0, must-revalidate";

// The callback page: its script sends the URL fragment the identity provider returned back to the
// callback path in the trust header and follows the location of the answer.
constexpr std::string_view kCallbackPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Signing in</title></head><body>
<script>
(function () {
  var cb = QVNTRUSTCB;
  var xhr = new XMLHttpRequest();
  xhr.open("GET", cb, true);
  xhr.setRequestHeader("X-Qvn-Trust", window.location.hash.substring(1));
  xhr.onreadystatechange = function () {
    if (xhr.readyState !== 4) return;
    console.log(xhr.responseText);
    window.location = JSON.parse(xhr.responseText).location;
  };
  xhr.send();
})();
</script>
</body></html>
)";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with `plus`, "+" stands for a blank (form encoding). None on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Form encoding of a query value: blanks as "+", everything but unreserved characters escaped.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

// A path made cookie-safe: "/" and unreserved characters kept, the rest escaped.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t slash = s.find('/', start);
    out += QueryEscape(s.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  // QueryEscape writes a blank as "+", which a path does not read back as a blank.
  std::string fixed;
  for (char c : out) fixed += c == '+' ? std::string("%20") : std::string(1, c);
  return fixed;
}

// The first values of a form-encoded query; an error on a bad escape.
util::Result<std::map<std::string, std::string>> ParseQuery(std::string_view q) {
  util::Result<std::map<std::string, std::string>> r;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      r.err = util::Error("invalid semicolon separator in query");
      return r;
    }
    const size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!k || !v) {
      r.err = util::Error("invalid URL escape in the trust header");
      return r;
    }
    r.value.emplace(std::move(*k), std::move(*v));
  }
  return r;
}

// The path of a request target (origin or absolute form), still escaped, without the query.
std::string_view TargetPath(std::string_view target) {
  if (const size_t s = target.find("://"); s != std::string_view::npos && target.front() != '/') {
    target = target.substr(s + 3);
    const size_t slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// The host of an absolute-form target; empty for origin form.
std::string_view TargetHost(std::string_view target) {
  if (target.empty() || target.front() == '/') return {};
  const size_t s = target.find("://");
  if (s == std::string_view::npos) return {};
  target = target.substr(s + 3);
  return target.substr(0, target.find_first_of("/?#"));
}

// The request as the log may show it: method, target and header names, no header value.
std::string MaskedRequest(const http::request_header<>& req) {
  std::string out = "{Method:" + std::string(req.method_string()) + " Headers:[";
  bool first = true;
  for (const auto& f : req) {
    if (!first) out += ' ';
    first = false;
    out += std::string(f.name_string()) + ":<masked>";
  }
  return out + "]}";
}

void TextAnswer(http::response<http::string_body>& res, http::status st, const std::string& text) {
  res.result(st);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = text + "\n";
  res.prepare_payload();
}

}  // namespace

std::string_view stripPort(std::string_view host) {
  const size_t colon = host.find(':');
  if (colon == std::string_view::npos) return host;
  if (const size_t close = host.find(']'); close != std::string_view::npos) {
    std::string_view h = host.substr(0, close);
    if (!h.empty() && h.front() == '[') h.remove_prefix(1);
    return h;
  }
  return host.substr(0, colon);
}

bool SafeReturnPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::unique_ptr<OIDCHandler> OIDCHandler::New(const ConnFacts& conn, LoginSettings settings,
                                              LoginServices& svc) {
  const std::string& cb = settings.Client.TrustCB;
  const size_t scheme = cb.find("://");
  if (scheme == std::string::npos || scheme == 0) {
    log::Error("PROXY [%s] %s", conn.ConnectionID, "parse \"trust_cb\": missing protocol scheme");
    return nullptr;
  }
  std::string_view rest = std::string_view(cb).substr(scheme + 3);
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string path(slash == std::string_view::npos ? std::string_view()
                                                   : TargetPath(rest.substr(slash)));
  auto decoded = Unescape(path, false);
  if (!decoded) {
    log::Error("PROXY [%s] %s", conn.ConnectionID, "parse \"trust_cb\": invalid URL escape");
    return nullptr;
  }
  return std::unique_ptr<OIDCHandler>(new OIDCHandler(
      conn, std::move(settings), svc, std::string(stripPort(authority)), std::move(*decoded)));
}

std::string OIDCHandler::Host(const http::request_header<>& req) const {
  const std::string_view target(req.target().data(), req.target().size());
  std::string_view host = stripPort(TargetHost(target));
  if (host.empty()) {
    auto h = req[http::field::host];
    host = stripPort(std::string_view(h.data(), h.size()));
  }
  // An empty host on a TLS connection is the server name the client sent.
  if (host.empty() && conn_.TLS) host = conn_.ServerName;
  return std::string(host);
}

RolesResult OIDCHandler::Check(std::string_view token, std::string_view state,
                               std::string_view check) {
  // Only a signed ID token logs a browser in; a claims token carries no signature.
  if (token.substr(0, 7) == "claims.") return {{}, {}, util::Error("invalid trust cookie token")};
  return RolesFromTokenClaims(token, state, check, &svc_.Roles, &s_.Client, svc_.Fetcher,
                              svc_.Cache.clock());
}

bool OIDCHandler::MayCheckToken(const http::request_header<>& req) {
  const std::string host = Host(req);
  if (svc_.StrictHost && host != cbHost_) return false;
  const std::string_view target(req.target().data(), req.target().size());
  auto path = Unescape(TargetPath(target), false).value_or("");
  if (host == cbHost_ && path == cbPath_) return !req[kTrustHeader].empty();
  auto cookie = nm::GetCookie(req, kTrustCookie);
  if (!cookie) return false;
  auto e = svc_.Cache.Lookup(*cookie);
  return !e.roles || svc_.Cache.clock().Now() > e.roles->RolesExpire;
}

OIDCHandler::Outcome OIDCHandler::ServeHTTP(const http::request_header<>& req,
                                            http::response<http::string_body>& res) {
  const std::string& cid = conn_.ConnectionID;
  const std::string host = Host(req);
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view escaped = TargetPath(target);
  const std::string path = Unescape(escaped, false).value_or(std::string(escaped));
  log::Info("PROXY [%s] handling request %s, request host %s, request path %s, request %s", cid,
            std::string(escaped), TextForLog(host), TextForLog(path), MaskedRequest(req));
  if (conn_.TLS) res.set(http::field::strict_transport_security, "max-age=31536000");

  if (svc_.StrictHost && host != cbHost_) return {std::nullopt, std::nullopt, true};
  if (host == cbHost_ && path == cbPath_) {
    Outcome out;
    handleTrustCB(req, path, res, out);
    return out;
  }

  auto cookie = nm::GetCookie(req, kTrustCookie);
  if (!cookie) {
    log::Warn("PROXY [%s] %s", cid, "http: named cookie not present");
    handleNoTrustCookie(req, path, res);
    return {};
  }
  log::Info("PROXY [%s] got a %s cookie %s", cid, kTrustCookie,
            util::gofmt("(%d bytes)", cookie->size()));

  auto refuse = [&](const util::Error& err) -> Outcome {
    nm::AddCookieDeletion(res.base(), kTrustCookie);
    log::Warn("PROXY [%s] %s", cid, err.What());
    handleNoTrustCookie(req, path, res);
    return {};
  };

  std::vector<std::string_view> parts;
  for (std::string_view rest = *cookie;;) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts.size() != 5)
    return refuse(util::Error(util::gofmt("invalid trust cookie (%d bytes)", cookie->size())));
  const std::string_view whole = *cookie;
  const std::string_view token = whole.substr(0, parts[3].data() - whole.data() - 1);
  const std::string_view state = parts[3], check = parts[4];

  // The whole cookie keys the cache: a token seen before with another state or check value is a
  // miss and proves its binding again.
  TokenRolesCache& cache = svc_.Cache;
  auto entry = cache.Lookup(*cookie);
  if (!entry.roles) {
    log::Info("PROXY [%s] token roles cache miss", cid);
    RolesResult rr = Check(token, state, check);
    if (rr.err) return refuse(rr.err);
    cache.Insert(*cookie, rr.roles, rr.device);
    entry = cache.Lookup(*cookie);
    if (!entry.roles) {  // emptied meanwhile by a role reload: use what was computed
      rr.roles.RolesExpire = cache.clock().Now() + kRolesRefresh;
      entry = {rr.roles, rr.device};
    }
  }
  const auto now = cache.clock().Now();
  if (now > entry.roles->TokenExpires) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        entry.roles->TokenExpires.time_since_epoch());
    return refuse(util::Error("expired token " + common::Time::UnixUTC(secs.count()).String()));
  }
  if (now > entry.roles->RolesExpire) {
    log::Info("PROXY [%s] refresh token roles", cid);
    RolesResult rr = Check(token, state, check);
    if (rr.err) return refuse(rr.err);
    cache.Insert(*cookie, rr.roles, rr.device);
    rr.roles.RolesExpire = now + kRolesRefresh;
    entry = {rr.roles, rr.device};
  }
  return {entry.roles, entry.device, true};
}

void OIDCHandler::SetPostAuthRedirectCookie(http::response<http::string_body>& res,
                                            const std::string& value) {
  nm::Cookie c;
  c.Name = std::string(kReturnCookie);
  c.Value = PathEscape(value);
  nm::AddCookie(res.base(), c);
  log::Info("PROXY [%s] set cookie %s", conn_.ConnectionID,
            "{Name:" + c.Name + " Value:" + c.Value + " Path:/ HttpOnly:true Secure:true}");
}

void OIDCHandler::handleNoTrustCookie(const http::request_header<>& req, const std::string& path,
                                      http::response<http::string_body>& res) {
  const std::string& cid = conn_.ConnectionID;
  const std::string method(req.method_string());
  log::Info("PROXY [%s] request %s %s has no %s cookie", cid, method, TextForLog(path),
            kTrustCookie);
  if (path.rfind(s_.APIPath, 0) == 0) {
    log::Info("PROXY [%s] request %s %s matches API path %s", cid, method, TextForLog(path),
              s_.APIPath);
    TextAnswer(res, http::status::unauthorized, "Please refresh the page to login");
    return;
  }
  res.insert(http::field::cache_control, kNoCache);
  nm::NonceState ns = nm::GenerateNonceState(res.base());
  if (ns.err) {
    log::Error("PROXY [%s] %s", cid, ns.err.What());
    TextAnswer(res, http::status::internal_server_error, ns.err.What());
    return;
  }
  log::Info("PROXY [%s] request nonce %s state %s", cid, ns.nonce, ns.state);
  if (req.method() == http::verb::get) {
    if (path == "/") {
      nm::AddCookieDeletion(res.base(), kReturnCookie);
      log::Info("PROXY [%s] removed post auth redirect cookie", cid);
    } else if (path != "/robots.txt" && path != "/favicon.ico" && path != "/sitemap.xml" &&
               SafeReturnPath(path)) {
      SetPostAuthRedirectCookie(res, path);
      log::Info("PROXY [%s] set the post auth redirect cookie with the value %s", cid,
                PathEscape(path));
    }
  }
  const std::string location =
      s_.Client.TrustAuth + "?client_id=" + QueryEscape(s_.Client.ClientID) +
      "&nonce=" + QueryEscape(ns.nonce) + "&redirect_uri=" + QueryEscape(s_.Client.TrustCB) +
      "&response_type=id_token&scope=openid+profile+groups+email&state=" + QueryEscape(ns.state);
  res.result(http::status::found);
  res.set(http::field::location, location);
  res.body().clear();
  res.prepare_payload();
  log::Info("PROXY [%s] redirecting web client to %s", cid, location);
}

void OIDCHandler::handleTrustCB(const http::request_header<>& req, const std::string& path,
                                http::response<http::string_body>& res, Outcome& out) {
  const std::string& cid = conn_.ConnectionID;
  log::Info("PROXY [%s] at trust callback %s %s", cid, std::string(req.method_string()),
            TextForLog(path));
  auto hv = req[kTrustHeader];
  if (!hv.empty()) {
    handleTrustCBHeader(req, std::string_view(hv.data(), hv.size()), res, out);
    return;
  }
  res.insert(http::field::cache_control, kNoCache);
  log::Info("PROXY [%s] no %s header, sending back javascript to extract token from URL fragment",
            cid, kTrustHeader);
  // The callback path as a JavaScript string, with "<" escaped so it cannot close the script.
  std::string literal;
  for (char c : nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
    literal += c == '<' ? std::string("\\u003c") : std::string(1, c);
  std::string page(kCallbackPage);
  for (size_t at; (at = page.find("QVNTRUSTCB")) != std::string::npos;)
    page.replace(at, 10, literal);
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(page);
  res.prepare_payload();
  out.carries = LoginResult::Carries::CallbackPage;
}

void OIDCHandler::handleTrustCBHeader(const http::request_header<>& req, std::string_view value,
                                      http::response<http::string_body>& res, Outcome& out) {
  const std::string& cid = conn_.ConnectionID;
  std::optional<std::string> ret = nm::GetCookie(req, kReturnCookie);
  if (!ret)
    log::Info("PROXY [%s] no post auth redirect cookie: %s", cid, "http: named cookie not present");
  log::Info("PROXY [%s] cookies:", cid);
  res.insert(http::field::cache_control, kNoCache);

  auto fail = [&](const util::Error& err) {
    if (ret) nm::AddCookieDeletion(res.base(), kReturnCookie);
    log::Warn("PROXY [%s] %s", cid, err.What());
    TextAnswer(res, http::status::unauthorized, err.What());
  };
  auto q = ParseQuery(value);
  if (q.err) return fail(q.err);
  const std::string token = q.value.count("id_token") ? q.value["id_token"] : "";
  const std::string state = q.value.count("state") ? q.value["state"] : "";
  if (token.empty() || state.empty()) return fail(util::Error("empty ID token or state"));
  nm::CheckVal check = nm::CheckValFromRequest(&req);
  if (check.err) return fail(check.err);

  std::string location;
  if (s_.ServiceDomainName.rfind("http", 0) == 0) {
    location = s_.ServiceDomainName;
    if (s_.PostAuthRedirectPath.empty() || s_.PostAuthRedirectPath.front() != '/') location += '/';
    if (!s_.PostAuthRedirectPath.empty() && s_.PostAuthRedirectPath != "/") {
      location += s_.PostAuthRedirectPath;
    } else if (ret) {
      // The return cookie comes back from the browser: only a plain local path is followed.
      auto back = Unescape(*ret, false);
      if (back && SafeReturnPath(*back))
        location += PathEscape(*back);
      else
        log::Warn("PROXY [%s] ignored an unsafe post auth redirect cookie", cid);
    }
  }
  nm::RemoveNonceCookie(res.base());
  if (ret) nm::AddCookieDeletion(res.base(), kReturnCookie);

  RolesResult rr = Check(token, state, check.value);
  if (rr.err) {
    TextAnswer(res, http::status::unauthorized, rr.err.What());
    log::Warn("PROXY [%s] %s", cid, rr.err.What());
    return;
  }
  log::Info(
      "PROXY [%s] device info %s", cid,
      TextForLog(util::gofmt("{DeviceID:%s SerialNumber:%s Email:%v Groups:%v}", rr.device.DeviceID,
                             rr.device.SerialNumber, rr.device.Email, rr.device.Groups)));
  for (size_t i = 0; i < rr.roles.RoleNames.size(); i++)
    log::Info("PROXY [%s] role %s, role ID=%s, role version=%d", cid, rr.roles.RoleNames[i],
              i < rr.roles.RoleIDs.size() ? rr.roles.RoleIDs[i] : "",
              i < rr.roles.RoleVersions.size() ? rr.roles.RoleVersions[i] : 0);
  if (rr.roles.RoleNames.empty()) log::Info("PROXY [%s] no role matches", cid);
  log::Info("PROXY [%s] found %s header, issuing set cookie and redirect to %s", cid, kTrustHeader,
            location);
  nm::Cookie c;
  c.Name = std::string(kTrustCookie);
  c.Value = token + "." + state + "." + check.value;
  nm::AddCookie(res.base(), c);
  log::Info("PROXY [%s] set the trust cookie", cid);
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = nlohmann::json{{"location", location}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  res.prepare_payload();
  out.carries = LoginResult::Carries::Location;
  out.location = std::move(location);
}

boost::asio::awaitable<LoginResult> OIDCLogin::Login(LoginRequest req) {
  LoginResult out;
  std::optional<LoginSettings> settings = settings_.Settings(req.conn.Service);
  if (!settings) co_return out;
  std::unique_ptr<OIDCHandler> h = OIDCHandler::New(req.conn, std::move(*settings), svc_);
  if (!h) co_return out;
  out.created = true;
  out.answer.version(req.header.version());
  OIDCHandler::Outcome o;
  if (h->MayCheckToken(req.header)) {
    // A token check may wait up to 10 s on the identity provider: not on the connection's thread.
    auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(pool_.get_executor(), boost::asio::use_awaitable);
    o = h->ServeHTTP(req.header, out.answer);
    co_await boost::asio::post(home, boost::asio::use_awaitable);
  } else {
    o = h->ServeHTTP(req.header, out.answer);
  }
  out.forward = o.forward;
  out.roles = std::move(o.roles);
  out.device = std::move(o.device);
  out.carries = o.carries;
  out.location = std::move(o.location);
  if (!out.forward || !out.device) co_return out;

  // Trust scores of the user (first e-mail), the device (serial number) and the service.
  const std::string& cid = req.conn.ConnectionID;
  auto lookup = [&](const std::string& id, TrustScoreList& into) {
    if (id.empty() || !svc_.Scores) return;
    into = svc_.Scores->Get(id);
    if (into.empty()) return;
    log::Info("PROXY [%s] trust scores for %s:", cid, TextForLog(id));
    for (const auto& r : into)
      if (r) log::Info("PROXY [%s] %+v", cid, *r);
  };
  if (!out.device->Email.empty()) lookup(out.device->Email.front(), out.user_scores);
  lookup(out.device->SerialNumber, out.device_scores);
  const std::string& sid = req.conn.Service.ID;
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             svc_.Cache.clock().Now().time_since_epoch())
                             .count();
  if (!sid.empty()) {
    lookup(sid, out.app_scores);
    if (out.app_scores.empty())
      out.app_scores.push_back(std::make_shared<common::TrustScoreInfo>(
          common::TrustScoreInfo{"ServiceID", sid, 100, now_ns, "", "", now_ns}));
  }
  l7parsers::QueryRequestInfo q;
  q.UserTrustScores = out.user_scores;
  q.DeviceTrustScores = out.device_scores;
  q.AppTrustScores = out.app_scores;
  common::AccessTrustScoreInfo t =
      GetTrustScoresFromQueryRequestInfo(q).value_or(common::AccessTrustScoreInfo{});
  if (t.App.empty()) {
    t.App = sid;
    t.AppTS = 100;
    t.AppTimestamp = now_ns;
  }
  out.trust = t;
  co_return out;
}

}  // namespace nk::l7http
