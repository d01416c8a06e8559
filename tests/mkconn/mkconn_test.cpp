// The zombie breaker's matching of flows against normalised lines, its crafted segment, and one
// pass over dumped flows with the host's side (segments, connection attempts) recorded.
#include "mkconn/mkconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>

#include "tests/nodekeep/log_capture.h"

namespace nk::mkconn {
namespace {

using Lines = std::vector<std::string>;

std::array<uint8_t, 4> A(const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  std::array<uint8_t, 4> b;
  memcpy(b.data(), &a, 4);
  return b;
}

TEST(Matches, LinesByAddressNetworkAndPort) {
  struct Case {
    const char* ip;
    uint16_t port;
    Lines lines;
    bool want;
  } cases[] = {
      {"10.1.2.3", 80, {"10.1.2.3:80"}, true},
      {"10.1.2.3", 81, {"10.1.2.3:80"}, false},
      {"10.1.2.3", 81, {"10.1.2.3"}, true},
      {"10.1.2.3", 81, {"10.1.2.3:"}, true},  // an empty port is any port
      {"10.1.2.3", 9, {"10.0.0.0/8"}, true},
      {"10.1.2.3", 80, {"10.0.0.0/8:443"}, false},
      {"10.1.2.3", 443, {"10.0.0.0/8:443"}, true},
      {"11.1.2.3", 443, {"10.0.0.0/8:443"}, false},
      {"10.1.2.3", 80, {"10.1.2.30"}, false},  // exact text, not a prefix
      // A port that is no 16-bit number skips its line only.
      {"10.1.2.3", 80, {"10.1.2.3:web", "10.1.2.3:80"}, true},
      {"10.1.2.3", 80, {"10.1.2.3:70000", "10.1.2.3:80"}, true},
      // A malformed network ends the scan.
      {"10.1.2.3", 80, {"10.0.0.0/255.0.0.0", "10.1.2.3"}, false},
      {"10.1.2.3", 80, {"10.0.0.0/33", "10.1.2.3"}, false},
      // Three parts or more (IPv6) are skipped.
      {"10.1.2.3", 80, {"::1", "10.1.2.3"}, true},
      {"10.1.2.3", 80, {"0.0.0.0/0"}, true},
      {"10.1.2.3", 80, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(A(c.ip), c.port, c.lines), c.want)
        << c.ip << ":" << c.port << " " << ::testing::PrintToString(c.lines);
  }
}

uint16_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

TEST(Segment, FortyBytesOfSynAckWithValidChecksums) {
  auto s = Segment(0x0a010203, 80, 0x0a000001, 40000);
  const std::array<uint8_t, 40> want = {
      0x45, 0x00, 0x00, 0x28, 0x00,  0x00,  0x00, 0x00, 0x00, 0x06, s[10], s[11],  // IPv4
      10,   1,    2,    3,    10,    0,     0,    1,                               // addresses
      0x00, 0x50, 0x9c, 0x40,                                                      // ports
      0x00, 0x12, 0x34, 0x56, 0x00,  0x78,  0x9a, 0xbc,                            // seq, ack
      0x50, 0x12, 0x00, 0x25, s[36], s[37], 0x00, 0x00};  // offset, SYN|ACK, window 37
  EXPECT_EQ(s, want);
  // A header with its checksum sums to all ones; so does the TCP segment with its pseudo-header.
  EXPECT_EQ(Sum(s.data(), 20), 0xffff);
  const uint32_t pseudo = Sum(s.data() + 12, 8) + IPPROTO_TCP + 20;
  EXPECT_EQ(Sum(s.data() + 20, 20, pseudo), 0xffff);
}

TEST(SendTCPSyn, BadAddressesAreLoggedAndNothingIsSent) {
  struct Case {
    const char *src, *dst, *line;
  } cases[] = {
      {"10.0.0.1", "10.0.0.2:1", "MKCONN: invalid srcAddr 10.0.0.1"},
      {"host:1", "10.0.0.2:1", "MKCONN: nil srcip"},
      {"10.0.0.1:x", "10.0.0.2:1", "MKCONN: failed to parse src port x"},
      {"10.0.0.1:1", "10.0.0.2", "MKCONN: invalid dstAddr 10.0.0.2"},
      {"10.0.0.1:1", "-:1", "MKCONN: nil dstip"},
      {"10.0.0.1:1", "10.0.0.2:65536", "MKCONN: failed to parse dst port 65536"},
      {"10.0.0.1:1", "10.0.0.2:1:2", "MKCONN: failed to resolve dstAddr 10.0.0.2:1:2"},
  };
  for (const auto& c : cases) {
    nk::testing::LogCapture log;
    sendTCPSyn(c.src, c.dst);
    const std::string text = log.Sync();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("MKCONN Sent TCP SYN"), std::string::npos) << text;
  }
}

// The old connection's addresses are resolved as TCP addresses; the line carries the reason.
TEST(CloseOld, UnresolvableAddressesAreLoggedWithTheirError) {
  struct Case {
    const char *local, *remote, *line;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:1",
       "MKCONN ResolveTCPAddr failed: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:0:1", "127.0.0.1:1",
       "MKCONN ResolveTCPAddr failed: address 127.0.0.1:0:1: too many colons in address"},
      {"127.0.0.1:0", "127.0.0.1:x",
       "MKCONN net.ResolveTCPAddr failed: address 127.0.0.1:x: invalid port"},
  };
  for (const auto& c : cases) {
    nk::testing::LogCapture log;
    EXPECT_TRUE(CloseOld(c.local, c.remote, std::chrono::milliseconds(100)));
    const std::string text = log.Sync();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("MKCONN: "), std::string::npos) << text;
  }
}

struct Calls : RejectCtrl {
  std::mutex mu;
  Lines calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  util::Error AddReject(const std::string& s, uint16_t sp, const std::string& d,
                        uint16_t dp) override {
    Add("reject " + s + ":" + std::to_string(sp) + "->" + d + ":" + std::to_string(dp));
    return util::Error("no rule here");  // a failed rule stops nothing
  }
  util::Error DelReject(const std::string& s, uint16_t sp, const std::string& d,
                        uint16_t dp) override {
    Add("unreject " + s + ":" + std::to_string(sp) + "->" + d + ":" + std::to_string(dp));
    return {};
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

conntrack::Conn Flow(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                     const char* answerer = nullptr, uint16_t aport = 0, uint16_t zone = 0) {
  auto ip = [](const char* s) {
    conntrack::IP i;
    i.b = A(s);
    i.set = true;
    return i;
  };
  conntrack::Conn c;
  c.OrigSrc = ip(src), c.OrigSrcPort = sport, c.OrigDst = ip(dst), c.OrigDstPort = dport;
  c.Src = ip(answerer ? answerer : dst), c.SrcPort = answerer ? aport : dport;
  c.Dst = ip(src), c.DstPort = sport;
  c.Zone = zone;
  return c;
}

TEST(Zombies, OnlyFlowsToInterceptedDestinationsThatBypassTheProxyAreBroken) {
  const std::vector<conntrack::Conn> flows = {
      Flow("10.0.0.5", 40001, "10.1.2.3", 80),                     // a zombie, local source
      Flow("10.9.9.9", 40002, "10.1.2.3", 80),                     // a zombie, remote source
      Flow("10.0.0.5", 40003, "10.1.2.3", 80, "127.0.0.1", 9999),  // already intercepted
      Flow("10.0.0.5", 40004, "10.1.2.3", 80, nullptr, 0, 1),      // the proxy's own, zone 1
      Flow("10.0.0.5", 40005, "10.1.2.3", 443),                    // not intercepted
      Flow("10.0.0.5", 40006, "10.1.2.4", 80),                     // an exception
  };
  conntrack::Conn empty = Flow("10.0.0.5", 40007, "10.1.2.3", 80);
  empty.Src = {};
  Calls ctrl;
  std::mutex mu;
  Lines syns, connects;
  Env env;
  env.dump = [&] { return util::Result<std::vector<conntrack::Conn>>{flows, {}}; };
  env.interfaces = [] {
    host::InterfaceMap m;
    m.deviceIPs = {"10.0.0.5"};
    return m;
  };
  env.sendSyn = [&](const std::string& s, const std::string& d) {
    std::lock_guard lk(mu);
    syns.push_back(s + ">" + d);
  };
  env.closeOld = [&](const std::string& l, const std::string& r) {
    std::lock_guard lk(mu);
    connects.push_back(l + ">" + r);
    return util::Error("Connection timed out");
  };
  env.betweenPasses = std::chrono::milliseconds(0);
  env.rejectHold = std::chrono::milliseconds(1);
  nk::testing::LogCapture log;
  Zombies(ctrl, {"10.1.2.4"}, {"10.1.2.0/24:80"}, "127.0.0.1:9999", env);

  // Both passes break both zombies; Zombies returns once every rule has gone again.
  EXPECT_EQ(ctrl.Count("reject 10.0.0.5:40001->10.1.2.3:80"), 2u);
  EXPECT_EQ(ctrl.Count("reject 10.9.9.9:40002->10.1.2.3:80"), 2u);
  EXPECT_EQ(ctrl.Count("unreject 10.0.0.5:40001->10.1.2.3:80"), 2u);
  EXPECT_EQ(ctrl.Count("unreject 10.9.9.9:40002->10.1.2.3:80"), 2u);
  EXPECT_EQ(ctrl.Count("reject "), 4u);
  // Segments go only to a local end, ten per pass, from the destination to it.
  EXPECT_EQ(syns, Lines(20, "10.1.2.3:80>10.0.0.5:40001"));
  std::sort(connects.begin(), connects.end());
  EXPECT_EQ(connects, (Lines{"10.0.0.5:40001>10.1.2.3:80", "10.0.0.5:40001>10.1.2.3:80",
                             "10.9.9.9:40002>10.1.2.3:80", "10.9.9.9:40002>10.1.2.3:80"}));
  EXPECT_EQ(log.Count("MKCONN address 10.9.9.9 is not local"), 2) << log.Text();
  EXPECT_EQ(log.Count("MKCONN Connecting zombie 10.0.0.5:40001->10.1.2.3:80"), 2);
  EXPECT_EQ(log.Count("EROR no rule here"), 4) << log.Text();
}

TEST(Zombies, FailedDumpEndsTheRunSilently) {
  Calls ctrl;
  Env env;
  env.dump = [] { return util::Result<std::vector<conntrack::Conn>>{{}, util::Error("no")}; };
  env.interfaces = [] {
    ADD_FAILURE() << "interfaces read after a failed dump";
    return host::InterfaceMap{};
  };
  Zombies(ctrl, {}, {"0.0.0.0/0"}, "127.0.0.1:9999", env);
  EXPECT_TRUE(ctrl.calls.empty());
}

}  // namespace
}  // namespace nk::mkconn
