#include "util/netmatch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "util/utf8.h"

namespace nk::util {

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// IPv4 addresses are handled in their IPv4-mapped IPv6 form.
Bytes16 To16(const boost::asio::ip::address& ip) {
  if (ip.is_v6()) return ip.to_v6().to_bytes();
  Bytes16 b{};
  b[10] = b[11] = 0xFF;
  auto v4 = ip.to_v4().to_bytes();
  std::copy(v4.begin(), v4.end(), b.begin() + 12);
  return b;
}

bool IsV4Mapped(const Bytes16& b) {
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

std::string IPText(const Bytes16& b) {
  char buf[48];
  if (IsV4Mapped(b)) {
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) j++;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j > i ? j : i + 1;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    snprintf(buf, sizeof buf, "%x", (b[2 * i] << 8) | b[2 * i + 1]);
    out += buf;
  }
  return out;
}

struct Cidr {
  Bytes16 net;
  int bits;  // prefix length in the 128-bit form
};

std::optional<Cidr> ParseCidr(std::string_view spec) {
  size_t slash = spec.find('/');
  std::string_view addr = spec.substr(0, slash), mask = spec.substr(slash + 1);
  // inet_pton reads a C string: an embedded NUL would hide the rest. Zones are not allowed.
  if (addr.empty() || addr.size() > 64 ||
      addr.find_first_of(std::string_view("\0%", 2)) != addr.npos) {
    return std::nullopt;
  }
  const std::string a(addr);
  Cidr c{};
  int max_bits;
  uint8_t v4[4];
  if (inet_pton(AF_INET, a.c_str(), v4) == 1) {
    c.net = To16(boost::asio::ip::address_v4(
        boost::asio::ip::address_v4::bytes_type{v4[0], v4[1], v4[2], v4[3]}));
    max_bits = 32;
  } else if (inet_pton(AF_INET6, a.c_str(), c.net.data()) == 1) {
    max_bits = 128;
  } else {
    return std::nullopt;
  }
  if (mask.empty()) return std::nullopt;
  int n = 0;
  for (char ch : mask) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
    if (n > max_bits) return std::nullopt;
  }
  c.bits = n + (128 - max_bits);
  return c;
}

// IPv4 blocks hold only IPv4 addresses and IPv6 blocks only IPv6 ones; whether a block is IPv4 is
// decided on its masked network (so "::/0" is an IPv6 block and "::ffff:0:0/96" an IPv4 one).
bool Contains(const Cidr& c, const Bytes16& ip) {
  const int full = c.bits / 8, rest = c.bits % 8;
  const uint8_t m = static_cast<uint8_t>(0xFF << (8 - rest));
  Bytes16 net{};
  std::copy(c.net.begin(), c.net.begin() + full, net.begin());
  if (rest != 0) net[full] = c.net[full] & m;
  if (IsV4Mapped(net) != IsV4Mapped(ip)) return false;
  if (!std::equal(net.begin(), net.begin() + full, ip.begin())) return false;
  return rest == 0 || net[full] == (ip[full] & m);
}

}  // namespace

bool IsMatchIPorCIDR(const boost::asio::ip::address& ip, std::string_view spec) {
  const Bytes16 b = To16(ip);
  if (spec.find('/') == spec.npos) return spec == IPText(b);
  auto cidr = ParseCidr(spec);
  return cidr && Contains(*cidr, b);
}

bool IsMatchPort(std::string_view port, std::string_view list) {
  for (;;) {
    size_t comma = list.find(',');
    if (utf8::TrimSpace(list.substr(0, comma)) == port) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool IsPlainHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

}  // namespace nk::util
