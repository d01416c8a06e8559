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

using RequestParser = http::request_parser<http::empty_body>;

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
template <class Parser>
bool ParseBuffered(Parser& p, boost::beast::flat_buffer& buf, stream::ErrorCode& ec) {
  if (buf.size() == 0) return false;
  buf.consume(p.put(buf.data(), ec));
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// Counts the lines of a header as it arrives in a side's buffer, to its first empty line.
class HeaderLines {
 public:
  // Takes the buffer's bytes not yet seen; true once the header has more than kFieldLimit fields.
  bool TooMany(const boost::beast::flat_buffer& buf);

 private:
  size_t seen_ = 0;     // bytes of the buffer counted
  size_t lines_ = 0;    // line ends among them
  size_t last_ = 0;     // where the last line began
  bool ended_ = false;  // the empty line ending the header was seen
};

// Reads the rest of a header into `p` (what `s` has buffered first), until `due`: as Beast's
// read of a header does, but a header of more than kFieldLimit fields ends it with header_limit
// before the parser stores any of them.
template <class Parser>
boost::asio::awaitable<stream::ErrorCode> ReadHeader(Side& s, Parser& p, stream::TimePoint due) {
  HeaderLines lines;
  for (;;) {
    if (lines.TooMany(s.buf)) co_return http::error::header_limit;
    stream::ErrorCode ec;
    if (ParseBuffered(p, s.buf, ec) || p.is_header_done()) co_return ec;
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
