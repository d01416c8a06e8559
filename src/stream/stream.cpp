#include "stream/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace nk::stream {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Every process that runs TLS sessions over this library keeps their session objects in slots of
// their size: set up as the library is loaded, before the program's own static objects (any of
// which may start OpenSSL, and OpenSSL takes no allocator once it has allocated).
[[gnu::constructor(101)]] void SetUpTlsSlots() { InstallTlsSlots(); }

std::string IPv4PortString(uint32_t ip, uint16_t port) {
  char b[kIPv4PortTextMax];
  return std::string(b, IPv4PortText(ip, port, b));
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

// recv or send without waiting: would_block when the socket is not ready, eof at its end.
template <class Call>
size_t NoWait(Call call, ErrorCode& ec) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = (errno == EAGAIN || errno == EWOULDBLOCK)
             ? ErrorCode(asio::error::would_block)
             : ErrorCode(errno, asio::error::get_system_category());
    return 0;
  }
}

size_t RecvNoWait(int fd, asio::mutable_buffer b, ErrorCode& ec) {
  size_t n = NoWait([&] { return ::recv(fd, b.data(), b.size(), MSG_DONTWAIT); }, ec);
  if (!ec && n == 0 && b.size() > 0) ec = asio::error::eof;
  return n;
}

// Waits until the socket has bytes or has ended. Asio re-arms the descriptor for a wait, so bytes
// that came before it still end it.
Operation WaitRead(tcp::socket& s) {
  auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
  co_return std::tuple<ErrorCode, size_t>{ec, 0};
}

Operation WaitOn(tcp::socket& s, TlsSocket::Want want) {
  auto [ec] = co_await s.async_wait(
      want == TlsSocket::Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write, kTuple);
  co_return std::tuple<ErrorCode, size_t>{ec, 0};
}

bool Expired(TimePoint deadline) { return deadline != TimePoint{} && Clock::now() >= deadline; }

// The BIO under every TlsSocket: its data is the TlsSocket.
BIO_METHOD* SocketBioMethod(int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nk socket");
  BIO_meth_set_read(m, read);
  BIO_meth_set_write(m, write);
  // OpenSSL flushes after writing a flight of records; nothing is held back here.
  BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH; });
  BIO_meth_set_create(m, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  return m;
}

}  // namespace

ErrorCode OpenNonBlocking(tcp::socket& s) {
  ErrorCode ec;
  s.open(tcp::v4(), ec);
  // Asio would make it non-blocking at its first operation anyway: the same one call, earlier.
  if (!ec) s.native_non_blocking(true, ec);
  if (ec && s.is_open()) {
    ErrorCode ignored;
    s.close(ignored);
  }
  return ec;
}

asio::awaitable<ErrorCode> Connect(tcp::socket& s, const tcp::endpoint& to) {
  // An interrupted connect goes on in the background, as one in progress does (calling it again
  // would only say it is under way).
  if (::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0)
    co_return ErrorCode();
  if (errno != EINPROGRESS && errno != EINTR)
    co_return ErrorCode(errno, asio::error::get_system_category());
  auto [ec] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
  if (ec) co_return ec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    co_return ErrorCode(errno, asio::error::get_system_category());
  co_return err ? ErrorCode(err, asio::error::get_system_category()) : ErrorCode();
}

// Written directly, the text inet_ntop and to_string give: the C library's inet_ntop formats each
// byte through sprintf (some 1,800 instructions an address), and each host writes about sixteen
// per proxied connection.
size_t IPv4PortText(uint32_t ip, uint16_t port, char* out) {
  char* p = out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned v = (ip >> shift) & 0xff;
    if (v >= 100) *p++ = char('0' + v / 100);
    if (v >= 10) *p++ = char('0' + v / 10 % 10);
    *p++ = char('0' + v % 10);
    *p++ = shift ? '.' : ':';
  }
  return size_t(std::to_chars(p, out + kIPv4PortTextMax, port).ptr - out);
}

std::string EndpointText(const tcp::endpoint& e) {
  if (e.address().is_v4()) return IPv4PortString(e.address().to_v4().to_uint(), e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::string EndpointText(const sockaddr_in& a) {
  return IPv4PortString(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
}

// A backend's stream, one per held connection, in the allocator's 128-byte class.
static_assert(sizeof(TcpStream) <= 128);
// A client's TLS stream, one per held connection on either host, in the 256-byte class.
static_assert(sizeof(TlsStream) <= 256);

KnownAddr::KnownAddr(const tcp::endpoint& e) {
  if (!e.address().is_v4()) return;
  ip_ = e.address().to_v4().to_uint();
  port_ = e.port();
  set_ = true;
}

KnownAddr::KnownAddr(const sockaddr_in& a)
    : ip_(ntohl(a.sin_addr.s_addr)), port_(ntohs(a.sin_port)), set_(a.sin_family == AF_INET) {}

KnownAddr::KnownAddr(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return;
  ErrorCode ec;
  const auto ip = asio::ip::make_address_v4(text.substr(0, colon), ec);
  const std::string_view port = text.substr(colon + 1);
  unsigned n = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec || port.empty() || err != std::errc() || end != port.data() + port.size() || n > 65535)
    return;
  ip_ = ip.to_uint();
  port_ = uint16_t(n);
  set_ = true;
}

std::string KnownAddr::Text() const {
  return set_ ? IPv4PortString(ip_, port_) : std::string();
}

size_t ReplaySocket::ReadNow(asio::mutable_buffer b, ErrorCode& ec) {
  ec = {};
  if (b.size() == 0) return 0;
  if (size_t n = CopyOut(b)) return n;
  if (eof_) {
    ec = asio::error::eof;
    return 0;
  }
  if (!read_ahead_) {
    size_t n = RecvNoWait(socket_.native_handle(), b, ec);
    NoteRead(b.size(), n, ec);
    if (ec == asio::error::eof) eof_ = true;
    return n;
  }
  // The buffer is given back when the socket has nothing and once drained: a connection waiting
  // for its peer holds none. The bytes start at the caller's place in a page: the copy out to it
  // (OpenSSL's record buffer) then has both ends alike, where a destination a few bytes past its
  // source runs many times slower on some processors.
  Fill(uint32_t(reinterpret_cast<uintptr_t>(b.data()) % 4096), ec);
  return CopyOut(b);
}

size_t ReplaySocket::Fill(uint32_t at, ErrorCode& ec) {
  constexpr size_t kPage = 4096;
  ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead + kPage);
  at = uint32_t((at + kPage - reinterpret_cast<uintptr_t>(ahead_.get()) % kPage) % kPage);
  ahead_pos_ = at;
  ahead_len_ = at + uint32_t(RecvNoWait(socket_.native_handle(),
                                        asio::buffer(ahead_.get() + at, kReadAhead), ec));
  NoteRead(kReadAhead, ahead_len_ - at, ec);
  if (ec == asio::error::eof) eof_ = true;
  if (ahead_len_ == at) {
    ahead_.reset();
    ahead_pos_ = ahead_len_ = 0;
  }
  return Buffered();
}

TlsSocket::TlsSocket(ReplaySocket s, asio::ssl::context& ctx, Role role)
    : next_(std::move(s)), ssl_(SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) {
    throw boost::system::system_error(
        ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  }
  static BIO_METHOD* const method = SocketBioMethod(&TlsSocket::BioRead, &TlsSocket::BioWrite);
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // AUTO_RETRY: a read goes on past records without application data (session tickets, key
  // updates) by itself, so a read that asks for the socket has read all it had.
  SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read-ahead: OpenSSL asks the BIO for as much as its record buffer holds, not for a record's
  // header and then its body, so a flight of records costs one read. What it took and has not yet
  // decrypted stays in that buffer: SSL_has_pending, not SSL_pending, tells whether any is there.
  SSL_set_read_ahead(ssl_, 1);
  if (role == Role::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

int TlsSocket::BioRead(BIO* bio, char* out, int len) {
  auto* t = static_cast<TlsSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (t->input_left_ == 0) {
    t->turn_ = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  ReplaySocket& next = t->next_;
  if (t->answered_ && next.Pending() == 0 && next.Buffered() == 0 && t->CallDrainedSocket()) {
    BIO_set_retry_read(bio);  // the call waits for the socket (see HandshakeStep)
    return -1;
  }
  ErrorCode ec;
  // The first read of a call that began with OpenSSL's record buffer empty goes to that buffer's
  // start: where the next such call's bytes are best read to (continuations land further in).
  if (t->fresh_) {
    t->record_at_ = uint16_t(reinterpret_cast<uintptr_t>(out) % 4096);
    t->fresh_ = false;
  }
  const size_t want = std::min(static_cast<size_t>(len), static_cast<size_t>(t->input_left_));
  const size_t n = t->next_.ReadNow(asio::buffer(out, want), ec);
  t->input_left_ -= uint32_t(n);
  t->answered_ = false;
  if (n > 0) return static_cast<int>(n);
  if (ec == asio::error::would_block) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (ec == asio::error::eof) return 0;
  t->io_ec_ = ec;
  return -1;
}

int TlsSocket::BioWrite(BIO* bio, const char* in, int len) {
  auto* t = static_cast<TlsSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int fd = t->next_.socket().native_handle();
  ErrorCode ec;
  t->NoteRecord(in, len);
  const size_t n = NoWait(
      [&] { return ::send(fd, in, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL); }, ec);
  if (!ec) {
    t->answered_ = true;
    return static_cast<int>(n);
  }
  if (ec == asio::error::would_block) {
    BIO_set_retry_write(bio);
    return -1;
  }
  t->io_ec_ = ec;
  return -1;
}

void TlsSocket::NoteRecord(const char* in, int len) {
  // One whole application-data record, from its header on (not the rest of one sent in part).
  constexpr int kHeader = 5;
  const auto* h = reinterpret_cast<const uint8_t*>(in);
  if (len <= kHeader || h[0] != SSL3_RT_APPLICATION_DATA || (h[3] << 8 | h[4]) != len - kHeader)
    return;
  // TLS 1.2's AES-GCM records carry their nonce's explicit part ahead of the payload.
  size_t nonce = 0;
  if (SSL_version(ssl_) <= TLS1_2_VERSION) {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    const int nid = c != nullptr ? SSL_CIPHER_get_cipher_nid(c) : NID_undef;
    if (nid == NID_aes_128_gcm || nid == NID_aes_256_gcm) nonce = EVP_GCM_TLS_EXPLICIT_IV_LEN;
  }
  payload_at_ = uint16_t((reinterpret_cast<uintptr_t>(in) + kHeader + nonce) % 4096 + 1);
}

void TlsSocket::BeforeCall(bool sameShare) {
  // The thread's error queue must be empty for the call's result to be read. Clearing an empty
  // queue still frees each of its sixteen entries' two texts, one call of the allocator each: it is
  // cleared only when it holds something. (An entry without a code at its front would hide the
  // ones behind it from the peek; OpenSSL completes every entry it makes, and we make none.)
  if (ERR_peek_error() != 0) ERR_clear_error();
  io_ec_ = {};
  if (!sameShare) {
    input_left_ = kTurnInput;
    call_reads_ = next_.SocketReads();
    answered_ = false;
  }
  turn_ = false;
}

TlsSocket::Step TlsSocket::Result(int r) {
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return {{}, 0, turn_ ? Want::Turn : Want::Read};
    case SSL_ERROR_WANT_WRITE:
      return {{}, 0, Want::Write};
    case SSL_ERROR_ZERO_RETURN:
      return {asio::error::eof};
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      ERR_clear_error();  // nothing of this connection's is left for another one's to report
      if (io_ec_) return {io_ec_};
      // The connection ended: an end of stream after the peer's close_notify, a truncated stream
      // before it.
      if (next_.AtEof() && (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return {asio::error::eof};
        return {asio::ssl::error::stream_truncated};
      }
      if (e != 0) return {ErrorCode(static_cast<int>(e), asio::error::get_ssl_category())};
      return {asio::ssl::error::unspecified_system_error};
    }
    default:
      return {asio::ssl::error::unexpected_result};
  }
}

TlsSocket::Step TlsSocket::HandshakeStep() {
  BeforeCall();
  const int r = SSL_do_handshake(ssl_);
  return r == 1 ? Step{} : Result(r);
}

TlsSocket::Step TlsSocket::ReadStep(asio::mutable_buffer b, bool more) {
  if (b.size() == 0) return {};
  BeforeCall(more);
  // With nothing held above the socket, the call's first step would be a read of the socket:
  // made here, so that a socket with nothing to read costs no call into OpenSSL (the end of
  // every burst asks once more). The bytes go to the read-ahead buffer, where the call finds
  // them; this read counts as the call's own.
  // Only between records of a finished handshake with none to come: a read that owes the peer a
  // handshake message (a TLS 1.2 server's renegotiation, under way or put off behind data) sends it
  // before it reads, and a session that ended or failed answers at once, not once the socket turns
  // readable.
  if (!more && next_.ReadsAhead() && next_.Pending() == 0 && next_.Buffered() == 0 &&
      !next_.AtEof() && SSL_has_pending(ssl_) == 0 && SSL_is_init_finished(ssl_) &&
      !(SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) && !SSL_renegotiate_pending(ssl_)) {
    ErrorCode ec;
    next_.Fill(record_at_, ec);
    if (ec == asio::error::would_block) return {{}, 0, Want::Read};
    if (ec && ec != asio::error::eof) return {ec};
    fresh_ = true;
  }
  size_t n = 0;
  const int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
  return r == 1 ? Step{{}, n} : Result(r);
}

TlsSocket::Step TlsSocket::WriteStep(asio::const_buffer b) {
  if (b.size() == 0) return {};
  BeforeCall();
  size_t n = 0;
  const int r = SSL_write_ex(ssl_, b.data(), b.size(), &n);
  return r == 1 ? Step{{}, n} : Result(r);
}

// SSL_shutdown would read on to the peer's close_notify, taking bytes from under a read in
// progress. Marking the peer's alert as received for the call makes it only send ours (or finish
// sending it); the mark is taken off again at once, so reads go on as before.
TlsSocket::Step TlsSocket::ShutdownStep() {
  const int before = SSL_get_shutdown(ssl_);
  SSL_set_shutdown(ssl_, before | SSL_RECEIVED_SHUTDOWN);
  BeforeCall();
  const int r = SSL_shutdown(ssl_);
  const Step s = r >= 0 ? Step{} : Result(r);
  SSL_set_shutdown(
      ssl_, (SSL_get_shutdown(ssl_) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
  return s;
}

namespace {

// Timed's work under a deadline, in a frame of its own: Timed without one (every idle
// connection's wait) then keeps no room for the timer and the group on its frame.
asio::awaitable<IoResult> Until(TimePoint deadline, Operation op) {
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

}  // namespace

asio::awaitable<IoResult> Timed(TimePoint deadline, Operation op) {
  if (deadline != TimePoint{}) co_return co_await Until(deadline, std::move(op));
  auto [ec, n] = co_await std::move(op);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer b) {
  drained_ = false;
  if (eof_) co_return IoResult{asio::error::eof, 0};
  auto r = co_await Timed(read_deadline_, socket_.async_read_some(b, kTuple));
  if (r.ec == asio::error::eof) eof_ = true;
  co_return r;
}

asio::awaitable<IoResult> TcpStream::ReadSomeNow(asio::mutable_buffer b) {
  drained_ = false;
  if (eof_) co_return IoResult{asio::error::eof, 0};
  auto r = RecvNow(socket_, b, read_deadline_);
  drained_ = !r.ec && r.n > 0 && r.n < b.size();
  if (r.ec == asio::error::eof) eof_ = true;
  co_return r;
}

asio::awaitable<ErrorCode> TcpStream::WaitReadable() {
  if (eof_) co_return ErrorCode();
  if (read_deadline_ != TimePoint{})
    co_return (co_await Until(read_deadline_, WaitRead(socket_))).ec;
  // Without a deadline the wait is made here: an idle reader holds no frame beyond this one.
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
  co_return ec;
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
  drained_ = false;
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
  drained_ = !r.ec && r.n > 0 && r.n < b.size();
  if (r.ec == asio::error::eof) s_.MarkEof();
  co_return r;
}

asio::awaitable<ErrorCode> ReplayStream::WaitReadable() {
  if (s_.Pending() > 0 || s_.AtEof()) co_return ErrorCode();
  if (read_deadline_ != TimePoint{})
    co_return (co_await Until(read_deadline_, WaitRead(s_.socket()))).ec;
  // Without a deadline the wait is made here: an idle reader holds no frame beyond this one.
  auto [ec] = co_await s_.socket().async_wait(tcp::socket::wait_read, kTuple);
  co_return ec;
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

TlsStream::TlsStream(ReplaySocket s, std::shared_ptr<asio::ssl::context> ctx, Role role,
                     Endpoints known)
    : Stream(std::move(known)), ssl_(std::move(s), *ctx, role) {}

template <class Fn>
asio::awaitable<IoResult> TlsStream::Drive(TimePoint deadline, Fn step) {
  for (;;) {
    if (Expired(deadline)) co_return IoResult{asio::error::timed_out, 0};
    const TlsSocket::Step s = step();
    if (s.want == TlsSocket::Want::Nothing) co_return IoResult{s.ec, s.n};
    if (auto ec = co_await WaitFor(deadline, s.want)) co_return IoResult{ec, 0};
  }
}

asio::awaitable<ErrorCode> TlsStream::WaitFor(TimePoint deadline, TlsSocket::Want want) {
  if (want == TlsSocket::Want::Turn) {
    co_await asio::post(ssl_.get_executor(), asio::use_awaitable);
    co_return ErrorCode();
  }
  co_return (co_await Timed(deadline, WaitOn(Socket(), want))).ec;
}

// Nothing but the handshake waits on the socket while it runs (a second caller waits for its end,
// and reads and writes begin after it), so the deadline's timer may cancel whatever waits there:
// one timer for the whole handshake, instead of one armed and taken off again (each time the
// loop's earliest, a timerfd_settime) with a group of two operations for every flight waited for.
asio::awaitable<IoResult> TlsStream::DriveHandshake(TimePoint deadline) {
  auto step = [this] { return ssl_.HandshakeStep(); };
  if (deadline == TimePoint{}) co_return co_await Drive(deadline, step);
  if (Expired(deadline)) co_return IoResult{asio::error::timed_out, 0};
  tcp::socket& sock = Socket();
  asio::steady_timer timer(sock.get_executor(), deadline);
  bool expired = false;
  timer.async_wait([&expired, &sock](const ErrorCode& ec) {
    if (ec) return;  // taken off once the handshake ended: this frame may be gone
    expired = true;
    ErrorCode ignored;
    sock.cancel(ignored);
  });
  IoResult r;
  for (;;) {
    if (expired || Expired(deadline)) {
      r = IoResult{asio::error::timed_out, 0};
      break;
    }
    const TlsSocket::Step s = step();
    if (s.want == TlsSocket::Want::Nothing) {
      r = IoResult{s.ec, s.n};
      break;
    }
    if (s.want == TlsSocket::Want::Turn) {
      co_await asio::post(sock.get_executor(), asio::use_awaitable);
      continue;
    }
    auto [ec] = co_await sock.async_wait(
        s.want == TlsSocket::Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write, kTuple);
    // Only a wait the deadline cut is timed out; one that ended by itself goes on to the next
    // step, which the check above stops once the deadline has passed.
    if (ec) {
      r = IoResult{expired && ec == asio::error::operation_aborted ? asio::error::timed_out : ec,
                   0};
      break;
    }
  }
  // The deadline came in the turn the handshake ended: the timer's handler is queued and points
  // into this frame, so it runs first (no wait is left for it to cancel).
  if (!expired && timer.cancel() == 0)
    co_await asio::post(sock.get_executor(), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ErrorCode> TlsStream::Handshake() {
  switch (state_) {
    case State::Done:
      co_return ErrorCode();
    case State::Failed:
      co_return ec_;
    case State::Running:
      if (!handshake_done_)
        handshake_done_ =
            std::make_unique<asio::steady_timer>(ssl_.get_executor(), TimePoint::max());
      co_await handshake_done_->async_wait(kTuple);  // ends when the running handshake does
      switch (state_) {
        case State::Done:
          co_return ErrorCode();
        case State::Failed:
          co_return ec_;
        default:  // this caller's own wait was cancelled while the handshake still runs
          co_return ErrorCode(asio::error::operation_aborted);
      }
    case State::NotStarted:
      break;
  }
  state_ = State::Running;
  auto deadline = Earlier(read_deadline_, write_deadline_);
  auto r = co_await DriveHandshake(deadline);
  ec_ = r.ec;
  state_ = r.ec ? State::Failed : State::Done;
  // The socket's read-ahead starts once the handshake is done: before, a client could park a
  // read-ahead buffer's worth of bytes in our memory for the whole handshake time (instead of in
  // the kernel's socket buffers) on every connection it opens.
  if (!r.ec) ssl_.next_layer().EnableReadAhead();
  if (handshake_done_) {
    // The waits under way complete with the cancel; nothing needs the timer after it.
    handshake_done_->cancel();
    handshake_done_.reset();
  }
  co_return r.ec;
}

asio::awaitable<IoResult> TlsStream::ReadSome(asio::mutable_buffer b) {
  if (state_ != State::Done) {
    if (auto ec = co_await Handshake()) co_return IoResult{ec, 0};
  }
  if (ec_) co_return IoResult{ec_, 0};
  for (;;) {
    if (Expired(read_deadline_)) co_return IoResult{asio::error::timed_out, 0};
    const TlsSocket::Step s = ssl_.ReadStep(b);
    if (s.want == TlsSocket::Want::Nothing) co_return ReadMore(b, IoResult{s.ec, s.n});
    if (auto ec = co_await WaitFor(read_deadline_, s.want)) co_return IoResult{ec, 0};
  }
}

asio::awaitable<IoResult> TlsStream::ReadSomeNow(asio::mutable_buffer b) {
  if (state_ != State::Done) co_return co_await ReadSome(b);
  if (ec_) co_return IoResult{ec_, 0};
  TlsSocket::Step s;
  do {
    if (Expired(read_deadline_)) co_return IoResult{asio::error::timed_out, 0};
    s = ssl_.ReadStep(b);
    // Bytes are there still: the read goes on after the loop's other work.
    if (s.want == TlsSocket::Want::Turn) co_await WaitFor(read_deadline_, s.want);
  } while (s.want == TlsSocket::Want::Turn);
  if (s.want == TlsSocket::Want::Read) co_return IoResult{asio::error::would_block, 0};
  // The read has to write first (a handshake message a TLS 1.2 peer's renegotiation asks for): it
  // waits for the socket.
  if (s.want == TlsSocket::Want::Write) co_return co_await ReadSome(b);
  co_return ReadMore(b, IoResult{s.ec, s.n});
}

bool TlsStream::Drained() const {
  const ReplaySocket& next = ssl_.next_layer();
  return state_ == State::Done && !ec_ && ssl_.CallDrainedSocket() && next.Pending() == 0 &&
         next.Buffered() == 0 && SSL_has_pending(ssl_.native_handle()) == 0;
}

asio::awaitable<ErrorCode> TlsStream::WaitReadable() {
  if (state_ != State::Done || ec_) co_return ErrorCode();
  if (read_deadline_ != TimePoint{})
    co_return (co_await Until(read_deadline_, WaitRead(Socket()))).ec;
  // Without a deadline the wait is made here: an idle reader holds no frame beyond this one.
  auto [ec] = co_await Socket().async_wait(tcp::socket::wait_read, kTuple);
  co_return ec;
}

// A TLS read returns one record. Records already read from the socket are decrypted into the rest
// of the buffer as well, without waiting for more: the layer above then moves many records per
// read and write. They come out of the first record's share of input, so a peer that mixes
// records without data among its data cannot keep the loop here. An error met on the way is kept
// for the next read.
IoResult TlsStream::ReadMore(asio::mutable_buffer b, IoResult r) {
  ReplaySocket& next = ssl_.next_layer();
  while (!r.ec && r.n < b.size() &&
         (next.Buffered() > 0 || next.Pending() > 0 || SSL_has_pending(native_handle()))) {
    const TlsSocket::Step m = ssl_.ReadStep(b + r.n, true);
    if (m.want != TlsSocket::Want::Nothing) break;
    r.n += m.n;
    if (m.ec) {
      ec_ = m.ec;
      break;
    }
  }
  return r;
}

asio::awaitable<IoResult> TlsStream::Write(asio::const_buffer b) {
  if (state_ != State::Done) {
    if (auto ec = co_await Handshake()) co_return IoResult{ec, 0};
  }
  // One record per step; the coroutine suspends only to wait for room.
  IoResult r;
  while (r.n < b.size()) {
    if (Expired(write_deadline_)) {
      r.ec = asio::error::timed_out;
      break;
    }
    const TlsSocket::Step s = ssl_.WriteStep(b + r.n);
    r.n += s.n;
    if (s.ec) {
      r.ec = s.ec;
      break;
    }
    if (s.want == TlsSocket::Want::Nothing) continue;
    if (auto ec = co_await WaitFor(write_deadline_, s.want)) {
      r.ec = ec;
      break;
    }
  }
  co_return r;
}

ErrorCode TlsStream::Close() {
  ErrorCode ec;
  if (Socket().is_open()) Socket().close(ec);
  ssl_.next_layer().DropReplay();
  return ec;
}

// Sends close_notify and returns: the peer's is not waited for, and reads go on.
// The alert is a write: a peer that does not take it holds it until the write deadline.
asio::awaitable<ErrorCode> TlsStream::CloseNotify() {
  if (state_ != State::Done) co_return asio::error::not_connected;
  if (SSL_get_shutdown(native_handle()) & SSL_SENT_SHUTDOWN) co_return ErrorCode();
  co_return (co_await Drive(write_deadline_, [this] { return ssl_.ShutdownStep(); })).ec;
}

namespace {

// The address a stream or the streams it wraps were given (`which` picks it), else empty.
std::string KnownAddress(Stream* s, KnownAddr Endpoints::*which) {
  for (; s != nullptr; s = s->Inner()) {
    if (!(s->Known().*which).empty()) return (s->Known().*which).Text();
  }
  return {};
}

}  // namespace

std::string RemoteAddress(Stream* s) {
  if (s == nullptr) return {};
  if (std::string known = KnownAddress(s, &Endpoints::remote); !known.empty()) return known;
  ErrorCode ec;
  auto e = s->Socket().remote_endpoint(ec);
  return ec ? std::string() : EndpointText(e);
}

std::string LocalAddress(Stream* s) {
  if (s == nullptr) return {};
  if (std::string known = KnownAddress(s, &Endpoints::local); !known.empty()) return known;
  ErrorCode ec;
  auto e = s->Socket().local_endpoint(ec);
  return ec ? std::string() : EndpointText(e);
}

}  // namespace nk::stream
