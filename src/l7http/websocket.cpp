#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

#include "l7http/internal.h"
#include "l7http/logtext.h"
#include "log/log.h"

namespace nk::l7http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kWsTuple = asio::as_tuple(asio::use_awaitable);
// A direction waits for the next message with a small buffer of its own; a message longer than
// that passes through a larger one, held only while the message moves.
constexpr size_t kFirstBytes = 4 << 10;
constexpr size_t kPieceBytes = 64 << 10;

using WsStream = websocket::stream<AsioStream&>;
using DoneQueue = asio::experimental::channel<void(stream::ErrorCode, int, int64_t)>;

bool listsToken(const http::request_header<>& h, http::field f, std::string_view token) {
  for (auto [it, end] = h.equal_range(f); it != end; ++it) {
    for (auto t : http::token_list(it->value())) {
      if (beast::iequals(t, token)) return true;
    }
  }
  return false;
}

// The comma-separated values of every field f, in order.
std::vector<std::string> listValues(const http::fields& h, http::field f) {
  std::vector<std::string> out;
  for (auto [it, end] = h.equal_range(f); it != end; ++it) {
    for (auto t : http::token_list(it->value())) out.emplace_back(t);
  }
  return out;
}

// An Origin header, when present, must name the request's host.
bool sameOrigin(const http::request_header<>& h) {
  auto it = h.find(http::field::origin);
  if (it == h.end()) return true;
  std::string_view o = it->value();
  auto scheme = o.find("://");
  if (scheme == std::string_view::npos) return false;
  o = o.substr(scheme + 3);
  if (auto slash = o.find('/'); slash != std::string_view::npos) o = o.substr(0, slash);
  return beast::iequals(o, h[http::field::host]);
}

std::string remoteOf(AsioStream& s) { return stream::RemoteAddress(&s.inner()); }

// One direction, message after message, until the source ends. A message's payload is passed on
// as it arrives, piece by piece, so a long message is never held whole; an idle direction holds
// only kFirstBytes. A close from the source ends the direction like any other end of it: the
// source's stream answers it, the destination gets no close message (the relay closes both
// connections when it ends).
asio::awaitable<void> copyData(WsStream& dst, WsStream& src, int dir, DoneQueue& done) {
  std::vector<uint8_t> first(kFirstBytes);
  std::vector<uint8_t> piece;  // while a message longer than `first` moves
  int64_t total = 0;
  std::string from = remoteOf(src.next_layer()), to = remoteOf(dst.next_layer());
  for (;;) {
    // The next message's first piece (control frames are answered by the stream).
    auto [ec, n] = co_await src.async_read_some(asio::buffer(first), kWsTuple);
    if (ec) {
      log::Error("next reader: %v", ec.message());
      break;
    }
    // A destination already closed (its close sent or received) or failed takes no message.
    if (!dst.is_open()) {
      log::Error("next writer: %v", stream::ErrorCode(websocket::error::closed).message());
      break;
    }
    dst.binary(src.got_binary());
    int64_t written = 0;
    bool fin = src.is_message_done();
    bool failed = false;
    uint8_t* at = first.data();
    for (;;) {
      if (n > 0 || fin) {
        auto [wec, wn] = co_await dst.async_write_some(fin, asio::buffer(at, n), kWsTuple);
        written += static_cast<int64_t>(wn);
        total += static_cast<int64_t>(wn);
        if (wec) {
          if (n == 0) {
            log::Error("close: %v", wec.message());  // only the message's end was left to send
          } else {
            log::Warn("PROXY err %s: written=%v: %s->%s", wec.message(), written, from, to);
          }
          failed = true;
          break;
        }
      }
      if (fin) break;
      if (piece.empty()) piece.resize(kPieceBytes);
      at = piece.data();
      auto [rec, rn] = co_await src.async_read_some(asio::buffer(piece), kWsTuple);
      if (rec) {
        log::Warn("PROXY err %s: written=%v: %s->%s", rec.message(), written, from, to);
        failed = true;
        break;
      }
      n = rn;
      fin = src.is_message_done();
    }
    std::vector<uint8_t>().swap(piece);
    if (failed) break;
    log::Info("websocket PROXY connection : written=%v: %s->%s", written, from, to);
  }
  co_await done.async_send(stream::ErrorCode(), dir, total, kWsTuple);
}

// Relays messages both ways until both directions have ended, or the second has waited
// `second_done` after the first; then closes both connections.
asio::awaitable<void> webSocketFuse(WsStream& front, WsStream& back, const Options& o) {
  using asio::experimental::awaitable_operators::operator||;
  auto ex = co_await asio::this_coro::executor;
  DoneQueue done(ex, 2);
  asio::co_spawn(ex, copyData(back, front, 0, done), asio::detached);
  asio::co_spawn(ex, copyData(front, back, 1, done), asio::detached);
  int64_t written = 0;
  int ended = 0;
  asio::steady_timer second(ex);
  auto note = [&](int dir, int64_t n) {
    log::Info(dir == 0 ? "websocket PROXY: doneFrontendToBackend"
                       : "websocket PROXY: doneBackendToFrontend");
    written += n;
    ended++;
  };
  {
    auto [ec, dir, n] = co_await done.async_receive(kWsTuple);
    note(dir, n);
  }
  second.expires_after(o.websocket_second_done);
  auto r = co_await (done.async_receive(kWsTuple) || second.async_wait(kWsTuple));
  if (r.index() == 0) {
    auto [ec, dir, n] = std::get<0>(r);
    note(dir, n);
    log::Info("PROXY received second done");
  } else {
    log::Info("websocket PROXY second done timed out");
  }
  front.next_layer().inner().Close();
  back.next_layer().inner().Close();
  if (ended < 2) {  // the direction still running ends on the closed connection
    auto [ec, dir, n] = co_await done.async_receive(kWsTuple);
    (void)dir;
    (void)n;
  }
  log::Info("PROXY closed frontend and backend: written=%d", written);
}

}  // namespace

bool IsWebsocketUpgrade(const http::request_header<>& h) {
  return listsToken(h, http::field::connection, "upgrade") &&
         listsToken(h, http::field::upgrade, "websocket");
}

asio::awaitable<void> WebsocketRelay(Side& c, RequestParser& p, Side& b, const std::string& conn_id,
                                     const Options& o, RequestCounts& counts) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto& req = p.get();
  std::string host(req[http::field::host]);
  std::string target(req.target());
  std::string url = "ws://" + host + target;

  // The backend's side, over the connection already open; bytes read ahead of it go first.
  auto leftover = [](boost::beast::flat_buffer& buf) {
    auto d = buf.data();
    std::vector<uint8_t> v(static_cast<const uint8_t*>(d.data()),
                           static_cast<const uint8_t*>(d.data()) + d.size());
    buf.consume(buf.size());
    return v;
  };
  AsioStream back_io(b.s, strand, leftover(b.buf));
  WsStream back(back_io);
  back.read_message_max(0);  // no limit: messages are streamed, not collected
  websocket::stream_base::timeout bt =
      websocket::stream_base::timeout::suggested(beast::role_type::client);
  bt.handshake_timeout = o.header_timeout;
  bt.idle_timeout = websocket::stream_base::none();
  bt.keep_alive_pings = false;
  back.set_option(bt);
  std::vector<std::string> offered = listValues(req, http::field::sec_websocket_protocol);
  back.set_option(websocket::stream_base::decorator([&offered](websocket::request_type& r) {
    r.erase(http::field::user_agent);
    std::string joined;
    for (const auto& v : offered) joined += (joined.empty() ? "" : ", ") + v;
    if (!joined.empty()) r.set(http::field::sec_websocket_protocol, joined);
  }));
  websocket::response_type answer;
  auto [hec] = co_await back.async_handshake(answer, host, target, kWsTuple);
  if (hec) {
    log::Error("PROXY [%s] failed to set up backend websocket to %s: %s", conn_id, TextForLog(url),
               hec.message());
    if (answer.result_int() == 0) {
      co_await SendText(c, http::status::internal_server_error, "Internal Server Error", false);
      co_return;
    }
    answer.keep_alive(false);
    answer.prepare_payload();
    auto [wec, wn] = co_await WriteAnswer(c, answer);
    if (wec) log::Error("PROXY [%s] %s", conn_id, wec.message());
    counts.response_bytes = static_cast<int64_t>(answer.body().size());
    log::Info("PROXY [%s] websocket wrote %d bytes: conn=%p, backend=%p", conn_id,
              counts.response_bytes, static_cast<const void*>(&c.s),
              static_cast<const void*>(&b.s));
    co_return;
  }

  // The client's side: the first subprotocol it asked for that the backend accepted.
  if (!sameOrigin(req)) {
    log::Error("PROXY [%s] failed to set up frontend websocket: %s", conn_id,
               "websocket: request origin not allowed by Upgrader.CheckOrigin");
    co_await SendText(c, http::status::forbidden, "Forbidden", false);
    co_return;
  }
  std::vector<std::string> accepted = listValues(answer, http::field::sec_websocket_protocol);
  std::string chosen;
  for (const auto& want : offered) {
    if (std::find(accepted.begin(), accepted.end(), want) != accepted.end()) {
      chosen = want;
      break;
    }
  }
  AsioStream front_io(c.s, strand, leftover(c.buf));
  WsStream front(front_io);
  front.read_message_max(0);
  websocket::stream_base::timeout ft =
      websocket::stream_base::timeout::suggested(beast::role_type::server);
  ft.handshake_timeout = o.header_timeout;
  ft.idle_timeout = websocket::stream_base::none();
  ft.keep_alive_pings = false;
  front.set_option(ft);
  front.set_option(websocket::stream_base::decorator([&chosen](websocket::response_type& r) {
    r.erase(http::field::server);
    if (!chosen.empty()) r.set(http::field::sec_websocket_protocol, chosen);
  }));
  http::request<http::empty_body> upgrade = p.release();
  auto [aec] = co_await front.async_accept(upgrade, kWsTuple);
  if (aec) {
    log::Error("PROXY [%s] failed to set up frontend websocket: %s", conn_id, aec.message());
    co_return;
  }
  log::Info("PROXY [%s] established frontend and backend websockets", conn_id);
  co_await asio::co_spawn(strand, webSocketFuse(front, back, o), asio::use_awaitable);
  log::Info("PROXY [%s] websockets completed", conn_id);
}

}  // namespace nk::l7http
