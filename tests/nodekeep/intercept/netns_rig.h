#pragma once
// The three-namespace rig of the interception tests: a client, a host and a server namespace joined
// by veth pairs, the host forwarding between them, backends on the server (port 80 "backend", 81
// "backend81", 82 holding each connection open) and a stand-in proxy listener on the host's
// 127.0.0.1 that answers with the original destination it reads. Tests run inside the host
// namespace, so the tools they start act there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "badactor/badactor.h"
#include "circuit/circuit.h"
#include "nodekeep/intercept/intercept.h"
#include "testing/fwfake/fake_tool.h"
#include "testing/netns/netns.h"
#include "tests/nodekeep/intercept/fixed_paths.h"
#include "util/command.h"

namespace nk::nodekeep::intercept {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr uint16_t kListen = 19999;  // the stand-in proxy listener on the host's 127.0.0.1
constexpr const char* kClient = "10.91.0.2";
constexpr const char* kServer = "10.92.0.2";
const std::string kServerAt = std::string(kServer) + ":80";
const std::string kListenerAnswer = "listener " + kServerAt;
constexpr uint32_t kProxyMarkValue = 0x40000000;

inline sockaddr_in V4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Connects (optionally with a packet mark) and reads until the peer closes: the answer, or
// "refused", "timeout", "error ...". With `localPort`, the connection's own port is put there.
inline std::string Fetch(const char* ip, uint16_t port, uint32_t mark = 0, int timeoutMs = 700,
                         uint16_t* localPort = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "error socket";
  if (mark && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    close(fd);
    return "error mark";
  }
  auto a = V4(ip, port);
  std::string result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    result = errno == ECONNREFUSED ? "refused" : "error connect";
  }
  if (localPort) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    *localPort =
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 ? ntohs(self.sin_port) : 0;
  }
  pollfd p{fd, POLLOUT, 0};
  if (result.empty()) {
    if (poll(&p, 1, timeoutMs) != 1) {
      result = "timeout";
    } else {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr) result = soerr == ECONNREFUSED ? "refused" : "error " + std::to_string(soerr);
    }
  }
  if (result.empty()) {
    p.events = POLLIN;
    char buf[256];
    while (poll(&p, 1, timeoutMs) == 1) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      result.append(buf, n);
    }
    while (!result.empty() && result.back() == '\n') result.pop_back();
  }
  close(fd);
  return result;
}

// A listening socket on ip:port in the calling thread's namespace, or -1 (and a failure).
inline int ListenOn(const char* ip, uint16_t port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = V4(ip, port);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 64) != 0) {
    ADD_FAILURE() << "cannot listen on " << ip << ":" << port;
    close(l);
    return -1;
  }
  return l;
}

// Accepts on the listening socket l and answers each connection with answer(fd), until stopped.
inline void Serve(std::stop_token st, int l, const std::function<std::string(int)>& answer) {
  if (l < 0) return;
  pollfd p{l, POLLIN, 0};
  while (!st.stop_requested()) {
    if (poll(&p, 1, 50) != 1) continue;
    int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string out = answer(c) + "\n";
    (void)!write(c, out.data(), out.size());
    close(c);
  }
  close(l);
}

// Accepts on l and keeps every connection open (after a line "hold") until stopped.
inline void Hold(std::stop_token st, int l) {
  if (l < 0) return;
  std::vector<int> open;
  pollfd p{l, POLLIN, 0};
  while (!st.stop_requested()) {
    if (poll(&p, 1, 50) != 1) continue;
    int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    (void)!write(c, "hold\n", 5);
    open.push_back(c);
  }
  for (int c : open) close(c);
  close(l);
}

inline std::string OriginalDst(int fd) {
  sockaddr_in d{};
  socklen_t len = sizeof d;
  if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &d, &len) != 0) return "listener ?";
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &d.sin_addr, ip, sizeof ip);
  return "listener " + std::string(ip) + ":" + std::to_string(ntohs(d.sin_port));
}

// The payloads of the datagrams that reach fd within 500 ms.
inline std::vector<std::string> Datagrams(int fd) {
  std::vector<std::string> got;
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  while (poll(&p, 1, 500) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, n);
  }
  return got;
}

// Sends `text` over UDP from `src` to `dst`:port.
inline void SendFrom(const char* src, const char* dst, uint16_t port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = V4(src, 0), b = V4(dst, port);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << src;
  EXPECT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof b),
            ssize_t(text.size()));
  close(fd);
}

inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += p[i] << 8 | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// A "fragmentation needed" error from `from` about the packet inner_src:sport -> inner_dst:dport,
// sent to inner_src as a router on the way would send it.
inline void FragmentationNeeded(const char* from, const char* innerSrc, uint16_t sport,
                                const char* innerDst, uint16_t dport) {
  uint8_t msg[8 + 20 + 8] = {3, 4, 0, 0, 0, 0, 0x05, 0x00};  // type, code, checksum, MTU 1280
  uint8_t* ip = msg + 8;
  ip[0] = 0x45;
  ip[3] = 60;  // the offending packet's length
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  inet_pton(AF_INET, innerSrc, ip + 12);
  inet_pton(AF_INET, innerDst, ip + 16);
  uint16_t c = Checksum(ip, 20);
  memcpy(ip + 10, &c, 2);
  uint8_t* tcp = ip + 20;
  tcp[0] = sport >> 8, tcp[1] = sport & 0xff, tcp[2] = dport >> 8, tcp[3] = dport & 0xff;
  c = Checksum(msg, sizeof msg);
  memcpy(msg + 2, &c, 2);
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(fd, 0);
  auto a = V4(from, 0), b = V4(innerSrc, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&b), sizeof b),
            ssize_t(sizeof msg));
  close(fd);
}

inline std::string Tool(const std::string& path, const Lines& args) {
  auto [out, err] = util::RunCommand(path, args, 10s);
  EXPECT_FALSE(err) << path << " " << ::testing::PrintToString(args) << ": " << err.What();
  return out;
}

class InterceptNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty()) return;
    for (const char* t : {"/usr/sbin/iptables", "/usr/sbin/ipset", "/usr/sbin/conntrack"}) {
      if (!std::filesystem::exists(t)) missing_ = t;
    }
    if (!missing_.empty()) return;
    c_ = testnet::NetNs::Create().value.release();
    h_ = testnet::NetNs::Create().value.release();
    s_ = testnet::NetNs::Create().value.release();
    auto ok = [](util::Error e) { ASSERT_FALSE(e) << e.What(); };
    ok(h_->Ip({"link", "add", "hc", "type", "veth", "peer", "name", "c0", "netns", c_->Name()}));
    ok(h_->Ip({"link", "add", "hs", "type", "veth", "peer", "name", "s0", "netns", s_->Name()}));
    ok(h_->Ip({"addr", "add", "10.91.0.1/24", "dev", "hc"}));
    ok(h_->Ip({"addr", "add", "10.92.0.1/24", "dev", "hs"}));
    ok(c_->Ip({"addr", "add", "10.91.0.2/24", "dev", "c0"}));
    ok(s_->Ip({"addr", "add", "10.92.0.2/24", "dev", "s0"}));
    for (auto [ns, dev] : {std::pair{h_, "hc"}, {h_, "hs"}, {c_, "c0"}, {s_, "s0"}}) {
      ok(ns->Ip({"link", "set", dev, "up"}));
    }
    ok(c_->Ip({"route", "add", "default", "via", "10.91.0.1"}));
    ok(s_->Ip({"route", "add", "default", "via", "10.92.0.1"}));
    // The client may also send to 127.0.0.0/8 through the host, as a hostile neighbour could.
    ok(c_->Ip({"addr", "del", "127.0.0.1/8", "dev", "lo"}));
    ok(c_->Ip({"route", "add", "127.0.0.0/8", "via", "10.91.0.1", "dev", "c0"}));
    // A link-local address the host translates to one of its loopback services.
    ok(c_->Ip({"route", "add", "169.254.1.1/32", "via", "10.91.0.1", "dev", "c0"}));
    // The client can claim a 127.0.0.0/8 source towards the host.
    ok(c_->Ip({"addr", "add", "127.0.0.2/32", "dev", "c0"}));
    c_->Call([] { WriteSysctl("net/ipv4/conf/all/route_localnet", "1"); });
    h_->Call([] {
      for (const char* dev : {"all", "default", "hc"}) {
        WriteSysctl(std::string("net/ipv4/conf/") + dev + "/rp_filter", "0");
      }
    });
    h_->Call([] { WriteSysctl("net/ipv4/ip_forward", "1"); });

    // Listening before the suite's first connection: the sockets are made here, in their
    // namespaces, and only the accept loops run on threads.
    const int l80 = s_->Call([] { return ListenOn("0.0.0.0", 80); });
    const int l81 = s_->Call([] { return ListenOn("0.0.0.0", 81); });
    const int l82 = s_->Call([] { return ListenOn("0.0.0.0", 82); });
    const int lListen = h_->Call([] { return ListenOn("127.0.0.1", kListen); });
    const int l8080 = h_->Call([] { return ListenOn("127.0.0.1", 8080); });
    servers_ = new std::vector<std::jthread>;
    servers_->push_back(s_->Thread(
        [l80](std::stop_token st) { Serve(st, l80, [](int) { return std::string("backend"); }); }));
    servers_->push_back(s_->Thread([l81](std::stop_token st) {
      Serve(st, l81, [](int) { return std::string("backend81"); });
    }));
    servers_->push_back(s_->Thread([l82](std::stop_token st) { Hold(st, l82); }));
    servers_->push_back(
        h_->Thread([lListen](std::stop_token st) { Serve(st, lListen, OriginalDst); }));
    servers_->push_back(h_->Thread([l8080](std::stop_token st) {
      Serve(st, l8080, [](int) { return std::string("loopback service"); });
    }));
  }

  static void TearDownTestSuite() {
    delete servers_;
    delete c_;
    delete h_;
    delete s_;
  }

  static void WriteSysctl(const std::string& key, const std::string& v) {
    int fd = open(("/proc/sys/" + key).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << key;
    ASSERT_EQ(write(fd, v.data(), v.size()), ssize_t(v.size()));
    close(fd);
  }

  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    if (!missing_.empty()) GTEST_SKIP() << missing_ << " is missing";
    // The test itself runs in the host namespace, so the tools it starts act there.
    orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_FALSE(h_->Enter());
    for (const char* t : {"raw", "mangle", "nat", "filter"}) {
      Tool(kIpt, {"-w", "-t", t, "-F"});
      Tool(kIpt, {"-w", "-t", t, "-X"});
    }
    Tool(kIpset, {"destroy"});
    (void)util::RunCommand(kConntrack, {"-F"}, 5s);
    WriteSysctl("net/ipv4/conf/all/route_localnet", "0");
  }

  void TearDown() override {
    if (orig_ >= 0) {
      setns(orig_, CLONE_NEWNET);
      close(orig_);
    }
  }

  Settings S() {
    Settings s;
    s.visibilityOnly = false;
    s.listenPort = kListen;
    s.hostAddrs = [] { return util::Result<Lines>{{"10.91.0.1", "10.92.0.1"}, {}}; };
    s.clock = &clock_;
    return s;
  }

  // Runs the test's body where the interception finds the real tools (in the test's network
  // namespace).
  void OnHost(const std::function<void()>& f) { AtFixedPaths({kIpt, "", ""}, f); }

  // A live set prepared and committed as the agent does at its first application.
  std::unique_ptr<CIDRMapInfo> Live() {
    auto m = NewLiveSet(S());
    m->CleanupIntercept(true);
    EXPECT_FALSE(m->InitIntercept());
    EXPECT_FALSE(m->CommitIntercept());
    return m;
  }

  std::string FromClient(const char* ip = kServer, uint16_t port = 80) {
    return c_->Call([&] { return Fetch(ip, port); });
  }
  std::string FromHost(const char* ip = kServer, uint16_t port = 80, uint32_t mark = 0) {
    return Fetch(ip, port, mark);
  }
  // The host's rules as iptables-save writes them, each led by its table ("nat -A ...").
  Lines Rules() {
    std::istringstream in(Tool("/usr/sbin/iptables-save", {}));
    Lines out;
    std::string table;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("*", 0) == 0) table = l.substr(1);
      if (l.rfind("-A ", 0) == 0) out.push_back(table + " " + l);
    }
    return out;
  }

  static inline const std::string kIpt = "/usr/sbin/iptables";
  static inline const std::string kIpset = "/usr/sbin/ipset";
  static inline const std::string kConntrack = "/usr/sbin/conntrack";
  static inline std::string missing_;
  static inline testnet::NetNs *c_ = nullptr, *h_ = nullptr, *s_ = nullptr;
  static inline std::vector<std::jthread>* servers_ = nullptr;
  util::VirtualClock clock_;
  int orig_ = -1;
};

}  // namespace
}  // namespace nk::nodekeep::intercept
