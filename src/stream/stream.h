#pragma once

// One byte-stream type for the data plane: plain TCP, a TCP connection that first replays bytes
// already read from it, and TLS over either look alike to the layers above. Every operation is a
// coroutine on the stream's executor; a connection's streams live on one strand, so a stream is
// never used from two threads at once (one read and one write may be outstanding together).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace nk::stream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
// A deadline; the zero value means none.
using TimePoint = Clock::time_point;

struct IoResult {
  ErrorCode ec;
  size_t n = 0;
};

// An operation as Timed runs it: its error and the bytes it moved.
using Operation = asio::awaitable<std::tuple<ErrorCode, size_t>>;

// Runs one operation against a deadline (the zero value: none); at the deadline the operation is
// cancelled and the result is asio::error::timed_out with the bytes it moved. An operation that
// ends by itself in the deadline's turn keeps its own result: a read's bytes are returned (the
// stream may be read again), not dropped for the time-out.
asio::awaitable<IoResult> Timed(TimePoint deadline, Operation op);

// A TCP socket that hands back the given bytes before anything it reads. It is an Asio stream, so
// a TLS session can run over it.
//
// With read-ahead on, a read from the socket takes as much as kReadAhead at once and the reads
// after it are served from those bytes: a TLS session above asks for about one record (17 KB) per
// read, and would otherwise make a system call for each. The buffer is taken only when the socket
// has bytes and freed once drained, so a connection waiting for its peer holds none.
class ReplaySocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  static constexpr size_t kReadAhead = 128 * 1024;

  // at_eof: the socket has already reported the end of the stream (Asio would not report it a
  // second time: after an end of stream its edge-triggered reactor waits for an event that never
  // comes).
  explicit ReplaySocket(tcp::socket s, std::vector<uint8_t> replay = {}, bool at_eof = false)
      : socket_(std::move(s)), replay_(std::move(replay)), eof_(at_eof) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }
  // Bytes still to be replayed.
  size_t Pending() const { return replay_.size() - pos_; }
  void DropReplay() {
    replay_ = {};
    pos_ = 0;
    ahead_.reset();
    ahead_pos_ = ahead_len_ = 0;
  }
  bool AtEof() const { return eof_; }
  void MarkEof() { eof_ = true; }

  // Turns read-ahead on; the socket's own reads become non-blocking.
  ErrorCode EnableReadAhead() {
    ErrorCode ec;
    socket_.non_blocking(true, ec);
    read_ahead_ = !ec;
    return ec;
  }
  // Bytes read ahead and not yet handed out.
  size_t Buffered() const { return ahead_len_ - ahead_pos_; }
  // While set, a read with nothing buffered tries the socket once and fails with would_block
  // instead of waiting. Only with read-ahead on.
  void SetNoWait(bool on) { no_wait_ = on; }

  // While replay bytes (or bytes read ahead) remain, as many as fit are copied and the read
  // completes (posted, never inline) without touching the socket; afterwards reads go to the
  // socket.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    if (Pending() == 0 && !eof_ && !read_ahead_)
      return socket_.async_read_some(b, std::forward<Token>(token));
    return asio::async_compose<Token, void(ErrorCode, size_t)>(ReadOp<MutableBuffers>{*this, b},
                                                                 token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return socket_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    ReplaySocket& s;
    MutableBuffers b;
    bool posted = false;
    bool waited = false;
    ErrorCode ec{};
    size_t n = 0;

    template <class Self>
    void operator()(Self& self, ErrorCode read_ec = {}, size_t = 0) {
      if (posted) {
        self.complete(ec, n);
        return;
      }
      // The buffer is taken only once bytes are there: a connection waiting for its peer holds
      // none of it.
      if ((waited && !read_ec) || (!waited && asio::buffer_size(b) > 0 && s.Pending() == 0 &&
                                   !s.eof_ && s.Buffered() == 0)) {
        size_t k = s.socket_.read_some(s.AheadBuffer(), read_ec);
        s.Filled(read_ec, k);
        if (read_ec == asio::error::would_block && !s.no_wait_) {
          waited = true;
          s.socket_.async_wait(tcp::socket::wait_read, std::move(self));
          return;
        }
      }
      ec = {};
      if (s.Pending() > 0) {
        n = asio::buffer_copy(b, asio::buffer(s.replay_) + s.pos_);
        s.pos_ += n;
        if (s.pos_ == s.replay_.size()) {
          s.replay_ = {};
          s.pos_ = 0;
        }
      } else if (s.Buffered() > 0) {
        n = asio::buffer_copy(b, asio::buffer(s.ahead_.get() + s.ahead_pos_, s.Buffered()));
        s.ahead_pos_ += n;
        if (s.Buffered() == 0) {
          s.ahead_.reset();
          s.ahead_pos_ = s.ahead_len_ = 0;
        }
      } else if (asio::buffer_size(b) > 0) {
        n = 0;
        ec = read_ec ? read_ec : ErrorCode(asio::error::eof);
      }
      // A read served from memory completes on a later turn, as a socket read would.
      posted = true;
      asio::post(s.socket_.get_executor(), std::move(self));
    }
  };

  asio::mutable_buffer AheadBuffer() {
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
    return asio::buffer(ahead_.get(), kReadAhead);
  }
  void Filled(const ErrorCode& ec, size_t n) {
    ahead_pos_ = 0;
    ahead_len_ = ec ? 0 : n;
    if (ec == asio::error::eof) eof_ = true;
    if (ahead_len_ == 0) ahead_.reset();
  }

  tcp::socket socket_;
  std::vector<uint8_t> replay_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool read_ahead_ = false;
  bool no_wait_ = false;
  std::unique_ptr<uint8_t[]> ahead_;
  size_t ahead_pos_ = 0, ahead_len_ = 0;
};

// A byte stream with deadlines. A read or write that reaches its deadline fails with
// asio::error::timed_out; a deadline in the past fails every later operation at once until it is
// moved.
class Stream {
 public:
  enum class Kind { Tcp, Replay, Tls, Wrapper };

  virtual ~Stream() = default;
  virtual Kind kind() const = 0;

  // Reads at least one byte, or fails (end of stream is asio::error::eof).
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) = 0;
  // Writes all of b, or fails.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer b) = 0;
  // Closes the connection; pending operations end with operation_aborted. Repeatable.
  virtual ErrorCode Close() = 0;
  // The TCP socket at the bottom of the stream.
  virtual tcp::socket& Socket() = 0;
  // A wrapper's inner stream (a proxied connection's record carries one), else none.
  virtual Stream* Inner() { return nullptr; }
  // A wrapper's name for log lines.
  virtual std::string Label() const { return {}; }

  // For a copy loop that holds its buffer only while bytes flow: ReadSomeNow reads what the
  // stream can give without waiting for the peer, and fails with asio::error::would_block when
  // that is nothing; WaitReadable, after such a would_block, waits (under the read deadline) until
  // the peer sends more. A stream that cannot tell reads as ReadSome does and never reports
  // would_block.
  virtual asio::awaitable<IoResult> ReadSomeNow(asio::mutable_buffer b) { return ReadSome(b); }
  virtual asio::awaitable<ErrorCode> WaitReadable() { co_return ErrorCode(); }

  virtual void SetReadDeadline(TimePoint t) { read_deadline_ = t; }
  virtual void SetWriteDeadline(TimePoint t) { write_deadline_ = t; }
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  asio::any_io_executor get_executor() { return Socket().get_executor(); }

 protected:
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
  Kind kind() const override { return Kind::Tcp; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override;
  asio::awaitable<IoResult> ReadSomeNow(asio::mutable_buffer b) override;
  asio::awaitable<ErrorCode> WaitReadable() override;
  asio::awaitable<IoResult> Write(asio::const_buffer b) override;
  ErrorCode Close() override;
  tcp::socket& Socket() override { return socket_; }
  // The stream has ended: later reads report the end again without asking the socket.
  bool AtEof() const { return eof_; }

 private:
  tcp::socket socket_;
  bool eof_ = false;
};

// A TCP connection that replays the bytes a peek took from it before reading on.
class ReplayStream final : public Stream {
 public:
  explicit ReplayStream(ReplaySocket s) : s_(std::move(s)) {}
  Kind kind() const override { return Kind::Replay; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override;
  asio::awaitable<IoResult> ReadSomeNow(asio::mutable_buffer b) override;
  asio::awaitable<ErrorCode> WaitReadable() override;
  asio::awaitable<IoResult> Write(asio::const_buffer b) override;
  // Closes the socket and drops what was not replayed.
  ErrorCode Close() override;
  tcp::socket& Socket() override { return s_.socket(); }
  size_t Pending() const { return s_.Pending(); }

 private:
  ReplaySocket s_;
};

// A TLS session over a TCP connection (with or without replay bytes). The handshake runs on the
// first read or write, or on an explicit Handshake; it keeps to the earlier of the two deadlines.
class TlsStream final : public Stream {
 public:
  using Role = asio::ssl::stream_base::handshake_type;

  TlsStream(ReplaySocket s, std::shared_ptr<asio::ssl::context> ctx, Role role);
  Kind kind() const override { return Kind::Tls; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override;
  // Before the handshake is complete, a read as ReadSome's (it waits).
  asio::awaitable<IoResult> ReadSomeNow(asio::mutable_buffer b) override;
  asio::awaitable<ErrorCode> WaitReadable() override;
  asio::awaitable<IoResult> Write(asio::const_buffer b) override;
  ErrorCode Close() override;
  tcp::socket& Socket() override { return ssl_.next_layer().socket(); }

  // Runs the handshake once; a second caller waits for the first one's result.
  asio::awaitable<ErrorCode> Handshake();
  bool HandshakeComplete() const { return state_ == State::Done; }
  // Sends a close_notify alert and nothing else: the read side stays usable.
  asio::awaitable<ErrorCode> CloseNotify();

  asio::ssl::stream<ReplaySocket>& ssl() { return ssl_; }
  SSL* native_handle() { return ssl_.native_handle(); }

 private:
  enum class State { NotStarted, Running, Done, Failed };

  // One read that takes only bytes already read or waiting on the socket: would_block when they
  // hold no whole record.
  Operation ReadNoWait(asio::mutable_buffer b);
  // Decrypts records already read into the rest of b (r.n bytes are there), without waiting.
  asio::awaitable<IoResult> ReadMore(asio::mutable_buffer b, IoResult r);

  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<ReplaySocket> ssl_;
  Role role_;
  State state_ = State::NotStarted;
  ErrorCode handshake_ec_;
  ErrorCode read_ec_;  // met while reading ahead: the next read reports it
  asio::steady_timer handshake_done_;  // cancelled when the handshake ends
};

// The stream's remote or local address as "ip:port"; empty when there is none.
std::string RemoteAddress(Stream* s);
std::string LocalAddress(Stream* s);

}  // namespace nk::stream
