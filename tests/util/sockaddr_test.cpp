#include "util/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace nk::util {
namespace {

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
std::vector<uint8_t> V6(const char* text) {
  std::vector<uint8_t> b(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

TEST(NetAddrToSockAddr, IPv4) {
  struct Case {
    std::vector<uint8_t> ip;
    bool no_port;
    uint16_t want_port;
  };
  const Case cases[] = {
      {V4(127, 0, 0, 1), false, 80},
      {V4(127, 0, 0, 1), true, 0},
      {V6("::ffff:127.0.0.1"), false, 80},  // IPv4-mapped becomes IPv4
      {V6("::ffff:127.0.0.1"), true, 0},
  };
  for (const auto& c : cases) {
    auto [sa, err] = NetAddrToSockAddr({"tcp", c.ip, 80, "eth0"}, c.no_port);
    ASSERT_FALSE(err) << err.What();
    ASSERT_EQ(sa.Family(), AF_INET);
    EXPECT_EQ(sa.Len(), sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(sa.V4()->sin_port), c.want_port);
    EXPECT_EQ(ntohl(sa.V4()->sin_addr.s_addr), 0x7f000001u);
  }
}

TEST(NetAddrToSockAddr, IPv6AndZones) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    std::string zone;
    uint32_t want_scope;
  };
  const Case cases[] = {
      {"", 0},
      {"lo", lo},
      {"7", 7},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"12abc", 0},
      {"-1", 0},
      {"no-such-interface", 0},
      {std::string("lo\0", 3), 0},
      {std::string(100000, '9'), 0},
      {std::string(100000, 'x'), 0},
      {"\xD9\xA3", 0},  // Arabic-Indic three
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    for (bool no_port : {false, true}) {
      auto [sa, err] = NetAddrToSockAddr({"tcp6", V6("fe80::1"), 443, c.zone}, no_port);
      ASSERT_FALSE(err) << err.What();
      ASSERT_EQ(sa.Family(), AF_INET6);
      EXPECT_EQ(sa.Len(), sizeof(sockaddr_in6));
      EXPECT_EQ(sa.V6()->sin6_scope_id, c.want_scope)
          << ::testing::PrintToString(c.zone.substr(0, 20));
      EXPECT_EQ(ntohs(sa.V6()->sin6_port), no_port ? 0 : 443);
      EXPECT_EQ(std::memcmp(&sa.V6()->sin6_addr, V6("fe80::1").data(), 16), 0);
    }
  }
}

TEST(NetAddrToSockAddr, Errors) {
  struct Case {
    std::string network;
    std::vector<uint8_t> ip;
    std::string want;
  };
  const Case cases[] = {
      {"udp", V4(127, 0, 0, 1), "Not a TCP address"},
      {"", V4(127, 0, 0, 1), "Not a TCP address"},
      {"ip", V4(127, 0, 0, 1), "Not a TCP address"},
      {"unix", {}, "Not a TCP address"},
      {std::string(100000, 't'), V4(127, 0, 0, 1), "Not a TCP address"},
      {"t\xC3\xA7p", V4(127, 0, 0, 1), "Not a TCP address"},
      {"tcp", {}, "Unknown ip address format"},
      {"tcp", {127, 0, 1}, "Unknown ip address format"},
      {"tcp", {127, 0, 0, 1, 0}, "Unknown ip address format"},
      {"tcp", std::vector<uint8_t>(15, 0xFF), "Unknown ip address format"},
      {"tcp", std::vector<uint8_t>(17, 0), "Unknown ip address format"},
      {"tcp", std::vector<uint8_t>(1 << 20, 0xAB), "Unknown ip address format"},
  };
  for (const auto& c : cases) {
    auto [sa, err] = NetAddrToSockAddr({c.network, c.ip, 80, ""}, false);
    EXPECT_EQ(err.What(), c.want) << ::testing::PrintToString(c.network.substr(0, 20));
    EXPECT_EQ(sa.Family(), AF_UNSPEC);
    EXPECT_EQ(sa.Get(), nullptr);
  }
}

TEST(NetAddrToSockAddr, FromAsioEndpointsAndUsableWithSockets) {
  namespace ip = boost::asio::ip;
  NetAddr udp = NetAddrFromEndpoint(ip::udp::endpoint(ip::make_address("127.0.0.1"), 53));
  EXPECT_EQ(NetAddrToSockAddr(udp, false).err.What(), "Not a TCP address");

  NetAddr v6 = NetAddrFromEndpoint(ip::tcp::endpoint(ip::make_address("fe80::2%5"), 8443));
  EXPECT_EQ(v6.zone, "5");
  auto r6 = NetAddrToSockAddr(v6, false);
  ASSERT_FALSE(r6.err);
  EXPECT_EQ(r6.value.V6()->sin6_scope_id, 5u);
  EXPECT_EQ(ntohs(r6.value.V6()->sin6_port), 8443);

  // Bind a real socket on loopback with the converted address.
  NetAddr v4 = NetAddrFromEndpoint(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(v4.network, "tcp");
  EXPECT_EQ(v4.ip, V4(127, 0, 0, 1));
  auto r4 = NetAddrToSockAddr(v4, false);
  ASSERT_FALSE(r4.err);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, r4.value.Get(), r4.value.Len()), 0) << strerror(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), 0x7f000001u);
  EXPECT_NE(bound.sin_port, 0);
  close(fd);
}

}  // namespace
}  // namespace nk::util
