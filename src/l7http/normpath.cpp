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

// Decodes the escapes of unreserved characters and writes the others with upper-case digits.
PathVerdict normaliseEscapes(std::string_view in, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  PathVerdict v = PathVerdict::Plain;
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    if (c == '\\') v = PathVerdict::Ambiguous;
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= in.size()) return PathVerdict::Malformed;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return PathVerdict::Malformed;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
    if (unreserved(byte)) {
      out += static_cast<char>(byte);
      continue;
    }
    if (byte == '/' || byte == '\\' || byte == 0) v = PathVerdict::Ambiguous;
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return v;
}

bool isDot(std::string_view s) { return s == "." || s == ".."; }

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

NormalTarget NormaliseTarget(std::string_view target) {
  NormalTarget r;
  const size_t q = target.find('?');
  std::string_view before = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q);
  std::string_view prefix;
  std::string_view path = before;
  if (!before.empty() && before.front() != '/') {
    const size_t scheme = before.find("://");
    const size_t slash =
        scheme == std::string_view::npos ? std::string_view::npos : before.find('/', scheme + 3);
    if (slash == std::string_view::npos) {  // "*", the authority form, or no path
      r.verdict = PathVerdict::Plain;
      r.target = std::string(target);
      return r;
    }
    prefix = before.substr(0, slash);
    path = before.substr(slash);
  }
  r.verdict = NormalisePath(path, r.path);
  if (r.verdict == PathVerdict::Malformed) return r;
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
  std::string norm;
  const PathVerdict v = lead ? normaliseEscapes(lit, norm) : normalise(lit, norm, trail);
  if (v == PathVerdict::Malformed) return std::string(pattern);
  std::string out;
  out.reserve(norm.size() + 3);
  if (deny) out.push_back('!');
  if (lead) out.push_back('*');
  out.append(norm);
  if (trail) out.push_back('*');
  return out;
}

}  // namespace nk::l7http
