// The field bounds of a header and of a chunked trailer, through the proxy's HTTP hand-off and the
// probe server over real loopback connections: a header cut into reads anywhere gets the outcome
// it gets in one read, in both directions, and a trailer is held to the header's bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "l7http/handoff.h"
#include "l7http/internal.h"
#include "l7http/server.h"
#include "rusage/monitor.h"
#include "testing/l7http/doubles.h"
#include "tests/l7http/peers.h"

namespace nk::l7http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Lets every request through and reports nothing.
class OpenPolicy final : public PolicyView {
 public:
  bool PolicyEnabled() override { return true; }
  bool HasPolicy() override { return true; }
  bool MixedUsersAndWorkloads() override { return false; }
  l7parsers::DeniedResources PolicyRuleCheck(const l7parsers::QueryRequestInfo&) override {
    return {};
  }
};

class QuietAuth final : public l7parsers::AuthHandler {
 public:
  void AuthEvent(const std::string&, const common::AccessTrustScoreInfo*) override {}
  void AuthEventReq(const std::string&, const common::RequestInfo&,
                    const common::AccessTrustScoreInfo*) override {}
  bool Permissive() override { return permissive; }
  void UnauthEvent(const std::string&, const common::AccessTrustScoreInfo*) override {}
  void UnauthEventReq(const std::string&, const common::RequestInfo&,
                      const common::AccessTrustScoreInfo*) override {}
  std::atomic<bool> permissive{false};
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

size_t occurrences(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) n++;
  return n;
}

// Sends `pieces` on `fd` one by one, each after the other has had time to be read on its own.
void sendPieces(int fd, const std::vector<std::string>& pieces) {
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) std::this_thread::sleep_for(5ms);
    for (size_t off = 0; off < pieces[i].size();) {
      ssize_t n = ::send(fd, pieces[i].data() + off, pieces[i].size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
}

// `whole` cut at the given offsets (ascending, inside it).
std::vector<std::string> cutAt(const std::string& whole, std::vector<size_t> at) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t a : at) {
    if (a <= from || a >= whole.size()) throw std::logic_error("cuts not ascending inside it");
    out.push_back(whole.substr(from, a - from));
    from = a;
  }
  out.push_back(whole.substr(from));
  return out;
}

// A connected socket to 127.0.0.1:port.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect");
  }
  return fd;
}

// Everything until the peer closes, or until nothing comes for `quiet`; `closed` tells which.
std::string readAll(int fd, bool& closed, std::chrono::milliseconds quiet = 10s) {
  std::string out;
  char buf[65536];
  closed = false;
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(quiet.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// A backend that, on each connection, waits for a request's header and then sends its answer in
// the pieces the test gives it, one read each (none: it never answers). It keeps none of what it
// gets, only how many times `marker` came, and closes when the client does or when it is gone.
class PieceBackend {
 public:
  explicit PieceBackend(std::string marker = "\r\n\r\n") : marker_(std::move(marker)) {
    fd_ = test::ListenInheritable(port_);
    th_ = std::thread([this] { run(); });
  }
  ~PieceBackend() {
    stop_ = true;
    th_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  PieceBackend(const PieceBackend&) = delete;
  PieceBackend& operator=(const PieceBackend&) = delete;

  uint16_t Port() const { return port_; }
  void Answer(std::vector<std::string> pieces) {
    std::lock_guard l(mu_);
    pieces_ = std::move(pieces);
  }
  size_t Markers() const { return markers_; }

 private:
  void run() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 10) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::vector<std::string> pieces;
      {
        std::lock_guard l(mu_);
        pieces = pieces_;
      }
      conns_.emplace_back([this, c, pieces] {
        serve(c, pieces);
        ::close(c);
      });
    }
  }
  void serve(int c, const std::vector<std::string>& pieces) {
    // The last bytes of what came, that a header's end or a marker may span.
    std::string head_tail, marker_tail;
    std::vector<char> buf(1 << 16);
    bool answered = false;
    auto keep = [](std::string& tail, size_t n) {
      tail.erase(0, tail.size() - std::min(tail.size(), n));
    };
    while (!stop_) {
      pollfd pf{c, POLLIN, 0};
      if (::poll(&pf, 1, 10) == 0) continue;
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      const std::string_view got(buf.data(), static_cast<size_t>(n));
      head_tail.append(got);
      if (!answered && head_tail.find("\r\n\r\n") != std::string::npos) {
        sendPieces(c, pieces);
        answered = true;
      }
      keep(head_tail, 3);
      marker_tail.append(got);
      markers_ += occurrences(marker_tail, marker_);
      keep(marker_tail, marker_.size() - 1);
    }
  }

  const std::string marker_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> markers_{0};
  std::mutex mu_;
  std::vector<std::string> pieces_;  // guarded by mu_
  std::thread th_;
  std::vector<std::thread> conns_;  // used by th_ alone until it has been joined
};

enum class Way { Route, Probe };

// The proxy side: each accepted connection is carried by the hand-off the proxy's server path
// uses, or served by the probe server, to the backend at the port `backend_port` gives.
class FieldBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facts_.ConnectionID = "cid-1";
    facts_.Service.ID = "web.test.qvn";
    facts_.Service.HasSpec = true;
    facts_.Service.Name = "web";
    facts_.Service.FQDN = "web.test.qvn";
    opts_.address_transparency = true;  // the backend gets the fields as sent
  }
  void TearDown() override {
    if (th_.joinable()) {
      io_.stop();
      th_.join();
    }
  }

  void Start(Way way) {
    acc_.open(tcp::v4());
    acc_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(way), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }

  asio::awaitable<void> acceptLoop(Way way) {
    for (;;) {
      tcp::socket s = co_await acc_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serveOne(std::move(s), way), asio::detached);
    }
  }

  asio::awaitable<void> serveOne(tcp::socket s, Way way) {
    auto client = std::make_unique<stream::TcpStream>(std::move(s));
    ConnFacts f = facts_;
    f.ClientAddress = stream::RemoteAddress(client.get());
    const tcp::endpoint bep(asio::ip::address_v4::loopback(), backend_port());
    if (way == Way::Probe) {
      nk::testing::AddressDialer dialer(bep);
      HttpPathServer server(opts_);
      std::vector<std::string> paths{"/healthz"};
      auto r = co_await server.Serve(*client, paths, "Probe", dialer, auth_, "a->b");
      (void)r;
      client->Close();
      finished();
      co_return;
    }
    tcp::socket b(io_);
    co_await b.async_connect(bep, asio::use_awaitable);
    stream::TcpStream backend(std::move(b));
    HTTPHandOff h;
    h.client = client.get();
    h.backend = &backend;
    h.facts = f;
    h.policy = &policy_;
    h.auth = &auth_;
    h.login = &nologin_;
    h.stats = &stats_;
    h.opts = opts_;
    h.mark_closed = [this] { finished(); };
    co_await qvnServerFuseHTTP(std::move(h));
  }

  void finished() {
    std::lock_guard l(mu_);
    done_++;
    cv_.notify_all();
  }
  int Done() {
    std::lock_guard l(mu_);
    return done_;
  }
  void WaitDone(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 20s, [&] { return done_ >= n; })) << done_ << " of " << n;
  }

  std::function<uint16_t()> backend_port;
  uint16_t port_ = 0;
  OpenPolicy policy_;
  QuietAuth auth_;
  nk::testing::NoLogin nologin_;
  L7HttpStatsMap stats_{util::Clock::Real().Now()};
  Options opts_;
  ConnFacts facts_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
  asio::io_context io_;  // last, so destroyed first
  tcp::acceptor acc_{io_};
  std::thread th_;
};

// What came back, as one line of the outcome table: the status codes, and whether the connection
// was ended.
std::string outcome(const std::string& out, bool closed) {
  std::string o;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
       at = out.find("HTTP/1.1 ", at + 1)) {
    o += out.substr(at + 9, 3) + " ";
  }
  return o + (closed ? "closed" : "open");
}

// The last request of a connection: its answer ends it.
const std::string kLastGet = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Where a message stream is cut into reads, by kind of place.
struct Cut {
  const char* name;
  // The offsets to cut `first + second` at, given the two messages.
  std::function<std::vector<size_t>(const std::string& first, const std::string& second)> at;
};

// Offset just past the n-th line end of `s` (n from 1).
size_t afterLine(const std::string& s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; i++) at = s.find('\n', at) + 1;
  return at;
}

const std::vector<Cut>& cuts() {
  static const std::vector<Cut> all = {
      {"in one read", [](auto&, auto&) { return std::vector<size_t>{}; }},
      {"inside the start line", [](auto&, auto&) { return std::vector<size_t>{7}; }},
      {"inside a field", [](auto& a, auto&) { return std::vector<size_t>{afterLine(a, 500) + 2}; }},
      {"between fields", [](auto& a, auto&) { return std::vector<size_t>{afterLine(a, 500)}; }},
      {"after the start line, between and inside fields",
       [](auto& a, auto&) {
         return std::vector<size_t>{afterLine(a, 1), afterLine(a, 300), afterLine(a, 600) + 1,
                                    afterLine(a, 990) + 1};
       }},
      {"inside the empty line",
       [](auto& a, auto&) { return std::vector<size_t>{a.find("\r\n\r\n") + 3}; }},
      {"the header, then the body with the next message",
       [](auto& a, auto&) { return std::vector<size_t>{a.find("\r\n\r\n") + 4}; }},
      {"inside a field, then the body with the next message's header in part",
       [](auto& a, auto& b) {
         return std::vector<size_t>{afterLine(a, 700) + 1, a.size() + afterLine(b, 400) + 1};
       }},
      {"every 97 fields, in both messages",
       [](auto& a, auto& b) {
         std::vector<size_t> at;
         // One byte into the line after every 97th line end of each header.
         auto every = [&at](const std::string& m, size_t base) {
           const size_t end = m.find("\r\n\r\n");
           size_t lines = 0;
           for (size_t nl = m.find('\n'); nl < end; nl = m.find('\n', nl + 1)) {
             if (++lines % 97 == 0) at.push_back(base + nl + 2);
           }
         };
         every(a, 0);
         every(b, a.size());
         return at;
       }},
  };
  return all;
}

// A request header of `fields` fields (Host and Content-Length among them), cut into reads at
// every kind of place, with its body of many short lines and a second request of as many fields
// behind it: the outcome is that of one read, 431 over kFieldLimit fields and two answers
// otherwise.
TEST_F(FieldBoundsTest, ARequestHeaderCountsTheSameWhateverTheReads) {
  test::RawBackend backend({{"END1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr1"},
                            {"\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr2"}});
  backend_port = [&] { return backend.Port(); };
  Start(Way::Route);
  const std::string body = repeat("x\n", 20000) + "END1";
  int served = 0;
  for (size_t fields : {kFieldLimit - 1, kFieldLimit, kFieldLimit + 1}) {
    const std::string first =
        "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
        repeat("a: 1\r\n", fields - 2) + "\r\n" + body;
    const std::string second = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                               repeat("a: 1\r\n", fields - 2) + "\r\n";
    for (const Cut& cut : cuts()) {
      SCOPED_TRACE(std::to_string(fields) + " fields, " + cut.name);
      const size_t before = occurrences(backend.Received(), "\r\na: 1\r\n");
      int fd = dial(port_);
      sendPieces(fd, cutAt(first + second, cut.at(first, second)));
      bool closed = false;
      std::string out = readAll(fd, closed, 5s);
      ::close(fd);
      WaitDone(++served);
      std::printf("request: %4zu fields, %-70s -> %s\n", fields, cut.name,
                  outcome(out, closed).c_str());
      const size_t at_backend = occurrences(backend.Received(), "\r\na: 1\r\n") - before;
      if (fields > kFieldLimit) {
        EXPECT_TRUE(closed) << "the connection is ended";
        EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 60);
        EXPECT_EQ(occurrences(out, "HTTP/1.1"), 1u) << out;
        EXPECT_EQ(at_backend, 0u);
      } else {
        EXPECT_EQ(outcome(out, closed), "200 200 closed");
        EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr1"));
        EXPECT_TRUE(out.ends_with("\r\n\r\nr2")) << out;
        EXPECT_EQ(at_backend, 2 * fields - 4) << "every a field of both requests";
      }
    }
  }
}

// The byte bound is counted the same way: a request header of exactly kHeaderLimit bytes (start
// line and empty line included) is passed on however it is cut, one byte more is refused.
TEST_F(FieldBoundsTest, TheHeaderByteLimitCountsTheSameWhateverTheReads) {
  test::RawBackend backend(
      test::RawBackend::Script{{"\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  backend_port = [&] { return backend.Port(); };
  Start(Way::Route);
  // Fields of 50,000 bytes (the parser holds no single field above 64 KiB), the last one filling
  // up to the size.
  const std::string start = "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            repeat("X-Big: " + std::string(50000, 'v') + "\r\n", 20) + "X-Last: ";
  int served = 0;
  for (size_t bytes : {kHeaderLimit, kHeaderLimit + 1}) {
    const std::string req = start + std::string(bytes - start.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(req.size(), bytes);
    const std::vector<std::pair<const char*, std::vector<size_t>>> ways = {
        {"in one read", {}},
        {"after the start line, then inside fields", {17, 5000, 700000}},
        {"inside the empty line", {bytes - 1}},
    };
    for (const auto& [way, at] : ways) {
      const std::string name = std::to_string(bytes) + " bytes, " + way;
      SCOPED_TRACE(name);
      int fd = dial(port_);
      sendPieces(fd, cutAt(req, at));
      bool closed = false;
      std::string out = readAll(fd, closed, 5s);
      ::close(fd);
      WaitDone(++served);
      std::printf("bytes: %-60s -> %s\n", name.c_str(), outcome(out, closed).c_str());
      EXPECT_EQ(outcome(out, closed), bytes > kHeaderLimit ? "431 closed" : "200 closed");
    }
  }
}

// A backend's answer header of `fields` fields, cut into reads the same ways, with its body and
// the next answer behind it: over kFieldLimit the client gets the relay-error answer alone and
// the connection ends.
TEST_F(FieldBoundsTest, AResponseHeaderCountsTheSameWhateverTheReads) {
  PieceBackend backend;
  backend_port = [&] { return backend.Port(); };
  Start(Way::Route);
  const std::string get =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int served = 0;
  for (size_t fields : {kFieldLimit - 1, kFieldLimit, kFieldLimit + 1}) {
    const std::string first =
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n" + repeat("b: 1\r\n", fields - 1) + "\r\nfirst!";
    const std::string second =
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n" + repeat("b: 1\r\n", fields - 1) + "\r\nsecond";
    for (const Cut& cut : cuts()) {
      SCOPED_TRACE(std::to_string(fields) + " fields, " + cut.name);
      backend.Answer(cutAt(first + second, cut.at(first, second)));
      int fd = dial(port_);
      sendPieces(fd, {get});
      bool closed = false;
      std::string out = readAll(fd, closed, 5s);
      ::close(fd);
      WaitDone(++served);
      std::printf("response: %4zu fields, %-70s -> %s\n", fields, cut.name,
                  outcome(out, closed).c_str());
      if (fields > kFieldLimit) {
        EXPECT_TRUE(closed) << "the connection is ended";
        EXPECT_TRUE(out.starts_with("HTTP/1.1 503 ")) << out.substr(0, 60);
        EXPECT_EQ(occurrences(out, "HTTP/1.1"), 1u) << out.substr(0, 200);
        EXPECT_EQ(occurrences(out, "\r\nb: 1"), 0u);
      } else {
        EXPECT_EQ(outcome(out, closed), "200 200 closed");
        EXPECT_EQ(occurrences(out, "\r\nb: 1\r\n"), 2 * (fields - 1));
        EXPECT_TRUE(out.ends_with("\r\n\r\nsecond")) << out.substr(out.size() - 60);
      }
    }
  }
}

// Chunked bodies whose trailer has kFieldLimit fields, one more, or 270,000 (about 1 MB), in
// either direction and cut into reads in several ways: a trailer at the limit is read (and
// dropped, as every trailer is), one over it ends the connection, with 431 to a client that sent
// it; a backend's comes after its answer has begun, which the client then never sees end (it gets
// the same bytes however the answer was cut into reads).
TEST_F(FieldBoundsTest, TrailersAreBoundedAsHeadersAre) {
  PieceBackend backend;
  backend_port = [&] { return backend.Port(); };
  Start(Way::Route);
  const std::string chunked_ok = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Size {
    const char* name;
    size_t fields;
    const char* line;
  };
  const std::vector<Size> sizes = {{"at the limit", kFieldLimit, "t: 1\r\n"},
                                   {"over it", kFieldLimit + 1, "t: 1\r\n"},
                                   {"far over it", 270000, "t:\r\n"}};
  int served = 0;
  for (bool request : {true, false}) {
    for (const Size& size : sizes) {
      const std::string trailer = repeat(size.line, size.fields) + "\r\n";
      const std::string body = "5\r\nhello\r\n0\r\n" + trailer;
      const std::vector<std::pair<const char*, std::vector<size_t>>> ways = {
          {"in one read", {}},
          {"inside a trailer field", {body.size() / 2 + 1}},
          {"between the last chunk and the trailer", {13}},
      };
      for (const auto& [way, at] : ways) {
        const std::string name =
            std::string(request ? "request, " : "response, ") + size.name + ", " + way;
        SCOPED_TRACE(name);
        const std::string head =
            request ? "POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    : chunked_ok;
        std::vector<size_t> cut;
        for (size_t a : at) cut.push_back(head.size() + a);
        // The backend's answer is set before the connection that takes it is made.
        backend.Answer(request ? std::vector<std::string>{ok + ok} : cutAt(head + body + ok, cut));
        int fd = dial(port_);
        sendPieces(fd, request ? cutAt(head + body + kLastGet, cut)
                               : std::vector<std::string>{"GET /a HTTP/1.1\r\nHost: x\r\n\r\n" +
                                                          kLastGet});
        bool closed = false;
        std::string out = readAll(fd, closed, 5s);
        ::close(fd);
        WaitDone(++served);
        std::printf("trailer: %-60s -> %s\n", name.c_str(), outcome(out, closed).c_str());
        if (size.fields <= kFieldLimit) {
          EXPECT_EQ(outcome(out, closed), "200 200 closed");
          if (!request) {
            EXPECT_TRUE(out.starts_with(chunked_ok + "5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"))
                << out.substr(0, 200);
          }
          continue;
        }
        EXPECT_TRUE(closed) << "the connection is ended";
        if (request) {
          EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 60);
        } else {
          // As far as the body came before its trailer, however it was cut into reads.
          EXPECT_EQ(out, chunked_ok + "5\r\nhello\r\n");
          EXPECT_EQ(out.find("0\r\n\r\n"), std::string::npos) << "no end of the body";
        }
        EXPECT_EQ(occurrences(out, "HTTP/1.1"), 1u) << out.substr(0, 200);
      }
    }
  }
}

// The probe server reads request bodies twice: when it relays a probe and when it drops the body
// of a request it refused (under a permissive policy it goes on serving). Both hold the trailer to
// the header's bounds: over them, the client's own answer (431 before the probe is passed on, the
// refusal's 401 already sent) is the last, and the connection ends.
TEST_F(FieldBoundsTest, TheProbeServerBoundsTrailers) {
  auth_.permissive = true;
  // Both answers at once: the second waits in the relay's buffer for the second probe.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  PieceBackend backend;
  backend.Answer({ok + ok});
  backend_port = [&] { return backend.Port(); };
  Start(Way::Probe);
  const std::string next =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nUser-Agent: Probe\r\nConnection: close\r\n\r\n";
  int served = 0;
  for (const std::string path : {"/healthz", "/other"}) {
    for (size_t fields : {kFieldLimit, kFieldLimit + 1, size_t{270000}}) {
      const std::string name = path + ", " + std::to_string(fields) + " trailer fields";
      SCOPED_TRACE(name);
      const std::string req = "POST " + path +
                              " HTTP/1.1\r\nHost: x\r\nUser-Agent: Probe\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                              repeat(fields > 2000 ? "t:\r\n" : "t: 1\r\n", fields) + "\r\n";
      int fd = dial(port_);
      sendPieces(fd, {req.substr(0, req.size() / 2), req.substr(req.size() / 2) + next});
      bool closed = false;
      std::string out = readAll(fd, closed, 5s);
      ::close(fd);
      WaitDone(++served);
      std::printf("probe: %-40s -> %s\n", name.c_str(), outcome(out, closed).c_str());
      const bool probe = path == "/healthz";
      if (fields <= kFieldLimit) {
        EXPECT_EQ(outcome(out, closed), probe ? "200 200 closed" : "401 200 closed");
      } else {
        EXPECT_EQ(outcome(out, closed), probe ? "431 closed" : "401 closed");
      }
    }
  }
}

// Heap per connection while the relay waits for the backend's answer to a chunked request with a
// trailer of about 1 MB, as a ratio to a length-framed body of the same size, and what is left
// once the connections have ended.
TEST_F(FieldBoundsTest, ATrailerHoldsNoMoreHeapThanABodyOfItsSize) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  constexpr int kClients = 16;
  constexpr size_t kSize = 1000000;
  const std::string chunked = "POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Load {
    const char* name;
    std::string request;
    std::string end;  // what the backend has got once the request has been passed on whole
  };
  const std::vector<Load> loads = {
      {"length-framed body of 1 MB",
       "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" +
           std::string(kSize - 3, 'x') + "END",
       "END"},
      // Fields of 1,000 bytes: within both bounds.
      {"trailer of 1,000 fields, 1 MB",
       chunked + "5\r\nhello\r\n0\r\n" + repeat("t: " + std::string(995, 'v') + "\r\n", 1000) +
           "\r\n",
       "0\r\n\r\n"},
      {"trailer of 250,000 empty fields, 1 MB",
       chunked + "5\r\nhello\r\n0\r\n" + repeat("t:\r\n", 250000) + "\r\n", "0\r\n\r\n"},
  };
  // The backend reads and never answers: the relay waits for its answer until it is gone.
  std::unique_ptr<PieceBackend> backend;
  backend_port = [&] { return backend->Port(); };
  Start(Way::Route);
  rusage::ReleaseFreeMemory();
  const uint64_t heap0 = rusage::HeapBytes();
  double per_body = 0;
  int served = 0;
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    backend = std::make_unique<PieceBackend>(load.end);
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
      fds.push_back(dial(port_));
      sendPieces(fds.back(), {load.request});
    }
    // Passed on whole, or refused and ended.
    for (int i = 0; i < 200; i++) {
      if (backend->Markers() + static_cast<size_t>(Done() - served) >= kClients) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    const double per = (double(rusage::HeapBytes()) - double(heap0)) / kClients;
    std::printf("heap: %s: +%.1f KiB per connection (%zu passed on, %d ended)\n", load.name,
                per / 1024, backend->Markers(), Done() - served);
    if (per_body == 0) {
      per_body = per;
    } else {
      std::printf("heap: %s: %.2f times a length-framed body's\n", load.name, per / per_body);
      EXPECT_LT(per, 2 * per_body) << load.name;
    }
    for (int fd : fds) ::close(fd);
    backend.reset();  // the connections end when the backend's do
    served += kClients;
    WaitDone(served);
    std::this_thread::sleep_for(100ms);
    rusage::ReleaseFreeMemory();
    const double left = double(rusage::HeapBytes()) - double(heap0);
    std::printf("heap: %s: +%.1f KiB left after the connections ended\n", load.name, left / 1024);
    EXPECT_LT(left, 256 << 10) << load.name;
  }
}

}  // namespace
}  // namespace nk::l7http
