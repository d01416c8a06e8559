#pragma once
// Address and port matching for the addresses written in registered services, and the form of a
// host name.

#include <boost/asio/ip/address.hpp>
#include <string_view>

namespace nk::util {

// Without "/": true when spec equals the address's text form exactly (dotted for IPv4 and
// IPv4-mapped addresses, RFC 5952 for IPv6, no zone). With "/": true when spec parses as a CIDR
// block ("a.b.c.d/n" or "ipv6/n", no zone) that contains the address. Anything else gives false.
bool IsMatchIPorCIDR(const boost::asio::ip::address& ip, std::string_view spec);

// True when an element of the comma-separated list, trimmed of white space, equals port exactly.
// An empty list matches only an empty port.
bool IsMatchPort(std::string_view port, std::string_view list);

// True for a host name in letter-digit-hyphen form: dot-separated labels of 1 to 63 letters, digits
// and hyphens, at most 253 bytes in all, no trailing dot. Nothing else is fit to be resolved or
// substituted into a name.
bool IsPlainHostName(std::string_view s);

}  // namespace nk::util
