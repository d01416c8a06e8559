#include "ipt/words.h"

#include <arpa/inet.h>

#include <string>

namespace nk::ipt {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool IsIPv4(std::string_view s) {
  if (s.size() > 15) return false;
  for (char c : s)
    if ((c < '0' || c > '9') && c != '.') return false;
  in_addr a;
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;  // no leading zeros, 4 parts
}

bool IsIPv4OrCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return IsIPv4(s);
  std::string_view bits = s.substr(slash + 1);
  if (!IsIPv4(s.substr(0, slash)) || !AllDigits(bits) || bits.size() > 2) return false;
  return std::stoi(std::string(bits)) <= 32;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (!AllDigits(s) || s.size() > 5) return std::nullopt;
  int v = std::stoi(std::string(s));
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool IsPortOrRange(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return ParsePort(s).has_value();
  auto lo = ParsePort(s.substr(0, colon)), hi = ParsePort(s.substr(colon + 1));
  return lo && hi && *lo <= *hi;
}

}  // namespace nk::ipt
