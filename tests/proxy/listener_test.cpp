// The proxy's listener without redirection: the mode table, forward-ingress ranges, the accept
// back-off (computed and with injected accept errors), keep-alive values read back from an
// accepted socket, and the end of the process when the listener is lost.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proxy/entry.h"
#include "testing/certs/testca.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;

// The process's listening TCP socket on `port`, found among its open descriptors as any other
// process would see it; -1 when there is none.
int ListeningProxyFd(uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) continue;
    if (a.sin_family == AF_INET && ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

TEST(ProxyModes, FollowWhichEndsAreLocal) {
  struct Case {
    bool clientLocal, serverLocal, forward, ingress;
    ConnMode mode;
    const char* err;
  } cases[] = {
      {true, true, false, false, ConnMode::CLIENT_SERVER_MODE, ""},
      {true, false, true, false, ConnMode::CLIENT_PENDING_MODE, ""},
      {false, true, false, false, ConnMode::SERVER_MODE, ""},
      {false, false, true, true, ConnMode::VPN_CLIENT_MODE, ""},
      {false, false, true, false, ConnMode::VPN_SERVER_MODE, ""},
      {false, false, false, false, ConnMode::SERVER_MODE,
       "invalid mode, clientLocal=false serverLocal=false for 10.0.0.1->10.0.0.2"},
  };
  for (const auto& c : cases) {
    auto r = ModeFor(c.clientLocal, c.serverLocal, c.forward, c.ingress, "10.0.0.1", "10.0.0.2");
    EXPECT_EQ(r.err.What(), c.err);
    if (!r.err) {
      EXPECT_EQ(r.value, c.mode) << c.clientLocal << c.serverLocal << c.forward;
    }
  }
}

TEST(ProxyModes, ForwardIngressSkipsWhatIsNoCIDR) {
  const std::vector<std::string> ranges = {"not-a-cidr", "10.1.0.0/16", "10.9.9.9/40"};
  EXPECT_TRUE(forwardIngress(ranges, "10.1.2.3"));
  EXPECT_FALSE(forwardIngress(ranges, "10.2.0.1"));
  EXPECT_FALSE(forwardIngress(ranges, "10.9.9.9"));
  EXPECT_FALSE(forwardIngress(ranges, "garbage"));
  EXPECT_FALSE(forwardIngress({}, "10.1.2.3"));
  EXPECT_TRUE(forwardIngress({"0.0.0.0/0"}, "192.0.2.1"));
}

TEST(ProxyAccept, BackoffDoublesToOneSecondAndRestarts) {
  AcceptBackoff b;
  std::vector<int64_t> ms;
  for (int i = 0; i < 10; i++)
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(b.Next()).count());
  EXPECT_EQ(ms, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next(), 5ms);
}

// A socket connected to the proxy's listener on loopback.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the peer closes the socket (the proxy refused the connection); false after 5 s.
bool ClosedByPeer(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[16];
  return ::recv(fd, b, sizeof b, 0) == 0;
}

// A full descriptor table: each accept fails with EMFILE and the next waits 5, 10, 20, 40 ms and
// longer; once descriptors are free again the waiting connection is served.
TEST(ProxyAccept, TemporaryErrorsBackOffAndTheLoopServesAgain) {
#if defined(NK_SANITIZER_BUILD)
  // The sanitizer tree's shared libraries each hold their own copy of Boost's error categories,
  // and UBSan's type check takes the accept error's category from the other library for a
  // foreign object; the release run covers this case.
  GTEST_SKIP() << "not in sanitizer builds";
#endif
  nk::testing::LogCapture logs;
  ProxySettings s;
  s.listenAddress = "127.0.0.1:0";
  s.threads = 1;
  Proxy p(s, {});
  ASSERT_FALSE(p.Listen());
  p.Start();
  // The client's socket first, then the table filled up to a lowered limit; the connection waits
  // in the listener's backlog.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int d; (d = ::dup(fd)) >= 0;) filler.push_back(d);
  const int full = errno;
  auto release = [&] {
    for (int d : filler) ::close(d);
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
  };
  ASSERT_EQ(full, EMFILE);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    release();
    FAIL() << "connect: " << strerror(errno);
  }
  bool waited = true;
  for (const char* d : {"5ms", "10ms", "20ms", "40ms"})
    waited =
        waited &&
        logs.Wait(std::string("EROR PROXY Accept error: Too many open files; retrying in ") + d);
  release();
  EXPECT_TRUE(waited) << logs.Text();
  // Not redirected, so no original destination: accepted, then refused.
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
}

// A handler on the proxy's threads that throws something other than a std::exception: logged,
// and the thread goes back to serving connections.
TEST(ProxyAccept, AForeignExceptionOnAReactorThreadIsLoggedAndServingGoesOn) {
  nk::testing::LogCapture logs;
  ProxySettings s;
  s.listenAddress = "127.0.0.1:0";
  s.threads = 1;
  Proxy p(s, {});
  ASSERT_FALSE(p.Listen());
  p.Start();
  boost::asio::post(p.io(), [] { throw 42; });
  EXPECT_TRUE(logs.Wait("EROR PROXY connection task failed: unknown exception")) << logs.Text();
  const int fd = Connect(p.Port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
}

TEST(ProxyAccept, KeepAliveValuesOnTheAcceptedSocket) {
  struct Case {
    bool on;
    util::Duration idle, interval;
    int64_t count;
    int wantKeep, wantIdle, wantIntvl, wantCnt;
  } cases[] = {
      {true, 1500ms, 59s, 3, 1, 1, 59, 3},
      {true, 59s, 30s, 5, 1, 59, 30, 5},
      // 500 ms truncates to 0, which the system refuses: the later options stay unset.
      {true, 500ms, 30s, 5, 1, -1, -1, -1},
      {false, 10s, 10s, 1, 0, -1, -1, -1},
  };
  for (const auto& c : cases) {
    ProxySettings s;
    s.keepAlive = c.on;
    s.keepIdle = c.idle;
    s.keepInterval = c.interval;
    s.keepCount = c.count;
    s.listenAddress = "127.0.0.1:0";
    const int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
    int defIdle = 0, defIntvl = 0, defCnt = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(fresh, IPPROTO_TCP, TCP_KEEPIDLE, &defIdle, &len);
    ::getsockopt(fresh, IPPROTO_TCP, TCP_KEEPINTVL, &defIntvl, &len);
    ::getsockopt(fresh, IPPROTO_TCP, TCP_KEEPCNT, &defCnt, &len);
    ::close(fresh);
    // The listener carries the settings; the socket accepted from it must have them.
    Proxy p(s, {});
    ASSERT_FALSE(p.Listen());
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int listener = ListeningProxyFd(p.Port());
    ASSERT_GE(listener, 0);
    const int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    auto get = [&](int level, int opt) {
      int v = 0;
      socklen_t l = sizeof v;
      ::getsockopt(fd, level, opt, &v, &l);
      return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), c.wantKeep);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), c.wantIdle < 0 ? defIdle : c.wantIdle);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), c.wantIntvl < 0 ? defIntvl : c.wantIntvl);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), c.wantCnt < 0 ? defCnt : c.wantCnt);
    EXPECT_NE(get(IPPROTO_TCP, TCP_NODELAY), 0);
    ::close(fd);
    ::close(client);
  }
}

TEST(ProxyListen, RefusesWhatItCannotListenOn) {
  for (const char* bad : {"localhost:9999", "127.0.0.1", "127.0.0.1:99999", "[::1]:9999"}) {
    ProxySettings s;
    s.listenAddress = bad;
    Proxy p(s, {});
    EXPECT_TRUE(p.Listen().What().starts_with("PROXY error parsing listen address: ")) << bad;
  }
  uint16_t port = 0;
  {
    ProxySettings s;
    s.listenAddress = "127.0.0.1:0";
    Proxy first(s, {});
    ASSERT_FALSE(first.Listen());
    s.listenAddress = "127.0.0.1:" + std::to_string(first.Port());
    Proxy second(s, {});
    EXPECT_TRUE(second.Listen().What().starts_with("PROXY error opening socket: "));
    port = first.Port();
  }
  // Before Listen nothing listens: a connection is refused by the system.
  EXPECT_EQ(Connect(port), -1);
}

// Work on the blocking pool (resolution, roles, the policy check, the jail) may throw: the
// exception reaches the connection's task, whose end logs it, and the process carries on.
TEST(ProxyBlocking, AnExceptionReachesTheAwaitingTask) {
  Proxy p(ProxySettings{}, {});
  int calls = 0;
  auto throws = [&calls]() -> int {
    calls++;
    throw std::runtime_error("bad record");
  };
  auto works = [&calls] { return ++calls; };
  std::string caught;
  int after = 0;
  boost::asio::co_spawn(
      p.io(),
      [&]() -> boost::asio::awaitable<void> {
        try {
          co_await p.Blocking(throws);
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        after = co_await p.Blocking(works);
        p.io().stop();  // the loop is kept for connections: it never runs out of work
      },
      boost::asio::detached);
  p.io().run_for(5s);
  EXPECT_EQ(caught, "bad record");
  EXPECT_EQ(after, 2);
}

TEST(ProxyListenDeathTest, ALostListenerWritesPanicLogAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs again in a new process: it finds the parent's directory in the environment
  // (and makes none: it ends by _exit, which would leave its own behind).
  std::optional<nk::testing::TempDir> fresh;
  if (!std::getenv("NK_PANIC_DIR")) ::setenv("NK_PANIC_DIR", fresh.emplace().Path().c_str(), 1);
  const std::string dir = std::getenv("NK_PANIC_DIR");
  EXPECT_EXIT(
      {
        ProxySettings s;
        s.listenAddress = "127.0.0.1:0";
        s.agentDir = dir;
        s.monitor = 50ms;
        s.threads = 1;
        Proxy p(s, {});
        if (p.Listen()) _exit(9);
        p.Start();
        // The socket stops listening from outside the proxy: its port is free again.
        const int listener = ListeningProxyFd(p.Port());
        if (listener < 0) _exit(8);
        ::shutdown(listener, SHUT_RDWR);
        std::this_thread::sleep_for(10s);
        _exit(0);
      },
      ::testing::ExitedWithCode(2), "The listener got closed somehow");
  std::ifstream in(dir + "/panic.log");
  ::unsetenv("NK_PANIC_DIR");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("Original listener on tcp4:127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("Stack trace: "), std::string::npos);
}

}  // namespace
}  // namespace nk::proxy
