// Reads arbitrary bytes as the words of an interception line or exception. Whatever the checks
// accept may reach an iptables or ipset command line, so it must be a plain address, network, port
// or port range: digits with dots, one slash or one colon, never an option or a blank, and it must
// read back as the numbers it claims.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipt/words.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Only(std::string_view s, std::string_view allowed) {
  for (char c : s)
    if ((c < '0' || c > '9') && allowed.find(c) == std::string_view::npos) return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (nk::ipt::IsIPv4(s)) {
    in_addr a;
    Require(Only(s, ".") && inet_pton(AF_INET, std::string(s).c_str(), &a) == 1);
  }
  if (nk::ipt::IsIPv4OrCIDR(s)) {
    size_t slash = s.find('/');
    Require(Only(s, "./") && nk::ipt::IsIPv4(s.substr(0, slash)));
    if (slash != std::string_view::npos)
      Require(std::atoi(std::string(s.substr(slash + 1)).c_str()) <= 32);
  }
  if (auto p = nk::ipt::ParsePort(s))
    Require(Only(s, "") && *p >= 1 &&
            std::to_string(*p) == std::string(s).substr(s.find_first_not_of('0')));
  if (nk::ipt::IsPortOrRange(s)) {
    Require(Only(s, ":") && s.front() != ':' && s.back() != ':');
    size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      Require(*nk::ipt::ParsePort(s.substr(0, colon)) <= *nk::ipt::ParsePort(s.substr(colon + 1)));
    }
  }
  return 0;
}
