#include "l7http/normpath.h"

#include <vector>

namespace nk::l7http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The bytes a path holds unescaped: unreserved, sub-delims, ":", "@" and "/".
bool plainInPath(unsigned char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// Escapes that stay escaped: decoded they would end or split the path, start an escape, or be a
// control character.
bool keptEscaped(unsigned char b) {
  return b == '/' || b == '\\' || b == '%' || b == '?' || b == '#' || b == ';' || b < 0x20 ||
         b == 0x7f;
}

void putEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void putByte(std::string& out, unsigned char b) {
  if (plainInPath(b))
    out += static_cast<char>(b);
  else
    putEscape(out, b);
}

// Gives each byte one spelling: escapes decoded unless kept escaped, and every byte a path does
// not hold unescaped written as an escape with upper-case digits.
PathVerdict normaliseEscapes(std::string_view in, std::string& out) {
  PathVerdict v = PathVerdict::Plain;
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c != '%') {
      // Raw bytes outside the path's characters ("\\", "#", spaces, bytes above ASCII) are read
      // differently by different backends, and ";" starts parameters that some of them drop.
      if (c == ';' || !plainInPath(c)) v = PathVerdict::Ambiguous;
      putByte(out, c);
      continue;
    }
    if (i + 2 >= in.size()) return PathVerdict::Malformed;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return PathVerdict::Malformed;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
    if (!keptEscaped(byte)) {
      putByte(out, byte);
      continue;
    }
    if (byte == '/' || byte == '\\' || byte == 0) v = PathVerdict::Ambiguous;
    putEscape(out, byte);
  }
  return v;
}

bool isDot(std::string_view s) { return s == "." || s == ".."; }

bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A URI scheme: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(static_cast<unsigned char>(s.front()))) return false;
  for (unsigned char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Dot segments removed and repeated slashes merged in a path that starts with "/". With
// `open_end` the last segment is not complete (a pattern's prefix) and is kept as written.
std::string removeDots(std::string_view in, bool open_end, PathVerdict& v) {
  std::vector<std::string_view> kept;
  bool trailing = false;
  size_t start = 1;
  for (;;) {
    const size_t slash = in.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = in.substr(start, last ? std::string_view::npos : slash - start);
    trailing = false;
    if (last && open_end) {
      if (!seg.empty())
        kept.push_back(seg);
      else
        trailing = true;
    } else if (seg.empty() || seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing = last;
    } else {
      // "..;x": a dot segment to backends that drop a segment's parameters.
      if (isDot(seg.substr(0, seg.find(';')))) v = PathVerdict::Ambiguous;
      kept.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  out.reserve(in.size());
  for (const auto& s : kept) {
    out += '/';
    out += s;
  }
  if (out.empty() || trailing) out += '/';
  return out;
}

PathVerdict normalise(std::string_view path, std::string& out, bool open_end) {
  std::string decoded;
  PathVerdict v = normaliseEscapes(path, decoded);
  if (v == PathVerdict::Malformed) return v;
  if (decoded.empty() || decoded.front() != '/') {
    out = std::move(decoded);
    return v;
  }
  out = removeDots(decoded, open_end, v);
  return v;
}

}  // namespace

PathVerdict NormalisePath(std::string_view path, std::string& out) {
  return normalise(path, out, false);
}

bool HostAuthority(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : host.substr(1, close - 1)) {
      if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.')
        return false;
    }
    authority.remove_prefix(close + 1);
  } else {
    const size_t colon = host.find(':');
    host = host.substr(0, colon);
    if (host.empty()) return false;
    for (unsigned char c : host) {
      if (!unreserved(c)) return false;
    }
    authority.remove_prefix(host.size());
  }
  // What follows the host: nothing, or a port.
  if (authority.empty()) return true;
  if (authority.front() != ':') return false;
  for (unsigned char c : authority.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

NormalTarget NormaliseTarget(std::string_view target) {
  NormalTarget r;
  r.verdict = PathVerdict::Plain;
  const size_t q = target.find('?');
  std::string_view before = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q);
  std::string_view prefix;
  std::string_view path = before;
  if (target == "*") {
    r.target = std::string(target);
    return r;
  }
  if (before.empty() || before.front() != '/') {
    const size_t scheme = before.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      // The authority form or no form at all: no path to judge.
      r.verdict = PathVerdict::Ambiguous;
      r.target = std::string(target);
      return r;
    }
    const size_t slash = before.find('/', scheme + 3);
    prefix = before.substr(0, slash);
    // "http://h?q" asks for the root, as backends read it.
    path = slash == std::string_view::npos ? std::string_view("/") : before.substr(slash);
    r.odd_authority =
        !isScheme(before.substr(0, scheme)) || !HostAuthority(prefix.substr(scheme + 3));
  }
  r.verdict = NormalisePath(path, r.path);
  if (r.verdict == PathVerdict::Malformed) return r;
  if (r.odd_authority) r.verdict = PathVerdict::Ambiguous;
  // A raw "#" ends the path or the query for some backends and is not sent by clients at all.
  if (query.find('#') != std::string_view::npos || prefix.find('#') != std::string_view::npos)
    r.verdict = PathVerdict::Ambiguous;
  r.target.reserve(prefix.size() + r.path.size() + query.size());
  r.target.append(prefix).append(r.path).append(query);
  return r;
}

std::string NormalisePattern(std::string_view pattern) {
  std::string_view lit = pattern;
  const bool deny = !lit.empty() && lit.front() == '!';
  if (deny) lit.remove_prefix(1);
  const bool lead = !lit.empty() && lit.front() == '*';
  if (lead) lit.remove_prefix(1);
  const bool trail = !lit.empty() && lit.back() == '*';
  if (trail) lit.remove_suffix(1);
  if (lit.empty()) return std::string(pattern);
  // A query in the pattern is kept as written, as it is in the paths.
  const size_t q = lit.find('?');
  const std::string_view query = q == std::string_view::npos ? "" : lit.substr(q);
  lit = lit.substr(0, q);
  std::string norm;
  const PathVerdict v =
      lead ? normaliseEscapes(lit, norm) : normalise(lit, norm, trail && query.empty());
  if (v == PathVerdict::Malformed) return std::string(pattern);
  std::string out;
  out.reserve(norm.size() + query.size() + 3);
  if (deny) out.push_back('!');
  if (lead) out.push_back('*');
  out.append(norm).append(query);
  if (trail) out.push_back('*');
  return out;
}

}  // namespace nk::l7http
