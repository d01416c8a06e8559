#include "nodekeep/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <list>
#include <memory>

#include "log/log.h"

namespace nk::nodekeep {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The bytes of a request head, and of each chunk-size line and the trailer section, must fit in
// the read buffer; a longer one closes the connection. Probes send a few hundred bytes.
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kReadBufferLimit = 16 * 1024;
// A body is read and dropped; one longer than this closes the connection.
constexpr uint64_t kBodyLimit = 1 << 20;
// The time the answer may take to go out.
constexpr auto kWriteTimeout = std::chrono::seconds(10);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's request parser, keeping no field: every request gets the same answer, so none is read,
// and a header or trailer of many short fields costs no more than its bytes in the read buffer.
// A chunked body's trailer is held to the header's byte limit, as the header is.
class Parser : public http::request_parser<http::buffer_body> {
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (!is_header_done()) return;
    trailer_bytes_ += name.size() + value.size() + 4;  // "name: value" CRLF
    if (trailer_bytes_ > kHeaderLimit) ec = http::error::header_limit;
  }
  size_t trailer_bytes_ = 0;
};

// The connections being served, oldest first. Everything of one listener runs on one strand, so
// the list needs no lock.
struct Connection {
  beast::tcp_stream& stream;
  bool listed = true;
};
struct Connections {
  std::list<Connection*> open;
};

// Answers every request on one connection until the peer closes it, breaks the limits or runs
// out of time.
asio::awaitable<void> Serve(beast::tcp_stream stream, std::shared_ptr<Connections> conns,
                            HealthLimits limits) {
  Connection me{stream};
  struct Leave {
    Connections& c;
    Connection& me;
    std::list<Connection*>::iterator it;
    ~Leave() {
      if (me.listed) c.open.erase(it);
    }
  } leave{*conns, me, conns->open.insert(conns->open.end(), &me)};

  beast::flat_buffer buf(kReadBufferLimit);
  char scratch[4096];
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // One deadline from the wait for the request to its last byte, however the bytes trickle.
    stream.expires_after(limits.requestTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
    while (!ec && !parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      std::tie(ec, n) = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec == http::error::need_buffer) ec = {};
    }
    if (ec) break;
    http::response<http::empty_body> res{http::status::ok, parser.get().version()};
    res.content_length(0);
    res.keep_alive(parser.keep_alive());  // from the parsed Connection field
    stream.expires_after(kWriteTimeout);
    std::tie(ec, n) = co_await http::async_write(stream, res, kTuple);
    if (ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor acceptor, HealthLimits limits) {
  auto conns = std::make_shared<Connections>();
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was accepted: pause, then go on.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (conns->open.size() >= limits.maxConnections && !conns->open.empty()) {
      // Full: the oldest connection makes room, so that slow clients cannot lock probes out.
      Connection* oldest = conns->open.front();
      conns->open.pop_front();
      oldest->listed = false;
      beast::error_code ignored;
      oldest->stream.socket().close(ignored);
    }
    asio::co_spawn(acceptor.get_executor(),
                   Serve(beast::tcp_stream(std::move(sock)), conns, limits),
                   LogEscaped("health check connection"));
  }
}

// A listener on every address: IPv6 with IPv4-mapped addresses, or IPv4 alone on a host
// without IPv6.
util::Result<tcp::acceptor> Listen(asio::io_context& io, uint16_t port) {
  beast::error_code ec;
  auto strand = asio::make_strand(io);
  for (auto proto : {tcp::v6(), tcp::v4()}) {
    tcp::acceptor a(strand);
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

util::Result<uint16_t> startHealthChecker(asio::io_context& io, int64_t port,
                                          const HealthLimits& limits) {
  log::Info("starting nodekeep health check");
  if (port < 0 || port > 65535) {
    return {0, util::Error("listen tcp :" + std::to_string(port) + ": invalid port")};
  }
  auto l = Listen(io, static_cast<uint16_t>(port));
  if (l.err) return {0, l.err};
  uint16_t bound = l.value.local_endpoint().port();
  auto ex = l.value.get_executor();
  asio::co_spawn(ex, Accept(std::move(l.value), limits), LogEscaped("health check listener"));
  return {bound, {}};
}

std::function<void(std::exception_ptr)> LogEscaped(std::string who) {
  return [who = std::move(who)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Error("%s failed: %s", who, x.what());
    } catch (...) {
      log::Error("%s failed: unknown exception", who);
    }
  };
}

void RunIoContext(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Error("io_context handler failed: %s", e.what());
    } catch (...) {
      log::Error("io_context handler failed: unknown exception");
    }
  }
}

}  // namespace nk::nodekeep
