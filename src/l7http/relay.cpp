#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <span>
#include <string_view>

#include "l7http/internal.h"
#include "log/log.h"

namespace nk::l7http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable);

const void* addrOf(const stream::Stream& s) { return &s; }

void logError(const std::string& id, const std::string& text) {
  if (id.empty()) return;
  log::Error("PROXY [%s] %s", id, text);
}

std::string errorText(const stream::ErrorCode& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  return ec.message();
}

// Reads the next piece of a body into `chunk`: what has come, at least one byte unless the body
// ends or the read fails, so that a slowly streamed body is passed on as it comes rather than
// once the chunk is full. The body then describes the piece; a piece of zero bytes is only ever
// the last one.
template <class AnyParser>
asio::awaitable<stream::ErrorCode> readPiece(Side& s, AnyParser& p, std::span<char> chunk,
                                             std::chrono::milliseconds inactivity) {
  auto& body = p.get().body();
  body.data = chunk.data();
  body.size = chunk.size();
  stream::ErrorCode ec;
  ParseBuffered(p, s.buf, ec);  // mostly the body came with the header
  // A read may end on a chunk header alone: read on until body bytes come.
  while (!ec && !p.is_done() && body.size == chunk.size()) {
    s.watch.Start(stream::Clock::now() + inactivity);
    auto [rec, n] = co_await http::async_read_some(s.io, s.buf, p, kRelayTuple);
    ec = s.watch.End(rec);
  }
  body.size = chunk.size() - body.size;
  body.data = chunk.data();
  body.more = !p.is_done();
  if (p.is_done()) s.Settle();
  co_return ec;
}

// The start line of a relayed message.
void startLine(std::string& out, const http::request_header<>& h) {
  out.append(h.method_string()).append(" ").append(h.target());
  out.append(" HTTP/").append(std::to_string(h.version() / 10)).append(".");
  out.append(std::to_string(h.version() % 10)).append("\r\n");
}
void startLine(std::string& out, const http::response_header<>& h) {
  out.append("HTTP/").append(std::to_string(h.version() / 10)).append(".");
  out.append(std::to_string(h.version() % 10)).append(" ");
  char code[4];
  std::snprintf(code, sizeof code, "%03u", h.result_int() % 1000);
  out.append(code).append(" ");
  out.append(h.reason().empty() ? http::obsolete_reason(h.result()) : h.reason()).append("\r\n");
}

// The header as one buffer, made in one pass over the fields and written as one piece: Beast's
// serializer walks the rest of the field list on every write, which makes a header of many
// fields cost the square of their number.
void appendFields(std::string& out, const http::fields& f) {
  for (const auto& x : f) {
    out.append(x.name_string()).append(": ").append(x.value()).append("\r\n");
  }
  out.append("\r\n");
}

// A backend may send its length as a list of equal values ("5, 5") or on two lines, which the
// parser takes as one length: the client gets that one value.
void oneContentLength(http::response_header<>& h,
                      const http::response_parser<http::buffer_body>& p) {
  auto it = h.find(http::field::content_length);
  if (it == h.end() || !p.content_length()) return;
  std::string_view v = it->value();
  bool plain = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  if (plain && h.count(http::field::content_length) == 1) return;
  h.set(http::field::content_length, std::to_string(*p.content_length()));
}

// A backend's Transfer-Encoding together with Content-Length, or a transfer coding not ending in
// chunked on a connection kept open: the parser takes the length or the end of the chunks, but a
// client must read such a body until the connection closes.
bool ambiguousLength(const http::response_parser<http::buffer_body>& p) {
  const auto& h = p.get();
  if (h.find(http::field::transfer_encoding) == h.end()) return false;
  return h.find(http::field::content_length) != h.end() || (!p.chunked() && !p.need_eof());
}

// Writes `bufs` whole: what a plain TCP socket takes at once right away, sparing the event loop a
// round per message, the rest asynchronously within the inactivity time.
template <class Buffers>
asio::awaitable<stream::ErrorCode> writeAll(Side& s, const Buffers& bufs,
                                            std::chrono::milliseconds inactivity) {
  size_t done = 0;
  if (stream::tcp::socket* sock = s.io.direct_socket()) {
    stream::ErrorCode ec;
    done = asio::write(*sock, bufs, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  }
  beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(done);
  s.watch.Start(stream::Clock::now() + inactivity);
  auto [ec, n] = co_await asio::async_write(s.io, rest, kRelayTuple);
  co_return s.watch.End(ec);
}

struct PumpResult {
  stream::ErrorCode read_ec;   // reading the message from its sender failed
  stream::ErrorCode write_ec;  // writing it on failed
  int64_t body_bytes = 0;      // body bytes written on
};

// Passes one message on: `head` (its start line, the fields still to be added) with the first
// piece of the body, then the body piece by piece as it comes. A body is passed on as its sender
// framed it: a length-framed or close-delimited body byte for byte, a chunked one with each chunk
// of data as received in one read (extensions dropped) and one last-chunk at its end, trailers
// dropped.
template <bool isRequest>
asio::awaitable<PumpResult> pump(Side& from, http::parser<isRequest, http::buffer_body>& p,
                                 Side& to, std::string head, std::span<char> chunk,
                                 std::chrono::milliseconds inactivity) {
  static constexpr std::string_view kChunkEnd = "\r\n";
  static constexpr std::string_view kChunkEndAndLast = "\r\n0\r\n\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  PumpResult r;
  size_t bytes = head.size() + 2;
  for (const auto& x : p.get()) bytes += x.name_string().size() + x.value().size() + 4;
  head.reserve(bytes);
  appendFields(head, p.get());
  // An answer to HEAD, a 204 or a 304 says chunked but has no body at all: no last-chunk either.
  const bool chunked = p.chunked() && !p.is_done();
  std::string& framing = head;  // what goes before the next piece's data
  for (;;) {
    size_t n = 0;
    if (!p.is_done()) {
      stream::ErrorCode ec = co_await readPiece(from, p, chunk, inactivity);
      n = p.get().body().size;
      if (ec && ec != http::error::need_buffer) {
        // The body bytes read before the failure still go on (the body stays unfinished), so
        // that where its reads were cut changes nothing.
        r.read_ec = ec;
        if (n == 0) co_return r;
      }
    }
    const bool done = !r.read_ec && p.is_done();
    std::string_view tail;
    if (chunked) {
      if (n > 0) {
        char size[20];
        int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
        framing.append(size, static_cast<size_t>(len));
        tail = done ? kChunkEndAndLast : kChunkEnd;
      } else if (done) {
        tail = kLast;
      }
    }
    std::array<asio::const_buffer, 3> bufs{asio::buffer(framing), asio::buffer(chunk.data(), n),
                                           asio::buffer(tail)};
    if (asio::buffer_size(bufs) > 0) {
      if (auto ec = co_await writeAll(to, bufs, inactivity)) {
        r.write_ec = ec;
        co_return r;
      }
    }
    r.body_bytes += static_cast<int64_t>(n);
    framing.clear();
    if (done || r.read_ec) co_return r;
  }
}

}  // namespace

asio::awaitable<RelayResult> Relay(Side& c, RequestParser& p, Side& b, const std::string& log_id,
                                   const std::string& path, const Options& o) {
  RelayResult res;
  bool client_keep = p.get().keep_alive();
  if (!log_id.empty()) {
    log::Info("PROXY [%s] proxying request for %s: conn=%p, backend=%p", log_id, path, addrOf(c.s),
              addrOf(b.s));
  }
  auto start = stream::Clock::now();

  // "Expect: 100-continue" is answered here: the backend's interim answer would be read as the
  // response.
  bool expect = false;
  if (auto it = p.get().find(http::field::expect); it != p.get().end()) {
    expect = beast::iequals(it->value(), "100-continue");
    p.get().erase(http::field::expect);
  }
  p.get().version(11);
  p.get().keep_alive(true);

  Parser<true, http::buffer_body> rq(std::move(p));
  // Each read's chunks go on as one: a body of many tiny chunks costs no send per chunk.
  rq.eager(true);
  std::span<char> chunk = b.Chunk();
  if (expect && !rq.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto ec = co_await writeAll(c, std::array{asio::buffer(kContinue)}, o.inactivity_timeout);
    if (ec) {
      res.err = util::Error(errorText(ec));
      co_return res;
    }
  }
  {
    std::string head;
    startLine(head, rq.get());
    PumpResult pr = co_await pump(c, rq, b, std::move(head), chunk, o.inactivity_timeout);
    if (pr.read_ec) {
      res.err = util::Error(errorText(pr.read_ec));
      logError(log_id, res.err.What());
      // A trailer beyond the header's bounds is refused as such a header is; otherwise the client
      // broke off its own request and nobody is left to answer.
      if (OverHeaderBounds(pr.read_ec)) {
        co_await SendText(c, http::status::request_header_fields_too_large,
                          "Request Header Fields Too Large", false);
      }
      co_return res;
    }
    if (pr.write_ec) {
      res.err = util::Error(errorText(pr.write_ec));
      logError(log_id, res.err.What());
      co_await SendText(c, http::status::service_unavailable, res.err.What(), false);
      co_return res;
    }
  }
  if (!log_id.empty()) {
    log::Info("PROXY [%s] write succeeded, conn=%p, backend=%p", log_id, addrOf(c.s), addrOf(b.s));
  }

  // One response to this request; interim answers are dropped.
  bool head_only = rq.get().method() == http::verb::head;
  std::optional<Parser<false, http::buffer_body>> rp;
  for (;;) {
    rp.emplace();
    rp->header_limit(kHeaderLimit);
    rp->body_limit(boost::none);
    if (head_only) rp->skip(true);
    stream::ErrorCode ec = co_await ReadHeader(b, *rp, stream::Clock::now() + o.inactivity_timeout);
    if (ec) {
      res.err = util::Error(errorText(ec));
      logError(log_id, res.err.What());
      co_await SendText(c, http::status::service_unavailable, res.err.What(), false);
      co_return res;
    }
    unsigned st = rp->get().result_int();
    if (st >= 200 || st == 101) break;
  }
  rp->eager(true);  // set once the header is read: it would otherwise go on into the body
  auto& msg = rp->get();
  if (ambiguousLength(*rp)) {
    // Passed on, the client could read the body to the connection's end and take the answers
    // that follow for part of it.
    res.err = util::Error("ambiguous message length");
    logError(log_id, res.err.What());
    co_await SendText(c, http::status::service_unavailable, res.err.What(), false);
    co_return res;
  }
  if (!log_id.empty()) {
    log::Info("PROXY [%s] reply for req %s has status code %d: conn=%p, backend=%p", log_id, path,
              msg.result_int(), addrOf(c.s), addrOf(b.s));
  }
  bool backend_keep = msg.keep_alive() && !msg.need_eof();
  msg.keep_alive(client_keep && backend_keep);
  if (!c.hsts.empty()) msg.set(http::field::strict_transport_security, c.hsts);
  oneContentLength(msg, *rp);

  std::string head;
  startLine(head, msg);
  PumpResult pr = co_await pump(b, *rp, c, std::move(head), chunk, o.inactivity_timeout);
  res.body_bytes = pr.body_bytes;
  stream::ErrorCode copy_ec = pr.read_ec ? pr.read_ec : pr.write_ec;
  if (copy_ec) {
    res.err = util::Error(errorText(copy_ec));
    logError(log_id, res.err.What());
  }
  if (!log_id.empty()) {
    log::Info("PROXY [%s] transmitted %d bytes: conn=%p, backend=%p", log_id, res.body_bytes,
              addrOf(c.s), addrOf(b.s));
  }
  res.elapsed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stream::Clock::now() - start).count();
  res.keep = !copy_ec && client_keep && backend_keep;
  co_return res;
}

}  // namespace nk::l7http
