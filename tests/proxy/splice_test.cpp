#include "proxy/splice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "testing/loopback/loopback.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::proxy {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;
using stream::Stream;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// A proxied connection's record as the splice sees it: a wrapper with a label.
class Record final : public Stream {
 public:
  Record(std::unique_ptr<Stream> inner, std::string client, std::string server)
      : inner_(std::move(inner)), label_(QvnLabel(client, server)) {}
  Kind kind() const override { return Kind::Wrapper; }
  asio::awaitable<stream::IoResult> ReadSome(asio::mutable_buffer b) override {
    co_return co_await inner_->ReadSome(b);
  }
  asio::awaitable<stream::IoResult> Write(asio::const_buffer b) override {
    co_return co_await inner_->Write(b);
  }
  stream::ErrorCode Close() override { return inner_->Close(); }
  tcp::socket& Socket() override { return inner_->Socket(); }
  Stream* Inner() override { return inner_.get(); }
  std::string Label() const override { return label_; }

 private:
  std::unique_ptr<Stream> inner_;
  std::string label_;
};

// The test's side of one end: a blocking TCP or TLS peer.
class Peer {
 public:
  Peer(tcp::socket s, std::shared_ptr<ssl::context> tls, ssl::stream_base::handshake_type role)
      : sock_(std::move(s)), ctx_(std::move(tls)), role_(role) {
    if (ctx_) tls_.emplace(sock_, *ctx_);
  }
  void Handshake() {
    if (tls_) tls_->handshake(role_);
  }
  // Writes all of p; false (and a test failure) when the connection fails.
  bool Write(const uint8_t* p, size_t n) {
    stream::ErrorCode ec;
    if (tls_) {
      asio::write(*tls_, asio::buffer(p, n), ec);
    } else {
      asio::write(sock_, asio::buffer(p, n), ec);
    }
    if (ec) ADD_FAILURE() << "write: " << ec.message();
    return !ec;
  }
  bool Write(const std::string& s) {
    return Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  size_t ReadSome(uint8_t* p, size_t n, stream::ErrorCode& ec) {
    return tls_ ? tls_->read_some(asio::buffer(p, n), ec) : sock_.read_some(asio::buffer(p, n), ec);
  }
  // Everything until the end of the stream; ec_out gets what ended it.
  std::string ReadAll(stream::ErrorCode* ec_out = nullptr) {
    std::string out;
    uint8_t buf[4096];
    stream::ErrorCode ec;
    while (!ec) {
      size_t n = ReadSome(buf, sizeof buf, ec);
      out.append(reinterpret_cast<char*>(buf), n);
    }
    if (ec_out) *ec_out = ec;
    return out;
  }
  // Ends our sending side: TCP write shutdown, or a TLS close_notify that leaves reading open.
  void CloseWrite() {
    if (tls_) {
      SSL* h = tls_->native_handle();
      SSL_set_shutdown(h, SSL_RECEIVED_SHUTDOWN);
      stream::ErrorCode ec;
      tls_->shutdown(ec);
      SSL_set_shutdown(h, SSL_SENT_SHUTDOWN);
    } else {
      sock_.shutdown(tcp::socket::shutdown_send);
    }
  }
  void Reset() {
    sock_.set_option(asio::socket_base::linger(true, 0));
    sock_.close();
  }
  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream_base::handshake_type role_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
};

enum class End { Tcp, Replay, Tls };
const char* Name(End e) { return e == End::Tcp ? "tcp" : e == End::Replay ? "replay" : "tls"; }

// client <-> [frontend | fuse | backend] <-> server, with the fuse on an io thread.
class Splice {
 public:
  Splice(End front, End back, bool wrap = true, FuseLimits limits = {}) {
    auto a = nk::testing::ConnectedPair(io_);  // client -> frontend
    auto b = nk::testing::ConnectedPair(io_);  // backend -> server
    client_.emplace(std::move(a.client), front == End::Tls ? nk::testing::ClientContext() : nullptr,
                    ssl::stream_base::client);
    server_.emplace(std::move(b.server), back == End::Tls ? nk::testing::ServerContext() : nullptr,
                    ssl::stream_base::server);
    front_ = Make(front, std::move(a.server), ssl::stream_base::server, wrap);
    back_ = Make(back, std::move(b.client), ssl::stream_base::client, false);
    result_ = asio::co_spawn(io_, fuse(front_.get(), back_.get(), limits),
                             asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
    thread_ = std::thread([this] { io_.run(); });
    client_->Handshake();
    server_->Handshake();
  }
  ~Splice() {
    io_.stop();
    thread_.join();
  }
  // Cancels the splice as a caller racing it against something else would.
  void Cancel() {
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }
  Peer& client() { return *client_; }
  Peer& server() { return *server_; }
  Stream& front() { return *front_; }
  // The bytes fuse reports; fails the test when it does not end in time.
  int64_t Result(std::chrono::seconds wait = 20s) {
    if (result_.wait_for(wait) != std::future_status::ready) {
      ADD_FAILURE() << "fuse did not end";
      return -1;
    }
    return result_.get();
  }

 private:
  std::unique_ptr<Stream> Make(End e, tcp::socket s, ssl::stream_base::handshake_type role,
                               bool wrap) {
    std::unique_ptr<Stream> out;
    switch (e) {
      case End::Tcp:
        out = std::make_unique<stream::TcpStream>(std::move(s));
        break;
      case End::Replay:
        out = std::make_unique<stream::ReplayStream>(stream::ReplaySocket(std::move(s)));
        break;
      case End::Tls:
        out = std::make_unique<stream::TlsStream>(
            stream::ReplaySocket(std::move(s)),
            role == ssl::stream_base::server ? nk::testing::ServerContext() : nk::testing::ClientContext(),
            role);
        break;
    }
    if (wrap) out = std::make_unique<Record>(std::move(out), "10.0.0.1:1234", "10.0.0.2:80");
    return out;
  }

  asio::io_context io_;
  std::optional<Peer> client_, server_;
  std::unique_ptr<Stream> front_, back_;
  asio::cancellation_signal cancel_;
  std::future<int64_t> result_;
  std::thread thread_;
};

struct Combo {
  End front, back;
};
const Combo kCombos[] = {{End::Tcp, End::Tcp}, {End::Replay, End::Tcp}, {End::Tls, End::Tcp},
                         {End::Tcp, End::Tls}, {End::Tls, End::Tls},    {End::Replay, End::Tls}};
std::string Trace(const Combo& c) { return std::string(Name(c.front)) + "->" + Name(c.back); }

// The client sends its request and half-closes; the server sees the end of the request, answers
// and closes; the client gets the whole answer and then the end of stream.
TEST(Fuse, ClientHalfCloseThenServerAnswers) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(Trace(c));
    Splice s(c.front, c.back);
    s.client().Write("request");
    s.client().CloseWrite();
    EXPECT_EQ(s.server().ReadAll(), "request");
    s.server().Write("the answer");
    s.server().CloseWrite();
    EXPECT_EQ(s.client().ReadAll(), "the answer");
    EXPECT_EQ(s.Result(), 17);
  }
}

// Exchanges with no end between them: the copy loops give their buffers back whenever a side has
// nothing more and wait for it, so every byte must still come through while the sender waits for
// the answer (many small writes, each a record on a TLS end, arrive together).
TEST(Fuse, ExchangesWithoutAnEndArriveWhole) {
  auto read_exactly = [](Peer& p, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    stream::ErrorCode ec;
    while (got < n && !ec) got += p.ReadSome(reinterpret_cast<uint8_t*>(out.data()) + got, n - got, ec);
    EXPECT_FALSE(ec) << ec.message();
    out.resize(got);
    return out;
  };
  for (bool wrap : {false, true}) {
    for (const auto& c : kCombos) {
      SCOPED_TRACE(Trace(c) + (wrap ? " wrapped" : ""));
      Splice s(c.front, c.back, wrap);
      int64_t total = 0;
      for (int round = 0; round < 3; round++) {
        std::string ask, answer;
        for (int i = 0; i < 40; i++) {
          std::string part(1 + (round * 977 + i * 131) % 700, char('a' + i % 26));
          s.client().Write(part);
          ask += part;
        }
        EXPECT_EQ(read_exactly(s.server(), ask.size()), ask);
        for (int i = 0; i < 40; i++) {
          std::string part(1 + (round * 313 + i * 71) % 900, char('A' + i % 26));
          s.server().Write(part);
          answer += part;
        }
        EXPECT_EQ(read_exactly(s.client(), answer.size()), answer);
        total += static_cast<int64_t>(ask.size() + answer.size());
      }
      s.client().CloseWrite();
      EXPECT_EQ(s.server().ReadAll(), "");
      s.server().CloseWrite();
      EXPECT_EQ(s.client().ReadAll(), "");
      EXPECT_EQ(s.Result(), total);
    }
  }
}

// The log lines of a splice name each end by its addresses, read while the connections were open.
TEST(Fuse, LogLinesNameBothEnds) {
  nk::testing::LogCapture logs;
  Splice s(End::Tcp, End::Tls, false);
  auto text = [](const tcp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
  };
  const std::string client = text(s.client().socket().local_endpoint());
  const std::string front = text(s.client().socket().remote_endpoint());
  const std::string server = text(s.server().socket().local_endpoint());
  const std::string back = text(s.server().socket().remote_endpoint());
  s.client().Write("request");
  s.client().CloseWrite();
  EXPECT_EQ(s.server().ReadAll(), "request");
  s.server().Write("answer");
  s.server().CloseWrite();
  EXPECT_EQ(s.client().ReadAll(), "answer");
  EXPECT_EQ(s.Result(), 13);
  ASSERT_TRUE(logs.Wait("PROXY Closed frontend and backend: written=13"));
  const std::string got = logs.Text();
  for (const std::string& line : {
           "PROXY written=7: " + client + "->" + server,
           "PROXY written=6: " + server + "->" + client,
           "PROXY Closed frontend read: TCP: Local: " + front + " Remote: " + client,
           "PROXY Closed backend write: CloseWrite TLS connection: Local: " + back +
               " Remote: " + server,
           "PROXY Closed backend read: Noop (TLS?): Local: " + back + " Remote: " + server,
           "PROXY Closed frontend write: CloseWrite TCP connection: Local: " + front +
               " Remote: " + client,
       }) {
    EXPECT_NE(got.find(line + "\n"), std::string::npos) << line << "\n" << got;
  }
}

// The server answers and half-closes first while the client keeps sending: the client sees the
// end of the answer, its later bytes still reach the server, and its half-close ends the splice.
TEST(Fuse, ServerHalfCloseThenClientFinishes) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(Trace(c));
    Splice s(c.front, c.back);
    s.server().Write("banner");
    s.server().CloseWrite();
    EXPECT_EQ(s.client().ReadAll(), "banner");
    s.client().Write("late words");
    s.client().CloseWrite();
    EXPECT_EQ(s.server().ReadAll(), "late words");
    EXPECT_EQ(s.Result(), 16);
  }
}

// A backend that answers and closes while the client stays silent and open: the client's side is
// half-closed, and the second-direction limit ends the splice counting only the answer.
TEST(Fuse, SecondDirectionLimit) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(Trace(c));
    Splice s(c.front, c.back, true, FuseLimits{100ms});
    s.server().Write("bye");
    s.server().CloseWrite();
    EXPECT_EQ(s.client().ReadAll(), "bye");
    EXPECT_EQ(s.Result(), 3);
  }
}

// A TLS client that stops reading while the backend ends: the close_notify the splice owes the
// client cannot be written, and the second-direction limit ends the splice all the same.
TEST(Fuse, AHalfCloseTheClientDoesNotTakeKeepsToTheLimit) {
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "wrapped" : "bare");
    Splice s(End::Tls, End::Tcp, wrap, FuseLimits{200ms});
    // The client reads nothing more: fill its receive buffer and the frontend's send buffer.
    const int fd = s.front().Socket().native_handle();
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(s.client().socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Until a round after a pause takes nothing: the bytes in flight have reached the client and
    // its window is closed, so not even the alert fits any more.
    std::vector<char> junk(64 * 1024, 'x');
    size_t filled = 0, round;
    do {
      round = 0;
      for (ssize_t n; (n = ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
        round += size_t(n);
      filled += round;
      std::this_thread::sleep_for(50ms);
    } while (round > 0);
    ASSERT_GT(filled, 0u);
    s.server().CloseWrite();
    EXPECT_EQ(s.Result(), 0);
  }
}

// A reset on either side: the other side sees its stream end, and the bytes it still sends fail
// at the reset end, which ends the splice.
TEST(Fuse, Resets) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(Trace(c));
    {
      Splice s(c.front, c.back);
      s.client().Write("x");
      uint8_t b;
      stream::ErrorCode ec;
      s.server().ReadSome(&b, 1, ec);
      s.server().Reset();
      s.client().ReadAll(&ec);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      s.client().Write("more");
      EXPECT_GE(s.Result(), 1);
    }
    {
      Splice s(c.front, c.back);
      s.client().Reset();
      stream::ErrorCode ec;
      s.server().ReadAll(&ec);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      s.server().Write("more");
      EXPECT_GE(s.Result(), 0);
    }
  }
}

// A caller that cancels the splice (racing it against a stop signal, say) gets it back ended as
// if cut by the limit: both ends closed, both copies finished, so the streams may go at once.
TEST(Fuse, CancelledByTheCaller) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(Trace(c));
    for (bool one_ended : {false, true}) {
      SCOPED_TRACE(one_ended ? "one direction ended" : "both running");
      Splice s(c.front, c.back);
      s.client().Write("ping");
      uint8_t b[4];
      stream::ErrorCode ec;
      s.server().ReadSome(b, sizeof b, ec);
      if (one_ended) {
        s.server().CloseWrite();
        EXPECT_EQ(s.client().ReadAll(), "");
      }
      s.Cancel();
      EXPECT_GE(s.Result(), 0);
      s.server().ReadAll(&ec);
      EXPECT_TRUE(ec) << "the server's end stays open";
    }
  }
}

// Deterministic pseudo-random bytes: the sender writes and the receiver checks the same stream
// without holding it.
class ByteSource {
 public:
  explicit ByteSource(uint64_t seed) : rng_(seed) {}
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (have_ == 0) {
        word_ = rng_();
        have_ = 8;
      }
      p[i] = static_cast<uint8_t>(word_);
      word_ >>= 8;
      have_--;
    }
  }

 private:
  std::mt19937_64 rng_;
  uint64_t word_ = 0;
  int have_ = 0;
};

// Sends `size` bytes in chunks of random length, then half-closes.
void Send(Peer& p, uint64_t size, uint64_t seed) {
  ByteSource src(seed);
  std::mt19937 rng(seed ^ 1);
  std::vector<uint8_t> buf(256 * 1024);
  for (uint64_t sent = 0; sent < size;) {
    size_t n = std::min<uint64_t>(size - sent, 1 + rng() % buf.size());
    src.Fill(buf.data(), n);
    if (!p.Write(buf.data(), n)) return;
    sent += n;
  }
  p.CloseWrite();
}

// Reads to the end with reads of random size; the count of bytes that matched until the first
// difference, and whether the stream held exactly `size` matching bytes.
bool Receive(Peer& p, uint64_t size, uint64_t seed) {
  ByteSource want(seed);
  std::mt19937 rng(seed ^ 2);
  std::vector<uint8_t> buf(256 * 1024), exp(buf.size());
  uint64_t got = 0;
  bool same = true;
  stream::ErrorCode ec;
  while (!ec) {
    size_t n = p.ReadSome(buf.data(), 1 + rng() % buf.size(), ec);
    want.Fill(exp.data(), n);
    if (std::memcmp(buf.data(), exp.data(), n) != 0) same = false;
    got += n;
  }
  return same && got == size && ec == asio::error::eof;
}

TEST(Fuse, LargeTransfersBothWaysByteIdentical) {
  // Sizes in both directions; with NK_SPLICE_GIB set (the slow run) also 1 GiB over splice(2)
  // and through a TLS end.
  struct Case {
    Combo combo;
    uint64_t up, down;
  };
  const uint64_t kGiB = 1ull << 30;
  std::mt19937_64 rng(42);
  std::vector<Case> cases = {{{End::Tcp, End::Tcp}, 0, 1}};
  if (std::getenv("NK_SPLICE_GIB") != nullptr) {
    cases.push_back({{End::Tcp, End::Tcp}, kGiB, 1 + rng() % (64 << 20)});
    cases.push_back({{End::Tls, End::Tcp}, 1 + rng() % (64 << 20), kGiB});
  }
  for (const auto& c : kCombos) cases.push_back({c, 1 + rng() % (8 << 20), 1 + rng() % (8 << 20)});
  for (const auto& c : cases) {
    SCOPED_TRACE(Trace(c.combo) + " up " + std::to_string(c.up) + " down " +
                 std::to_string(c.down));
    Splice s(c.combo.front, c.combo.back, false);
    bool up_ok = false, down_ok = false;
    if (c.combo.front == End::Tcp && c.combo.back == End::Tcp) {
      // Both directions at once.
      std::thread up([&] { Send(s.client(), c.up, c.up); });
      std::thread down([&] { Send(s.server(), c.down, c.down + 7); });
      std::thread check_up([&] { up_ok = Receive(s.server(), c.up, c.up); });
      down_ok = Receive(s.client(), c.down, c.down + 7);
      up.join();
      down.join();
      check_up.join();
    } else {
      // The test's blocking TLS peers must not read and write from two threads: one direction
      // after the other.
      std::thread up([&] { Send(s.client(), c.up, c.up); });
      up_ok = Receive(s.server(), c.up, c.up);
      up.join();
      std::thread down([&] { Send(s.server(), c.down, c.down + 7); });
      down_ok = Receive(s.client(), c.down, c.down + 7);
      down.join();
    }
    EXPECT_TRUE(up_ok);
    EXPECT_TRUE(down_ok);
    EXPECT_EQ(s.Result(60s), static_cast<int64_t>(c.up + c.down));
  }
}

// The half-close texts and effects by kind of connection, on real sockets: after the call the
// peer either sees its stream end or still has nothing to read.
TEST(HalfClose, ByKind) {
  asio::io_context io;
  struct Case {
    const char* name;
    End inner;
    bool wrap;
    bool handshake;  // TLS: complete the handshake first
    std::string write_text, read_text;
    bool peer_sees_end;
  };
  const std::string lbl = "10.0.0.1:1234->10.0.0.2:80";
  const Case cases[] = {
      {"record over tcp", End::Tcp, true, false, "CloseWrite QVN TCP connection: " + lbl,
       "QVN TCP: " + lbl, true},
      {"record over replay", End::Replay, true, false, "CloseWrite QVN TCP connection: " + lbl,
       "QVN TCP: " + lbl, true},
      {"record over tls", End::Tls, true, true, "CloseWrite QVN TLS connection: " + lbl,
       "Noop QVN (TLS?): " + lbl, true},
      {"record over tls before handshake", End::Tls, true, false,
       "CloseWrite QVN TLS connection: " + lbl, "Noop QVN (TLS?): " + lbl, false},
      {"tcp", End::Tcp, false, false, "CloseWrite TCP connection: Local: ", "TCP: Local: ", true},
      {"replay", End::Replay, false, false,
       "CloseWrite TCP connection: Local: ", "TCP: Local: ", true},
      {"tls", End::Tls, false, true,
       "CloseWrite TLS connection: Local: ", "Noop (TLS?): Local: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = nk::testing::ConnectedPair(io);
    const auto client_addr = pair.client.local_endpoint();
    Peer peer(std::move(pair.client), c.inner == End::Tls ? nk::testing::ClientContext() : nullptr,
              ssl::stream_base::client);
    std::unique_ptr<Stream> s;
    if (c.inner == End::Tcp) s = std::make_unique<stream::TcpStream>(std::move(pair.server));
    if (c.inner == End::Replay) {
      s = std::make_unique<stream::ReplayStream>(stream::ReplaySocket(std::move(pair.server)));
    }
    if (c.inner == End::Tls) {
      s = std::make_unique<stream::TlsStream>(stream::ReplaySocket(std::move(pair.server)),
                                              nk::testing::ServerContext(), ssl::stream_base::server);
    }
    if (c.wrap) s = std::make_unique<Record>(std::move(s), "10.0.0.1:1234", "10.0.0.2:80");
    if (c.handshake) {
      std::thread hs([&] { peer.Handshake(); });
      auto* tls = static_cast<stream::TlsStream*>(c.wrap ? s->Inner() : s.get());
      auto ec = nk::testing::RunCo(io, tls->Handshake());
      hs.join();
      ASSERT_FALSE(ec) << ec.message();
    }
    std::string w = nk::testing::RunCo(io, tcpCloseWrite(s.get()));
    EXPECT_EQ(w.substr(0, c.write_text.size()), c.write_text);
    if (!c.wrap) {
      EXPECT_NE(w.find("Remote: 127.0.0.1:" + std::to_string(client_addr.port())),
                std::string::npos);
    }
    EXPECT_EQ(tcpCloseRead(s.get()).substr(0, c.read_text.size()), c.read_text);
    // With TLS, the read side stays usable after close_notify: the peer can still send to us.
    if (c.handshake) {
      peer.Write("still");
      auto got = nk::testing::RunCo(io, [&]() -> asio::awaitable<std::string> {
        char b[8];
        auto r = co_await s->ReadSome(asio::buffer(b));
        co_return std::string(b, r.n);
      }());
      EXPECT_EQ(got, "still");
    }
    peer.socket().non_blocking(true);
    uint8_t b;
    stream::ErrorCode ec;
    if (c.inner == End::Tls && !c.handshake) {
      // Nothing at all went out: not even TLS bytes reach the peer's socket.
      peer.socket().read_some(asio::buffer(&b, 1), ec);
      EXPECT_EQ(ec, asio::error::would_block);
    } else {
      peer.socket().non_blocking(false);
      peer.ReadSome(&b, 1, ec);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    }
  }
}

TEST(HalfClose, MissingConnectionAndLabel) {
  asio::io_context io;
  EXPECT_EQ(nk::testing::RunCo(io, tcpCloseWrite(nullptr)), "nil conn");
  EXPECT_EQ(tcpCloseRead(nullptr), "Noop (TLS?): Local:  Remote: ");
  EXPECT_EQ(QvnLabel("", "10.0.0.2:80"), "Unknown Client Address->10.0.0.2:80");
  EXPECT_EQ(RemoteAddr(nullptr), "");
  EXPECT_EQ(nk::testing::RunCo(io, fuse(nullptr, nullptr)), 0);
}

}  // namespace
}  // namespace nk::proxy
