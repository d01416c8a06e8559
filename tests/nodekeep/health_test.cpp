#include "nodekeep/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rusage/monitor.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep {
namespace {

// Runs curl with `args` and returns what it printed.
std::string Curl(const std::string& args) {
  std::string cmd = "curl -sS --max-time 10 " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 512> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// A blocking loopback client whose calls give up after `timeout_s` seconds.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int timeout_s = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // Sends s; returns how many bytes went before the peer closed the connection (or time ran out).
  size_t Send(std::string_view s) {
    size_t sent = 0;
    while (sent < s.size()) {
      ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // What the peer sends until it closes the connection or time runs out.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True once a ReadAll ended because the peer closed or reset the connection.
  bool ClosedByPeer() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

bool HaveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

class HealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl not installed";
    auto r = startHealthChecker(io_, 0, limits_);
    ASSERT_FALSE(r.err) << r.err.What();
    port_ = r.value;
    for (auto& t : threads_) t = std::thread([this] { RunIoContext(io_); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::string Probe() { return Curl("-o /dev/null -w '%{http_code}' " + Url("127.0.0.1", "/")); }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  HealthLimits limits_;
  std::thread threads_[2];  // as many as the agent runs
  uint16_t port_ = 0;
};

TEST_F(HealthCheck, EveryMethodAndPathGets200WithAnEmptyBody) {
  // A body far larger than any buffer of the listener, under its body limit: read and dropped.
  char big[] = "/tmp/nk-health-XXXXXX";
  int fd = ::mkstemp(big);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1'000'000), 0);
  ::close(fd);
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"GET", Url("127.0.0.1", "/")},
      {"HEAD", "-I " + Url("127.0.0.1", "/healthz")},
      {"POST with a body", "-X POST --data-binary hello " + Url("127.0.0.1", "/x/y")},
      {"odd method and path",
       "-X BREW --path-as-is '" + Url("127.0.0.1", "/../%2e%2e/a?b=c;d") + "'"},
      {"large body", "-X PUT --data-binary @" + std::string(big) + " " + Url("127.0.0.1", "/big")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code} %{size_download}' " + tc.args), "200 0");
  }
  ::unlink(big);
}

// Requests built to break or bloat the parser cost their own connection and nothing else.
TEST_F(HealthCheck, HostileRequestsCloseOnlyTheirConnection) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers;
  for (int i = 0; i < 5000; i++) many_trailers += "X-" + std::to_string(i) + ": v\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"long trailer field", chunked + "0\r\nX: " + std::string(65'600, 'a') + "\r\n\r\n"},
      {"many trailer fields", chunked + "0\r\n" + many_trailers + "\r\n"},
      // Within the read buffer, over the header's bytes.
      {"trailer over the header limit",
       chunked + "0\r\nX: " + std::string(9'000, 't') + "\r\n\r\n"},
      {"long chunk extension", chunked + "1;" + std::string(100'000, 'e') + "\r\na\r\n0\r\n\r\n"},
      {"long header field", "GET / HTTP/1.1\r\nX: " + std::string(100'000, 'h') + "\r\n\r\n"},
      {"body over the limit", "PUT / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nabc"},
      {"chunk over the limit", chunked + "10000000\r\nabc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port_);
    ASSERT_TRUE(c.Connected());
    c.Send(tc.request);
    EXPECT_EQ(c.ReadAll().find("200 OK"), std::string::npos);
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(Probe(), "200");
  }
}

// Clients that keep their requests open hold the read buffer each, not their fields: a header of
// many short fields costs no more than a short one.
TEST_F(HealthCheck, AHeaderOfManyFieldsHoldsNoMoreThanItsBytes) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  constexpr int kClients = 32;
  std::string empty_fields;
  while (empty_fields.size() < 7'000) empty_fields += "a:\r\n";
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"one field", "POST / HTTP/1.1\r\nX: " + std::string(7'000, 'v') + "\r\n"},
      {"1,750 empty fields", "POST / HTTP/1.1\r\n" + empty_fields},
  };
  double per[2] = {};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::unique_ptr<RawClient>> clients;
    rusage::ReleaseFreeMemory();
    const double heap0 = double(rusage::HeapBytes());
    for (int k = 0; k < kClients; k++) {
      clients.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(clients.back()->Connected());
      // The body never comes whole: the request stays open.
      clients.back()->Send(cases[i].head + "Content-Length: 10\r\n\r\nabc");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    per[i] = (double(rusage::HeapBytes()) - heap0) / kClients;
    std::printf("heap: %s: +%.1f KiB per connection\n", cases[i].name, per[i] / 1024);
    clients.clear();  // and the listener lets go of them before the next count begins
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_LT(per[1], per[0] + 16 * 1024);
}

// A chunk-size line that never ends is cut off after a bounded number of bytes, not buffered.
TEST_F(HealthCheck, AnEndlessChunkExtensionIsCutOff) {
  RawClient c(port_);
  ASSERT_TRUE(c.Connected());
  size_t sent = c.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;");
  const std::string piece(1 << 20, 'e');
  for (int i = 0; i < 256; i++) {
    size_t n = c.Send(piece);
    sent += n;
    if (n < piece.size()) break;
  }
  // What the two sockets' buffers hold, at most, went before the listener closed the connection.
  EXPECT_LT(sent, size_t{32} << 20);
  EXPECT_EQ(Probe(), "200");
}

// Slow clients beyond the connection cap make room for new ones, and a client that trickles
// its request is closed when the request's time is up.
class HealthCheckUnderLoad : public HealthCheck {
 protected:
  HealthCheckUnderLoad() {
    limits_ = {.maxConnections = 32, .requestTimeout = std::chrono::seconds(2)};
  }
};

TEST_F(HealthCheckUnderLoad, TricklingClientsNeitherStayNorStarveHealthChecks) {
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 100; i++) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("GET / HTTP/1.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 8; i++) EXPECT_EQ(Probe(), "200") << i;

  RawClient trickler(port_, 1);
  ASSERT_TRUE(trickler.Connected());
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    trickler.Send("a");
    std::string got = trickler.ReadAll();  // waits a second for a close
    closed = trickler.ClosedByPeer();
  }
  EXPECT_TRUE(closed) << "a client trickling its request was never closed";
  EXPECT_EQ(Probe(), "200");
}

TEST(RunIoContext, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
  testing::LogCapture logs;
  boost::asio::io_context io;
  bool after = false;
  boost::asio::post(io, [] { throw std::runtime_error("boom from a handler"); });
  boost::asio::post(io, [&] {
    after = true;
    io.stop();
  });
  std::thread t([&] { RunIoContext(io); });
  t.join();
  EXPECT_TRUE(after);
  EXPECT_TRUE(logs.Wait("boom from a handler"));
}

TEST_F(HealthCheck, KeepsTheConnectionForSeveralRequestsAndAnswersOnIPv6) {
  // Two URLs in one curl run share one connection when the server keeps it open.
  std::string out = Curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects};' " +
                         Url("127.0.0.1", "/a") + " " + Url("127.0.0.1", "/b"));
  EXPECT_EQ(out, "200 1;200 0;");
  boost::asio::io_context probe;
  boost::asio::ip::tcp::socket s(probe);
  boost::system::error_code ec;
  s.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) s.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("[::1]", "/v6")), "200");
}

TEST(HealthChecker, PortInUseOrOutOfRangeIsAnError) {
  boost::asio::io_context io;
  auto first = startHealthChecker(io, 0);
  ASSERT_FALSE(first.err) << first.err.What();
  EXPECT_TRUE(startHealthChecker(io, first.value).err);
  EXPECT_TRUE(startHealthChecker(io, 65536).err);
  EXPECT_TRUE(startHealthChecker(io, -1).err);
}

}  // namespace
}  // namespace nk::nodekeep
