#pragma once
// The cookies of the web login: reading one from a request's Cookie headers and writing a
// Set-Cookie line. Every cookie the login writes is host-only, HttpOnly, SameSite=Lax and Secure
// unless the caller says otherwise.

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nk::common::noncemgr {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path = "/";
  std::optional<std::chrono::system_clock::time_point> Expires;
  bool Delete = false;  // sent with an empty value and Max-Age=0
  bool Secure = true;
  bool HttpOnly = true;
};

// The Set-Cookie value of a cookie. The value is written as given: callers hand only values made
// of cookie-safe characters (base64url, or text they percent-encoded).
std::string FormatSetCookie(const Cookie& c);
void AddCookie(boost::beast::http::fields& h, const Cookie& c);
// Adds the deletion of a cookie: empty value, the same path, Max-Age=0, Secure and HttpOnly.
void AddCookieDeletion(boost::beast::http::fields& h, std::string_view name);

// The value of the first cookie called `name` in the request's Cookie headers.
std::optional<std::string> GetCookie(const boost::beast::http::fields& h, std::string_view name);
// The names of every cookie the request carries, in order.
std::vector<std::string> CookieNames(const boost::beast::http::fields& h);

}  // namespace nk::common::noncemgr
