// Health-check probes: accepted sources, the permissive peek over real loopback sockets (the bytes
// it read always reach whoever reads next), and the enforcing probe's use of the path server.

#include "proxy/healthprobe.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "testing/loopback/loopback.h"

namespace nk::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(HealthProbeTest, AcceptedSources) {
  struct Case {
    const char* ip;
    std::vector<std::string> list;
    bool in;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", {"10.1.0.0/16"}, true},
      {"10.2.2.3", {"10.1.0.0/16"}, false},
      {"10.1.2.3", {"10.1.2.3"}, true},
      {"10.1.2.4", {"10.1.2.3"}, false},
      {"10.1.2.3", {"bogus", "10.1.2.3/40", "10.1.2.3/", "10.1.2.3"}, true},
      {"fd00::1", {"fd00::/8"}, true},
      {"fd00:0::1", {"fd00::1"}, true},  // compared in text form
      {"fd00::1", {"10.0.0.0/8"}, false},
      {"", {"0.0.0.0/0"}, false},
      {"not-an-ip", {"0.0.0.0/0"}, false},
      {"10.1.2.3", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ip);
    EXPECT_EQ(AddrContainedInList(k.ip, k.list), k.in);
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  std::shared_ptr<QVNConn> Record(HTTPHealthCheck hc, const std::string& client = "10.1.2.3:4000") {
    auto c = std::make_shared<QVNConn>("cid-h", QvnConnHelpers{}, ConnMode::SERVER_MODE, client,
                                       "10.0.0.1:8080");
    c->SetHTTPHealthCheck(std::make_shared<HTTPHealthCheck>(std::move(hc)));
    return c;
  }
  // Sends `sent` from a real client, peeks at the server end and reads back what the replaced
  // stream hands on: (answer, bytes read after the peek, seconds taken).
  struct Peeked {
    bool probe;
    std::string after;
    double seconds;
  };
  Peeked Peek(const QVNConn& c, const std::string& sent, bool closeClient) {
    auto pair = nk::testing::ConnectedPair(io);
    asio::write(pair.client, asio::buffer(sent));
    if (closeClient) pair.client.shutdown(asio::socket_base::shutdown_send);
    std::unique_ptr<stream::Stream> conn = std::make_unique<stream::TcpStream>(std::move(pair.server));
    const auto start = std::chrono::steady_clock::now();
    const bool probe = nk::testing::RunCo(io, isPermissiveHealthCheck(c, conn));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    boost::system::error_code ignored;
    pair.client.shutdown(asio::socket_base::shutdown_send, ignored);
    std::string after;
    nk::testing::RunCo(io, [&]() -> asio::awaitable<void> {
      char buf[256];
      for (;;) {
        auto r = co_await conn->ReadSome(asio::buffer(buf));
        if (r.ec) break;
        after.append(buf, r.n);
      }
    }());
    return {probe, after, took};
  }

  asio::io_context io;
};

TEST_F(ProbeTest, APermissiveProbeIsPeekedAtAndReplayed) {
  const std::string probe = "GET /healthz HTTP/1.1\r\nHost: x\r\nUser-Agent: Kube-Probe/1.29\r\n\r\n";
  const HTTPHealthCheck hc{true, "/healthz", false, "kube-probe", {"10.1.0.0/16"}};
  struct Case {
    const char* name;
    std::string sent;
    HTTPHealthCheck hc;
    bool probe;
  };
  const std::vector<Case> cases = {
      {"a probe, its user agent in another case", probe, hc, true},
      {"any user agent", "GET /healthz HTTP/1.1\r\n\r\n", {true, "/healthz"}, true},
      {"another path", "GET /admin HTTP/1.1\r\nUser-Agent: kube-probe\r\n\r\n", hc, false},
      {"another user agent", "GET /healthz HTTP/1.1\r\nUser-Agent: curl\r\n\r\n", hc, false},
      {"a source outside from_address", probe,
       {true, "/healthz", false, "", {"192.168.0.0/16"}}, false},
      {"a client that closes after two bytes", "GE", hc, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Record(k.hc);
    auto r = Peek(*c, k.sent, true);
    EXPECT_EQ(r.probe, k.probe);
    EXPECT_EQ(r.after, k.sent) << "every byte reaches the backend";
  }
}

TEST_F(ProbeTest, AClientThatSendsTwoBytesIsReplayedAfterTheDeadline) {
  auto c = Record({true, "/healthz"});
  auto r = Peek(*c, "GE", false);
  EXPECT_FALSE(r.probe);
  EXPECT_EQ(r.after, "GE");
  EXPECT_GE(r.seconds, 0.9);
  EXPECT_LT(r.seconds, 5);
}

TEST_F(ProbeTest, NoSettingsNoProbe) {
  auto c = std::make_shared<QVNConn>("cid", QvnConnHelpers{}, ConnMode::SERVER_MODE,
                                     "10.1.2.3:4000", "10.0.0.1:80");
  EXPECT_FALSE(Peek(*c, "GET /healthz", true).probe);
  auto noPort = Record({true, "/healthz"}, "10.1.2.3");
  auto r = Peek(*noPort, "GET /healthz", true);
  EXPECT_FALSE(r.probe);
  EXPECT_EQ(r.after, "GET /healthz");
}

// ---- Under an enforcing policy

// The HTTP layer's view of a connection; the path server below never reads it.
class View final : public l7parsers::QVNConn {
 public:
  explicit View(asio::io_context& io) : s_(io) {}
  asio::awaitable<stream::IoResult> ReadSome(asio::mutable_buffer) override { co_return stream::IoResult{}; }
  asio::awaitable<stream::IoResult> Write(asio::const_buffer) override { co_return stream::IoResult{}; }
  stream::ErrorCode Close() override { return {}; }
  stream::tcp::socket& Socket() override { return s_; }
  std::string ClientAddress() override { return ""; }
  std::shared_ptr<X509> GetClientCertificate() override { return nullptr; }
  std::string GetConnectionID() override { return "cid-h"; }
  common::AccessTrustScoreInfo GetTrustScores(l7parsers::TrustScoreMap*) override { return {}; }
  std::shared_ptr<const l7parsers::HTTPHealthCheck> GetHTTPHealthCheck() override { return {}; }
  bool PolicyEnabled() override { return true; }
  std::shared_ptr<const l7parsers::PolicyObject> PolicyObj() override { return {}; }
  l7parsers::DeniedResources PolicyRuleCheck(const l7parsers::QueryRequestInfo&) override {
    return {};
  }
  Service GetServiceInfo() override { return {}; }
  SSL* TLSState() override { return nullptr; }

 private:
  stream::tcp::socket s_;
};

class NoDial final : public l7parsers::Dialer {
 public:
  asio::awaitable<Result> Dial() override { co_return Result{}; }
};

// Answers as told, reporting through the handler as the HTTP layer does.
class Paths final : public l7parsers::PathServer {
 public:
  asio::awaitable<Result> HandlePaths(l7parsers::QVNConn&, std::vector<std::string> paths,
                                      std::string ua, l7parsers::Dialer&,
                                      l7parsers::AuthHandler& h, std::string prefix) override {
    calls.push_back(util::gofmt("%v %s %s", paths, ua, prefix));
    for (int i = 0; i < answer.forwarded; i++) h.AuthEvent("forwarded", nullptr);
    if (!answer.refused_path.empty()) h.UnauthEvent("refused " + answer.refused_path, nullptr);
    co_return answer;
  }
  Result answer;
  std::vector<std::string> calls;
};

TEST_F(ProbeTest, AnEnforcingProbeIsServedByThePathServer) {
  View view(io);
  NoDial dial;
  Paths paths;
  auto events = std::make_shared<AccessEvents>(AccessEventSettings{.keyLimiting = false},
                                               util::Clock::Real());
  auto q = util::MakeChan<SecEventPtr>(10);
  const HTTPHealthCheck https{true, "/ready", true, "probe", {"10.1.0.0/16"}};
  struct Case {
    const char* name;
    HTTPHealthCheck hc;
    bool tls;
    l7parsers::PathServer::Result answer;
    bool probe, served;
    size_t events;  // unauthorised-access events only
  };
  const std::vector<Case> cases = {
      {"served", https, true, {"", 2}, true, true, 0},
      {"a refused request", https, true, {"/admin", 1}, false, true, 1},
      {"nothing forwarded", https, true, {"", 0}, false, true, 0},
      {"an HTTPS probe on a plain connection", https, false, {"", 1}, false, false, 0},
      {"an HTTP probe after a handshake", {true, "/ready", false}, true, {"", 1}, false, false, 0},
      {"a source outside from_address",
       {true, "/ready", true, "", {"192.168.0.0/16"}}, true, {"", 1}, false, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    paths.calls.clear();
    paths.answer = k.answer;
    auto c = Record(k.hc);
    c->SetPolicyEnabled(true);
    const bool probe = nk::testing::RunCo(
        io, isHealthCheck(c, k.tls, ProbeServing{view, paths, dial, events, q}));
    EXPECT_EQ(probe, k.probe);
    EXPECT_EQ(paths.calls, k.served ? std::vector<std::string>{"[/ready] probe 10.1.2.3:4000->10.0.0.1:8080"}
                                    : std::vector<std::string>{});
    size_t n = 0;
    while (auto e = q->try_recv()) {
      EXPECT_EQ((*e)->EventAction, "unauthorized");
      n++;
    }
    EXPECT_EQ(n, k.events);
  }
  // The same-host path takes the health check's own flag.
  paths.answer = {"", 1};
  EXPECT_TRUE(nk::testing::RunCo(
      io, isHealthCheckHTTPHTTPS(Record(https), ProbeServing{view, paths, dial, events, q})));
  auto none = std::make_shared<QVNConn>("cid", QvnConnHelpers{}, ConnMode::SERVER_MODE,
                                        "10.1.2.3:4000", "10.0.0.1:80");
  EXPECT_FALSE(nk::testing::RunCo(
      io, isHealthCheckHTTPHTTPS(none, ProbeServing{view, paths, dial, events, q})));
}

}  // namespace
}  // namespace nk::proxy
