// Name resolution counts toward a request's time-out (the agent's HTTP requests and the web
// login's key-set fetch): a name server that never answers cannot hold the caller past it. The name
// server is played inside a namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "httpclient/httpclient.h"
#include "l7http/idtoken.h"
#include "testing/netns/netns.h"

namespace nk::httpclient {
namespace {

using namespace std::chrono_literals;

// The first name server the system resolver asks (its default when none is configured).
std::string FirstNameServer() {
  std::ifstream in("/etc/resolv.conf");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, addr;
    if (words >> key >> addr && key == "nameserver") return addr;
  }
  return "127.0.0.1";
}

// A UDP socket on port 53 of addr that reads nothing and answers nothing.
struct SilentNameServer {
  int fd = -1;
  ~SilentNameServer() {
    if (fd >= 0) close(fd);
  }
  std::string Listen(const std::string& addr) {
    sockaddr_storage ss{};
    socklen_t len;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(53);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(53);
      len = sizeof *v6;
    } else {
      return "name server address " + addr + " is no address";
    }
    fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return std::string("bind: ") + strerror(errno);
    }
    return "";
  }
  bool GotQuery() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

TEST(Lookup, SilentNameServerTimesOut) {
  if (!testnet::SkipReason().empty()) GTEST_SKIP() << testnet::SkipReason();
  // Without the bound the system resolver would wait 10 s for the answer.
  setenv("RES_OPTIONS", "timeout:10 attempts:1", 1);
  auto [ns, err] = testnet::NetNs::Create();
  ASSERT_FALSE(err) << err.What();
  const std::string addr = FirstNameServer();
  const bool v6 = addr.find(':') != std::string::npos;
  if (addr != "127.0.0.1" && addr != "::1") {
    auto ip_err = ns->Ip({"addr", "add", addr + (v6 ? "/128" : "/32"), "dev", "lo"});
    ASSERT_FALSE(ip_err) << ip_err.What();
  }
  SilentNameServer server;
  const std::string listen_err = ns->Call([&] { return server.Listen(addr); });
  ASSERT_EQ(listen_err, "");

  const Client client(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ns->Call([&] { return client.Get("http://metadata.invalid/latest"); });
  auto s = ns->Call([&] { return client.GetStream("http://metadata.invalid/events"); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(r.err.What(), "Get \"http://metadata.invalid/latest\": request timed out after 300ms");
  EXPECT_NE(s.err.What().find("timed out"), std::string::npos) << s.err.What();
  EXPECT_FALSE(s.value);
  EXPECT_TRUE(server.GotQuery()) << "the name was asked for";

  // The web login's key-set fetch looks its issuer up within its own bound too.
  l7http::HttpsKeySetFetcher::Options o;
  o.Timeout = 300ms;
  auto k = ns->Call(
      [&] { return l7http::HttpsKeySetFetcher(o).Fetch("https://issuer.invalid/jwks.json"); });
  EXPECT_EQ(k.err.What(), "key set resolve: request timed out after 300ms");
}

}  // namespace
}  // namespace nk::httpclient
