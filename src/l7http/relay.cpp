#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <span>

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
// the last one (with buffer_body an empty piece with more=true would end a chunked message).
template <class Parser>
asio::awaitable<stream::ErrorCode> readPiece(Side& s, Parser& p, std::span<char> chunk,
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
  co_return ec;
}

}  // namespace

asio::awaitable<RelayResult> Relay(Side& c, RequestParser& p, Side& b, const std::string& log_id,
                                   const std::string& path, const Options& o) {
  RelayResult res;
  bool client_keep = p.get().keep_alive();
  if (!log_id.empty()) {
    log::Info("PROXY [%s] proxying request for %s: conn=%p, backend=%p", log_id, path,
              addrOf(c.s), addrOf(b.s));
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

  http::request_parser<http::buffer_body> rq(std::move(p));
  std::span<char> chunk = b.Chunk();
  {
    http::serializer<true, http::buffer_body> sr{rq.get()};
    auto fail = [&](const stream::ErrorCode& ec) -> asio::awaitable<RelayResult> {
      res.err = util::Error(errorText(ec));
      logError(log_id, res.err.What());
      co_await SendText(c, http::status::service_unavailable, res.err.What(), false);
      co_return res;
    };
    if (expect && !rq.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c.watch.Start(stream::Clock::now() + o.inactivity_timeout);
      auto [wec, n] = co_await asio::async_write(c.io, asio::buffer(kContinue), kRelayTuple);
      if (auto ec = c.watch.End(wec)) {
        res.err = util::Error(errorText(ec));
        co_return res;
      }
    }
    do {
      if (!rq.is_done()) {
        stream::ErrorCode ec = co_await readPiece(c, rq, chunk, o.inactivity_timeout);
        if (ec && ec != http::error::need_buffer) {
          // The client broke off its own request: nobody is left to answer.
          res.err = util::Error(errorText(ec));
          logError(log_id, res.err.What());
          co_return res;
        }
      } else {  // the header alone, or the end of the body: one write finishes the request
        rq.get().body().data = nullptr;
        rq.get().body().size = 0;
        rq.get().body().more = false;
      }
      stream::ErrorCode ec;
      if (!WriteNow(b, sr, ec)) {
        b.watch.Start(stream::Clock::now() + o.inactivity_timeout);
        auto [aec, n] = co_await http::async_write(b.io, sr, kRelayTuple);
        ec = b.watch.End(aec);
      }
      if (ec && ec != http::error::need_buffer) co_return co_await fail(ec);
    } while (!rq.is_done() && !sr.is_done());
    if (!sr.is_done()) {
      rq.get().body().data = nullptr;
      rq.get().body().size = 0;
      rq.get().body().more = false;
      stream::ErrorCode ec;
      if (!WriteNow(b, sr, ec)) {
        b.watch.Start(stream::Clock::now() + o.inactivity_timeout);
        auto [aec, n] = co_await http::async_write(b.io, sr, kRelayTuple);
        ec = b.watch.End(aec);
      }
      if (ec && ec != http::error::need_buffer) co_return co_await fail(ec);
    }
  }
  if (!log_id.empty()) {
    log::Info("PROXY [%s] write succeeded, conn=%p, backend=%p", log_id, addrOf(c.s), addrOf(b.s));
  }

  // One response to this request; interim answers are dropped.
  bool head = rq.get().method() == http::verb::head;
  std::optional<http::response_parser<http::buffer_body>> rp;
  for (;;) {
    rp.emplace();
    rp->header_limit(kHeaderLimit);
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    b.watch.Start(stream::Clock::now() + o.inactivity_timeout);
    auto [rec, n] = co_await http::async_read_header(b.io, b.buf, *rp, kRelayTuple);
    stream::ErrorCode ec = b.watch.End(rec);
    if (ec) {
      res.err = util::Error(errorText(ec));
      logError(log_id, res.err.What());
      co_await SendText(c, http::status::service_unavailable, res.err.What(), false);
      co_return res;
    }
    unsigned st = rp->get().result_int();
    if (st >= 200 || st == 101) break;
  }
  auto& msg = rp->get();
  if (!log_id.empty()) {
    log::Info("PROXY [%s] reply for req %s has status code %d: conn=%p, backend=%p", log_id, path,
              msg.result_int(), addrOf(c.s), addrOf(b.s));
  }
  bool backend_keep = msg.keep_alive() && !msg.need_eof();
  msg.keep_alive(client_keep && backend_keep);
  if (!c.hsts.empty()) msg.set(http::field::strict_transport_security, c.hsts);

  http::serializer<false, http::buffer_body> sr{msg};
  stream::ErrorCode copy_ec;
  do {
    if (!rp->is_done()) {
      stream::ErrorCode ec = co_await readPiece(b, *rp, chunk, o.inactivity_timeout);
      if (ec && ec != http::error::need_buffer) {
        copy_ec = ec;
        break;
      }
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    res.body_bytes += static_cast<int64_t>(msg.body().size);
    stream::ErrorCode ec;
    if (!WriteNow(c, sr, ec)) {
      c.watch.Start(stream::Clock::now() + o.inactivity_timeout);
      auto [aec, n] = co_await http::async_write(c.io, sr, kRelayTuple);
      ec = c.watch.End(aec);
    }
    if (ec && ec != http::error::need_buffer) {
      copy_ec = ec;
      break;
    }
  } while (!rp->is_done() && !sr.is_done());
  if (!copy_ec && !sr.is_done()) {
    msg.body().data = nullptr;
    msg.body().size = 0;
    msg.body().more = false;
    stream::ErrorCode ec;
    if (!WriteNow(c, sr, ec)) {
      c.watch.Start(stream::Clock::now() + o.inactivity_timeout);
      auto [aec, n] = co_await http::async_write(c.io, sr, kRelayTuple);
      ec = c.watch.End(aec);
    }
    if (ec && ec != http::error::need_buffer) copy_ec = ec;
  }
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
