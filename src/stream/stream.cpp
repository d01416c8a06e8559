#include "stream/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

namespace nk::stream {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::tuple<ErrorCode, size_t>> HandshakeOp(asio::ssl::stream<ReplaySocket>& s,
                                                           TlsStream::Role role) {
  auto [ec] = co_await s.async_handshake(role, kTuple);
  co_return std::tuple<ErrorCode, size_t>{ec, 0};
}

TimePoint Earlier(TimePoint a, TimePoint b) {
  if (a == TimePoint{}) return b;
  if (b == TimePoint{}) return a;
  return std::min(a, b);
}

// What the socket holds, without waiting for the peer; nothing once `deadline` has passed.
IoResult RecvNow(tcp::socket& s, asio::mutable_buffer b, TimePoint deadline) {
  if (deadline != TimePoint{} && Clock::now() >= deadline) return {asio::error::timed_out, 0};
  if (b.size() == 0) return {};
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0) return {{}, static_cast<size_t>(n)};
    if (n == 0) return {asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {ErrorCode(errno, asio::error::get_system_category()), 0};
  }
}

// Waits until the socket has bytes or has ended. Asio re-arms the descriptor for a wait, so bytes
// that came before it still end it.
Operation WaitRead(tcp::socket& s) {
  auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
  co_return std::tuple<ErrorCode, size_t>{ec, 0};
}

std::string EndpointText(const tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

asio::awaitable<IoResult> Timed(TimePoint deadline, Operation op) {
  if (deadline == TimePoint{}) {
    auto [ec, n] = co_await std::move(op);
    co_return IoResult{ec, n};
  }
  if (Clock::now() >= deadline) co_return IoResult{asio::error::timed_out, 0};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, ep, r, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (ep) std::rethrow_exception(ep);
  // The deadline's turn came first: only an operation it cut is timed out; one that ended by
  // itself in the same turn keeps its result.
  auto [ec, n] = r;
  if (order[0] == 1 && ec == asio::error::operation_aborted) {
    co_return IoResult{asio::error::timed_out, n};
  }
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer b) {
  if (eof_) co_return IoResult{asio::error::eof, 0};
  auto r = co_await Timed(read_deadline_, socket_.async_read_some(b, kTuple));
  if (r.ec == asio::error::eof) eof_ = true;
  co_return r;
}

asio::awaitable<IoResult> TcpStream::ReadSomeNow(asio::mutable_buffer b) {
  if (eof_) co_return IoResult{asio::error::eof, 0};
  auto r = RecvNow(socket_, b, read_deadline_);
  if (r.ec == asio::error::eof) eof_ = true;
  co_return r;
}

asio::awaitable<ErrorCode> TcpStream::WaitReadable() {
  if (eof_) co_return ErrorCode();
  co_return (co_await Timed(read_deadline_, WaitRead(socket_))).ec;
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer b) {
  co_return co_await Timed(write_deadline_, asio::async_write(socket_, b, kTuple));
}

ErrorCode TcpStream::Close() {
  ErrorCode ec;
  if (socket_.is_open()) socket_.close(ec);
  return ec;
}

asio::awaitable<IoResult> ReplayStream::ReadSome(asio::mutable_buffer b) {
  if (s_.Pending() > 0 || s_.AtEof()) {  // a replayed read never waits
    auto [ec, n] = co_await s_.async_read_some(b, kTuple);
    co_return IoResult{ec, n};
  }
  auto r = co_await Timed(read_deadline_, s_.socket().async_read_some(b, kTuple));
  if (r.ec == asio::error::eof) s_.MarkEof();
  co_return r;
}

asio::awaitable<IoResult> ReplayStream::ReadSomeNow(asio::mutable_buffer b) {
  if (s_.Pending() > 0 || s_.AtEof()) co_return co_await ReadSome(b);
  auto r = RecvNow(s_.socket(), b, read_deadline_);
  if (r.ec == asio::error::eof) s_.MarkEof();
  co_return r;
}

asio::awaitable<ErrorCode> ReplayStream::WaitReadable() {
  if (s_.Pending() > 0 || s_.AtEof()) co_return ErrorCode();
  co_return (co_await Timed(read_deadline_, WaitRead(s_.socket()))).ec;
}

asio::awaitable<IoResult> ReplayStream::Write(asio::const_buffer b) {
  co_return co_await Timed(write_deadline_, asio::async_write(s_.socket(), b, kTuple));
}

ErrorCode ReplayStream::Close() {
  ErrorCode ec;
  if (s_.socket().is_open()) s_.socket().close(ec);
  s_.DropReplay();
  return ec;
}

TlsStream::TlsStream(ReplaySocket s, std::shared_ptr<asio::ssl::context> ctx, Role role)
    : ctx_(std::move(ctx)),
      ssl_(std::move(s), *ctx_),
      role_(role),
      handshake_done_(ssl_.get_executor(), TimePoint::max()) {}

asio::awaitable<ErrorCode> TlsStream::Handshake() {
  switch (state_) {
    case State::Done:
      co_return ErrorCode();
    case State::Failed:
      co_return handshake_ec_;
    case State::Running:
      co_await handshake_done_.async_wait(kTuple);  // ends when the running handshake does
      co_return state_ == State::Done ? ErrorCode() : handshake_ec_;
    case State::NotStarted:
      break;
  }
  state_ = State::Running;
  auto deadline = Earlier(read_deadline_, write_deadline_);
  auto r = co_await Timed(deadline, HandshakeOp(ssl_, role_));
  handshake_ec_ = r.ec;
  state_ = r.ec ? State::Failed : State::Done;
  // Reads go one record per system call without read-ahead. It starts once the handshake is done:
  // before, a client could park a read-ahead buffer's worth of bytes in our memory for the whole
  // handshake time (instead of in the kernel's socket buffers) on every connection it opens.
  if (!r.ec) ssl_.next_layer().EnableReadAhead();
  handshake_done_.cancel();
  co_return r.ec;
}

asio::awaitable<IoResult> TlsStream::ReadSome(asio::mutable_buffer b) {
  if (state_ != State::Done) {
    if (auto ec = co_await Handshake()) co_return IoResult{ec, 0};
  }
  if (read_ec_) co_return IoResult{read_ec_, 0};
  IoResult r = co_await Timed(read_deadline_, ssl_.async_read_some(b, kTuple));
  co_return co_await ReadMore(b, r);
}

asio::awaitable<IoResult> TlsStream::ReadSomeNow(asio::mutable_buffer b) {
  if (state_ != State::Done) co_return co_await ReadSome(b);
  if (read_ec_) co_return IoResult{read_ec_, 0};
  IoResult r = co_await Timed(read_deadline_, ReadNoWait(b));
  if (r.ec == asio::error::would_block) co_return IoResult{r.ec, 0};
  co_return co_await ReadMore(b, r);
}

asio::awaitable<ErrorCode> TlsStream::WaitReadable() {
  if (state_ != State::Done || read_ec_) co_return ErrorCode();
  co_return (co_await Timed(read_deadline_, WaitRead(Socket()))).ec;
}

Operation TlsStream::ReadNoWait(asio::mutable_buffer b) {
  ReplaySocket& next = ssl_.next_layer();
  next.SetNoWait(true);
  auto [ec, n] = co_await ssl_.async_read_some(b, kTuple);
  next.SetNoWait(false);
  co_return std::tuple<ErrorCode, size_t>{ec, n};
}

// A TLS read returns one record. Records already read from the socket are decrypted into the rest
// of the buffer as well, without waiting for more: the layer above then moves many records per
// read and write. An error met on the way is kept for the next read. Such a read may still have
// to write (an answer to the peer's key update), so it keeps to the read deadline too.
asio::awaitable<IoResult> TlsStream::ReadMore(asio::mutable_buffer b, IoResult r) {
  ReplaySocket& next = ssl_.next_layer();
  while (!r.ec && r.n < b.size() && (next.Buffered() > 0 || SSL_pending(native_handle()) > 0)) {
    auto m = co_await Timed(read_deadline_, ReadNoWait(b + r.n));
    r.n += m.n;
    if (m.ec) {
      if (m.ec != asio::error::would_block) read_ec_ = m.ec;
      break;
    }
  }
  co_return r;
}

asio::awaitable<IoResult> TlsStream::Write(asio::const_buffer b) {
  if (state_ != State::Done) {
    if (auto ec = co_await Handshake()) co_return IoResult{ec, 0};
  }
  IoResult r;
  for (;;) {
    auto w = co_await Timed(write_deadline_, asio::async_write(ssl_, b + r.n, kTuple));
    r.n += w.n;
    // A write that had to read (a renegotiation) while a read took only buffered bytes was told
    // to try again: it does.
    if (w.ec != asio::error::would_block) {
      r.ec = w.ec;
      break;
    }
    if (r.n == b.size()) break;
  }
  co_return r;
}

ErrorCode TlsStream::Close() {
  ErrorCode ec;
  if (Socket().is_open()) Socket().close(ec);
  return ec;
}

// Asio's shutdown sends close_notify and then reads until the peer's arrives, which would take
// bytes from under a read still in progress. Marking the peer's close_notify as received for the
// moment the shutdown starts makes OpenSSL finish at once after queueing the alert; the mark is
// taken off before anything else runs, so reads go on as before.
asio::awaitable<ErrorCode> TlsStream::CloseNotify() {
  if (state_ != State::Done) co_return asio::error::not_connected;
  SSL* ssl = native_handle();
  int before = SSL_get_shutdown(ssl);
  if (before & SSL_SENT_SHUTDOWN) co_return ErrorCode();
  struct Wait {
    asio::steady_timer done;
    std::optional<ErrorCode> result;
  };
  auto w = std::make_shared<Wait>(Wait{asio::steady_timer(ssl_.get_executor(), TimePoint::max())});
  SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
  ssl_.async_shutdown([w](ErrorCode ec) {
    w->result = ec;
    w->done.cancel();
  });
  SSL_set_shutdown(ssl, (before & SSL_RECEIVED_SHUTDOWN) | SSL_SENT_SHUTDOWN);
  while (!w->result) co_await w->done.async_wait(kTuple);
  co_return *w->result;
}

std::string RemoteAddress(Stream* s) {
  if (s == nullptr) return {};
  ErrorCode ec;
  auto e = s->Socket().remote_endpoint(ec);
  return ec ? std::string() : EndpointText(e);
}

std::string LocalAddress(Stream* s) {
  if (s == nullptr) return {};
  ErrorCode ec;
  auto e = s->Socket().local_endpoint(ec);
  return ec ? std::string() : EndpointText(e);
}

}  // namespace nk::stream
