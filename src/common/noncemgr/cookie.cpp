#include "common/noncemgr/cookie.h"

#include <ctime>

namespace nk::common::noncemgr {

namespace http = boost::beast::http;

namespace {

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(name, value) for every pair of every Cookie header until f returns true.
template <typename F>
void EachCookie(const http::fields& h, F f) {
  for (auto it = h.find(http::field::cookie); it != h.end() && it->name() == http::field::cookie;
       ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (f(Trim(pair.substr(0, eq)), value)) return;
    }
  }
}

}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  std::string out = c.Name + "=" + (c.Delete ? std::string() : c.Value);
  if (!c.Path.empty()) out += "; Path=" + c.Path;
  if (c.Delete) {
    out += "; Max-Age=0";
  } else if (c.Expires) {
    out += "; Expires=" + HTTPDate(*c.Expires);
  }
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  out += "; SameSite=Lax";
  return out;
}

void AddCookie(http::fields& h, const Cookie& c) {
  h.insert(http::field::set_cookie, FormatSetCookie(c));
}

void AddCookieDeletion(http::fields& h, std::string_view name) {
  Cookie c;
  c.Name = std::string(name);
  c.Delete = true;
  AddCookie(h, c);
}

std::optional<std::string> GetCookie(const http::fields& h, std::string_view name) {
  std::optional<std::string> found;
  EachCookie(h, [&](std::string_view n, std::string_view v) {
    if (n != name) return false;
    found = std::string(v);
    return true;
  });
  return found;
}

std::vector<std::string> CookieNames(const http::fields& h) {
  std::vector<std::string> names;
  EachCookie(h, [&](std::string_view n, std::string_view) {
    names.emplace_back(n);
    return false;
  });
  return names;
}

}  // namespace nk::common::noncemgr
