#include "nodekeep/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <string>
#include <thread>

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

class HealthCheck : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
    auto r = startHealthChecker(io_, 0);
    ASSERT_FALSE(r.err) << r.err.What();
    port_ = r.value;
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(HealthCheck, EveryMethodAndPathGets200WithAnEmptyBody) {
  // A body far larger than any buffer of the listener, which reads and drops it.
  char big[] = "/tmp/nk-health-XXXXXX";
  int fd = ::mkstemp(big);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 3'000'000), 0);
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
