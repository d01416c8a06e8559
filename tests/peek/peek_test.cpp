#include "peek/peek.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "testing/loopback/loopback.h"

namespace nk::peek {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunCo;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

constexpr Limits kShort{200ms, 100ms};

TEST(IsClientHello, Table) {
  struct Case {
    const char* name;
    Bytes b;
    bool hello;
  };
  const Case cases[] = {
      {"TLS 1.2 hello", {0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3}, true},
      {"TLS 1.0 hello", {0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 1}, true},
      {"record version 3.3", {0x16, 3, 3, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3}, true},
      {"client version 3.2", {0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 2}, false},
      {"client version 3.0", {0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 0}, false},
      {"record version 3.0", {0x16, 3, 0, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3}, false},
      {"server hello", {0x16, 3, 3, 0, 0xc8, 2, 0, 0, 0xc4, 3, 3}, false},
      {"alert record", {0x15, 3, 3, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3}, false},
      {"major 2", {0x16, 2, 3, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3}, false},
      {"ten bytes", {0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3}, false},
      {"twelve bytes", {0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3, 0}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClientHello(c.b), c.hello) << c.name;
}

class PeekTest : public ::testing::Test {
 protected:
  // Peeks the server end of a fresh pair after the client has sent `sent` (and closed its side
  // when asked). Returns the result and leaves the client socket in client_.
  Result Peek(const Bytes& sent, bool close_after, Limits limits = kShort) {
    auto pair = testing::ConnectedPair(io_);
    client_.emplace(std::move(pair.client));
    if (!sent.empty()) asio::write(*client_, asio::buffer(sent));
    if (close_after) client_->shutdown(tcp::socket::shutdown_send);
    return RunCo(io_, ClientHello(std::make_unique<stream::TcpStream>(std::move(pair.server)),
                                  testing::ServerContext(), limits));
  }

  // Reads from s until n bytes arrived or the stream ends, with the given buffer size.
  Bytes ReadN(stream::Stream& s, size_t n, size_t bufsize = 4096) {
    return RunCo(io_, [&]() -> asio::awaitable<Bytes> {
      Bytes out;
      std::vector<uint8_t> buf(bufsize);
      while (out.size() < n) {
        auto r = co_await s.ReadSome(asio::buffer(buf));
        if (r.ec) break;
        out.insert(out.end(), buf.begin(), buf.begin() + r.n);
      }
      co_return out;
    }());
  }

  asio::io_context io_;
  std::optional<tcp::socket> client_;
};

// Each case: what the client sends (and whether it then closes), and what the peek makes of it.
TEST_F(PeekTest, OutcomesByFirstBytes) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const Bytes hello12{0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3, 0xAA};
  const Bytes hello11{0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 2, 0xAA};
  struct Case {
    const char* name;
    Bytes sent;
    bool close_after;
    bool error;
    Result::Kind kind;
  };
  const Case cases[] = {
      {"HTTP request", Bytes(get.begin(), get.end()), false, false, Result::Kind::Plain},
      {"TLS 1.2 hello", hello12, false, false, Result::Kind::Tls},
      {"client version 3.2", hello11, false, false, Result::Kind::Plain},
      {"0x16 and four bytes, then end", {0x16, 3, 1, 0, 5}, true, false, Result::Kind::Plain},
      {"0x16 and nothing in time", {0x16}, false, false, Result::Kind::Plain},
      {"0x16, then end", {0x16}, true, true, {}},
      {"end at once", {}, true, true, {}},
      {"silent client", {}, false, false, Result::Kind::Unwrapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Peek(c.sent, c.close_after);
    if (c.error) {
      EXPECT_TRUE(r.err);
      EXPECT_EQ(r.conn, nullptr);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.What();
    ASSERT_NE(r.conn, nullptr);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Result::Kind::Tls) continue;
    // Whatever was peeked comes back first, then the rest, in order (and then the end of the
    // stream, when the client closed).
    EXPECT_EQ(ReadN(*r.conn, c.close_after ? SIZE_MAX : c.sent.size()), c.sent);
  }
}

// A client that trickles its hello a byte at a time, each well inside the limit, still gets one
// limit for all ten bytes after the first: the peek decides on what came in that time.
TEST_F(PeekTest, TricklingClientIsCutAtTheLimit) {
  const Bytes hello{0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3};
  auto pair = testing::ConnectedPair(io_);
  client_.emplace(std::move(pair.client));
  std::thread trickle([&] {
    for (uint8_t b : hello) {
      boost::system::error_code ec;
      asio::write(*client_, asio::buffer(&b, 1), ec);
      std::this_thread::sleep_for(40ms);
    }
  });
  Result r = RunCo(io_, ClientHello(std::make_unique<stream::TcpStream>(std::move(pair.server)),
                                    testing::ServerContext(), kShort));
  trickle.join();
  ASSERT_FALSE(r.err) << r.err.What();
  EXPECT_EQ(r.kind, Result::Kind::Plain);
  EXPECT_EQ(ReadN(*r.conn, hello.size()), hello);
}

TEST_F(PeekTest, EndOfStreamIsTheError) {
  Result r = Peek({0x16}, true);
  EXPECT_EQ(r.err.What(), "EOF");
}

TEST_F(PeekTest, NilArguments) {
  auto r = RunCo(io_, ClientHello(nullptr, testing::ServerContext()));
  EXPECT_EQ(r.err.What(), "Invalid nil arg");
  auto pair = testing::ConnectedPair(io_);
  r = RunCo(io_, ClientHello(std::make_unique<stream::TcpStream>(std::move(pair.server)), nullptr));
  EXPECT_EQ(r.err.What(), "Invalid nil arg");
}

TEST_F(PeekTest, ReplayThroughSmallBufferThenTheSocket) {
  const Bytes first{0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 2};  // eleven bytes, not a hello
  Result r = Peek(first, false);
  ASSERT_EQ(r.kind, Result::Kind::Plain);
  auto& conn = static_cast<Conn&>(*r.conn);
  std::vector<size_t> counts;
  Bytes got;
  RunCo(io_, [&]() -> asio::awaitable<void> {
    uint8_t buf[4];
    for (int i = 0; i < 3; i++) {
      auto rr = co_await conn.ReadSome(asio::buffer(buf));
      counts.push_back(rr.n);
      got.insert(got.end(), buf, buf + rr.n);
    }
  }());
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 3}));
  EXPECT_EQ(got, first);
  EXPECT_EQ(conn.Pending(), 0u);
  // The fourth read reaches the socket.
  asio::write(*client_, asio::buffer("xyz", 3));
  EXPECT_EQ(ReadN(conn, 3), (Bytes{'x', 'y', 'z'}));
}

TEST_F(PeekTest, ReplayedReadIgnoresDeadline) {
  Result r = Peek({'G', 'E'}, false);
  ASSERT_EQ(r.kind, Result::Kind::Plain);
  r.conn->SetReadDeadline(stream::Clock::now() - 1s);
  EXPECT_EQ(ReadN(*r.conn, 1, 1), (Bytes{'G'}));  // the peeked byte
  auto rest = RunCo(io_, [&]() -> asio::awaitable<stream::IoResult> {
    uint8_t b[4];
    co_return co_await r.conn->ReadSome(asio::buffer(b));
  }());
  EXPECT_EQ(rest.ec, asio::error::timed_out);  // 'E' waits in the socket behind the deadline
}

// Real clients on loopback: the ClientHellos of openssl at TLS 1.2 and 1.3 are recognised and the
// TLS session over the replayed bytes completes its handshake and reads what the client sent;
// curl's request is replayed whole.
class RealClientTest : public PeekTest {
 protected:
  void SetUp() override {
    acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = std::to_string(acceptor_->local_endpoint().port());
  }
  Result AcceptAndPeek() {
    tcp::socket s = acceptor_->accept();
    return RunCo(io_, ClientHello(std::make_unique<stream::TcpStream>(std::move(s)),
                                  testing::ServerContext(), Limits{}));
  }
  std::optional<tcp::acceptor> acceptor_;
  std::string port_;
};

TEST_F(RealClientTest, OpensslClientHellos) {
  if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "no openssl command";
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    testing::Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + port_, version,
                           "-quiet", "-CAfile", testing::Certs().ca_file},
                          "ping\n", true);
    ASSERT_TRUE(client.Started());
    Result r = AcceptAndPeek();
    ASSERT_FALSE(r.err) << r.err.What();
    ASSERT_EQ(r.kind, Result::Kind::Tls);
    r.conn->SetDeadline(stream::Clock::now() + 10s);
    EXPECT_EQ(ReadN(*r.conn, 5), (Bytes{'p', 'i', 'n', 'g', '\n'}));
    auto& tls = static_cast<stream::TlsStream&>(*r.conn);
    EXPECT_TRUE(tls.HandshakeComplete());
    EXPECT_EQ(SSL_version(tls.native_handle()),
              std::string(version) == "-tls1_2" ? TLS1_2_VERSION : TLS1_3_VERSION);
  }
}

TEST_F(RealClientTest, CurlRequestReplayed) {
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "no curl command";
  testing::Child client({"curl", "-s", "-m", "5", "http://127.0.0.1:" + port_ + "/peek"}, "");
  ASSERT_TRUE(client.Started());
  Result r = AcceptAndPeek();
  ASSERT_FALSE(r.err) << r.err.What();
  ASSERT_EQ(r.kind, Result::Kind::Plain);
  r.conn->SetDeadline(stream::Clock::now() + 10s);
  Bytes line = ReadN(*r.conn, 20);
  EXPECT_EQ(std::string(line.begin(), line.begin() + 20), "GET /peek HTTP/1.1\r\n");
}

}  // namespace
}  // namespace nk::peek
