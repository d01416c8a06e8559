#include "proxy/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace nk::proxy {
namespace {

namespace asio = boost::asio;
using stream::ErrorCode;
using stream::Stream;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// One user-space copy buffer per direction: four TLS records.
constexpr size_t kCopyBuffer = 64 * 1024;
// Bytes moved into the pipe per splice call, and the pipe's size: four times the default.
constexpr size_t kSpliceChunk = 1 << 20;
constexpr int kPipeSize = 256 * 1024;

// The stream a record wraps, or the stream itself.
Stream* Unwrapped(Stream* c) {
  while (c != nullptr && c->kind() == Stream::Kind::Wrapper) c = c->Inner();
  return c;
}

// TCP underneath, with nothing of its own between the socket and the caller: a plain socket, or a
// replaying connection (which is a TCP connection once its replayed bytes are read).
bool IsTcp(Stream* c) {
  return c != nullptr && (c->kind() == Stream::Kind::Tcp || c->kind() == Stream::Kind::Replay);
}

size_t ReplayPending(Stream* c) {
  return c->kind() == Stream::Kind::Replay ? static_cast<stream::ReplayStream*>(c)->Pending() : 0;
}

bool IsEndOfStream(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// Moves bytes from one TCP socket to another through a pipe, never into user space. The
// descriptors are read afresh after every wait: a socket closed meanwhile shows as -1 (EBADF),
// never as a number some other connection got since.
asio::awaitable<stream::IoResult> SpliceCopy(stream::tcp::socket& from, stream::tcp::socket& to) {
  // splice(2) into a socket the peer reset raises SIGPIPE (it has no MSG_NOSIGNAL): the error is
  // what the copy wants.
  static std::once_flag ignore_pipe;
  std::call_once(ignore_pipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  Pipe p;
  if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) != 0) {
    co_return stream::IoResult{ErrorCode(errno, boost::system::system_category()), 0};
  }
  ::fcntl(p.fd[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works, only slower
  ErrorCode ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) co_return stream::IoResult{ec, 0};
  size_t total = 0, in_pipe = 0;
  for (;;) {
    ssize_t n = ::splice(from.native_handle(), nullptr, p.fd[1], nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0 && in_pipe == 0) co_return stream::IoResult{asio::error::eof, total};
    if (n > 0) {
      in_pipe += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN) {
      co_return stream::IoResult{ErrorCode(errno, boost::system::system_category()), total};
    } else if (n < 0 && in_pipe == 0) {
      auto [wec] = co_await from.async_wait(stream::tcp::socket::wait_read, kTuple);
      if (wec) co_return stream::IoResult{wec, total};
      continue;
    }
    // The pipe holds bytes (or the source ended): pass them all on before reading more.
    while (in_pipe > 0) {
      ssize_t m = ::splice(p.fd[0], nullptr, to.native_handle(), nullptr, in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        in_pipe -= m;
        total += m;
      } else if (m < 0 && errno == EAGAIN) {
        auto [wec] = co_await to.async_wait(stream::tcp::socket::wait_write, kTuple);
        if (wec) co_return stream::IoResult{wec, total};
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else {
        co_return stream::IoResult{
            ErrorCode(m < 0 ? errno : EPIPE, boost::system::system_category()), total};
      }
    }
    if (n == 0) co_return stream::IoResult{asio::error::eof, total};
  }
}

// A copy buffer, held only while bytes flow: a connection waiting for its peer holds none. Each
// thread keeps a few freed ones for the next connection that has bytes.
class CopyBuffer {
 public:
  CopyBuffer() = default;
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer() { Release(); }

  asio::mutable_buffer Take() {
    if (!p_) {
      auto& kept = Kept();
      if (kept.empty()) {
        // Not zeroed: a page is touched only once bytes come.
        p_ = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
      } else {
        p_ = std::move(kept.back());
        kept.pop_back();
      }
    }
    return asio::buffer(p_.get(), kCopyBuffer);
  }
  uint8_t* data() const { return p_.get(); }
  void Release() {
    if (!p_) return;
    if (auto& kept = Kept(); kept.size() < kKeptCopyBuffers) kept.push_back(std::move(p_));
    p_.reset();
  }

 private:
  static constexpr size_t kKeptCopyBuffers = 8;
  static std::vector<std::unique_ptr<uint8_t[]>>& Kept() {
    thread_local std::vector<std::unique_ptr<uint8_t[]>> kept;
    return kept;
  }
  std::unique_ptr<uint8_t[]> p_;
};

std::string Addresses(Stream* c) {
  return "Local: " + stream::LocalAddress(c) + " Remote: " + stream::RemoteAddress(c);
}

// A connection's addresses for the log lines of a splice, read from the socket once: each read is
// a system call, and a splice would otherwise make a dozen per connection.
struct Ends {
  explicit Ends(Stream* c)
      : remote(stream::RemoteAddress(c)),
        text(c != nullptr && c->kind() != Stream::Kind::Wrapper
                 ? "Local: " + stream::LocalAddress(c) + " Remote: " + remote
                 : std::string()) {}
  std::string remote;
  std::string text;  // "Local: ... Remote: ..." (none for a record, which has a label)
};

asio::awaitable<int64_t> CopyData(Stream* dst, Stream* src, std::string from, std::string to);
asio::awaitable<std::string> CloseWrite(Stream* c, const std::string& addresses,
                                        stream::TimePoint deadline = {});
std::string CloseRead(Stream* c, const std::string& addresses);

}  // namespace

std::string RemoteAddr(Stream* c) { return stream::RemoteAddress(c); }
std::string LocalAddr(Stream* c) { return stream::LocalAddress(c); }

std::string QvnLabel(const std::string& client_address, const std::string& server_address) {
  return (client_address.empty() ? "Unknown Client Address" : client_address) + "->" +
         server_address;
}

asio::awaitable<int64_t> copyData(Stream* dst, Stream* src) {
  if (dst == nullptr || src == nullptr) {
    log::Error("PROXY nil arg");
    co_return 0;
  }
  // Taken now: once the splice closes the connections their addresses are gone.
  co_return co_await CopyData(dst, src, RemoteAddr(src), RemoteAddr(dst));
}

namespace {

asio::awaitable<int64_t> CopyData(Stream* dst, Stream* src, std::string from, std::string to) {
  Stream* s = Unwrapped(src);
  Stream* d = Unwrapped(dst);
  // Between two TCP sockets, only what a peek took from the source goes through the buffer; the
  // rest is spliced. The copy through the buffer runs in this frame (a held connection's copy
  // keeps no second one), and the buffer goes back whenever src has nothing to read.
  const bool splice = IsTcp(s) && IsTcp(d);
  stream::IoResult r;
  {
    CopyBuffer buf;
    for (;;) {
      if (splice && ReplayPending(s) == 0) break;
      auto in = co_await src->ReadSomeNow(buf.Take());
      if (in.ec == asio::error::would_block) {
        buf.Release();
        if (auto ec = co_await src->WaitReadable()) {
          r.ec = ec;
          break;
        }
        continue;
      }
      if (in.n > 0) {
        auto w = co_await dst->Write(asio::buffer(buf.data(), in.n));
        r.n += w.n;
        if (w.ec) {
          r.ec = w.ec;
          break;
        }
      }
      if (in.ec) {
        r.ec = in.ec;
        break;
      }
    }
  }
  if (splice && !r.ec) {
    auto k = co_await SpliceCopy(s->Socket(), d->Socket());
    r = stream::IoResult{k.ec, r.n + k.n};
  }
  auto written = static_cast<int64_t>(r.n);
  if (IsEndOfStream(r.ec)) {
    log::Info("PROXY written=%d: %s->%s", written, from, to);
  } else {
    log::Warn("PROXY err %s: written=%d: %s->%s", r.ec.message(), written, from, to);
  }
  co_return written;
}

// A replaying connection is a TCP connection underneath, and is half-closed as one: left open,
// a response that ends with the close would wait for the other side's time-out. A TLS peer that
// does not take the close_notify holds it until `deadline` at most.
asio::awaitable<std::string> CloseWrite(Stream* c, const std::string& addresses,
                                        stream::TimePoint deadline) {
  if (c == nullptr) co_return "nil conn";
  ErrorCode ignored;
  if (c->kind() == Stream::Kind::Wrapper) {
    Stream* in = c->Inner();
    if (IsTcp(in)) {
      in->Socket().shutdown(stream::tcp::socket::shutdown_send, ignored);
      co_return "CloseWrite QVN TCP connection: " + c->Label();
    }
    if (in != nullptr && in->kind() == Stream::Kind::Tls) {
      // Its writer has ended: the alert is the last write.
      if (deadline != stream::TimePoint{}) in->SetWriteDeadline(deadline);
      co_await static_cast<stream::TlsStream*>(in)->CloseNotify();
      co_return "CloseWrite QVN TLS connection: " + c->Label();
    }
    co_return "";
  }
  if (IsTcp(c)) {
    c->Socket().shutdown(stream::tcp::socket::shutdown_send, ignored);
    co_return "CloseWrite TCP connection: " + addresses;
  }
  if (c->kind() == Stream::Kind::Tls) {
    if (deadline != stream::TimePoint{}) c->SetWriteDeadline(deadline);
    co_await static_cast<stream::TlsStream*>(c)->CloseNotify();
    co_return "CloseWrite TLS connection: " + addresses;
  }
  co_return "";
}

std::string CloseRead(Stream* c, const std::string& addresses) {
  ErrorCode ignored;
  if (c != nullptr && c->kind() == Stream::Kind::Wrapper) {
    if (IsTcp(c->Inner())) {
      c->Inner()->Socket().shutdown(stream::tcp::socket::shutdown_receive, ignored);
      return "QVN TCP: " + c->Label();
    }
    return "Noop QVN (TLS?): " + c->Label();
  }
  if (IsTcp(c)) {
    c->Socket().shutdown(stream::tcp::socket::shutdown_receive, ignored);
    return "TCP: " + addresses;
  }
  return "Noop (TLS?): " + addresses;
}

}  // namespace

asio::awaitable<std::string> tcpCloseWrite(Stream* c) {
  const std::string addresses =
      c == nullptr || c->kind() != Stream::Kind::Wrapper ? Addresses(c) : std::string();
  co_return co_await CloseWrite(c, addresses);
}

std::string tcpCloseRead(Stream* c) {
  const std::string addresses =
      c == nullptr || c->kind() != Stream::Kind::Wrapper ? Addresses(c) : std::string();
  return CloseRead(c, addresses);
}

namespace {

constexpr int kToBackend = 0, kToFrontend = 1;
using DoneChannel = asio::experimental::channel<void(ErrorCode, int, int64_t)>;

// The splice from the end of its first direction (which, n: what that one reported; ec, the
// wait's own error) to the close of both streams, once both copies are gone. A frame of its own:
// an idle connection's splice, waiting for its first direction to end, holds none of this.
asio::awaitable<int64_t> FuseRest(Stream* frontend, Stream* backend, FuseLimits limits,
                                  DoneChannel& done, const Ends& front, const Ends& back,
                                  ErrorCode ec1, int first, int64_t n1) {
  auto ex = co_await asio::this_coro::executor;
  using boost::asio::experimental::awaitable_operators::operator||;
  int running = 2;
  int64_t written = 0;
  // The limit on the second direction, from the end of the first; the half-closes keep to it too:
  // a TLS peer that stops reading cannot hold its close_notify (and the splice) past it.
  stream::TimePoint limit{};
  auto ended = [&](int which, int64_t n) -> asio::awaitable<void> {
    running--;
    written += n;
    if (which == kToBackend) {
      log::Info("PROXY Closed frontend read: %s", CloseRead(frontend, front.text));
      log::Info("PROXY Closed backend write: %s", co_await CloseWrite(backend, back.text, limit));
    } else {
      log::Info("PROXY Closed backend read: %s", CloseRead(backend, back.text));
      log::Info("PROXY Closed frontend write: %s",
                co_await CloseWrite(frontend, front.text, limit));
    }
  };

  // A cancellation that came while the half-close ran is only on record here.
  auto cancelled = []() -> asio::awaitable<bool> {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  };
  if (!ec1) {
    limit = stream::Clock::now() + limits.second_direction;
    co_await ended(first, n1);
  }
  if (!ec1 && !co_await cancelled()) {
    asio::steady_timer timer(ex, limit);
    auto second = co_await (done.async_receive(kTuple) || timer.async_wait(kTuple));
    if (second.index() == 1) {
      if (!std::get<0>(std::get<1>(second))) log::Debug("PROXY second done timed out");
    } else if (auto [ec2, which, n2] = std::get<0>(second); !ec2) {
      co_await ended(which, n2);
      log::Debug("PROXY received second done");
    }
  }
  frontend->Close();
  backend->Close();
  log::Info("PROXY Closed frontend and backend: written=%d", written);
  // The close ends a direction still running; it must be gone before the streams may go.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  for (; running > 0; running--) co_await done.async_receive(kTuple);
  co_return written;
}

}  // namespace

asio::awaitable<int64_t> fuse(Stream* frontend, Stream* backend, FuseLimits limits) {
  if (frontend == nullptr || backend == nullptr) {
    log::Error("PROXY nil arg");
    co_return 0;
  }
  // A caller's cancellation cuts the splice like the limit does; it must not throw out of here
  // while the copies still use the streams and this frame.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  // Each direction reports (which, bytes) once; room for both, so a copy never waits.
  DoneChannel done(ex, 2);
  auto report = [&done](int which) {
    return [&done, which](std::exception_ptr, int64_t n) { done.try_send(ErrorCode(), which, n); };
  };
  const Ends front(frontend), back(backend);
  asio::co_spawn(ex, CopyData(backend, frontend, front.remote, back.remote), report(kToBackend));
  asio::co_spawn(ex, CopyData(frontend, backend, back.remote, front.remote), report(kToFrontend));
  auto [ec1, first, n1] = co_await done.async_receive(kTuple);
  co_return co_await FuseRest(frontend, backend, limits, done, front, back, ec1, first, n1);
}

}  // namespace nk::proxy
