#pragma once

// Pieces shared by the package's sources: the client and backend sides of a served connection,
// the request reader with its bounds, the relay of one request and its response, and the
// websocket relay. Not a public interface of the package.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "l7http/asiostream.h"
#include "l7http/server.h"
#include "stream/stream.h"
#include "util/error.h"

namespace nk::l7http {

namespace http = boost::beast::http;

inline constexpr size_t kHeaderLimit = 1 << 20;
// What a connection's reader may hold: a whole header and one read beyond it.
inline constexpr size_t kReadBufferLimit = kHeaderLimit + (64 << 10);

using RequestParser = http::request_parser<http::empty_body>;

// One side of a served connection with its read buffer (bytes read ahead stay for the next
// message).
struct Side {
  Side(stream::Stream& s, AsioStream::executor_type ex) : s(s), io(s, std::move(ex)) {}
  stream::Stream& s;
  AsioStream io;
  boost::beast::flat_buffer buf{kReadBufferLimit};
};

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

// After an answer the layer made itself: reads and drops what is left of the request's body, up
// to 256 KiB. false: the connection cannot be kept (more body, or a read failed).
boost::asio::awaitable<bool> DiscardBody(Side& c, RequestParser& p, const Options& o);

// The request's path as received, without the query; empty when the target is not a path.
// false: the target holds a malformed %-escape.
bool EscapedPath(std::string_view target, std::string& out);

struct RelayResult {
  util::Error err;          // the request could not be carried; the connection must end
  int64_t body_bytes = 0;   // response body bytes copied to the client
  int64_t elapsed_ns = 0;   // from writing the request to the end of the response body
  bool keep = false;        // the client connection can serve another request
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
