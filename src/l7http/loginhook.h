#pragma once

// The web login of a request, as the HTTP layer calls it. The login decides whether the request
// goes on to the rule check and the backend (forward) or has been answered by the login itself (a
// redirect to the identity provider, the callback page, a refusal), and what it learnt of the user:
// token roles, device information and trust scores.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/records.h"
#include "l7http/facts.h"
#include "l7parsers/l7.h"
#include "l7parsers/seams.h"
#include "util/error.h"

namespace nk::l7http {

namespace http = boost::beast::http;

struct LoginRequest {
  const ConnFacts& conn;
  // The request line and headers; the body stays on the connection.
  const http::request_header<>& header;
  std::string escaped_path;
  // Reads the request body whole, up to `limit` bytes (more is an error). Only for a request the
  // login answers itself: a forwarded request's body must be left for the backend.
  std::function<boost::asio::awaitable<util::Result<std::string>>(size_t limit)> read_body;
};

struct LoginResult {
  // false: no login handler could be made for the connection ("failed to create OIDC Handler").
  bool created = false;
  // true: go on to the rule check and the backend; false: `answer` is sent instead.
  bool forward = false;
  http::response<http::string_body> answer;
  std::optional<l7parsers::TokenRoles> roles;   // their names become the request's extra roles
  std::optional<common::DeviceInfo> device;     // none: statistics under device "UNKNOWN"
  // The trust-score records of the user (first e-mail), device (serial number) and service, and
  // the access trust scores condensed from them (with the application filled in).
  std::vector<std::shared_ptr<common::TrustScoreInfo>> user_scores, device_scores, app_scores;
  std::optional<common::AccessTrustScoreInfo> trust;
  // What `answer` carries, for the lines that tell how its writing went: the callback page, the
  // callback's answer with the location the browser goes to next, or anything else.
  enum class Carries { Other, CallbackPage, Location };
  Carries carries = Carries::Other;
  std::string location;  // with Carries::Location
};

class LoginHook {
 public:
  virtual ~LoginHook() = default;
  virtual boost::asio::awaitable<LoginResult> Login(LoginRequest req) = 0;
};

}  // namespace nk::l7http
