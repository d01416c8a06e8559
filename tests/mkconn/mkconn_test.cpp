// The zombie breaker's matching of flows against normalised lines, its crafted segment, and its
// runs over the connection tracking of a network of the test's own.
#include "mkconn/mkconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/netns/netns.h"
#include "tests/nodekeep/log_capture.h"
#include "util/command.h"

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
    EXPECT_TRUE(CloseOld(c.local, c.remote));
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

// Runs f on a thread in a network of its own, where the flows below are put in the connection
// tracking and the host holds 10.0.0.5 (on loopback) and no route: segments to 10.0.0.5 arrive
// locally and every connection attempt to another address fails at once.
void OnHost(const std::function<void()>& f) {
  if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
  if (access("/usr/sbin/conntrack", X_OK) != 0) GTEST_SKIP() << "no conntrack tool";
  auto err = testnet::InOwnNetwork([&] {
    ASSERT_FALSE(testnet::Run({"ip", "addr", "add", "10.0.0.5/32", "dev", "lo"}));
    f();
  });
  ASSERT_FALSE(err) << err.What();
}

// Puts one established TCP flow into the connection tracking; `reply` the tuple's answering end
// when it is not the destination (a redirected flow).
void Track(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint16_t zone = 0,
           const char* reply = nullptr, uint16_t rport = 0) {
  std::vector<std::string> args = {"-I",
                                   "-p",
                                   "tcp",
                                   "-s",
                                   src,
                                   "-d",
                                   dst,
                                   "--sport",
                                   std::to_string(sport),
                                   "--dport",
                                   std::to_string(dport),
                                   "--state",
                                   "ESTABLISHED",
                                   "--timeout",
                                   "100"};
  if (zone) args.insert(args.end(), {"--zone", std::to_string(zone)});
  if (reply) {
    args.insert(args.end(), {"-r", reply, "-q", src, "--reply-port-src", std::to_string(rport),
                             "--reply-port-dst", std::to_string(sport)});
  }
  auto [out, err] = util::RunCommand("/usr/sbin/conntrack", args, std::chrono::seconds(10));
  ASSERT_FALSE(err) << err.What() << ": " << out;
}

// Runs the breaker on a virtual clock, moving it on whenever the breaker waits, until it returns.
// The pause between passes ends only once each of the first pass's `zombies` attempts holds its
// rule (its connect over): a second pass started earlier would find the first one's socket still
// bound to the zombie's address, which the real pause (minutes against seconds) never allows.
void RunBreaker(Calls& ctrl, const Lines& exceptions, const Lines& lines, size_t zombies) {
  util::VirtualClock clock;
  auto quit = util::MakeChan<bool>();
  std::atomic<bool> done = false;
  std::thread run([&] {
    Zombies(ctrl, exceptions, lines, "127.0.0.1:9999", clock, quit);
    done = true;
  });
  EXPECT_TRUE(clock.AwaitTimers(1 + zombies, std::chrono::seconds(30)));
  while (!done) {
    if (clock.AwaitTimers(1, std::chrono::milliseconds(20))) clock.Advance(kBetweenPasses);
  }
  run.join();
}

TEST(Zombies, OnlyFlowsToInterceptedDestinationsThatBypassTheProxyAreBroken) {
  OnHost([] {
    Track("10.0.0.5", 40001, "10.1.2.3", 80);                        // a zombie, local source
    Track("10.9.9.9", 40002, "10.1.2.3", 80);                        // a zombie, remote source
    Track("10.0.0.5", 40003, "10.1.2.3", 80, 0, "127.0.0.1", 9999);  // already intercepted
    Track("10.0.0.5", 40004, "10.1.2.3", 80, 1);                     // the proxy's own, zone 1
    Track("10.0.0.5", 40005, "10.1.2.3", 443);                       // not intercepted
    Track("10.0.0.5", 40006, "10.1.2.4", 80);                        // an exception
    Calls ctrl;
    nk::testing::LogCapture log;
    RunBreaker(ctrl, {"10.1.2.4"}, {"10.1.2.0/24:80"}, 2);

    // Both passes break both zombies; Zombies returns once every rule has gone again.
    EXPECT_EQ(ctrl.Count("reject 10.0.0.5:40001->10.1.2.3:80"), 2u);
    EXPECT_EQ(ctrl.Count("reject 10.9.9.9:40002->10.1.2.3:80"), 2u);
    EXPECT_EQ(ctrl.Count("unreject 10.0.0.5:40001->10.1.2.3:80"), 2u);
    EXPECT_EQ(ctrl.Count("unreject 10.9.9.9:40002->10.1.2.3:80"), 2u);
    EXPECT_EQ(ctrl.Count("reject "), 4u);
    // Segments go only to a local end, ten per pass, from the destination to it.
    EXPECT_EQ(log.Count("MKCONN Sent TCP SYN from 10.1.2.3:80 to 10.0.0.5:40001"), 20)
        << log.Text();
    EXPECT_EQ(log.Count("MKCONN Sent TCP SYN"), 20);
    // Each zombie's own addresses are tried, once a pass (no route here: each attempt fails).
    EXPECT_EQ(log.Count("MKCONN Connect failed 10.0.0.5:40001->10.1.2.3:80"), 2) << log.Text();
    EXPECT_EQ(log.Count("MKCONN Connect failed 10.9.9.9:40002->10.1.2.3:80"), 2);
    EXPECT_EQ(log.Count("MKCONN Connect failed"), 4);
    EXPECT_EQ(log.Count("MKCONN address 10.9.9.9 is not local"), 2) << log.Text();
    EXPECT_EQ(log.Count("MKCONN Connecting zombie 10.0.0.5:40001->10.1.2.3:80"), 2);
    EXPECT_EQ(log.Count("EROR no rule here"), 4) << log.Text();
  });
}

// A record without its answering end (as no IPv4 dump gives) is passed over.
TEST(Zombies, RecordsWithoutAnAddressAreSkipped) {
  OnHost([] {
    conntrack::Conn c;
    auto ip = [](const char* s) { return conntrack::IP{A(s), true}; };
    c.OrigSrc = ip("10.0.0.5"), c.OrigSrcPort = 40007, c.OrigDst = ip("10.1.2.3");
    c.OrigDstPort = 80, c.Dst = ip("10.0.0.5"), c.DstPort = 40007;
    Calls ctrl;
    util::VirtualClock clock;
    EXPECT_EQ(zombies(ctrl, {c}, {}, {"10.1.2.0/24:80"}, "127.0.0.1:9999", host::InterfaceMap{},
                      clock, util::MakeChan<bool>(), nullptr),
              0);
    EXPECT_TRUE(ctrl.calls.empty());
  });
}

// Told to quit, the breaker ends its pause at once and starts no second pass.
TEST(Zombies, QuitEndsThePauseAndNoSecondPassStarts) {
  OnHost([] {
    Track("10.9.9.9", 40002, "10.1.2.3", 80);
    Calls ctrl;
    util::VirtualClock clock;
    auto quit = util::MakeChan<bool>();
    std::thread run([&] { Zombies(ctrl, {}, {"10.1.2.3:80"}, "127.0.0.1:9999", clock, quit); });
    ASSERT_TRUE(clock.AwaitTimers(1, std::chrono::seconds(30)));
    quit->close();
    run.join();
    EXPECT_EQ(ctrl.Count("reject "), 1u);
    EXPECT_EQ(ctrl.Count("unreject "), 1u);
  });
}

// With a zombie in the connection tracking but no descriptor left for the dump's socket, a run on
// every destination: whether it left the rules alone.
bool RunWithoutDescriptors() {
  Calls ctrl;
  auto err = testnet::InOwnNetwork([&] {
    Track("10.9.9.9", 40002, "10.1.2.3", 80);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest);
    rlimit none{};
    none.rlim_cur = none.rlim_max = rlim_t(lowest);
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(2);
    util::VirtualClock clock;
    auto quit = util::MakeChan<bool>();
    quit->close();  // a run that went on would not wait for its pauses
    Zombies(ctrl, {}, {"0.0.0.0/0"}, "127.0.0.1:9999", clock, quit);
  });
  return !err && ctrl.calls.empty();
}

// A dump that cannot be made ends the run before any rule.
TEST(ZombiesDeathTest, FailedDumpEndsTheRunSilently) {
#if defined(NK_SANITIZER_BUILD)
  // The sanitizers' own checks (the dynamic-type check probes memory through a pipe) need
  // descriptors, which this case takes away: they would report the code they check.
  GTEST_SKIP() << "needs every descriptor, which the sanitizers' checks use too";
#endif
  if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
  if (access("/usr/sbin/conntrack", X_OK) != 0) GTEST_SKIP() << "no conntrack tool";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RunWithoutDescriptors() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nk::mkconn
