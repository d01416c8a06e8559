// Socket owners found among real processes holding real TCP connections in a test namespace.
#include "host/findmatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/netns/netns.h"

namespace nk::host {
namespace {

sockaddr_in V4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

sockaddr_in6 Mapped(const char* ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
  inet_pton(AF_INET, ip, &a.sin6_addr.s6_addr[12]);
  return a;
}

template <class A>
bool Connect(int family, const A& from, const A& to) {
  int fd = socket(family, SOCK_STREAM, 0);
  return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
         connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

bool Listen(uint16_t port) {
  auto a = V4("0.0.0.0", port);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0;
}

// One namespace for the whole suite: a server on 8080 that accepts, one on 9090 that never does,
// and clients that share their ports but not their addresses.
class FindMatchTest : public ::testing::Test {
 protected:
  static constexpr int kAccepted = 5;  // the clients of port 8080 below

  static void SetUpTestSuite() {
    if (!testnet::SkipReason().empty()) return;
    auto [ns, err] = testnet::NetNs::Create();
    ASSERT_FALSE(err) << err.What();
    ns_ = ns.release();
    for (int i : {1, 2, 3, 4, 5, 6, 100, 101}) {
      ASSERT_FALSE(ns_->Ip({"addr", "add", "10.9.0." + std::to_string(i) + "/32", "dev", "lo"}));
    }
    kids_ = new testnet::Children(*ns_);
    server_ = kids_->Start([](int notify) {
      bool ok = Listen(9090);
      auto a = V4("0.0.0.0", 8080);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0;
      testnet::Notify(notify, ok ? 'r' : 'x');
      for (int i = 0; ok && i < kAccepted; i++) ok = accept(fd, nullptr, nullptr) >= 0;
      testnet::Notify(notify, ok ? 'a' : 'x');
    });
    ASSERT_GT(server_, 0);
    // The user of a client: root throughout, nobody before the socket is made, or root while the
    // socket is made and nobody afterwards (its /proc entry then belongs to another user).
    enum User { kRoot, kNobody, kNobodyLater };
    auto client = [](auto from, auto to, int family, User user) {
      return [=](int notify) {
        auto drop = [] { return setgid(65534) == 0 && setuid(65534) == 0; };
        bool ok = (user != kNobody || drop()) && Connect(family, from, to) &&
                  (user != kNobodyLater || drop());
        testnet::Notify(notify, ok ? 'r' : 'x');
      };
    };
    a_ = kids_->Start(client(V4("10.9.0.1", 40000), V4("10.9.0.100", 8080), AF_INET, kRoot));
    b_ = kids_->Start(client(V4("10.9.0.2", 40000), V4("10.9.0.101", 8080), AF_INET, kRoot));
    c_ = kids_->Start(
        client(Mapped("10.9.0.3", 40000), Mapped("10.9.0.100", 8080), AF_INET6, kRoot));
    other_user_ =
        kids_->Start(client(V4("10.9.0.5", 40000), V4("10.9.0.100", 8080), AF_INET, kNobodyLater));
    nobody_ = kids_->Start(client(V4("10.9.0.6", 40000), V4("10.9.0.100", 8080), AF_INET, kNobody));
    unaccepted_ =
        kids_->Start(client(V4("10.9.0.4", 40000), V4("10.9.0.100", 9090), AF_INET, kRoot));
    ASSERT_EQ(kids_->Next(server_), 'a');
  }
  static void TearDownTestSuite() {
    delete kids_;
    delete ns_;
  }
  void SetUp() override {
    if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
    ASSERT_NE(ns_, nullptr);
  }

  Matches Find(const std::string& src, const std::string& dst, util::Chan<bool>& quit) {
    return ns_->Call([&] { return FindMatch(src, dst, quit); });
  }

  static inline testnet::NetNs* ns_ = nullptr;
  static inline testnet::Children* kids_ = nullptr;
  static inline pid_t server_, a_, b_, c_, other_user_, nobody_, unaccepted_;
};

TEST_F(FindMatchTest, Owners) {
  for (pid_t p : {a_, b_, c_, other_user_, nobody_, unaccepted_}) ASSERT_GT(p, 0);
  struct Case {
    const char* name;
    std::string src, dst;
    std::vector<int32_t> want;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"client end", "10.9.0.1:40000", "10.9.0.100:8080", {a_}, ""},
      {"same ports, other addresses", "10.9.0.2:40000", "10.9.0.101:8080", {b_}, ""},
      {"server end", "10.9.0.100:8080", "10.9.0.1:40000", {server_}, ""},
      {"IPv4 through an IPv6 socket", "10.9.0.3:40000", "10.9.0.100:8080", {c_}, ""},
      {"socket of an unprivileged user", "10.9.0.6:40000", "10.9.0.100:8080", {nobody_}, ""},
      // Ports shared with two live connections, but no socket has this pair of addresses.
      {"ports alone never match", "10.9.0.1:40000", "10.9.0.101:8080", {}, ""},
      {"no such socket", "10.9.0.1:40001", "10.9.0.100:8080", {}, ""},
      {"socket not yet accepted", "10.9.0.100:9090", "10.9.0.4:40000", {}, "not found"},
      {"holder now of another user", "10.9.0.5:40000", "10.9.0.100:8080", {}, "not found"},
      {"IPv6 source", "[::1]:8080", "10.9.0.1:40000", {}, "Invalid IP ::1"},
      {"octet above 255", "10.0.0.256:80", "10.9.0.1:40000", {}, "invalid IP 10.0.0.256"},
      {"bad destination octet", "10.9.0.1:40000", "10.9.0.1000:80", {}, "invalid IP 10.9.0.1000"},
      {"empty octet",
       "10..0.1:80",
       "10.9.0.1:40000",
       {},
       "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"no port", "10.9.0.1", "10.9.0.100:8080", {}, "address 10.9.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    util::Chan<bool> quit(1);
    Matches m = Find(c.src, c.dst, quit);
    EXPECT_EQ(m.pids, c.want) << c.name;
    EXPECT_EQ(m.err.What(), c.want_err) << c.name;
    EXPECT_FALSE(m.quit) << c.name;
  }
}

TEST_F(FindMatchTest, QuitQueueStopsTheLookup) {
  util::Chan<bool> closed(1);
  closed.close();
  util::Chan<bool> told(1);
  ASSERT_TRUE(told.try_send(true));
  for (auto* quit : {&closed, &told}) {
    Matches m = Find("10.9.0.1:40000", "10.9.0.100:8080", *quit);
    EXPECT_TRUE(m.quit);
    EXPECT_EQ(m.err.What(), "Received quit indicator");
    EXPECT_TRUE(m.pids.empty());
  }
  EXPECT_EQ(told.size(), 0u) << "the quit value is taken";
}

}  // namespace
}  // namespace nk::host
