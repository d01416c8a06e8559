#include "proxy/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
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

// A pipe for splice(2), taken for one run of bytes and given back when the run ends with the pipe
// empty: a connection whose peers are silent holds none. Each thread keeps a few for the next run.
class Pipe {
 public:
  Pipe() {
    auto& kept = Kept();
    if (!kept.empty()) {
      fd_[0] = kept.back().first;
      fd_[1] = kept.back().second;
      kept.pop_back();
      return;
    }
    if (::pipe2(fd_, O_NONBLOCK | O_CLOEXEC) != 0) {
      err_ = errno;
      fd_[0] = fd_[1] = -1;
      return;
    }
    ::fcntl(fd_[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works, only slower
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (fd_[0] < 0) return;
    if (auto& kept = Kept(); empty_ && kept.size() < kKeptPipes) {
      kept.emplace_back(fd_[0], fd_[1]);
      return;
    }
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  int err() const { return err_; }
  int in() const { return fd_[1]; }
  int out() const { return fd_[0]; }
  // The pipe holds nothing: only then may a later run take it.
  void SetEmpty() { empty_ = true; }

 private:
  static constexpr size_t kKeptPipes = 8;
  // The thread's kept pipes, closed when the thread ends.
  struct KeptPipes : std::vector<std::pair<int, int>> {
    ~KeptPipes() {
      for (const auto& [out, in] : *this) {
        ::close(out);
        ::close(in);
      }
    }
  };
  static KeptPipes& Kept() {
    thread_local KeptPipes kept;
    return kept;
  }
  int fd_[2] = {-1, -1};
  int err_ = 0;
  bool empty_ = false;
};

// Moves bytes from one TCP socket to another through a pipe, never into user space. The
// descriptors are read afresh after every wait: a socket closed meanwhile shows as -1 (EBADF),
// never as a number some other connection got since. With `idle` set, a source with nothing to
// read ends the run with would_block (the pipe then empty) instead of being waited for.
asio::awaitable<stream::IoResult> SpliceCopy(stream::tcp::socket& from, stream::tcp::socket& to,
                                             bool idle = false) {
  // splice(2) into a socket the peer reset raises SIGPIPE (it has no MSG_NOSIGNAL): the error is
  // what the copy wants.
  static std::once_flag ignore_pipe;
  std::call_once(ignore_pipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  Pipe p;
  if (p.err() != 0)
    co_return stream::IoResult{ErrorCode(p.err(), boost::system::system_category()), 0};
  ErrorCode ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) co_return stream::IoResult{ec, 0};
  size_t total = 0, in_pipe = 0;
  for (;;) {
    ssize_t n = ::splice(from.native_handle(), nullptr, p.in(), nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0 && in_pipe == 0) {
      p.SetEmpty();
      co_return stream::IoResult{asio::error::eof, total};
    }
    if (n > 0) {
      in_pipe += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN) {
      co_return stream::IoResult{ErrorCode(errno, boost::system::system_category()), total};
    } else if (n < 0 && in_pipe == 0) {
      if (idle) {
        p.SetEmpty();
        co_return stream::IoResult{asio::error::would_block, total};
      }
      auto [wec] = co_await from.async_wait(stream::tcp::socket::wait_read, kTuple);
      if (wec) co_return stream::IoResult{wec, total};
      continue;
    }
    // The pipe holds bytes (or the source ended): pass them all on before reading more.
    while (in_pipe > 0) {
      ssize_t m = ::splice(p.out(), nullptr, to.native_handle(), nullptr, in_pipe,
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
    if (n == 0) {
      p.SetEmpty();
      co_return stream::IoResult{asio::error::eof, total};
    }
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

  // kCopyBuffer bytes, starting at `at` within a page (the destination's Stream::WriteOffset;
  // -1: anywhere).
  asio::mutable_buffer Take(int at = -1) {
    if (!p_) {
      auto& kept = Kept();
      if (kept.empty()) {
        // Not zeroed: a page is touched only once bytes come.
        p_ = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer + kPage);
      } else {
        p_ = std::move(kept.back());
        kept.pop_back();
      }
    }
    const auto start = reinterpret_cast<uintptr_t>(p_.get());
    data_ = p_.get() + (at < 0 ? 0 : (uintptr_t(at) + kPage - start % kPage) % kPage);
    return asio::buffer(data_, kCopyBuffer);
  }
  uint8_t* data() const { return data_; }
  void Release() {
    if (!p_) return;
    if (auto& kept = Kept(); kept.size() < kKeptCopyBuffers) kept.push_back(std::move(p_));
    p_.reset();
    data_ = nullptr;
  }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kKeptCopyBuffers = 8;
  static std::vector<std::unique_ptr<uint8_t[]>>& Kept() {
    thread_local std::vector<std::unique_ptr<uint8_t[]>> kept;
    return kept;
  }
  std::unique_ptr<uint8_t[]> p_;
  uint8_t* data_ = nullptr;  // where the bytes start in p_
};

std::string Addresses(Stream* c) {
  return "Local: " + stream::LocalAddress(c) + " Remote: " + stream::RemoteAddress(c);
}

// A connection's addresses for the log lines of a splice. The socket is asked once, at the start
// (each ask is a system call, and a splice would otherwise make a dozen per connection; once the
// splice closes the connections their addresses are gone); what it answered is kept as an
// address and port (the proxy's connections are IPv4) and written out only when a line is.
// Addresses the stream was given stay on it.
class Ends {
 public:
  explicit Ends(Stream* c) {
    if (c == nullptr) return;
    ErrorCode ec;
    if (KnownRemote(c).empty()) {
      const auto e = c->Socket().remote_endpoint(ec);
      if (!ec) remote_ = e;
    }
    if (c->kind() != Stream::Kind::Wrapper && Known(c, &stream::Endpoints::local).empty()) {
      const auto e = c->Socket().local_endpoint(ec);
      if (!ec) local_ = e;
    }
  }
  // As stream::RemoteAddress answered at the start; `c` is the stream these were taken of.
  std::string Remote(Stream* c) const {
    if (std::string k = KnownRemote(c); !k.empty()) return k;
    return remote_.Text();
  }
  // "Local: ... Remote: ..." (none for a record, which has a label).
  std::string Text(Stream* c) const {
    if (c == nullptr || c->kind() == Stream::Kind::Wrapper) return {};
    std::string local = Known(c, &stream::Endpoints::local);
    if (local.empty()) local = local_.Text();
    return "Local: " + local + " Remote: " + Remote(c);
  }

 private:
  static std::string Known(Stream* c, stream::KnownAddr stream::Endpoints::*which) {
    for (Stream* s = c; s != nullptr; s = s->Inner())
      if (!(s->Known().*which).empty()) return (s->Known().*which).Text();
    return {};
  }
  static std::string KnownRemote(Stream* c) { return Known(c, &stream::Endpoints::remote); }

  stream::KnownAddr local_, remote_;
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
      auto in = co_await src->ReadSomeNow(buf.Take(dst->WriteOffset()));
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

// Whether a TCP stream has read the peer's end: its receive side is shut already (the kernel
// marks it so with the peer's FIN), and shutting it again is a system call that changes nothing.
bool ReadEnded(Stream* c) {
  switch (c->kind()) {
    case Stream::Kind::Tcp:
      return static_cast<stream::TcpStream*>(c)->AtEof();
    case Stream::Kind::Replay:
      return static_cast<stream::ReplayStream*>(c)->AtEof();
    default:
      return false;
  }
}

void ShutdownReceive(Stream* c) {
  if (ReadEnded(c)) return;
  ErrorCode ignored;
  c->Socket().shutdown(stream::tcp::socket::shutdown_receive, ignored);
}

std::string CloseRead(Stream* c, const std::string& addresses) {
  if (c != nullptr && c->kind() == Stream::Kind::Wrapper) {
    if (IsTcp(c->Inner())) {
      ShutdownReceive(c->Inner());
      return "QVN TCP: " + c->Label();
    }
    return "Noop QVN (TLS?): " + c->Label();
  }
  if (IsTcp(c)) {
    ShutdownReceive(c);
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

// One carried connection: both directions' state on one record, driven by completion handlers. A
// direction whose source is silent waits on its socket with no frame and no buffer (the record and
// one wait per direction are all an idle connection holds); a run of bytes takes a copy buffer, or
// a pipe between two TCP sockets, in a frame that ends when the source has nothing more to give.
// From the end of the first direction to the close of both streams the splice runs in a frame
// (Rest) again: the half-closes, the limit on the second direction and the wait for both copies.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  using Handler = asio::any_completion_handler<void(int64_t)>;

  Relay(Stream* frontend, Stream* backend, FuseLimits limits, Handler h)
      : frontend_(frontend),
        backend_(backend),
        limits_(limits),
        front_(frontend),
        back_(backend),
        handler_(std::move(h)) {}

  void Start() {
    // A caller's cancellation cuts the splice like the limit does.
    if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected()) {
      slot.assign([w = weak_from_this()](asio::cancellation_type) {
        if (auto self = w.lock()) self->Cancel();
      });
    }
    Run(kToBackend);
    Run(kToFrontend);
  }

 private:
  struct Dir {
    int64_t written = 0;
  };
  struct RunEnd {
    ErrorCode ec;  // would_block: the source is silent and waits on its socket
  };

  Dir& D(int which) { return which == kToBackend ? to_backend_ : to_frontend_; }
  Stream* Src(int which) const { return which == kToBackend ? frontend_ : backend_; }
  Stream* Dst(int which) const { return which == kToBackend ? backend_ : frontend_; }

  // A run of bytes in one direction, until its source is silent or the direction ends.
  static asio::awaitable<RunEnd> Copy(Relay* r, int which) {
    Dir& d = r->D(which);
    Stream* const src = r->Src(which);
    Stream* const dst = r->Dst(which);
    Stream* s = Unwrapped(src);
    Stream* t = Unwrapped(dst);
    // TCP at both ends: the bytes go through a pipe.
    const bool splice = IsTcp(s) && IsTcp(t);
    const bool idle = src->ReadableIsSocket();
    {
      CopyBuffer buf;
      for (;;) {
        if (splice && ReplayPending(s) == 0) break;
        auto in = co_await src->ReadSomeNow(buf.Take(dst->WriteOffset()));
        if (in.ec == asio::error::would_block) {
          buf.Release();
          if (idle) co_return RunEnd{in.ec};
          if (auto ec = co_await src->WaitReadable()) co_return RunEnd{ec};
          continue;
        }
        // The read took all the source had: after passing it on, the direction waits for the
        // socket instead of reading it again for nothing.
        const bool drained = idle && in.n > 0 && !in.ec && src->Drained();
        if (in.n > 0) {
          auto w = co_await dst->Write(asio::buffer(buf.data(), in.n));
          d.written += static_cast<int64_t>(w.n);
          if (w.ec) co_return RunEnd{w.ec};
        }
        if (in.ec) co_return RunEnd{in.ec};
        if (drained) co_return RunEnd{asio::error::would_block};
      }
    }
    auto k = co_await SpliceCopy(s->Socket(), t->Socket(), true);
    d.written += static_cast<int64_t>(k.n);
    co_return RunEnd{k.ec};
  }

  void Run(int which) {
    asio::co_spawn(ex(), Copy(this, which),
                   [self = shared_from_this(), which](std::exception_ptr e, RunEnd r) {
                     if (e) r.ec = asio::error::fault;
                     if (r.ec == asio::error::would_block)
                       self->Wait(which);
                     else
                       self->Ended(which, r.ec);
                   });
  }

  // How a silent direction resumes once its source has bytes or ends: on the socket's own
  // executor (the connection's loop; a handler with an executor of its own would make the wait
  // keep both), in a block of the wait's own size.
  template <int Which>
  struct Resumed {
    std::shared_ptr<Relay> self;

    using allocator_type = stream::ExactAllocator<>;
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()(const ErrorCode& ec) {
      if (ec)
        self->Ended(Which, ec);
      else
        self->Run(Which);
    }
  };

  // The source is silent: a wait on its socket, with no frame, until it has bytes or ends.
  void Wait(int which) {
    auto& socket = Src(which)->Socket();
    if (which == kToBackend)
      socket.async_wait(stream::tcp::socket::wait_read, Resumed<kToBackend>{shared_from_this()});
    else
      socket.async_wait(stream::tcp::socket::wait_read, Resumed<kToFrontend>{shared_from_this()});
  }

  void Ended(int which, const ErrorCode& ec) {
    const Dir& d = D(which);
    const std::string front = front_.Remote(frontend_), back = back_.Remote(backend_);
    const std::string& from = which == kToBackend ? front : back;
    const std::string& to = which == kToBackend ? back : front;
    if (IsEndOfStream(ec)) {
      log::Info("PROXY written=%d: %s->%s", d.written, from, to);
    } else {
      log::Warn("PROXY err %s: written=%d: %s->%s", ec.message(), d.written, from, to);
    }
    if (rest_) {
      rest_->done.try_send(ErrorCode(), which, d.written);
      return;
    }
    StartRest(ErrorCode(), which, d.written);
  }

  void Cancel() {
    if (!rest_) {
      StartRest(asio::error::operation_aborted, 0, 0);
      return;
    }
    rest_->cancel.emit(asio::cancellation_type::terminal);
  }

  void StartRest(ErrorCode ec1, int first, int64_t n1) {
    rest_ = std::make_unique<RestState>(ex());
    asio::co_spawn(
        ex(), Rest(shared_from_this(), ec1, first, n1),
        asio::bind_cancellation_slot(
            rest_->cancel.slot(), [self = shared_from_this()](std::exception_ptr, int64_t written) {
              self->Finish(written);
            }));
  }

  void Finish(int64_t written) {
    if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected())
      slot.clear();
    asio::post(ex(), asio::append(std::move(handler_), written));
  }

  // From the end of the first direction (which, n1: what that one reported; ec1: a cancellation
  // before any direction ended) to the close of both streams, once both copies are gone.
  static asio::awaitable<int64_t> Rest(std::shared_ptr<Relay> self, ErrorCode ec1, int first,
                                       int64_t n1) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Relay& r = *self;
    Stream* frontend = r.frontend_;
    Stream* backend = r.backend_;
    DoneChannel& done = r.rest_->done;
    using boost::asio::experimental::awaitable_operators::operator||;
    int running = 2;
    int64_t written = 0;
    // The limit on the second direction, from the end of the first; the half-closes keep to it
    // too: a TLS peer that stops reading cannot hold its close_notify (and the splice) past it.
    stream::TimePoint limit{};
    auto ended = [&](int which, int64_t n) -> asio::awaitable<void> {
      running--;
      written += n;
      if (which == kToBackend) {
        log::Info("PROXY Closed frontend read: %s", CloseRead(frontend, r.front_.Text(frontend)));
        log::Info("PROXY Closed backend write: %s",
                  co_await CloseWrite(backend, r.back_.Text(backend), limit));
      } else {
        log::Info("PROXY Closed backend read: %s", CloseRead(backend, r.back_.Text(backend)));
        log::Info("PROXY Closed frontend write: %s",
                  co_await CloseWrite(frontend, r.front_.Text(frontend), limit));
      }
    };
    // A cancellation that came while the half-close ran is only on record here.
    auto cancelled = []() -> asio::awaitable<bool> {
      auto state = co_await asio::this_coro::cancellation_state;
      co_return state.cancelled() != asio::cancellation_type::none;
    };
    if (!ec1) {
      limit = stream::Clock::now() + r.limits_.second_direction;
      co_await ended(first, n1);
    }
    if (!ec1 && !co_await cancelled()) {
      asio::steady_timer timer(r.ex(), limit);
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

  // The connection's own loop: the frontend's socket lives as long as the splice (the caller keeps
  // the streams until the completion), so it is asked rather than kept.
  asio::any_io_executor ex() const { return frontend_->get_executor(); }

  Stream* const frontend_;
  Stream* const backend_;
  const FuseLimits limits_;
  const Ends front_, back_;
  Dir to_backend_, to_frontend_;
  Handler handler_;
  // Made when the first direction ends (or the caller cancels): the directions' ends from then on,
  // and the caller's cancellation of the rest.
  struct RestState {
    explicit RestState(const asio::any_io_executor& ex) : done(ex, 2) {}
    DoneChannel done;
    asio::cancellation_signal cancel;
  };
  std::unique_ptr<RestState> rest_;
};

// Held by make_shared: with the shared count's 16 bytes a carried connection's relay takes the
// allocator's 128-byte class.
static_assert(sizeof(Relay) <= 112);

}  // namespace

asio::awaitable<int64_t> fuse(Stream* frontend, Stream* backend, FuseLimits limits) {
  if (frontend == nullptr || backend == nullptr) {
    log::Error("PROXY nil arg");
    return []() -> asio::awaitable<int64_t> { co_return 0; }();
  }
  return asio::async_initiate<decltype(asio::use_awaitable), void(int64_t)>(
      [frontend, backend, limits](auto handler) {
        std::make_shared<Relay>(frontend, backend, limits, std::move(handler))->Start();
      },
      asio::use_awaitable);
}

void StartFuse(Stream* frontend, Stream* backend, asio::any_completion_handler<void(int64_t)> done,
               FuseLimits limits) {
  if (frontend == nullptr || backend == nullptr) {
    log::Error("PROXY nil arg");
    std::move(done)(int64_t(0));
    return;
  }
  std::make_shared<Relay>(frontend, backend, limits, std::move(done))->Start();
}

}  // namespace nk::proxy
