#pragma once

// Pieces shared by the package's sources: the client and backend sides of a served connection,
// the request reader with its bounds, the relay of one request and its response, and the
// websocket relay. Not a public interface of the package.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "l7http/asiostream.h"
#include "l7http/server.h"
#include "stream/stream.h"
#include "util/error.h"

namespace nk::l7http {

namespace http = boost::beast::http;

inline constexpr size_t kHeaderLimit = 1 << 20;
// What a connection's reader may hold: a whole header and one read beyond it.
inline constexpr size_t kReadBufferLimit = kHeaderLimit + (64 << 10);
// Fields a header may have, either way. The parser stores each field on its own, at a cost well
// above its bytes, so a header within the byte limit but of very many short fields is refused
// before it is parsed: 1,000 is well above what browsers and servers send.
inline constexpr size_t kFieldLimit = 1000;
// A connection's read buffer that grew beyond this for one message (a long header or trailer) is
// given back once the message has been read.
inline constexpr size_t kSettleAbove = 256 << 10;

// Beast's parser, with the header's bounds on a chunked body's trailer too: nobody here reads a
// trailer (the relay passes none on), so its fields are counted and dropped, never stored, and
// more than kFieldLimit of them, or more than kHeaderLimit bytes of field lines, end the read
// with header_limit. The parser only parses a trailer once the whole of it is buffered, so the
// count does not depend on how it came; the raw trailer is bounded by the read buffer.
template <bool isRequest, class Body>
class Parser : public http::parser<isRequest, Body> {
  using Base = http::parser<isRequest, Body>;

 public:
  Parser() = default;
  // Takes over another body type's parser, as Beast's own constructor does.
  template <class Other>
  explicit Parser(Parser<isRequest, Other>&& other)
      : Base(static_cast<http::parser<isRequest, Other>&&>(other)),
        trailer_fields_(other.trailer_fields_),
        trailer_bytes_(other.trailer_bytes_) {}

 private:
  template <bool, class>
  friend class Parser;

  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (!this->is_header_done()) {
      this->get().insert(name, name_string, value);
      return;
    }
    trailer_bytes_ += name_string.size() + value.size() + 4;  // "name: value" CRLF
    if (++trailer_fields_ > kFieldLimit || trailer_bytes_ > kHeaderLimit) {
      ec = http::error::header_limit;
    }
  }

  size_t trailer_fields_ = 0;
  size_t trailer_bytes_ = 0;
};

using RequestParser = Parser<true, http::empty_body>;

// The read and write deadlines of one side. One timer per side, moved only when a deadline comes
// earlier than it (a wake-up for a later deadline just waits again), so a request costs no timer
// call: a read still waiting when its deadline passes is cancelled and reported as timed_out.
class ReadWatch {
 public:
  ReadWatch(stream::Stream& s, AsioStream& io, const AsioStream::executor_type& ex);
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Before a read: it must end by `due`.
  void Start(stream::TimePoint due);
  // After it: the read's error, timed_out when the deadline ended it.
  stream::ErrorCode End(stream::ErrorCode ec);

 private:
  // What a wake-up needs; shared with the waiting handler, which may run after the side is gone.
  struct State {
    stream::Stream* s = nullptr;  // none once the side is gone
    AsioStream* io = nullptr;
    boost::asio::steady_timer* timer = nullptr;
    stream::TimePoint due{};
    stream::TimePoint armed_at{};
    uint64_t generation = 0;  // of the wait in progress; older wake-ups are stale
    bool armed = false;
    bool reading = false;
    bool expired = false;
  };
  static void arm(const std::shared_ptr<State>& st, stream::TimePoint at);
  static void woken(const std::shared_ptr<State>& st, uint64_t generation);

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> st_;
};

// One side of a served connection with its read buffer (bytes read ahead stay for the next
// message).
struct Side {
  // A plain TCP socket is put in non-blocking mode so that the relay can write what it takes
  // at once (asynchronous operations do not depend on it) and given back as it was. A page of our
  // own waits at most `page_timeout` for the peer to take it.
  Side(stream::Stream& s, const AsioStream::executor_type& ex,
       std::chrono::milliseconds page_timeout)
      : s(s), io(s, ex), watch(s, io, ex), page_timeout(page_timeout) {
    stream::ErrorCode ignored;
    if (auto* sock = io.direct_socket()) sock->non_blocking(true, ignored);
  }
  ~Side() {
    stream::ErrorCode ignored;
    if (auto* sock = io.direct_socket(); sock && sock->is_open())
      sock->non_blocking(false, ignored);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  stream::Stream& s;
  AsioStream io;
  boost::beast::flat_buffer buf{kReadBufferLimit};
  ReadWatch watch;
  const std::chrono::milliseconds page_timeout;
  // The Strict-Transport-Security value every answer to the current request carries (the layer's
  // own and the backend's relayed); empty for none.
  std::string hsts;

  // After a message: a read buffer that grew far beyond the usual reads for it is given back.
  void Settle() {
    if (buf.capacity() > kSettleAbove) buf.shrink_to_fit();
  }

  // The relay's body buffer, made on first need and kept for the connection's later requests.
  std::span<char> Chunk() {
    if (!chunk) chunk = std::make_unique<char[]>(kChunkSize);
    return {chunk.get(), kChunkSize};
  }

 private:
  static constexpr size_t kChunkSize = 16384;
  std::unique_ptr<char[]> chunk;
};

// Gives the parser what the side has already read, as Beast's read does before it reads more,
// but without the posted completion of a read that needed no input. false: the parser wants more
// bytes than there are (ec is then clear); true: it took what it could, ec telling why it stopped
// (none: the header or message is done, or part of a body went to the body buffer).
template <class AnyParser>
bool ParseBuffered(AnyParser& p, boost::beast::flat_buffer& buf, stream::ErrorCode& ec) {
  if (buf.size() == 0) return false;
  buf.consume(p.put(buf.data(), ec));
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// Counts a header's fields and bytes as it arrives in a side's buffer, to its empty line, however
// it is cut into reads. The parser takes the start line and each whole field off the buffer's
// front as they come; Consumed is told how many bytes it took, so that the count goes on where it
// stopped and counts no byte twice.
class HeaderCount {
 public:
  // Counts the buffer's bytes not yet seen; true once the header has more than kFieldLimit fields
  // or more than kHeaderLimit bytes (start line and empty line included).
  bool TooMany(const boost::beast::flat_buffer& buf);
  // The parser took `n` bytes, all of them seen, off the buffer's front.
  void Consumed(size_t n) { seen_ -= std::min(n, seen_); }

 private:
  size_t seen_ = 0;     // bytes at the buffer's front counted
  size_t bytes_ = 0;    // of the header, counted
  size_t lines_ = 0;    // whole lines
  size_t fields_ = 0;   // whole lines after the start line, continuation lines aside
  size_t line_ = 0;     // bytes of the line in progress
  char first_ = 0;      // its first byte
  bool ended_ = false;  // the empty line ending the header was seen
};

// Reads the rest of a header into `p` (what `s` has buffered first), until `due`: as Beast's
// read of a header does, but a header of more than kFieldLimit fields or kHeaderLimit bytes, over
// however many reads, ends it with header_limit before the parser stores more than those.
template <class AnyParser>
boost::asio::awaitable<stream::ErrorCode> ReadHeader(Side& s, AnyParser& p, stream::TimePoint due) {
  HeaderCount count;
  for (;;) {
    if (count.TooMany(s.buf)) co_return http::error::header_limit;
    stream::ErrorCode ec;
    const size_t before = s.buf.size();
    const bool stopped = ParseBuffered(p, s.buf, ec);
    count.Consumed(before - s.buf.size());
    if (stopped || p.is_header_done()) {
      s.Settle();
      co_return ec;
    }
    size_t room = std::min<size_t>(s.buf.max_size() - s.buf.size(), 65536);
    if (room == 0) co_return http::error::header_limit;
    s.watch.Start(due);
    auto [rec, n] = co_await s.io.async_read_some(
        s.buf.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    ec = s.watch.End(rec);
    s.buf.commit(n);
    if (ec == boost::asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      p.put_eof(ec);
      co_return ec ? ec : stream::ErrorCode(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// A body read that failed on a line or trailer beyond the header's bounds (a client is answered
// 431 for it).
inline bool OverHeaderBounds(const stream::ErrorCode& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

enum class ReadOutcome { Request, Ended, Refused };

// Waits for the next request's header: up to `idle` for its first byte (or until `hard_deadline`
// when set), then up to `header_timeout` for the rest. A malformed or ambiguous request is
// answered 400 and gives Refused.
boost::asio::awaitable<ReadOutcome> ReadRequest(Side& c, RequestParser& p, const Options& o,
                                                stream::TimePoint hard_deadline = {});

// Sends a short answer as the standard library's error helper does: text/plain, the text and a
// line break. HEAD answers carry no body.
boost::asio::awaitable<stream::ErrorCode> SendText(Side& c, http::status st, std::string_view text,
                                                   bool keep_alive);

// Writes a whole answer (one of the layer's own, or a backend's refusal of a websocket upgrade).
// The one place the package instantiates Beast's message writer for it.
boost::asio::awaitable<std::tuple<stream::ErrorCode, size_t>> WriteAnswer(
    Side& c, http::response<http::string_body>& r);

// After an answer the layer made itself: reads and drops what is left of the request's body, up
// to 256 KiB. false: the connection cannot be kept (more body, or a read failed).
boost::asio::awaitable<bool> DiscardBody(Side& c, RequestParser& p, const Options& o);

struct RelayResult {
  util::Error err;         // the request could not be carried; the connection must end
  int64_t body_bytes = 0;  // response body bytes copied to the client
  int64_t elapsed_ns = 0;  // from writing the request to the end of the response body
  bool keep = false;       // the client connection can serve another request
};

// Writes the request (header already read into `p`) to the backend as HTTP/1.1 and relays one
// response back. A failure before the response header reaches the client is answered 503 with
// its text. `log_id`/`log_prefix` tag the log lines ("PROXY [%s] " lines when log_id is set).
boost::asio::awaitable<RelayResult> Relay(Side& c, RequestParser& p, Side& b,
                                          const std::string& log_id, const std::string& path,
                                          const Options& o);

// True when the request asks for a websocket upgrade.
bool IsWebsocketUpgrade(const http::request_header<>& h);

// Joins the client to a websocket at the backend and relays messages until both sides are done.
// Sets counts.response_bytes when the backend refused the upgrade with an answer.
boost::asio::awaitable<void> WebsocketRelay(Side& c, RequestParser& p, Side& b,
                                            const std::string& conn_id, const Options& o,
                                            RequestCounts& counts);

}  // namespace nk::l7http
