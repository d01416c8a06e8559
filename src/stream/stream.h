#pragma once

// One byte-stream type for the data plane: plain TCP, a TCP connection that first replays bytes
// already read from it, and TLS over either look alike to the layers above. Every operation is a
// coroutine on the stream's executor; a connection's streams live on one strand, so a stream is
// never used from two threads at once (one read and one write may be outstanding together).

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

// An allocator for the handlers of waits that may last as long as an idle connection. Asio takes
// an operation's memory from a small per-thread cache, handing it any cached block big enough
// (one a larger operation left), so such a wait could hold that larger block for the
// connection's life; a handler bound to this allocator takes a block of its own size.
template <class T = void>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Runs one operation against a deadline (the zero value: none); at the deadline the operation is
// cancelled and the result is asio::error::timed_out with the bytes it moved. An operation that
// ends by itself in the deadline's turn keeps its own result: a read's bytes are returned (the
// stream may be read again), not dropped for the time-out.
asio::awaitable<IoResult> Timed(TimePoint deadline, Operation op);

// A TCP socket that hands back the given bytes before anything it reads. A TLS session runs over
// it (see TlsSocket).
//
// With read-ahead on, a read from the socket takes as much as kReadAhead at once and the reads
// after it are served from those bytes: a TLS session above asks for about one record (17 KB) per
// read, and would otherwise make a system call for each. The buffer is taken only when the socket
// has bytes and freed once drained, so a connection waiting for its peer holds none.
class ReplaySocket {
 public:
  using executor_type = tcp::socket::executor_type;
  static constexpr size_t kReadAhead = 128 * 1024;

  // at_eof: the socket has already reported the end of the stream (Asio would not report it a
  // second time: after an end of stream its edge-triggered reactor waits for an event that never
  // comes).
  explicit ReplaySocket(tcp::socket s, const std::vector<uint8_t>& replay = {}, bool at_eof = false)
      : socket_(std::move(s)), replay_len_(uint32_t(replay.size())), eof_(at_eof) {
    if (!replay.empty()) {
      replay_.reset(new uint8_t[replay.size()]);
      std::memcpy(replay_.get(), replay.data(), replay.size());
    }
  }

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  // Bytes still to be replayed.
  size_t Pending() const { return replay_len_ - pos_; }
  void DropReplay() {
    replay_.reset();
    replay_len_ = pos_ = 0;
    ahead_.reset();
    ahead_pos_ = ahead_len_ = 0;
  }
  bool AtEof() const { return eof_; }
  void MarkEof() { eof_ = true; }

  void EnableReadAhead() { read_ahead_ = true; }
  bool ReadsAhead() const { return read_ahead_; }
  // With read-ahead on and nothing replayed or buffered: one read of the socket into the
  // read-ahead buffer, its bytes starting at offset `at` within a page (see ReadNow). The bytes
  // read, or would_block, eof or the socket's error.
  size_t Fill(uint32_t at, ErrorCode& ec);
  // Bytes read ahead and not yet handed out.
  size_t Buffered() const { return ahead_len_ - ahead_pos_; }

  // Replayed bytes, bytes read ahead, or else what the socket holds, without waiting: fails with
  // would_block when the socket has nothing, with eof at its end.
  size_t ReadNow(asio::mutable_buffer b, ErrorCode& ec);
  // Reads of the socket so far, and whether the last one took all the socket had (it came back
  // with fewer bytes than asked for): the socket then had nothing more for a read right after.
  uint64_t SocketReads() const { return socket_reads_; }
  bool LastReadShort() const { return last_short_; }

  // While replay bytes remain, as many as fit are copied and the read completes (posted, never
  // inline) without touching the socket; afterwards reads go to the socket.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    if (Pending() == 0 && Buffered() == 0 && !eof_)
      return socket_.async_read_some(b, std::forward<Token>(token));
    return asio::async_compose<Token, void(ErrorCode, size_t)>(ReadOp<MutableBuffers>{*this, b},
                                                               token, socket_);
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    ReplaySocket& s;
    MutableBuffers b;
    bool posted = false;
    ErrorCode ec{};
    size_t n = 0;

    template <class Self>
    void operator()(Self& self) {
      if (posted) {
        self.complete(ec, n);
        return;
      }
      n = s.CopyOut(b);
      if (n == 0 && asio::buffer_size(b) > 0) ec = asio::error::eof;
      // A read served from memory completes on a later turn, as a socket read would.
      posted = true;
      asio::post(s.socket_.get_executor(), std::move(self));
    }
  };

  // A read of the socket: n of `asked` bytes, or ec.
  void NoteRead(size_t asked, size_t n, const ErrorCode& ec) {
    socket_reads_++;
    last_short_ = !ec && n > 0 && n < asked;
  }

  // Hands out replayed bytes, else bytes read ahead.
  template <class MutableBuffers>
  size_t CopyOut(const MutableBuffers& b) {
    size_t n = 0;
    if (Pending() > 0) {
      n = asio::buffer_copy(b, asio::buffer(replay_.get() + pos_, Pending()));
      pos_ += uint32_t(n);
      if (pos_ == replay_len_) {
        replay_.reset();
        replay_len_ = pos_ = 0;
      }
    } else if (Buffered() > 0) {
      n = asio::buffer_copy(b, asio::buffer(ahead_.get() + ahead_pos_, Buffered()));
      ahead_pos_ += uint32_t(n);
      if (Buffered() == 0) {
        ahead_.reset();
        ahead_pos_ = ahead_len_ = 0;
      }
    }
    return n;
  }

  tcp::socket socket_;
  std::unique_ptr<uint8_t[]> replay_;
  std::unique_ptr<uint8_t[]> ahead_;
  uint64_t socket_reads_ = 0;
  // Lengths of and offsets in what is replayed (a peek's few bytes) and the read-ahead buffer
  // (kReadAhead): well within 32 bits, so that the flags share their word.
  uint32_t replay_len_ = 0, pos_ = 0;
  uint32_t ahead_pos_ = 0, ahead_len_ = 0;
  bool eof_ = false;
  bool read_ahead_ = false;
  bool last_short_ = false;
};

// OpenSSL's blocks of the sizes a TLS connection keeps for its whole life (its session object
// above all, 7,608 bytes) taken from slots of about their size, not from the process allocator's
// next class up (8,192 for that one). Made once, at start-up, before OpenSSL allocates anything
// (this library does it as it is loaded); false when it could not be (then the process allocator
// serves them all). InTlsSlot tells whether a block of OpenSSL's sits in a slot.
bool InstallTlsSlots();
bool InTlsSlot(const void* p);

// A TLS session over a ReplaySocket, as an Asio stream. OpenSSL reads from and writes to the
// socket itself, through a BIO of ours that never waits: an SSL call that would have to wait asks
// for the socket to become readable or writable, and is made again then. Nothing is buffered on
// the way out; reads go through the socket's read-ahead (see ReplaySocket), and OpenSSL frees its
// record buffers whenever they are empty (SSL_MODE_RELEASE_BUFFERS), so a connection waiting for
// its peer holds none.
//
// One SSL call takes at most kTurnInput bytes from the socket: a peer that streams records without
// application data (session tickets, say) would otherwise keep a single read, and the event loop
// under it, busy for as long as it sends. The call then asks for a later turn (Want::Turn).
//
// One read and one write may be outstanding at once; every call runs on the stream's executor, so
// no two SSL calls overlap. An operation's wait is cancelled by cancelling or closing the socket
// (or through the handler's cancellation slot); the operation then fails with operation_aborted.
//
// Errors are reported as Asio's own TLS stream reports them: the peer's close_notify is
// asio::error::eof, the connection's end without it asio::ssl::error::stream_truncated, an
// OpenSSL error an error_code in Asio's SSL category, a socket error as it is.
class TlsSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using Role = asio::ssl::stream_base::handshake_type;

  TlsSocket(ReplaySocket s, asio::ssl::context& ctx, Role role);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  ReplaySocket& next_layer() { return next_; }
  const ReplaySocket& next_layer() const { return next_; }
  tcp::socket& socket() { return next_.socket(); }
  SSL* native_handle() { return ssl_; }
  const SSL* native_handle() const { return ssl_; }

  static constexpr size_t kTurnInput = 256 * 1024;

  // What an SSL call asks for before it can go on: the socket readable or writable, or a later
  // turn of the event loop (it read its share of input and has more).
  enum class Want { Nothing, Read, Write, Turn };
  struct Step {
    ErrorCode ec;
    size_t n = 0;
    Want want = Want::Nothing;
  };
  // One try of each operation, without waiting. A step that returns a Want is to be made again,
  // with the same arguments, once the socket is ready for it.
  //
  // Within one call, once a read of the socket came back short and the call has answered what it
  // read (sent a flight of handshake records), the next time OpenSSL asks for bytes it is told to
  // wait for the socket rather than the socket asked again: what the peer sends next is a round
  // trip away, and the wait (which re-arms the socket) ends at once for bytes that came meanwhile.
  // The rest of a record that came in part is still read at once: it is right behind.
  Step HandshakeStep();
  // `more`: the read goes on from the read before it in the same turn of the loop, and takes
  // only what that one left of the share of input (so a chain of reads takes one share in all).
  Step ReadStep(asio::mutable_buffer b, bool more = false);
  // Where the payload of the last whole application-data record written sat in OpenSSL's record
  // buffer, as an offset within a page; -1 before one was written. OpenSSL copies each record's
  // bytes into that buffer (taken afresh for every record, and most often given the same place
  // again), so the next record's payload most likely goes to the same offset.
  int PayloadOffset() const { return payload_at_ - 1; }
  // The last call (with its `more` steps) read the socket, and its last read of the socket took
  // all the socket had.
  bool CallDrainedSocket() const {
    return next_.SocketReads() != call_reads_ && next_.LastReadShort();
  }
  Step WriteStep(asio::const_buffer b);
  // Sends close_notify; never waits for (nor reads) the peer's.
  Step ShutdownStep();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    asio::mutable_buffer first = FirstOf<asio::mutable_buffer>(b);
    return asio::async_compose<Token, void(ErrorCode, size_t)>(
        MakeOp([first](TlsSocket& s) { return s.ReadStep(first); }), token, socket());
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    asio::const_buffer first = FirstOf<asio::const_buffer>(b);
    return asio::async_compose<Token, void(ErrorCode, size_t)>(
        MakeOp([first](TlsSocket& s) { return s.WriteStep(first); }), token, socket());
  }

 private:
  // Makes the step until it needs nothing, waiting on the socket between tries. An operation that
  // ends at its first try completes on a later turn (posted), as a socket operation would.
  template <class Fn>
  struct Op {
    TlsSocket& s;
    Fn step;
    enum { kStart, kWaiting, kPosted } state = kStart;
    Step r{};

    template <class Self>
    void operator()(Self& self, ErrorCode wait_ec = {}) {
      if (state == kWaiting && wait_ec) {
        r = Step{wait_ec};
      } else if (state != kPosted) {
        r = step(s);
      }
      if (r.want == Want::Turn) {
        state = kWaiting;
        asio::post(s.get_executor(), std::move(self));
        return;
      }
      if (r.want != Want::Nothing) {
        state = kWaiting;
        s.socket().async_wait(
            r.want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write,
            std::move(self));
        return;
      }
      if (state == kStart) {
        state = kPosted;
        asio::post(s.get_executor(), std::move(self));
        return;
      }
      self.complete(r.ec, r.n);
    }
  };
  template <class Fn>
  Op<Fn> MakeOp(Fn step) {
    return Op<Fn>{*this, std::move(step)};
  }

  template <class B, class Buffers>
  static B FirstOf(const Buffers& bs) {
    for (auto it = asio::buffer_sequence_begin(bs); it != asio::buffer_sequence_end(bs); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  // The result of an SSL call that returned r.
  Step Result(int r);
  // Readies an SSL call; a fresh share of input unless the call goes on with the last one's.
  void BeforeCall(bool sameShare = false);

  static int BioRead(BIO* bio, char* out, int len);
  static int BioWrite(BIO* bio, const char* in, int len);
  // Notes where the payload of a record about to be sent sits (see PayloadOffset).
  void NoteRecord(const char* in, int len);

  // The share left just after the socket, in its tail.
  [[no_unique_address]] ReplaySocket next_;
  uint32_t input_left_ = kTurnInput;  // what the SSL call under way may still read
  SSL* ssl_;
  ErrorCode io_ec_;          // the socket's error met in the SSL call under way
  uint64_t call_reads_ = 0;  // the socket's reads before the call under way began
  bool turn_ = false;        // it has read its share
  bool answered_ = false;    // the call sent bytes after its last read of the socket
  uint16_t payload_at_ = 0;  // PayloadOffset() + 1
  uint16_t record_at_ = 0;   // where OpenSSL's record buffer starts, within a page (a guess)
  bool fresh_ = false;       // the call under way began with that buffer empty
};

// An IPv4 address and port as a stream was given it, kept in seven bytes at any alignment (a held
// connection keeps one per end of each of its streams, and a stream's own flags fit beside the
// pair); written out as "ip:port" only when asked.
class [[gnu::packed]] KnownAddr {
 public:
  KnownAddr() = default;
  KnownAddr(const tcp::endpoint& e);
  KnownAddr(const sockaddr_in& a);
  // "ip:port" as EndpointText writes it. Other text (an IPv6 address) is kept as none: the
  // socket is asked instead.
  KnownAddr(std::string_view text);
  KnownAddr(const std::string& text) : KnownAddr(std::string_view(text)) {}
  bool empty() const { return !set_; }
  std::string Text() const;  // empty when none

 private:
  uint32_t ip_ = 0;  // host order
  uint16_t port_ = 0;
  bool set_ = false;
};

// A connection's local and remote addresses, as known when it was set up (accepted, or
// connected from a bound address); an empty one is asked of the socket when wanted.
struct Endpoints {
  KnownAddr local, remote;
};

// A byte stream with deadlines. A read or write that reaches its deadline fails with
// asio::error::timed_out; a deadline in the past fails every later operation at once until it is
// moved.
class Stream {
 public:
  enum class Kind { Tcp, Replay, Tls, Wrapper };

  explicit Stream(Endpoints known = {}) : known_(std::move(known)) {}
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
  // Whether WaitReadable, after a would_block, is no more than a wait for the socket to become
  // readable (no deadline, nothing held above the socket): a copy loop may then wait on the socket
  // itself and hold no frame while the peer is silent.
  virtual bool ReadableIsSocket() { return false; }
  // Right after a ReadSomeNow that returned bytes: it took all the socket had (its read of the
  // socket came back short) and nothing is left above the socket, so a read now would most likely
  // find nothing. A copy loop may then wait for the socket at once; the wait re-arms the socket,
  // so bytes that came meanwhile end it at once. Only a hint: false when unsure.
  virtual bool Drained() const { return false; }

  // Where the bytes of the next Write are best placed, as an offset within a 4 KiB page; -1: no
  // place is better than another. A TLS stream copies what it is given into its record buffer,
  // and on some processors a copy whose destination lies a few bytes past its source's place in
  // a page runs some twenty times slower than one whose two ends sit alike: a copy loop that
  // reads into a buffer of its own puts the bytes where this says.
  virtual int WriteOffset() const { return -1; }

  virtual void SetReadDeadline(TimePoint t) { read_deadline_ = t; }
  virtual void SetWriteDeadline(TimePoint t) { write_deadline_ = t; }
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  asio::any_io_executor get_executor() { return Socket().get_executor(); }
  // The addresses given at construction; they never change, so both directions of a copy may read
  // them.
  const Endpoints& Known() const { return known_; }

 protected:
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};

 private:
  const Endpoints known_;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s, Endpoints known = {})
      : Stream(std::move(known)), socket_(std::move(s)) {}
  Kind kind() const override { return Kind::Tcp; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override;
  asio::awaitable<IoResult> ReadSomeNow(asio::mutable_buffer b) override;
  asio::awaitable<ErrorCode> WaitReadable() override;
  bool ReadableIsSocket() override { return read_deadline_ == TimePoint{}; }
  bool Drained() const override { return drained_; }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override;
  ErrorCode Close() override;
  tcp::socket& Socket() override { return socket_; }
  // The stream has ended: later reads report the end again without asking the socket.
  bool AtEof() const { return eof_; }

 private:
  // The flags first: they sit in the tail of the base's addresses, and the stream takes the
  // allocator's 128-byte class.
  bool eof_ = false;
  bool drained_ = false;  // the last ReadSomeNow's read of the socket came back short
  tcp::socket socket_;
};

// A TCP connection that replays the bytes a peek took from it before reading on.
class ReplayStream final : public Stream {
 public:
  explicit ReplayStream(ReplaySocket s, Endpoints known = {})
      : Stream(std::move(known)), s_(std::move(s)) {}
  Kind kind() const override { return Kind::Replay; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override;
  asio::awaitable<IoResult> ReadSomeNow(asio::mutable_buffer b) override;
  asio::awaitable<ErrorCode> WaitReadable() override;
  bool ReadableIsSocket() override { return read_deadline_ == TimePoint{}; }
  bool Drained() const override { return drained_; }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override;
  // Closes the socket and drops what was not replayed.
  ErrorCode Close() override;
  tcp::socket& Socket() override { return s_.socket(); }
  size_t Pending() const { return s_.Pending(); }
  // The stream has ended: later reads report the end again without asking the socket.
  bool AtEof() const { return s_.AtEof(); }

 private:
  ReplaySocket s_;
  bool drained_ = false;  // the last ReadSomeNow's read of the socket came back short
};

// A TLS session over a TCP connection (with or without replay bytes). The handshake runs on the
// first read or write, or on an explicit Handshake; it keeps to the earlier of the two deadlines.
class TlsStream final : public Stream {
 public:
  using Role = TlsSocket::Role;

  // The session is made of `ctx` and holds the library's context itself: the caller's wrapper is
  // not kept.
  TlsStream(ReplaySocket s, std::shared_ptr<asio::ssl::context> ctx, Role role,
            Endpoints known = {});
  Kind kind() const override { return Kind::Tls; }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override;
  // Before the handshake is complete, a read as ReadSome's (it waits).
  asio::awaitable<IoResult> ReadSomeNow(asio::mutable_buffer b) override;
  asio::awaitable<ErrorCode> WaitReadable() override;
  bool ReadableIsSocket() override {
    return state_ == State::Done && !ec_ && read_deadline_ == TimePoint{};
  }
  bool Drained() const override;
  int WriteOffset() const override { return ssl_.PayloadOffset(); }
  asio::awaitable<IoResult> Write(asio::const_buffer b) override;
  ErrorCode Close() override;
  tcp::socket& Socket() override { return ssl_.socket(); }

  // Runs the handshake once; a second caller waits for the first one's result.
  asio::awaitable<ErrorCode> Handshake();
  bool HandshakeComplete() const { return state_ == State::Done; }
  // Sends a close_notify alert and nothing else: the read side stays usable.
  asio::awaitable<ErrorCode> CloseNotify();

  TlsSocket& ssl() { return ssl_; }
  SSL* native_handle() { return ssl_.native_handle(); }

 private:
  enum class State : uint8_t { NotStarted, Running, Done, Failed };

  // Makes the step until it is done, waiting on the socket as it asks, under the deadline.
  template <class Fn>
  asio::awaitable<IoResult> Drive(TimePoint deadline, Fn step);
  // Waits until the socket is ready for what a step asks, under the deadline.
  asio::awaitable<ErrorCode> WaitFor(TimePoint deadline, TlsSocket::Want want);
  // The handshake's steps under the deadline, all its waits under one timer.
  asio::awaitable<IoResult> DriveHandshake(TimePoint deadline);
  // Decrypts records already read into the rest of b (r.n bytes are there), without waiting.
  IoResult ReadMore(asio::mutable_buffer b, IoResult r);

  // The state in the session's tail: the stream takes the allocator's 256-byte class.
  [[no_unique_address]] TlsSocket ssl_;
  State state_ = State::NotStarted;
  // Failed: the handshake's error. Done: an error met while reading ahead (the next read
  // reports it).
  ErrorCode ec_;
  // Made only for a second caller of a running handshake, cancelled and dropped when the
  // handshake ends: a carried connection holds no timer for it.
  std::unique_ptr<asio::steady_timer> handshake_done_;
};

// The stream's remote or local address as "ip:port"; empty when there is none. An address the
// stream (or a wrapper's inner stream) was given is taken as it is, without asking the socket.
std::string RemoteAddress(Stream* s);
std::string LocalAddress(Stream* s);
// An endpoint as "ip:port", as the two above write it.
std::string EndpointText(const tcp::endpoint& e);
std::string EndpointText(const sockaddr_in& a);
// An IPv4 address (host order) and port as EndpointText writes them, into `out`, which has room
// for kIPv4PortTextMax bytes; returns the length. No allocation.
inline constexpr size_t kIPv4PortTextMax = sizeof "255.255.255.255:65535" - 1;
size_t IPv4PortText(uint32_t ip, uint16_t port, char* out);

// Opens s as an IPv4 TCP socket, non-blocking, for Connect. (Opened by Asio rather than assigned
// to it, its close alone takes it out of the reactor.)
ErrorCode OpenNonBlocking(tcp::socket& s);
// Connects s, a socket opened non-blocking (OpenNonBlocking, or a descriptor made with
// SOCK_NONBLOCK and assigned), to `to`: the system's connect, a wait for the socket to become
// writable, then the connect's own error. Errors as Asio's async_connect gives them; cancelling
// or closing the socket ends the wait with operation_aborted. (Asio's connect asks the socket
// once more whether the connect is done: a poll per connection, which epoll needs no more than
// the error does.)
asio::awaitable<ErrorCode> Connect(tcp::socket& s, const tcp::endpoint& to);

}  // namespace nk::stream
