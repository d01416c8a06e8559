#pragma once
// The web login of an HTTP service: an OpenID Connect implicit flow in which the identity provider
// is reached only by the user's browser (a redirect out, a callback in) and by the key-set fetch
// of the token check. The login state lives in three cookies on the service's host: the nonce
// cookie "qvn_nonce", the return cookie "qvn_return" (the path that started the login) and the
// trust cookie "qvn_trust" (ID token, state and check value). Each request either goes on with
// the user's roles and device information or is answered here (login redirect, callback page,
// callback answer, refusal).

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/noncemgr/noncemgr.h"
#include "l7http/facts.h"
#include "l7http/idtoken.h"
#include "l7http/loginhook.h"
#include "l7http/tokenroles.h"
#include "l7http/trust.h"

namespace nk::l7http {

inline constexpr std::string_view kTrustCookie = "qvn_trust";
inline constexpr std::string_view kReturnCookie = "qvn_return";
inline constexpr std::string_view kTrustHeader = "X-Qvn-Trust";

// A login-protected service's settings.
struct LoginSettings {
  OIDCClient Client;
  std::string ServiceDomainName;           // "service_domain_name": base of the location
  std::string PostAuthRedirectPath = "/";  // "/": the page that started the login
  std::string APIPath = "/api";            // prefix of requests that get 401, not a redirect
};

// Where the login finds a service's settings (the security state's registered services).
class LoginSettingsSource {
 public:
  virtual ~LoginSettingsSource() = default;
  virtual std::optional<LoginSettings> Settings(const ServiceFacts& service) = 0;
};

// What every login handler shares: the process-wide token cache, the role table, the key-set
// fetcher, the trust-score store and the "oidc_strict_host" setting.
struct LoginServices {
  TokenRolesCache& Cache;
  RoleTable& Roles;
  KeySetFetcher& Fetcher;
  TrustScoreStore* Scores = nullptr;
  bool StrictHost = false;
};

// The host without its port: "[v6]:p" and "[v6]" give "v6", "h:p" gives "h".
std::string_view stripPort(std::string_view host);

// One request's login handler.
class OIDCHandler {
 public:
  // None when the callback URL does not parse (logged).
  static std::unique_ptr<OIDCHandler> New(const ConnFacts& conn, LoginSettings settings,
                                          LoginServices& svc);

  struct Outcome {
    std::optional<TokenRoles> roles;
    std::optional<common::DeviceInfo> device;
    bool forward = false;
    // What the answer written into `res` carries (see LoginResult).
    LoginResult::Carries carries = LoginResult::Carries::Other;
    std::string location;
  };
  // Decides the request; writes the answer into `res` when forward is false.
  Outcome ServeHTTP(const http::request_header<>& req, http::response<http::string_body>& res);
  // Whether ServeHTTP may check a token (and so fetch a key set) for this request.
  bool MayCheckToken(const http::request_header<>& req);

 private:
  OIDCHandler(const ConnFacts& conn, LoginSettings s, LoginServices& svc, std::string cb_host,
              std::string cb_path)
      : conn_(conn),
        s_(std::move(s)),
        svc_(svc),
        cbHost_(std::move(cb_host)),
        cbPath_(std::move(cb_path)) {}

  std::string Host(const http::request_header<>& req) const;
  void handleNoTrustCookie(const http::request_header<>& req, const std::string& path,
                           http::response<http::string_body>& res);
  void handleTrustCB(const http::request_header<>& req, const std::string& path,
                     http::response<http::string_body>& res, Outcome& out);
  void handleTrustCBHeader(const http::request_header<>& req, std::string_view value,
                           http::response<http::string_body>& res, Outcome& out);
  void SetPostAuthRedirectCookie(http::response<http::string_body>& res, const std::string& value);
  RolesResult Check(std::string_view token, std::string_view state, std::string_view check);

  const ConnFacts& conn_;
  LoginSettings s_;
  LoginServices& svc_;
  std::string cbHost_;
  std::string cbPath_;
};

// The login as the HTTP layer calls it: a handler per request, the token checks (which may wait
// on the identity provider) on a small pool of their own, and the trust scores of a forwarded
// request.
class OIDCLogin final : public LoginHook {
 public:
  OIDCLogin(LoginServices svc, LoginSettingsSource& settings)
      : svc_(std::move(svc)), settings_(settings) {}
  ~OIDCLogin() override { pool_.join(); }
  boost::asio::awaitable<LoginResult> Login(LoginRequest req) override;

 private:
  LoginServices svc_;
  LoginSettingsSource& settings_;
  boost::asio::thread_pool pool_{2};
};

// A return path the login may send the browser back to: one leading "/" (not "//" or "/\") and
// no control characters.
bool SafeReturnPath(std::string_view path);

}  // namespace nk::l7http
