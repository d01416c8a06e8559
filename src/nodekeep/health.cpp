#include "nodekeep/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>

#include "log/log.h"

namespace nk::nodekeep {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// A connection that sends nothing for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers every request on one connection until the peer closes it or stays idle.
asio::awaitable<void> Serve(beast::tcp_stream stream) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the body is read and dropped, never kept
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
    if (ec) break;
    char scratch[4096];
    while (!parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      stream.expires_after(kIdleTimeout);
      std::tie(ec, n) = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return;
    }
    http::response<http::empty_body> res{http::status::ok, parser.get().version()};
    res.content_length(0);
    res.keep_alive(parser.get().keep_alive());
    stream.expires_after(kIdleTimeout);
    std::tie(ec, n) = co_await http::async_write(stream, res, kTuple);
    if (ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was accepted: pause, then go on.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), Serve(beast::tcp_stream(std::move(sock))),
                   asio::detached);
  }
}

// A listener on every address: IPv6 with IPv4-mapped addresses, or IPv4 alone on a host
// without IPv6.
util::Result<tcp::acceptor> Listen(asio::io_context& io, uint16_t port) {
  beast::error_code ec;
  for (auto proto : {tcp::v6(), tcp::v4()}) {
    tcp::acceptor a(io);
    a.open(proto, ec);
    if (ec) continue;
    if (proto == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    ec = {};
    a.bind(tcp::endpoint(proto, port), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {std::move(a), {}};
    // Without IPv6 on the host, listen on IPv4 alone; any other failure is final.
    if (proto != tcp::v6() || ec == asio::error::address_in_use) break;
  }
  return {tcp::acceptor(io),
          util::Error("listen tcp :" + std::to_string(port) + ": " + ec.message())};
}

}  // namespace

util::Result<uint16_t> startHealthChecker(asio::io_context& io, int64_t port) {
  log::Info("starting nodekeep health check");
  if (port < 0 || port > 65535) {
    return {0, util::Error("listen tcp :" + std::to_string(port) + ": invalid port")};
  }
  auto l = Listen(io, static_cast<uint16_t>(port));
  if (l.err) return {0, l.err};
  uint16_t bound = l.value.local_endpoint().port();
  asio::co_spawn(io, Accept(std::move(l.value)), asio::detached);
  return {bound, {}};
}

}  // namespace nk::nodekeep
