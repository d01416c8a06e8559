#include "util/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace nk::util {

namespace {

template <class Endpoint>
NetAddr FromEndpoint(const char* network, const Endpoint& ep) {
  NetAddr a{network, {}, ep.port(), {}};
  const auto ip = ep.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    a.ip.assign(b.begin(), b.end());
  } else {
    const auto v6 = ip.to_v6();
    const auto b = v6.to_bytes();
    a.ip.assign(b.begin(), b.end());
    if (v6.scope_id() != 0) a.zone = std::to_string(v6.scope_id());
  }
  return a;
}

bool IsV4Mapped(const std::vector<uint8_t>& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kPrefix);
}

uint32_t ZoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  // if_nametoindex reads a C string: a zone with a NUL inside is no interface name.
  if (zone.find('\0') == std::string::npos && zone.size() < IF_NAMESIZE) {
    if (uint32_t index = if_nametoindex(zone.c_str()); index != 0) return index;
  }
  uint64_t n = 0;
  for (char ch : zone) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
    if (n > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

NetAddr NetAddrFromEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  return FromEndpoint("tcp", ep);
}

NetAddr NetAddrFromEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  return FromEndpoint("udp", ep);
}

int SockAddr::Family() const {
  if (V4()) return AF_INET;
  if (V6()) return AF_INET6;
  return AF_UNSPEC;
}

const sockaddr* SockAddr::Get() const {
  if (const auto* a = V4()) return reinterpret_cast<const sockaddr*>(a);
  if (const auto* a = V6()) return reinterpret_cast<const sockaddr*>(a);
  return nullptr;
}

socklen_t SockAddr::Len() const {
  if (V4()) return sizeof(sockaddr_in);
  if (V6()) return sizeof(sockaddr_in6);
  return 0;
}

Result<SockAddr> NetAddrToSockAddr(const NetAddr& addr, bool no_port) {
  if (addr.network != "tcp" && addr.network != "tcp4" && addr.network != "tcp6") {
    return {{}, Error("Not a TCP address")};
  }
  const uint16_t port = no_port ? 0 : htons(addr.port);
  if (addr.ip.size() == 4 || IsV4Mapped(addr.ip)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    std::memcpy(&sa.sin_addr, addr.ip.data() + addr.ip.size() - 4, 4);
    return {SockAddr(sa), {}};
  }
  if (addr.ip.size() == 16) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = port;
    std::memcpy(&sa.sin6_addr, addr.ip.data(), 16);
    sa.sin6_scope_id = ZoneIndex(addr.zone);
    return {SockAddr(sa), {}};
  }
  return {{}, Error("Unknown ip address format")};
}

}  // namespace nk::util
