// The TLS stream reads ahead: one socket read may hold many records, a partial record, or the
// end. These tests drive the peer's records byte by byte to check that what is read ahead is
// handed out whole, in order, without waiting on bytes the peer has not sent.

#include "stream/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rusage/monitor.h"
#include "testing/loopback/loopback.h"
#include "util/asan.h"
#include "util/heapslots.h"

namespace nk::stream {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

// The peer's end of a TLS session: OpenSSL over memory buffers and a blocking socket, so the test
// decides which bytes of which records reach the stream, and when. A client, or the server of
// `server` when given.
class RawTlsPeer {
 public:
  explicit RawTlsPeer(tcp::socket s, std::shared_ptr<asio::ssl::context> server = nullptr)
      : fd_(s.release()), server_(std::move(server)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (server_) {
      SSL_CTX_free(ctx_);
      ctx_ = server_->native_handle();
      SSL_CTX_up_ref(ctx_);
      SSL_free(ssl_);
      ssl_ = SSL_new(ctx_);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    SSL_set_bio(ssl_, in_, out_);
    if (server_)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  ~RawTlsPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool Handshake() {
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      Send(Drain());
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      char b[16384];
      const ssize_t k = ::recv(fd_, b, sizeof b, 0);
      if (k <= 0) return false;
      BIO_write(in_, b, int(k));
    }
  }
  // The wire bytes of one record holding `plain`.
  std::string Seal(const std::string& plain) {
    SSL_write(ssl_, plain.data(), int(plain.size()));
    return Drain();
  }
  std::string CloseNotify() {
    SSL_shutdown(ssl_);
    return Drain();
  }
  // As a server: the wire bytes of session tickets, at least `bytes` of them.
  std::string Tickets(size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      if (SSL_new_session_ticket(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) break;
      out += Drain();
    }
    return out;
  }
  void Send(const std::string& b) {
    for (size_t at = 0; at < b.size();) {
      const ssize_t k = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(k, 0);
      at += size_t(k);
    }
  }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }
  // As a TLS 1.2 server: the wire bytes of a request that the client renegotiate.
  std::string HelloRequest() {
    if (SSL_renegotiate(ssl_) != 1) return {};
    SSL_do_handshake(ssl_);
    return Drain();
  }
  // Reads and drops n bytes of the socket.
  void Discard(size_t n) {
    char b[16384];
    while (n > 0) {
      const ssize_t k = ::recv(fd_, b, std::min(n, sizeof b), 0);
      ASSERT_GT(k, 0);
      n -= size_t(k);
    }
  }
  // Whether bytes arrive within `wait`.
  bool BytesWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) == 1;
  }
  // As a client: sends its first flight (the hello) and nothing more.
  void Hello() {
    SSL_do_handshake(ssl_);
    Send(Drain());
  }
  // Closes the connection with a reset.
  void Reset() {
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Reads and decrypts n bytes of the stream's records (fewer if the session ends or fails).
  std::string Open(size_t n) {
    std::string out;
    char b[16384];
    while (out.size() < n) {
      const int k = SSL_read(ssl_, b, sizeof b);
      if (k > 0) {
        out.append(b, size_t(k));
        continue;
      }
      if (SSL_get_error(ssl_, k) != SSL_ERROR_WANT_READ) break;
      const ssize_t r = ::recv(fd_, b, sizeof b, 0);
      if (r <= 0) break;
      BIO_write(in_, b, int(r));
    }
    return out;
  }

 private:
  std::string Drain() {
    std::string out(BIO_ctrl_pending(out_), '\0');
    if (!out.empty()) BIO_read(out_, out.data(), int(out.size()));
    return out;
  }

  int fd_;
  std::shared_ptr<asio::ssl::context> server_;
  SSL_CTX* ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl_ = SSL_new(ctx_);
  BIO* in_ = BIO_new(BIO_s_mem());
  BIO* out_ = BIO_new(BIO_s_mem());
};

// The addresses a stream was given are its answer once its socket is closed: an IPv4 "ip:port"
// (as text or as an endpoint) comes back as it was; text that is none is asked of the socket,
// which a closed one cannot answer.
TEST(KnownAddresses, GivenAddressesOutliveTheSocket) {
  asio::io_context io;
  struct Case {
    std::string given, want;
  } cases[] = {
      {"10.201.1.2:45678", "10.201.1.2:45678"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"", ""},
      {"::1:80", ""},
      {"10.1.2.3", ""},
      {"10.1.2.3:", ""},
      {"10.1.2.3:65536", ""},
      {"10.1.2.3:8x", ""},
      {"10.1.2:80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    TcpStream s(tcp::socket(io), Endpoints{c.given, c.given});
    EXPECT_EQ(RemoteAddress(&s), c.want);
    EXPECT_EQ(LocalAddress(&s), c.want);
  }
  const tcp::endpoint ep(asio::ip::make_address_v4("10.0.0.7"), 9021);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x0a000008);
  sa.sin_port = htons(80);
  TcpStream s(tcp::socket(io), Endpoints{sa, ep});
  EXPECT_EQ(RemoteAddress(&s), "10.0.0.7:9021");
  EXPECT_EQ(LocalAddress(&s), "10.0.0.8:80");
  TcpStream v6(tcp::socket(io), Endpoints{{}, tcp::endpoint(asio::ip::make_address("::1"), 80)});
  EXPECT_EQ(RemoteAddress(&v6), "");
}

// An endpoint's text is the address's own text form and the port, whichever of the two forms the
// address comes in: every byte value in every position of an IPv4 address (zeros inside a byte
// and bytes of one to three digits), the ports at both ends, and IPv6 as the address library
// writes it.
TEST(EndpointText, IsTheAddressTextAndPort) {
  for (uint32_t v = 0; v < 256; ++v) {
    for (int shift : {0, 8, 16, 24}) {
      const uint32_t ip = (0x0a64010fu & ~(0xffu << shift)) | (v << shift);  // in 10.100.1.15
      for (uint16_t port : {uint16_t(0), uint16_t(v * 257), uint16_t(65535)}) {
        const std::string want = asio::ip::address_v4(ip).to_string() + ":" + std::to_string(port);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(ip);
        sa.sin_port = htons(port);
        ASSERT_EQ(EndpointText(tcp::endpoint(asio::ip::address_v4(ip), port)), want);
        ASSERT_EQ(EndpointText(sa), want);
      }
    }
  }
  EXPECT_EQ(EndpointText(tcp::endpoint(asio::ip::make_address("::1"), 80)), "::1:80");
  EXPECT_EQ(EndpointText(tcp::endpoint(asio::ip::make_address("::ffff:10.0.0.1"), 443)),
            "::ffff:10.0.0.1:443");
}

// An operation that ends when the deadline falls, its completion running only after the deadline's
// own (as a read served from memory completes on a later turn): what it did by itself stands (a
// read's bytes are returned, not dropped for the time-out; an end of stream is an end of stream);
// an operation the deadline cut is timed out, with what it moved.
// A read that does not wait keeps to the read deadline like one that does: bytes in the socket do
// not keep a stream whose deadline has passed going.
TEST(ReadSomeNow, APastReadDeadlineEndsItWithBytesWaiting) {
  asio::io_context io;
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "replay" : "tcp");
    auto pair = nk::testing::ConnectedPair(io);
    ASSERT_EQ(::send(pair.client.native_handle(), "abc", 3, 0), 3);
    std::unique_ptr<Stream> s;
    if (replay) {
      s = std::make_unique<ReplayStream>(ReplaySocket(std::move(pair.server)));
    } else {
      s = std::make_unique<TcpStream>(std::move(pair.server));
    }
    ASSERT_FALSE(nk::testing::RunCo(io, s->WaitReadable()));  // the bytes are in
    s->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
    char b[8];
    const IoResult r = nk::testing::RunCo(io, s->ReadSomeNow(asio::buffer(b)));
    EXPECT_EQ(r.ec, asio::error::timed_out) << r.ec.message();
    EXPECT_EQ(r.n, 0u);
  }
}

// A connect's answer is the socket's own, as the system words it: connected to a listener (and
// carrying bytes), refused where nothing listens.
TEST(Connect, TheAnswerIsTheSockets) {
  asio::io_context io;
  const auto lo = asio::ip::address_v4::loopback();
  tcp::acceptor listening(io, tcp::endpoint(lo, 0));
  tcp::acceptor closed(io, tcp::endpoint(lo, 0));
  const tcp::endpoint nobody = closed.local_endpoint();
  closed.close();
  const struct {
    const char* name;
    tcp::endpoint to;
    ErrorCode want;
  } cases[] = {
      {"listening", listening.local_endpoint(), ErrorCode()},
      {"nothing listens", nobody, asio::error::connection_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(io);
    ASSERT_FALSE(OpenNonBlocking(s));
    const ErrorCode ec = nk::testing::RunCo(io, Connect(s, c.to));
    EXPECT_EQ(ec, c.want) << ec.message();
    if (c.want) {
      EXPECT_EQ(ec.message(), "Connection refused");
      continue;
    }
    tcp::socket peer = listening.accept();
    ASSERT_EQ(asio::write(s, asio::buffer("hi", 2)), 2u);
    char b[2];
    ASSERT_EQ(asio::read(peer, asio::buffer(b)), 2u);
    EXPECT_EQ(std::string(b, 2), "hi");
  }
}

TEST(Timed, WhatAnOperationMovedAsTheDeadlineFellStands) {
  struct Case {
    ErrorCode ended;
    size_t moved;
    IoResult want;
  };
  const Case cases[] = {
      {ErrorCode(), 5, {ErrorCode(), 5}},
      {asio::error::eof, 0, {asio::error::eof, 0}},
      {asio::error::operation_aborted, 0, {asio::error::timed_out, 0}},
      {asio::error::operation_aborted, 5, {asio::error::timed_out, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ended.message() + " " + std::to_string(c.moved));
    asio::io_context io;
    const auto deadline = Clock::now() + std::chrono::milliseconds(20);
    auto op = [&]() -> Operation {
      co_await asio::this_coro::throw_if_cancelled(false);
      std::this_thread::sleep_until(deadline + std::chrono::milliseconds(1));
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 1000; i++) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
        co_await asio::post(ex, asio::as_tuple(asio::use_awaitable));
      }
      co_return std::tuple{c.ended, c.moved};
    };
    auto f = asio::co_spawn(io, Timed(deadline, op()), asio::use_future);
    io.run();
    const IoResult r = f.get();
    EXPECT_EQ(r.ec, c.want.ec) << r.ec.message();
    EXPECT_EQ(r.n, c.want.n);
  }
}

// A server TlsStream on its own reactor thread, with a handshake done with the raw peer.
// A stream and its raw peer, the stream's operations run on a thread of their own.
class TlsSessionTest : public ::testing::Test {
 protected:
  TlsSessionTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~TlsSessionTest() override {
    Disconnect();
    work_.reset();
    thread_.join();
  }
  void Disconnect() {
    if (!tls_) return;
    asio::post(io_, asio::use_future([this] { tls_->Close(); })).get();
    tls_.reset();
    peer_.reset();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<TlsStream> tls_;
  std::optional<RawTlsPeer> peer_;
};

class TlsReadAhead : public TlsSessionTest {
 protected:
  TlsReadAhead() { Connect(); }

  // A new session in place of the one before.
  void Connect() {
    Disconnect();
    auto pair = nk::testing::ConnectedPair(io_);
    tls_ = std::make_unique<TlsStream>(ReplaySocket(std::move(pair.server)),
                                       nk::testing::ServerContext(), TlsStream::Role::server);
    peer_.emplace(std::move(pair.client));
    auto done = asio::co_spawn(io_, tls_->Handshake(), asio::use_future);
    EXPECT_TRUE(peer_->Handshake());
    EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }

  // One ReadSome (ReadSomeNow with `now`) into a 64 KiB buffer, with an error another user of
  // OpenSSL left on the thread's queue before it when `leftError`; fails the test when it does not
  // end in time.
  std::pair<ErrorCode, std::string> Read(bool now = false, bool leftError = false) {
    auto f = asio::co_spawn(
        io_,
        [this, now, leftError]() -> asio::awaitable<std::pair<ErrorCode, std::string>> {
          if (leftError) ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
          std::string b(64 * 1024, '\0');
          auto r = now ? co_await tls_->ReadSomeNow(asio::buffer(b))
                       : co_await tls_->ReadSome(asio::buffer(b));
          if (leftError) ERR_clear_error();
          b.resize(r.n);
          co_return std::pair{r.ec, b};
        },
        asio::use_future);
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      tls_->Socket().cancel();
    }
    return f.get();
  }
};

// A whole record followed by a part of the next that ends past the first TLS read of the socket's
// bytes (17 KB): the read hands out the whole one at once rather than wait for the rest.
TEST_F(TlsReadAhead, AWholeRecordIsHandedOutBeforeTheRestOfAPartialOne) {
  const std::string first(16000, 'a'), second(10000, 'b');
  const std::string a = peer_->Seal(first), b = peer_->Seal(second);
  peer_->Send(a + b.substr(0, 3000));
  auto [ec, got] = Read();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == first);
  peer_->Send(b.substr(3000));
  std::tie(ec, got) = Read();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == second);
}

// Many records and the end sent at once: every byte comes out in order, then the end as it was
// sent (close_notify: end of stream; a bare TCP close: a truncated stream), also on later reads.
TEST_F(TlsReadAhead, RecordsAndTheEndReadAheadComeOutInOrder) {
  std::string sent, wire;
  for (int i = 0; i < 200; i++) {
    std::string r(100 + 37 * i, char('a' + i % 26));
    sent += r;
    wire += peer_->Seal(r);
  }
  wire += peer_->CloseNotify();
  peer_->Send(wire);
  peer_->ShutWrite();
  std::string got;
  ErrorCode ec;
  while (!ec) {
    auto [e, b] = Read();
    ec = e;
    got += b;
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(Read().first, asio::error::eof);
}

TEST_F(TlsReadAhead, ABareCloseAfterRecordsIsATruncatedStream) {
  const std::string a = peer_->Seal("one"), b = peer_->Seal("two");
  peer_->Send(a + b);
  peer_->ShutWrite();
  std::string got;
  ErrorCode ec;
  while (!ec) {
    auto [e, r] = Read();
    ec = e;
    got += r;
  }
  EXPECT_EQ(got, "onetwo");
  EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  EXPECT_EQ(Read().first, asio::ssl::error::stream_truncated);
}

// A read waits on the socket under its deadline, whatever the peer left it (nothing, part of a
// record, or a whole record handed out already); what arrives after the deadline is not lost.
TEST_F(TlsReadAhead, ADeadlineEndsAWaitingReadAndLosesNoBytes) {
  const std::string early(5000, 'e'), late(9000, 'l');
  struct Case {
    const char* name;
    bool record;  // a whole record sent and read before
    size_t part;  // bytes of the late record sent before the deadline
  };
  const Case cases[] = {
      {"nothing sent", false, 0},
      {"a whole record", true, 0},
      {"a whole record and a partial one", true, 100},
      {"a partial record", false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    if (c.record) {
      peer_->Send(peer_->Seal(early));
      auto [ec, got] = Read();
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(got == early);
    }
    const std::string b = peer_->Seal(late);
    peer_->Send(b.substr(0, c.part));
    tls_->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    EXPECT_EQ(Read().first, asio::error::timed_out);
    tls_->SetReadDeadline({});
    peer_->Send(b.substr(c.part));
    std::string got;
    while (got.size() < late.size()) {
      auto [ec, r] = Read();
      ASSERT_FALSE(ec) << ec.message();
      got += r;
    }
    EXPECT_TRUE(got == late) << got.size();
  }
}

// A copy loop reads without waiting and gives its buffer back at would_block, then waits on the
// socket: would_block must come only once every whole record the peer sent is handed out (records
// left in the TLS engine would otherwise wait for bytes the peer never sends), and the wait must
// end when the rest of a partial record comes, or at the read deadline.
TEST_F(TlsReadAhead, AReadThatDoesNotWaitHandsOutEveryWholeRecordFirst) {
  std::string sent, wire;
  for (int i = 0; i < 60; i++) {
    std::string r(50 + 211 * i % 3000, char('a' + i % 26));
    sent += r;
    wire += peer_->Seal(r);
  }
  const std::string last = peer_->Seal(std::string(7000, 'z'));
  peer_->Send(wire + last.substr(0, 200));
  auto run = [this](auto op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      tls_->Socket().cancel();
    }
    return f.get();
  };
  // Reads of 1,000 bytes (fewer than a socket read brings) until the stream has nothing whole.
  auto drain = [this, &run](size_t want) {
    return run([this, want]() -> asio::awaitable<std::pair<ErrorCode, std::string>> {
      std::string got;
      for (;;) {
        char b[1000];
        auto r = co_await tls_->ReadSomeNow(asio::buffer(b));
        got.append(b, r.n);
        if (r.ec != asio::error::would_block) {
          if (r.ec) co_return std::pair{r.ec, got};
          continue;
        }
        if (got.size() >= want) co_return std::pair{ErrorCode(), got};
        // Part of what was sent is still on its way: the peer sends nothing more, so the wait
        // ends only when those bytes come.
        tls_->SetReadDeadline(Clock::now() + kWait);
        auto ec = co_await tls_->WaitReadable();
        tls_->SetReadDeadline({});
        if (ec) co_return std::pair{ec, got};
      }
    });
  };
  auto [ec, got] = drain(sent.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();

  tls_->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(run(tls_->WaitReadable()), asio::error::timed_out);
  tls_->SetReadDeadline({});

  peer_->Send(last.substr(200));
  std::tie(ec, got) = drain(7000);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, std::string(7000, 'z'));
}

// An error another user of OpenSSL left on the thread's queue is not taken for the stream's own: a
// read that finds nothing says so, and the next one takes the record that comes.
TEST_F(TlsReadAhead, AnErrorLeftOnTheThreadsQueueIsNotTheStreams) {
  auto [ec, got] = Read(/*now=*/true, /*leftError=*/true);
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
  EXPECT_EQ(got, "");
  peer_->Send(peer_->Seal("after"));
  std::tie(ec, got) = Read(/*now=*/false, /*leftError=*/true);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "after");
}

// A reset met by a read that does not wait, with nothing held above the socket, is the read's
// error: not would_block (a relay would wait on the socket for nothing), nor a truncated stream.
TEST_F(TlsReadAhead, AResetMetByAReadThatDoesNotWaitIsItsError) {
  peer_->Send(peer_->Seal("data"));
  auto [ec, got] = Read(true);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "data");
  peer_->Reset();
  std::tie(ec, got) = Read(true);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
}

// After a read that does not wait, the session says it is drained (the next read would find
// nothing above the socket) only when nothing is held there: not when the read left the peer's
// close_notify behind it, which a relay waiting on the socket would otherwise miss until the
// peer's FIN.
TEST_F(TlsReadAhead, TheDrainedHintHoldsOnlyWhenNothingWaitsAboveTheSocket) {
  const struct {
    const char* name;
    bool closeNotify;
    bool drained;
  } cases[] = {
      {"one record", false, true},
      {"a record and the close_notify in one segment", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    std::string wire = peer_->Seal("data");
    if (c.closeNotify) wire += peer_->CloseNotify();
    peer_->Send(wire);
    auto f = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<std::tuple<ErrorCode, size_t, bool>> {
          tls_->SetReadDeadline(Clock::now() + kWait);
          auto ec = co_await tls_->WaitReadable();
          tls_->SetReadDeadline({});
          if (ec) co_return std::tuple{ec, size_t{0}, false};
          std::string b(64 * 1024, '\0');
          auto r = co_await tls_->ReadSomeNow(asio::buffer(b));
          co_return std::tuple{r.ec, r.n, tls_->Drained()};
        },
        asio::use_future);
    ASSERT_EQ(f.wait_for(kWait + kWait), std::future_status::ready);
    auto [ec, n, drained] = f.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(drained, c.drained);
  }
}

// A read and a write outstanding together on one session, the write waiting for room in a full
// socket and the read for the peer's record: the read ends when the record comes, and the write
// when the peer reads. Through the stream's own operations, and through the Asio ones the HTTP
// layer drives directly.
TEST_F(TlsReadAhead, AReadEndsWhileAWriteWaitsForRoom) {
  std::string out(16 << 20, '\0');
  for (size_t i = 0; i < out.size(); i++) out[i] = char('a' + i % 23);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "asio operations" : "stream operations");
    Connect();
    const int small = 64 * 1024;
    ::setsockopt(tls_->Socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto wrote = asio::co_spawn(
        io_,
        [this, &out, direct]() -> asio::awaitable<IoResult> {
          if (!direct) co_return co_await tls_->Write(asio::buffer(out));
          auto [ec, n] = co_await asio::async_write(tls_->ssl(), asio::buffer(out),
                                                    asio::as_tuple(asio::use_awaitable));
          co_return IoResult{ec, n};
        },
        asio::use_future);
    auto read = asio::co_spawn(
        io_,
        [this, direct]() -> asio::awaitable<std::pair<ErrorCode, std::string>> {
          std::string b(1024, '\0');
          IoResult r;
          if (direct) {
            std::tie(r.ec, r.n) = co_await tls_->ssl().async_read_some(
                asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          } else {
            r = co_await tls_->ReadSome(asio::buffer(b));
          }
          b.resize(r.n);
          co_return std::pair{r.ec, b};
        },
        asio::use_future);
    peer_->Send(peer_->Seal("ping"));
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    auto [ec, got] = read.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "ping");
    // More than the socket buffers on both ends hold: the write is still waiting.
    EXPECT_NE(wrote.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const std::string in = peer_->Open(out.size());
    EXPECT_EQ(in.size(), out.size());
    EXPECT_TRUE(in == out);
    ASSERT_EQ(wrote.wait_for(kWait), std::future_status::ready);
    const IoResult w = wrote.get();
    EXPECT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(w.n, out.size());
  }
}

// A read after the session's end ends at once with an error again (the end itself after a
// close_notify), whether the peer's close_notify came with its connection left open or a damaged
// record failed the session: it does not wait for the socket to turn readable.
TEST_F(TlsReadAhead, AReadAfterTheEndEndsAtOnce) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a damaged record" : "close_notify, the connection left open");
    Connect();
    if (damaged) {
      std::string r = peer_->Seal("abcdef");
      r[r.size() - 3] ^= 1;
      peer_->Send(r);
    } else {
      peer_->Send(peer_->CloseNotify());
    }
    const ErrorCode first = Read().first;
    EXPECT_TRUE(first);
    for (bool now : {false, true}) {
      auto [ec, got] = Read(now);
      EXPECT_TRUE(ec);
      if (!damaged) {
        EXPECT_EQ(ec, first) << ec.message();
      }
      EXPECT_EQ(got, "");
    }
  }
}

// The stream as the client of a TLS 1.2 server that may ask it to renegotiate.
class TlsRenegotiation : public TlsSessionTest {
 protected:
  // The session, over sockets of `rcvbuf` bytes of receive buffer when given.
  void Connect(int rcvbuf = 0) {
    auto pair = nk::testing::ConnectedPair(io_);
    if (rcvbuf > 0) {
      for (auto* s : {&pair.client, &pair.server})
        ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    auto server = nk::testing::ServerContext();
    SSL_CTX_set_max_proto_version(server->native_handle(), TLS1_2_VERSION);
    auto client = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_verify(client->native_handle(), SSL_VERIFY_NONE, nullptr);
    tls_ = std::make_unique<TlsStream>(ReplaySocket(std::move(pair.client)), client,
                                       TlsStream::Role::client);
    peer_.emplace(std::move(pair.server), server);
    auto done = asio::co_spawn(io_, tls_->Handshake(), asio::use_future);
    ASSERT_TRUE(peer_->Handshake());
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    ASSERT_FALSE(done.get());
  }
  // A ReadSome into 1 KiB, after `before` on the stream's thread.
  std::future<std::pair<ErrorCode, std::string>> Read(std::function<void()> before = {}) {
    return asio::co_spawn(
        io_,
        [this, before]() -> asio::awaitable<std::pair<ErrorCode, std::string>> {
          if (before) before();
          std::string b(1024, '\0');
          auto r = co_await tls_->ReadSome(asio::buffer(b));
          b.resize(r.n);
          co_return std::pair{r.ec, b};
        },
        asio::use_future);
  }
  // Ends a read that waits.
  void Cancel(std::future<std::pair<ErrorCode, std::string>>& read) {
    asio::post(io_, asio::use_future([this] { tls_->Socket().cancel(); })).get();
    EXPECT_EQ(read.wait_for(kWait), std::future_status::ready);
  }
};

// The server asks to renegotiate while the stream's send buffer is full, then takes the bytes and
// waits for the client's hello. The read that took the request sends the hello once there is
// room: it waits for room, not for bytes the server will not send.
TEST_F(TlsRenegotiation, TheHelloGoesOutOnceThereIsRoom) {
  const int small = 4096;
  Connect(small);
  peer_->Send(peer_->HelloRequest());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<size_t> filled = 0;
  auto read = Read([&] {
    // Bytes the server drops, until the kernel takes no more.
    const int fd = tls_->Socket().native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string junk(16384, 'j');
    size_t n = 0;
    for (size_t want = junk.size(); want > 0;) {
      const ssize_t k = ::send(fd, junk.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) n += size_t(k);
      if (k <= 0) want = want > 1 ? 1 : 0;
    }
    filled = n;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer_->Discard(filled);
  EXPECT_TRUE(peer_->BytesWithin(std::chrono::seconds(10))) << "no hello from the client";
  EXPECT_NE(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Cancel(read);
}

// A request to renegotiate that arrives with data behind it is put off by OpenSSL until its next
// call: the read after the data makes that call, and the hello goes out.
TEST_F(TlsRenegotiation, AHelloPutOffBehindDataGoesOutWithTheNextRead) {
  Connect();
  const std::string hello = peer_->HelloRequest();
  peer_->Send(hello + peer_->Seal("x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto first = Read();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(first.get().second, "x");
  EXPECT_FALSE(peer_->BytesWithin(std::chrono::milliseconds(300))) << "hello already sent";
  auto second = Read();
  EXPECT_TRUE(peer_->BytesWithin(std::chrono::seconds(10))) << "no hello from the client";
  Cancel(second);
}

// Callers that come while a handshake runs wait for it and take its result, whether it succeeds
// or the peer goes away; a call after it has ended takes the same result at once.
TEST(TlsHandshake, CallersDuringARunningHandshakeTakeItsResult) {
  for (bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "the peer completes it" : "the peer goes away");
    asio::io_context io;
    auto pair = nk::testing::ConnectedPair(io);
    TlsStream tls(ReplaySocket(std::move(pair.server)), nk::testing::ServerContext(),
                  TlsStream::Role::server);
    std::optional<RawTlsPeer> peer(std::in_place, std::move(pair.client));
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    std::vector<std::future<ErrorCode>> calls;
    for (int i = 0; i < 3; i++)
      calls.push_back(asio::co_spawn(io, tls.Handshake(), asio::use_future));
    // All three are under way (the first drives, the others wait) before the peer answers.
    asio::post(io, asio::use_future([] {})).get();
    if (completes)
      EXPECT_TRUE(peer->Handshake());
    else
      peer.reset();
    std::vector<ErrorCode> got;
    for (auto& f : calls) {
      ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
      got.push_back(f.get());
    }
    auto after = asio::co_spawn(io, tls.Handshake(), asio::use_future);
    ASSERT_EQ(after.wait_for(kWait), std::future_status::ready);
    got.push_back(after.get());
    for (const ErrorCode& ec : got) {
      EXPECT_EQ(bool(ec), !completes) << ec.message();
      EXPECT_EQ(ec, got[0]);
    }
    asio::post(io, asio::use_future([&tls] { tls.Close(); })).get();
    work.reset();
    loop.join();
  }
}

// A caller whose own wait for a running handshake is cancelled is told so, not that the handshake
// succeeded: it must not read or write in the middle of it.
TEST(TlsHandshake, ACancelledWaiterIsNotToldItSucceeded) {
  asio::io_context io;
  auto pair = nk::testing::ConnectedPair(io);
  TlsStream tls(ReplaySocket(std::move(pair.server)), nk::testing::ServerContext(),
                TlsStream::Role::server);
  RawTlsPeer peer(std::move(pair.client));
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  auto first = asio::co_spawn(io, tls.Handshake(), asio::use_future);
  asio::cancellation_signal cancel;
  auto waiter = asio::co_spawn(io, tls.Handshake(),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(io, asio::use_future([&] { cancel.emit(asio::cancellation_type::terminal); })).get();
  ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(waiter.get(), asio::error::operation_aborted);
  // The handshake itself goes on and ends as the peer makes it.
  EXPECT_TRUE(peer.Handshake());
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(first.get());
  asio::post(io, asio::use_future([&tls] { tls.Close(); })).get();
  work.reset();
  loop.join();
}

// The handshake keeps to the stream's deadline however far it got, a wait after a flight answered
// as well as the first; and once done, its deadline cuts nothing that comes after it.
TEST_F(TlsSessionTest, TheHandshakeDeadlineCutsTheHandshakeOnly) {
  using namespace std::chrono_literals;
  enum class Peer { Silent, HelloOnly, Completes };
  struct Case {
    const char* name;
    Peer peer;
    ErrorCode want;
  };
  const Case cases[] = {
      {"a silent peer", Peer::Silent, asio::error::timed_out},
      {"a peer that stops after its hello", Peer::HelloOnly, asio::error::timed_out},
      {"a peer that completes it", Peer::Completes, ErrorCode()},
  };
  const auto limit = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disconnect();
    auto pair = nk::testing::ConnectedPair(io_);
    tls_ = std::make_unique<TlsStream>(ReplaySocket(std::move(pair.server)),
                                       nk::testing::ServerContext(), TlsStream::Role::server);
    peer_.emplace(std::move(pair.client));
    const auto start = Clock::now();
    tls_->SetDeadline(start + limit);
    auto done = asio::co_spawn(io_, tls_->Handshake(), asio::use_future);
    if (c.peer == Peer::HelloOnly) {
      peer_->Hello();
      // The stream answers, then waits for the rest under the same deadline.
      EXPECT_TRUE(peer_->BytesWithin(std::chrono::milliseconds(kWait))) << "no answer";
    }
    if (c.peer == Peer::Completes) {
      EXPECT_TRUE(peer_->Handshake());
    }
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(done.get(), c.want);
    if (c.want) {
      EXPECT_GE(Clock::now() - start, limit);
      continue;
    }
    // A read without a deadline, still waiting when the handshake's deadline passes, gets the
    // bytes the peer sends after it.
    tls_->SetDeadline({});
    auto read = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<std::pair<ErrorCode, std::string>> {
          std::string b(1024, '\0');
          auto r = co_await tls_->ReadSome(asio::buffer(b));
          b.resize(r.n);
          co_return std::pair{r.ec, b};
        },
        asio::use_future);
    std::this_thread::sleep_until(start + 2 * limit);
    peer_->Send(peer_->Seal("after"));
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    const auto [ec, got] = read.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "after");
  }
}

// A peer that streams records without application data (here session tickets) does not keep one
// read, and the event loop under it, to itself: with all of them in the socket before the read
// starts, the read still takes them a share at a time, and other work on the loop runs between.
TEST(TlsTurns, RecordsWithoutDataDoNotHoldTheLoop) {
  asio::io_context io;
  auto pair = nk::testing::ConnectedPair(io);
  // Room in the kernel for every ticket before the read starts (past rmem_max: needs root).
  const int room = 16 << 20;
  if (::setsockopt(pair.client.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room))
    GTEST_SKIP() << "SO_RCVBUFFORCE needs CAP_NET_ADMIN";
  TlsStream tls(ReplaySocket(std::move(pair.client)), nk::testing::ClientContext(),
                TlsStream::Role::client);
  RawTlsPeer peer(std::move(pair.server), nk::testing::ServerContext());
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  auto handshake = asio::co_spawn(io, tls.Handshake(), asio::use_future);
  ASSERT_TRUE(peer.Handshake());
  ASSERT_EQ(handshake.wait_for(kWait), std::future_status::ready);
  ASSERT_FALSE(handshake.get());

  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "asio operation" : "stream operation");
    const std::string tickets = peer.Tickets(4 * TlsSocket::kTurnInput);
    ASSERT_GE(tickets.size(), 4 * TlsSocket::kTurnInput);
    peer.Send(tickets + peer.Seal("end"));
    struct Turns {
      bool done = false;
      int seen = 0;  // the loop's other turns while the read went on
    };
    auto turns = std::make_shared<Turns>();
    auto read = asio::co_spawn(
        io,
        [&tls, turns, direct]() -> asio::awaitable<std::pair<ErrorCode, std::string>> {
          std::string b(1024, '\0');
          IoResult r;
          if (direct) {
            std::tie(r.ec, r.n) = co_await tls.ssl().async_read_some(
                asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          } else {
            r = co_await tls.ReadSome(asio::buffer(b));
          }
          turns->done = true;
          b.resize(r.n);
          co_return std::pair{r.ec, b};
        },
        asio::use_future);
    asio::co_spawn(
        io,
        [turns]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          while (!turns->done) {
            co_await asio::post(ex, asio::use_awaitable);
            if (!turns->done) turns->seen++;
          }
        },
        asio::detached);
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    auto [ec, got] = read.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "end");
    asio::post(io, asio::use_future([] {})).get();
    EXPECT_GE(turns->seen, 2) << "the read gave the loop no turn while it took the tickets";
  }

  // Runs of tickets, each followed by a byte of data, read into a large buffer: a read that
  // decrypts more records after its first takes them from the same share, so it ends after a run
  // or two (without that, one read took every run) and later reads bring the rest, none lost.
  const int runs = 24;
  std::string wire;
  for (int i = 0; i < runs; i++) {
    wire += peer.Tickets(TlsSocket::kTurnInput / 2);  // sealed in order: two statements
    wire += peer.Seal("x");
  }
  peer.Send(wire);
  auto reads = asio::co_spawn(
      io,
      [&tls]() -> asio::awaitable<std::pair<ErrorCode, std::vector<size_t>>> {
        std::vector<size_t> sizes;
        std::string b(64 * 1024, '\0');
        size_t total = 0;
        while (total < runs) {
          const IoResult r = co_await tls.ReadSome(asio::buffer(b));
          if (r.ec) co_return std::pair{r.ec, sizes};
          sizes.push_back(r.n);
          total += r.n;
        }
        co_return std::pair{ErrorCode(), sizes};
      },
      asio::use_future);
  ASSERT_EQ(reads.wait_for(kWait), std::future_status::ready);
  auto [ec, sizes] = reads.get();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), size_t{runs});
  for (size_t n : sizes) EXPECT_LE(n, 2u) << "one read took more than its share of input";
  asio::post(io, asio::use_future([&tls] { tls.Close(); })).get();
  work.reset();
  loop.join();
}

// A TLS session object takes a slot of its own size from the process's start (this library sets
// that up as it is loaded); a freed slot is the next one taken; a block of the slots' range grown
// past a slot moves out with its bytes, one that stays within keeps its place, and a smaller block
// is the process allocator's.
TEST(TlsSlots, SessionObjectsTakeSlotsOfTheirSize) {
#if defined(NK_UNDER_ASAN)
  GTEST_SKIP() << "under ASan OpenSSL's blocks stay with its allocator";
#endif
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  const uint64_t before = util::SlotBytes();
  std::vector<SSL*> held;
  for (int i = 0; i < 64; i++) held.push_back(SSL_new(ctx));
  // The heap's figures count them.
  EXPECT_GE(util::SlotBytes(), before + 64 * 7616);
  std::vector<uintptr_t> at;
  for (SSL* s : held) {
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(InTlsSlot(s));
    at.push_back(reinterpret_cast<uintptr_t>(s));
  }
  std::sort(at.begin(), at.end());
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 7608u);
  SSL* last = held.back();
  held.pop_back();
  SSL_free(last);
  held.push_back(SSL_new(ctx));
  EXPECT_EQ(held.back(), last);
  // One held among the freed: the pages it shares with them stay.
  SSL* const live = held[32];
  held.erase(held.begin() + 32);
  at.erase(std::find(at.begin(), at.end(), reinterpret_cast<uintptr_t>(live)));
  for (SSL* s : held) SSL_free(s);
  EXPECT_GE(util::SlotBytes(), before + 7616);

  // Once freed, the pages that hold only free slots go back to the system with the allocator's
  // free memory, and the slots serve again.
  const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
  const auto residentPages = [&] {
    size_t n = 0, whole = 0;
    for (uintptr_t a : at) {
      for (uintptr_t p = (a + page - 1) / page * page; p + page <= a + 7616; p += page) {
        unsigned char in = 0;
        EXPECT_EQ(mincore(reinterpret_cast<void*>(p), page, &in), 0);
        whole++;
        n += in & 1;
      }
    }
    EXPECT_GT(whole, 0u);
    return n;
  };
  EXPECT_GT(residentPages(), 0u);
  rusage::ReleaseFreeMemory();
  EXPECT_EQ(residentPages(), 0u);
  ASSERT_TRUE(SSL_is_server(live));  // its object as it was (a page given back reads as zeros)
  SSL_free(live);
  EXPECT_EQ(util::SlotBytes(), before);
  // Every byte of the blocks held beside freed ones is kept.
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 16; i++) {
    blocks.push_back(static_cast<unsigned char*>(OPENSSL_malloc(7616)));
    std::memset(blocks.back(), 0xa5, 7616);
  }
  for (int i = 0; i < 16; i += 2) OPENSSL_free(blocks[i]);
  rusage::ReleaseFreeMemory();
  for (int i = 1; i < 16; i += 2) {
    EXPECT_EQ(std::count(blocks[i], blocks[i] + 7616, 0xa5), 7616) << i;
    OPENSSL_free(blocks[i]);
  }
  SSL* again = SSL_new(ctx);
  EXPECT_TRUE(InTlsSlot(again));
  SSL_free(again);
  SSL_CTX_free(ctx);

  auto* b = static_cast<char*>(OPENSSL_malloc(7000));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(InTlsSlot(b));
  std::memset(b, 'x', 7000);
  EXPECT_EQ(OPENSSL_realloc(b, 7600), b);
  auto* moved = static_cast<char*>(OPENSSL_realloc(b, 20000));
  ASSERT_NE(moved, nullptr);
  EXPECT_FALSE(InTlsSlot(moved));
  EXPECT_EQ(std::string(moved, 7000), std::string(7000, 'x'));
  OPENSSL_free(moved);
  // Each size of slot serves its range only; a block just below one is the allocator's.
  for (size_t n : {513, 544, 897, 960, 6657, 7616}) {
    void* in = OPENSSL_malloc(n);
    EXPECT_TRUE(InTlsSlot(in)) << n;
    OPENSSL_free(in);
  }
  for (size_t n : {512, 545, 896, 961, 6656, 7617}) {
    void* out = OPENSSL_malloc(n);
    EXPECT_FALSE(InTlsSlot(out)) << n;
    OPENSSL_free(out);
  }
}

// The free pages go back while other threads take and free slots of every size: a block taken
// meanwhile keeps every byte written to it, whether it was free on one of those pages or carved
// next to them.
TEST(TlsSlots, BlocksTakenWhilePagesGoBackKeepTheirBytes) {
#if defined(NK_UNDER_ASAN)
  GTEST_SKIP() << "under ASan OpenSSL's blocks stay with its allocator";
#endif
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; t++) {
    workers.emplace_back([&, t] {
      const size_t sizes[] = {7616, 960, 544};
      std::vector<std::pair<unsigned char*, size_t>> held;
      for (uint32_t n = 0; !done.load(std::memory_order_relaxed); n++) {
        const size_t size = sizes[(n + t) % std::size(sizes)];
        auto* b = static_cast<unsigned char*>(OPENSSL_malloc(size));
        ASSERT_NE(b, nullptr);
        std::memset(b, 0x5a + t, size);
        held.emplace_back(b, size);
        if (held.size() < 4) continue;
        for (auto [h, hn] : held) {
          if (std::count(h, h + hn, 0x5a + t) != ptrdiff_t(hn)) lost++;
          OPENSSL_free(h);
        }
        held.clear();
        rounds++;
      }
      for (auto [h, hn] : held) OPENSSL_free(h);
    });
  }
  // Pages go back only while the workers take and free blocks: until each has been round often.
  std::thread second([&] {
    while (rounds.load() < 3 * 2000 && lost.load() == 0) rusage::ReleaseFreeMemory();
  });
  while (rounds.load() < 3 * 2000 && lost.load() == 0) rusage::ReleaseFreeMemory();
  second.join();
  done = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(lost.load(), 0) << "blocks lost bytes written to them";
}

}  // namespace
}  // namespace nk::stream
