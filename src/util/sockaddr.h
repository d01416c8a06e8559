#pragma once
// Conversion of a network address into a socket address for raw socket calls.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace nk::util {

// A network address: the network's name ("tcp", "tcp4", "tcp6", "udp", ...), the IP as 4 or 16
// bytes, the port and the IPv6 zone (an interface name or number, empty for none).
struct NetAddr {
  std::string network;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  std::string zone;
};

// A network address filled from an Asio endpoint (a non-zero scope ID becomes the zone).
NetAddr NetAddrFromEndpoint(const boost::asio::ip::tcp::endpoint& ep);
NetAddr NetAddrFromEndpoint(const boost::asio::ip::udp::endpoint& ep);

// An IPv4 or IPv6 socket address, ready for bind, connect or sendto.
class SockAddr {
 public:
  SockAddr() = default;
  explicit SockAddr(const sockaddr_in& a) : addr_(a) {}
  explicit SockAddr(const sockaddr_in6& a) : addr_(a) {}

  // AF_INET, AF_INET6, or AF_UNSPEC for an empty one.
  int Family() const;
  const sockaddr* Get() const;
  socklen_t Len() const;
  // The address of one family, or null.
  const sockaddr_in* V4() const { return std::get_if<sockaddr_in>(&addr_); }
  const sockaddr_in6* V6() const { return std::get_if<sockaddr_in6>(&addr_); }

 private:
  std::variant<std::monostate, sockaddr_in, sockaddr_in6> addr_;
};

// Only TCP addresses are accepted ("Not a TCP address"). An IPv4 address, as 4 bytes or
// IPv4-mapped in 16, gives an IPv4 socket address; other 16-byte addresses an IPv6 one with the
// zone's interface index (the interface of that name, else the zone as a decimal number, else 0);
// other lengths give "Unknown ip address format". With no_port the port stays 0.
Result<SockAddr> NetAddrToSockAddr(const NetAddr& addr, bool no_port);

}  // namespace nk::util
